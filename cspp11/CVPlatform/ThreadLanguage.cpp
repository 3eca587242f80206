/*
 * Keeps a language and a locale for each thread in two independent thread-local variables, where 0
 * means unset. The setters therefore refuse 0, and the getters ask for the system default as long
 * as the thread has set nothing.
 */
#include "CVPlatform/ThreadLanguage.h"

#include "CVPlatform/Settings.h"
#include "CVPlatform/WinBase.h"

namespace {

// 0 until the thread sets its own value: the system default stands for it.
thread_local LANGID t_uiLanguage = 0;
thread_local LCID t_locale = 0;

}  // namespace

extern "C" {

LANGID GetSystemDefaultLangID() {
  return static_cast<LANGID>(cvplatform::GetSettingU32("SystemDefaultLangID", LANG_ID_ENGLISH_US));
}

LANGID SetThreadUILanguage(LANGID LangId) {
  if (LangId == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  t_uiLanguage = LangId;
  return LangId;
}

LANGID GetThreadUILanguage() { return t_uiLanguage ? t_uiLanguage : GetSystemDefaultLangID(); }

BOOL SetThreadLocale(LCID Locale) {
  if (Locale == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  t_locale = Locale;
  return TRUE;
}

// The default language id widens to a locale with a zero upper half, so 1033 stays 1033.
LCID GetThreadLocale() { return t_locale ? t_locale : GetSystemDefaultLangID(); }

}  // extern "C"

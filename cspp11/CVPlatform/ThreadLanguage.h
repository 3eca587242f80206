#pragma once
// The system's default language and the calling thread's user-interface language and locale. Linux
// has no language ids, so the system default comes from the setting "SystemDefaultLangID" (1033,
// English (United States), unless configured); each thread starts with it and keeps its own values,
// shared by every module through this library.
#include "CVPlatform/CVPlatformApi.h"
#include "CVPlatform/WinTypes.h"

typedef WORD LANGID;
typedef DWORD LCID;

constexpr LANGID LANG_ID_ENGLISH_US = 1033;
constexpr LANGID LANG_ID_CHINESE_PRC = 2052;
constexpr LANGID LANG_ID_CHINESE_TAIWAN = 1028;

extern "C" {

CVPLATFORM_API LANGID GetSystemDefaultLangID();
// Returns the language now set, 0 (ERROR_INVALID_PARAMETER) for language 0.
CVPLATFORM_API LANGID SetThreadUILanguage(LANGID LangId);
CVPLATFORM_API LANGID GetThreadUILanguage();
// FALSE (ERROR_INVALID_PARAMETER) for locale 0.
CVPLATFORM_API BOOL SetThreadLocale(LCID Locale);
CVPLATFORM_API LCID GetThreadLocale();

}  // extern "C"

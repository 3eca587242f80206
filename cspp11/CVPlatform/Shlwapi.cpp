// The shell's string helpers, in plain ASCII so that the result never depends on the locale.
#include "CVPlatform/Shlwapi.h"

#include <cstring>

namespace {
char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
}  // namespace

extern "C" {

LPSTR StrStrIA(LPCSTR lpFirst, LPCSTR lpSrch) {
  if (lpFirst == nullptr || lpSrch == nullptr) return nullptr;
  const size_t n = std::strlen(lpSrch);
  for (LPCSTR p = lpFirst;; ++p) {
    size_t i = 0;
    while (i < n && p[i] != '\0' && Lower(p[i]) == Lower(lpSrch[i])) ++i;
    if (i == n) return const_cast<LPSTR>(p);
    if (*p == '\0') return nullptr;
  }
}

}  // extern "C"

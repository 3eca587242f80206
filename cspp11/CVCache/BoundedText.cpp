/*
 * Reads and writes fixed-size text fields whose last byte is kept for the terminator; size zero
 * returns first, because cbField - 1 would wrap.
 */
#include "CVCache/BoundedText.h"

#include <cstring>

std::string CVBoundedText(const char* pField, size_t cbField) {
  if (cbField == 0) return std::string();
  return std::string(pField, strnlen(pField, cbField - 1));
}

void CVCopyBoundedText(char* pField, size_t cbField, const char* szText) {
  if (cbField == 0) return;
  size_t n = szText ? strnlen(szText, cbField - 1) : 0;
  if (n) std::memcpy(pField, szText, n);
  std::memset(pField + n, 0, cbField - n);
}

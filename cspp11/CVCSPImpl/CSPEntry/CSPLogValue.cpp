/*
 * Cuts wide text to a bounded length, then converts it to UTF-8.
 */
#include "CVCSPImpl/CSPEntry/CSPLogValue.h"

#include "CVCommon/CVTextConv.h"

std::string LogWideStr(const wchar_t* szText) {
  if (!szText) return "(null)";
  // The bound is tested before each read, so a missing terminator is tolerated.
  size_t cch = 0;
  while (cch < MAX_PATH - 1 && szText[cch] != L'\0') ++cch;
  const std::wstring bounded(szText, cch);
  return CVWideToUtf8(bounded);
}

#include "CliSupport.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "CVPlatform/WinBase.h"
#include "ErrorText.h"

int ReportFailure(const std::string& command, const char* szCall) {
  const DWORD dwErr = GetLastError();
  std::fprintf(stderr, "cspcli %s: %s failed: %s\n", command.c_str(), szCall, ErrorText(dwErr).c_str());
  return 1;
}

int Complain(const std::string& command, const std::string& text, int status) {
  std::fprintf(stderr, "cspcli %s: %s\n", command.c_str(), text.c_str());
  return status;
}

bool ReadWholeFile(const std::string& path, CliBytes* pData) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  pData->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

bool WriteWholeFile(const std::string& path, const BYTE* pbData, size_t cbData) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return false;
  out.write(reinterpret_cast<const char*>(pbData), static_cast<std::streamsize>(cbData));
  out.close();
  return !out.fail();
}

BOOL CCliContext::Acquire(const std::string& container, DWORD dwFlags) {
  Release();
  return m_pImpl->CPAcquireContext(&m_hProv, container.empty() ? nullptr : container.c_str(), dwFlags, nullptr);
}

BOOL CCliContext::Release() {
  if (!m_hProv) return TRUE;
  const BOOL bOk = m_pImpl->CPReleaseContext(m_hProv, 0);
  m_hProv = 0;
  return bOk;
}

std::string HexText(const BYTE* pb, size_t cb) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string text;
  for (size_t i = 0; i < cb; ++i) {
    text += kDigits[pb[i] >> 4];
    text += kDigits[pb[i] & 0xF];
  }
  return text;
}

bool ParseDecimal(const std::string& text, DWORD dwMax, DWORD* pdwValue) {
  if (text.empty() || text.size() > 10 || text.find_first_not_of("0123456789") != std::string::npos) return false;
  const unsigned long long value = std::strtoull(text.c_str(), nullptr, 10);
  if (value > dwMax) return false;
  *pdwValue = static_cast<DWORD>(value);
  return true;
}

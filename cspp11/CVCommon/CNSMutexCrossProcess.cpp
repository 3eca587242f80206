/*
 * Wraps a named kernel mutex: Create obtains the handle, Lock and Unlock wait on it and release
 * it, and the destructor closes it.
 */
#include "CVCommon/CNSMutexCrossProcess.h"

#include <cstdio>

#include "CVCommon/CVSecurity.h"
#include "CVPlatform/WinBase.h"

namespace {
constexpr size_t kNameBufferSize = 144;  // "CV-NSMUTEX<name>" of at most 143 characters
}

CNSMutexCrossProcess::~CNSMutexCrossProcess() {
  if (m_hMutex) CloseHandle(m_hMutex);
}

bool CNSMutexCrossProcess::Create(const char* szName) {
  if (m_hMutex) {
    CloseHandle(m_hMutex);
    // Cleared because the null-name return below would otherwise leave a closed handle for the
    // destructor to close again.
    m_hMutex = nullptr;
  }
  if (!szName) return false;
  char name[kNameBufferSize];
  std::snprintf(name, sizeof name, "CV-NSMUTEX%s", szName);
  m_hMutex = CVCreateMutexAdv(nullptr, FALSE, name);
  return m_hMutex != nullptr;
}

void CNSMutexCrossProcess::Lock(uint32_t dwTimeout) {
  if (m_hMutex) WaitForSingleObject(m_hMutex, dwTimeout);
}

void CNSMutexCrossProcess::Unlock() {
  if (m_hMutex) ReleaseMutex(m_hMutex);
}

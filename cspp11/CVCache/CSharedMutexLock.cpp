/*
 * Guards data shared between processes with a named mutex that one thread can take repeatedly.
 * Create has to succeed before Lock can. Lock and Unlock then move a per-thread counter and touch
 * the system mutex only when it goes from 0 to 1 or back to 0.
 */
#include "CVCache/CSharedMutexLock.h"

#include <cstdint>
#include <cstdio>

#include "CVCommon/CVLog.h"
#include "CVCommon/CVSecurity.h"
#include "CVPlatform/Settings.h"
#include "CVPlatform/WinBase.h"

namespace {

constexpr uint32_t kDefaultWaitMs = 30000;

}  // namespace

CSharedMutexLock::CSharedMutexLock() : m_hMutex(nullptr), m_dwTlsIndex(TlsAlloc()), m_szName{} {}

CSharedMutexLock::~CSharedMutexLock() {
  if (m_hMutex) CloseHandle(m_hMutex);
  if (m_dwTlsIndex != TLS_OUT_OF_INDEXES) TlsFree(m_dwTlsIndex);
}

bool CSharedMutexLock::Create(const char* szName) {
  if (m_hMutex) {
    CloseHandle(m_hMutex);
    m_hMutex = nullptr;
  }
  if (!szName) return false;
  std::snprintf(m_szName, sizeof m_szName, "%s", szName);
  m_hMutex = CVCreateMutexAdv(nullptr, FALSE, szName);
  return m_hMutex != nullptr;
}

uint32_t CSharedMutexLock::Depth() const {
  if (m_dwTlsIndex == TLS_OUT_OF_INDEXES) return 0;
  // The depth is stored as the pointer value itself, so nothing is allocated per thread; a slot a
  // thread has not set reads as null, which is depth 0.
  return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(TlsGetValue(m_dwTlsIndex)));
}

void CSharedMutexLock::__SetDepth(uint32_t dwDepth) {
  TlsSetValue(m_dwTlsIndex, reinterpret_cast<LPVOID>(static_cast<uintptr_t>(dwDepth)));
}

CVRV CSharedMutexLock::Lock() {
  if (m_dwTlsIndex == TLS_OUT_OF_INDEXES || !m_hMutex) return CVR_GENERAL_FAILURE;
  uint32_t dwDepth = Depth();
  if (dwDepth > 0) {
    __SetDepth(dwDepth + 1);
    return CVR_OK;
  }
  const uint32_t dwWaitMs = cvplatform::GetSettingU32("SharedMutexWaitMs", kDefaultWaitMs);
  DWORD dwWait = WaitForSingleObject(m_hMutex, dwWaitMs);
  // An abandoned wait also hands over ownership, so it must be released like a normal one; the
  // guarded data may be half updated.
  if (dwWait != WAIT_OBJECT_0 && dwWait != WAIT_ABANDONED) {
    CVLOG_ERR("Shared mutex %s not taken within %u ms: wait result 0x%08x, LastError = 0x%08x", m_szName, dwWaitMs,
              dwWait, GetLastError());
    return CVR_GENERAL_FAILURE;
  }
  __SetDepth(1);
  return CVR_OK;
}

void CSharedMutexLock::Unlock() {
  uint32_t dwDepth = Depth();
  if (dwDepth == 0) return;
  if (dwDepth == 1) ReleaseMutex(m_hMutex);
  __SetDepth(dwDepth - 1);
}

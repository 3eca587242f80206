#include "CVCache/CSharedMutexLock.h"

#include <cstdint>

#include "CVCommon/CVSecurity.h"
#include "CVPlatform/WinBase.h"

CSharedMutexLock::CSharedMutexLock() : m_hMutex(nullptr), m_dwTlsIndex(TlsAlloc()) {}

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
  m_hMutex = CVCreateMutexAdv(nullptr, FALSE, szName);
  return m_hMutex != nullptr;
}

uint32_t CSharedMutexLock::Depth() const {
  if (m_dwTlsIndex == TLS_OUT_OF_INDEXES) return 0;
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
  DWORD dwWait = WaitForSingleObject(m_hMutex, INFINITE);
  if (dwWait != WAIT_OBJECT_0 && dwWait != WAIT_ABANDONED) return CVR_GENERAL_FAILURE;
  __SetDepth(1);
  return CVR_OK;
}

void CSharedMutexLock::Unlock() {
  uint32_t dwDepth = Depth();
  if (dwDepth == 0) return;
  if (dwDepth == 1) ReleaseMutex(m_hMutex);
  __SetDepth(dwDepth - 1);
}

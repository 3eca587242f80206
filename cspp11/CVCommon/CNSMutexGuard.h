/*
 * Ties Unlock to the end of a scope, so early returns and exceptions release the lock too.
 */
#pragma once
// Takes a lock with Lock(INFINITE) for the guard's lifetime.
#include "CVCommon/CNSMutex.h"
#include "CVPlatform/WinTypes.h"

class CNSMutexGuard {
 public:
  explicit CNSMutexGuard(CNSMutex* pMutex) : m_pMutex(pMutex) {
    if (m_pMutex) m_pMutex->Lock(INFINITE);
  }
  explicit CNSMutexGuard(CNSMutex& mutex) : CNSMutexGuard(&mutex) {}
  ~CNSMutexGuard() {
    if (m_pMutex) m_pMutex->Unlock();
  }
  CNSMutexGuard(const CNSMutexGuard&) = delete;
  CNSMutexGuard& operator=(const CNSMutexGuard&) = delete;

 private:
  // Not owned, so it must outlive the guard; null locks nothing.
  CNSMutex* m_pMutex;
};

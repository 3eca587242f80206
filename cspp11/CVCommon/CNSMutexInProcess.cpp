/*
 * Forwards locking to a critical section owned by the object.
 */
#include "CVCommon/CNSMutexInProcess.h"

CNSMutexInProcess::CNSMutexInProcess() { InitializeCriticalSection(&m_cs); }

CNSMutexInProcess::~CNSMutexInProcess() {
  // Entering first keeps the delete from hitting a section another thread holds.
  EnterCriticalSection(&m_cs);
  LeaveCriticalSection(&m_cs);
  DeleteCriticalSection(&m_cs);
}

void CNSMutexInProcess::Lock(uint32_t /*dwTimeout*/) { EnterCriticalSection(&m_cs); }

void CNSMutexInProcess::Unlock() { LeaveCriticalSection(&m_cs); }

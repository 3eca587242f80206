#pragma once
// A critical section entered once per thread, with the thread's depth kept in a thread-local slot:
// the section is entered at depth 0 and left when the depth returns to 0. Callers pair every Unlock
// with a Lock of the same thread. The time-out of Lock is ignored.
#include <cstdint>

#include "CVCommon/CNSMutex.h"
#include "CVPlatform/WinBase.h"

class CNSRecMutexInProcess : public CNSMutex {
 public:
  CNSRecMutexInProcess();
  ~CNSRecMutexInProcess();
  CNSRecMutexInProcess(const CNSRecMutexInProcess&) = delete;
  CNSRecMutexInProcess& operator=(const CNSRecMutexInProcess&) = delete;

  void Lock(uint32_t dwTimeout) override;
  void Unlock() override;

 private:
  CRITICAL_SECTION m_cs;
  uint32_t m_dwTlsIndex;
};

#pragma once
// A critical section: re-entrant for the thread that holds it; the time-out of Lock is ignored.
#include "CVCommon/CNSMutex.h"
#include "CVPlatform/WinBase.h"

class CNSMutexInProcess : public CNSMutex {
 public:
  CNSMutexInProcess();
  // Waits for a holder to finish before the section goes.
  ~CNSMutexInProcess();
  CNSMutexInProcess(const CNSMutexInProcess&) = delete;
  CNSMutexInProcess& operator=(const CNSMutexInProcess&) = delete;

  void Lock(uint32_t dwTimeout) override;
  void Unlock() override;

 private:
  CRITICAL_SECTION m_cs;
};

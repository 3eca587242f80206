#pragma once
// The one token manager of a process.
#include "CVPlatform/WinBase.h"
#include "ZUZudaRudiri/TokenMgr/ITokenMgr.h"

class CTokenMgr : public ITokenMgr {
 public:
  // The token-manager mutex: the format filled with the prefix of the system's shared names.
  static constexpr const char* RW_MUTEX_FORMAT = "CV_RW_%s-ABBA39888D02";
  static constexpr const char* RW_MUTEX_PREFIX = "CLVN7E3C86A3";
  static constexpr DWORD RW_MUTEX_NAME_SIZE = 64;

  // The process's manager, made on the first call and destroyed at exit (after the module's
  // detach); null only when it could not be allocated.
  static ITokenMgr* GetInstance();
  // Makes the holder of the manager, not the manager: the token layer's attach calls it so that
  // a manager made later is destroyed only after the module's detach has run.
  static void ReserveInstance();
  // The name of the token-manager mutex, without the "Global\" namespace.
  static void GetMutexName(char (&szName)[RW_MUTEX_NAME_SIZE]);

  CVRV Lock(DWORD dwMilliseconds) override;
  CVRV Unlock() override;

  // Construction makes the critical section and creates or opens the mutex (not owned); a mutex
  // that cannot be made leaves the handle null (Lock and Unlock then fail with CVR_INVALID_HANDLE).
  CTokenMgr();
  ~CTokenMgr() override;
  CTokenMgr(const CTokenMgr&) = delete;
  CTokenMgr& operator=(const CTokenMgr&) = delete;

 private:
  CRITICAL_SECTION m_cs;
  HANDLE m_hRWMutex;
};

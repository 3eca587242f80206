#pragma once
// The process's token manager as the other subsystems see it. Every user reaches it through
// CTokenMgr::GetInstance.
#include "CVCommon/CVRV.h"
#include "CVPlatform/WinTypes.h"

class ITokenMgr {
 public:
  virtual ~ITokenMgr() {}

  // The lock that serialises every provider call of every process that uses the tokens (a global
  // named mutex, recursive for its owning thread). Lock waits at most dwMilliseconds: 0 when the
  // mutex is owned afterwards (also when its previous owner died holding it), CVR_GENERAL_FAILURE
  // when the wait timed out or failed (nothing is owned then), CVR_INVALID_HANDLE when the mutex
  // could not be made.
  virtual CVRV Lock(DWORD dwMilliseconds) = 0;
  // 0, CVR_GENERAL_FAILURE when the release failed (the calling thread does not own the mutex), or
  // CVR_INVALID_HANDLE when there is no mutex.
  virtual CVRV Unlock() = 0;
};

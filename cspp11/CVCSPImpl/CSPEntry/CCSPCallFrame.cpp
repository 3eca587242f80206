/*
 * Supplies the steps around which CCSPCallFrame::Run wraps an implementation: taking the lock,
 * releasing it and logging an exception. Each step swallows what it throws itself, since an
 * exception leaving a noexcept function ends the process. The per-thread flag tells the release
 * step whether there is still a lock to give back.
 */
#include "CVCSPImpl/CSPEntry/CCSPCallFrame.h"

#include "CVCommon/CVLog.h"

namespace {
thread_local bool t_bLockLost = false;
}  // namespace

void CCSPCallFrame::__SetLockLost(bool bLost) noexcept { t_bLockLost = bLost; }

bool CCSPCallFrame::HoldsLock() noexcept { return !t_bLockLost; }

bool CCSPCallFrame::__Acquire(ITokenMgr* pTokenMgr) noexcept {
  try {
    // A null manager counts as a failed lock, so Run returns before __Release could dereference
    // it.
    const CVRV rv = pTokenMgr ? pTokenMgr->Lock(LOCK_TIMEOUT_MS) : CVR_INVALID_HANDLE;
    if (rv == CVR_OK) return true;
    CVLOG_ERR("CSPEntry. The token manager's lock was not taken, the call is not run. rv = 0x%08x", rv);
  } catch (...) {
  }
  return false;
}

void CCSPCallFrame::__Release(ITokenMgr* pTokenMgr) noexcept {
  try {
    const CVRV rv = pTokenMgr->Unlock();
    if (rv != CVR_OK) CVLOG_ERR("CSPEntry. Releasing the token manager's lock failed. rv = 0x%08x", rv);
  } catch (...) {
  }
}

void CCSPCallFrame::__LogException(const char* szWhat) noexcept {
  try {
    CVLOG_ERR("CSPEntry. The call ended with an exception (%s).", szWhat);
  } catch (...) {
  }
}

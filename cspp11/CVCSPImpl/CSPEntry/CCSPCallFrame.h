#pragma once
// The part of the call frame that every entry point shares: the implementation runs only with the
// token manager's lock held, the lock is given back however the implementation ends, and nothing
// thrown inside leaves the frame.
#include <new>

#include "CVCommon/CVRV.h"
#include "ZUZudaRudiri/TokenMgr/ITokenMgr.h"

class CCSPCallFrame {
 public:
  // The wait for the token manager's lock.
  static constexpr DWORD LOCK_TIMEOUT_MS = 60000;

  // An implementation that gave the lock up for a while (the PIN dialog) and could not take it
  // again says so: from then on this thread's call holds no lock, touches nothing shared, and the
  // frame releases nothing when it ends.
  static void MarkLockLost() noexcept { __SetLockLost(true); }
  // False on this thread between MarkLockLost and the end of its call.
  static bool HoldsLock() noexcept;

  // Takes the lock (LOCK_TIMEOUT_MS), runs impl and releases the lock. impl's result code, or:
  // CVR_GENERAL_FAILURE when the lock could not be taken (impl does not run and nothing is
  // released); CVR_NO_MEMORY when impl threw std::bad_alloc; CVR_GENERAL_FAILURE for any other
  // exception.
  template <class Impl>
  static CVRV Run(ITokenMgr* pTokenMgr, Impl&& impl) noexcept {
    if (!__Acquire(pTokenMgr)) return CVR_GENERAL_FAILURE;
    __SetLockLost(false);
    CReleaseOnExit release(pTokenMgr);
    try {
      return impl();
    } catch (const std::bad_alloc&) {
      __LogException("std::bad_alloc");
      return CVR_NO_MEMORY;
    } catch (...) {
      __LogException("unexpected exception");
      return CVR_GENERAL_FAILURE;
    }
  }

 private:
  class CReleaseOnExit {
   public:
    explicit CReleaseOnExit(ITokenMgr* pTokenMgr) : m_pTokenMgr(pTokenMgr) {}
    ~CReleaseOnExit() {
      if (HoldsLock()) __Release(m_pTokenMgr);
      __SetLockLost(false);
    }
    CReleaseOnExit(const CReleaseOnExit&) = delete;
    CReleaseOnExit& operator=(const CReleaseOnExit&) = delete;

   private:
    ITokenMgr* m_pTokenMgr;
  };

  static void __SetLockLost(bool bLost) noexcept;
  static bool __Acquire(ITokenMgr* pTokenMgr) noexcept;
  static void __Release(ITokenMgr* pTokenMgr) noexcept;
  static void __LogException(const char* szWhat) noexcept;
};

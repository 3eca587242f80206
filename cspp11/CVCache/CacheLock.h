#pragma once
// Holds a cache's cross-process lock (recursive per thread) for one scope. A null cache, or a lock
// that cannot be taken, leaves Locked() false; Unlock then does not run.
#include "CVCache/ICache.h"

class CCacheLock {
 public:
  explicit CCacheLock(ICache* pCache) : m_pCache(pCache), m_bLocked(pCache && pCache->Lock() == CVR_OK) {}
  ~CCacheLock() {
    if (m_bLocked) m_pCache->Unlock();
  }
  CCacheLock(const CCacheLock&) = delete;
  CCacheLock& operator=(const CCacheLock&) = delete;
  bool Locked() const { return m_bLocked; }

 private:
  ICache* m_pCache;
  bool m_bLocked;
};

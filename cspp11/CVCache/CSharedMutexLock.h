#pragma once
// A named cross-process mutex that each thread may take recursively: the thread's depth is kept in
// a thread-local slot of this object, so only the outermost Lock waits for the mutex and only the
// matching outermost Unlock releases it. Serves the shared-memory blocks and the record caches.
#include "CVCommon/CVRV.h"
#include "CVPlatform/WinTypes.h"

class CSharedMutexLock {
 public:
  CSharedMutexLock();
  ~CSharedMutexLock();
  CSharedMutexLock(const CSharedMutexLock&) = delete;
  CSharedMutexLock& operator=(const CSharedMutexLock&) = delete;

  // Makes or opens the named mutex through the system's creation rule, not owned. A held handle is
  // closed first. false when it cannot be made.
  bool Create(const char* szName);
  bool IsCreated() const { return m_hMutex != nullptr; }

  // 0, or CVR_GENERAL_FAILURE (logged) when the mutex cannot be taken within the wait of the
  // setting "SharedMutexWaitMs": a process that holds it for ever must not freeze every other one.
  // A mutex whose previous owner died counts as taken.
  CVRV Lock();
  // Releases one level; an Unlock without a Lock on this thread does nothing.
  void Unlock();
  // This thread's current depth.
  uint32_t Depth() const;

 private:
  void __SetDepth(uint32_t dwDepth);

  HANDLE m_hMutex;
  DWORD m_dwTlsIndex;
  char m_szName[MAX_PATH];  // for the log line of a wait in vain
};

// Takes a lock for one scope. Locked() tells whether Lock succeeded; Unlock runs only then.
template <class TLock>
class CScopedSharedLock {
 public:
  explicit CScopedSharedLock(TLock& lock) : m_lock(lock), m_bLocked(lock.Lock() == CVR_OK) {}
  ~CScopedSharedLock() {
    if (m_bLocked) m_lock.Unlock();
  }
  CScopedSharedLock(const CScopedSharedLock&) = delete;
  CScopedSharedLock& operator=(const CScopedSharedLock&) = delete;
  bool Locked() const { return m_bLocked; }

 private:
  TLock& m_lock;
  bool m_bLocked;
};

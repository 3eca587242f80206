// Session and object handles: one counter for both, never 0, never a handle in use.
#include "ZUZudaRudiri/TokenMgr/CTokenMgr.h"

// Callers hold m_handleLock, since the check of both maps and the caller's insert must be one
// step. 0 means that no handle was found.
DWORD CTokenMgr::__AllocHandle() {
  DWORD dwHandle = ++m_dwHandleCounter;
  if (!m_bHandleWrapped) {
    if (dwHandle != 0) return dwHandle;
    // Preset to 0xFFFFFFFF, the counter steps to 0 here; the loop then skips 0 and tries 1. The
    // flag is not reset, so later allocations keep checking the maps.
    m_bHandleWrapped = true;
  }
  // After the counter wrapped every candidate is checked; 0 and handles in use are skipped.
  for (DWORD dwSkips = 0;; ++dwSkips) {
    if (dwHandle != 0 && m_mapSession.count(dwHandle) == 0 && m_mapObject.count(dwHandle) == 0) return dwHandle;
    // At most 100 candidates are tried per call; the counter keeps its place, so the next call
    // goes on behind them.
    if (dwSkips + 1 >= HANDLE_MAX_SKIPS) return 0;
    dwHandle = ++m_dwHandleCounter;
  }
}

void CTokenMgr::PresetHandleCounter(DWORD dwValue) {
  std::lock_guard<std::mutex> guard(m_handleLock);
  m_dwHandleCounter = dwValue;
}

DWORD CTokenMgr::AddSessionHandle(ISession* pSession) {
  std::lock_guard<std::mutex> guard(m_handleLock);
  const DWORD dwHandle = __AllocHandle();
  if (dwHandle != 0) m_mapSession[dwHandle] = pSession;
  return dwHandle;
}

// Takes no reference: the lock protects the lookup, not the session's lifetime afterwards.
ISession* CTokenMgr::GetSession(DWORD dwHandle) {
  std::lock_guard<std::mutex> guard(m_handleLock);
  auto it = m_mapSession.find(dwHandle);
  return it == m_mapSession.end() ? nullptr : it->second;
}

CVRV CTokenMgr::RemoveSessionHandle(DWORD dwHandle) {
  std::lock_guard<std::mutex> guard(m_handleLock);
  return m_mapSession.erase(dwHandle) ? CVR_OK : CVR_GENERAL_FAILURE;
}

DWORD CTokenMgr::AddObjectHandle(IObject* pObject) {
  std::lock_guard<std::mutex> guard(m_handleLock);
  const DWORD dwHandle = __AllocHandle();
  if (dwHandle != 0) m_mapObject[dwHandle] = pObject;
  return dwHandle;
}

IObject* CTokenMgr::GetObject(DWORD dwHandle) {
  std::lock_guard<std::mutex> guard(m_handleLock);
  auto it = m_mapObject.find(dwHandle);
  return it == m_mapObject.end() ? nullptr : it->second;
}

// Drops only the mapping, the object itself is untouched; an unknown or already removed handle
// gives CVR_GENERAL_FAILURE.
CVRV CTokenMgr::RemoveObjectHandle(DWORD dwHandle) {
  std::lock_guard<std::mutex> guard(m_handleLock);
  return m_mapObject.erase(dwHandle) ? CVR_OK : CVR_GENERAL_FAILURE;
}

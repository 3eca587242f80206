#include "ZUZudaRudiri/TokenMgr/CTokenMgr.h"

#include <cstdio>
#include <mutex>
#include <new>

#include "CVCommon/CVLog.h"
#include "CVCommon/CVSecurity.h"

namespace {

// Owns the manager from its first use until the exit-time destructors.
struct CTokenMgrHolder {
  std::once_flag once;
  CTokenMgr* pTokenMgr = nullptr;
  ~CTokenMgrHolder() { delete pTokenMgr; }
};

CTokenMgrHolder& Holder() {
  static CTokenMgrHolder holder;
  return holder;
}

}  // namespace

ITokenMgr* CTokenMgr::GetInstance() {
  CTokenMgrHolder& holder = Holder();
  std::call_once(holder.once, [&holder] { holder.pTokenMgr = new (std::nothrow) CTokenMgr(); });
  return holder.pTokenMgr;
}

void CTokenMgr::ReserveInstance() { Holder(); }

void CTokenMgr::GetMutexName(char (&szName)[RW_MUTEX_NAME_SIZE]) {
  std::snprintf(szName, sizeof(szName), RW_MUTEX_FORMAT, RW_MUTEX_PREFIX);
}

CTokenMgr::CTokenMgr() : m_cs(), m_hRWMutex(nullptr) {
  InitializeCriticalSection(&m_cs);
  char szName[RW_MUTEX_NAME_SIZE];
  GetMutexName(szName);
  m_hRWMutex = CVCreateMutexAdv(nullptr, FALSE, szName);
  if (!m_hRWMutex) CVLOG_ERR("CTokenMgr. CVCreateMutexAdv %s failed. LastError:0x%08x", szName, GetLastError());
}

CTokenMgr::~CTokenMgr() {
  if (m_hRWMutex) CloseHandle(m_hRWMutex);
  m_hRWMutex = nullptr;
  DeleteCriticalSection(&m_cs);
}

CVRV CTokenMgr::Lock(DWORD dwMilliseconds) {
  if (!m_hRWMutex) return CVR_INVALID_HANDLE;
  const DWORD dwWait = WaitForSingleObject(m_hRWMutex, dwMilliseconds);
  if (dwWait == WAIT_OBJECT_0) return CVR_OK;
  if (dwWait == WAIT_ABANDONED) {
    // The previous owner ended without releasing it; the wait has made this thread the owner, and
    // the caller must learn that it owns the mutex whatever the logging does.
    try {
      CVLOG_WRN("CTokenMgr::Lock. The mutex was abandoned by its previous owner and is taken over.");
    } catch (...) {
    }
    return CVR_OK;
  }
  CVLOG_ERR("CTokenMgr::Lock. WaitForSingleObject failed. dwWait:0x%08x, LastError:0x%08x", dwWait, GetLastError());
  return CVR_GENERAL_FAILURE;
}

CVRV CTokenMgr::Unlock() {
  if (!m_hRWMutex) return CVR_INVALID_HANDLE;
  if (ReleaseMutex(m_hRWMutex)) return CVR_OK;
  CVLOG_ERR("CTokenMgr::Unlock. ReleaseMutex failed. LastError:0x%08x", GetLastError());
  return CVR_GENERAL_FAILURE;
}

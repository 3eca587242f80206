#include "ZUZudaRudiri/TokenMgr/CTokenMgr.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "CVCache/CPKCSObjectChangeEventShareMemory.h"
#include "CVCache/CSlotInfoShareMemory.h"
#include "CVCache/ICache.h"
#include "CVCommon/CVLog.h"
#include "CVCommon/CVSecurity.h"
#include "CVKeyMgr/Device/CDeviceLayer.h"
#include "CVKeyMgr/Device/IDevice.h"
#include "ZUZudaRudiri/MonitorDev/CMonitorDev.h"
#include "ZUZudaRudiri/Token/CToken.h"
#include "ZUZudaRudiri/TokenMgr/TokenLayerDllMain.h"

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

CTokenMgr::CTokenMgr()
    : m_cs(),
      m_lRefCount(0),
      m_hRWMutex(nullptr),
      m_bInitialized(FALSE),
      m_dwHandleCounter(0),
      m_bHandleWrapped(false) {
  InitializeCriticalSection(&m_cs);
  char szName[RW_MUTEX_NAME_SIZE];
  GetMutexName(szName);
  m_hRWMutex = CVCreateMutexAdv(nullptr, FALSE, szName);
  if (!m_hRWMutex) CVLOG_ERR("CTokenMgr. CVCreateMutexAdv %s failed. LastError:0x%08x", szName, GetLastError());
}

CTokenMgr::~CTokenMgr() {
  // Tokens are released by Finalize, not here: at exit their devices may be gone already.
  if (m_hRWMutex) CloseHandle(m_hRWMutex);
  m_hRWMutex = nullptr;
  m_mapToken.clear();
  m_mapSession.clear();
  m_mapObject.clear();
  DeleteCriticalSection(&m_cs);
}

// ---- Life ----------------------------------------------------------------------------------------------

CVRV CTokenMgr::Initialize() {
  std::lock_guard<std::mutex> life(m_lifeLock);
  if (++m_lRefCount == 1) {
    CMonitorDev* pMonitor = CMonitorDev::GetInstance();
    if (pMonitor != nullptr) {
      pMonitor->Init(GetTokenLayerModule());
      DWORD dwLength = 0;
      pMonitor->GetDeviceNameListLength(&dwLength);
      AddDevChangeListener(this);
    }
  }
  m_bInitialized = TRUE;
  return CVR_OK;
}

CVRV CTokenMgr::Finalize() {
  std::lock_guard<std::mutex> life(m_lifeLock);
  if (m_lRefCount <= 0) return CVR_TOKENMGR_NOT_INITIALIZED;
  const int32_t lCount = --m_lRefCount;
  if (lCount < 0) CVLOG_ERR("CTokenMgr::Finalize reference count is incorrect. lRefCount:%d", lCount);
  if (lCount != 0) return CVR_OK;
  m_bInitialized = FALSE;
  // The monitor is stopped with no lock of ours held: its thread may be delivering a removal that
  // waits for the token-manager mutex and the map.
  CMonitorDev* pMonitor = CMonitorDev::GetInstance();
  if (pMonitor != nullptr) {
    pMonitor->RemoveListener(this);
    pMonitor->Uninit();
  }
  std::map<DWORD, TokenEntry> tokens;
  {
    CCriticalSectionGuard guard(&m_cs);
    tokens.swap(m_mapToken);
  }
  for (auto& entry : tokens) {
    CToken* pToken = static_cast<CToken*>(entry.second.pToken);
    pToken->CloseAllSessions();
    pToken->CloseAllContainers();
    pToken->Release();
  }
  return CVR_OK;
}

BOOL CTokenMgr::IsInitialized() { return m_bInitialized.load(); }

// ---- The global lock -------------------------------------------------------------------------------------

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

// ---- Tokens in the map -----------------------------------------------------------------------------------

void CTokenMgr::__TakeOut(std::map<DWORD, TokenEntry>::iterator it, std::vector<IToken*>* pDrop) {
  it->second.pToken->SetRemoved();
  pDrop->push_back(it->second.pToken);
  m_mapToken.erase(it);
}

void CTokenMgr::__ReleaseAll(const std::vector<IToken*>& tokens) {
  for (IToken* pToken : tokens) pToken->Release();
}

CVRV CTokenMgr::RemoveToken(DWORD dwSlotId) {
  std::vector<IToken*> drop;
  {
    CCriticalSectionGuard guard(&m_cs);
    auto it = m_mapToken.find(dwSlotId);
    if (it == m_mapToken.end()) return CVR_INVALID_HANDLE;
    __TakeOut(it, &drop);
  }
  __ReleaseAll(drop);
  return CVR_OK;
}

CVRV CTokenMgr::ReleaseToken(IToken* pToken) {
  if (pToken == nullptr) return CVR_INVALID_HANDLE;
  // The caller's own reference goes, whether the token is still in the map or was taken out when
  // its device went away; the map keeps its reference until then.
  pToken->Release();
  return CVR_OK;
}

CVRV CTokenMgr::CheckToken(IToken* pToken) {
  if (pToken == nullptr) return CVR_INVALID_HANDLE;
  CCriticalSectionGuard guard(&m_cs);
  for (const auto& entry : m_mapToken)
    if (entry.second.pToken == pToken) return CVR_OK;
  return CVR_INVALID_HANDLE;
}

CVRV CTokenMgr::GetSlotStatus(DWORD* pdwSlotId, DWORD* pdwStatus) {
  if (pdwStatus == nullptr) return CVR_OK;
  *pdwStatus = CV_SLOT_STATUS_ABSENT;
  if (pdwSlotId == nullptr || *pdwSlotId < 1 || *pdwSlotId > CV_MAX_DEV_SUM) return CVR_OK;
  CCriticalSectionGuard guard(&m_cs);
  if (CSlotInfoShareMemory::GetInstance()->IsSlotInUse(*pdwSlotId) > 0) *pdwStatus = CV_SLOT_STATUS_PRESENT;
  return CVR_OK;
}

BOOL CTokenMgr::IsSupportedDevice(const char* szName, DWORD dwLength) {
  if (szName == nullptr || dwLength == 0) return FALSE;
  char szPath[CV_MAX_DEV_NAME] = {};
  const size_t len = strnlen(szName, dwLength);
  if (len >= sizeof(szPath)) return FALSE;
  std::memcpy(szPath, szName, len);
  // The name patterns of the device types; a mailbox drive has none (any drive may hold the file).
  for (DWORD dwType : {CV_DEV_TYPE_UDISK, CV_DEV_TYPE_UCDROM, CV_DEV_TYPE_HID, CV_DEV_TYPE_CCID})
    if (IDevice::IsSupportedDevice(szPath, dwType)) return TRUE;
  return FALSE;
}

// ---- The device-change monitor ---------------------------------------------------------------------------

CVRV CTokenMgr::AddDevChangeListener(IDevChangeListener* pListener) {
  CMonitorDev* pMonitor = CMonitorDev::GetInstance();
  if (pMonitor == nullptr || pListener == nullptr) return CVR_INVALID_PARAMETER;
  pMonitor->AddListener(pListener);
  return CVR_OK;
}

CVRV CTokenMgr::RemoveDevChangeListener(IDevChangeListener* pListener) {
  CMonitorDev* pMonitor = CMonitorDev::GetInstance();
  if (pMonitor == nullptr || pListener == nullptr) return CVR_INVALID_PARAMETER;
  pMonitor->RemoveListener(pListener);
  return CVR_OK;
}

CVRV CTokenMgr::WaitForSlotEvent(DWORD dwFlags, DWORD* pdwSlotId) {
  if (pdwSlotId == nullptr) return CVR_INVALID_PARAMETER;
  CMonitorDev* pMonitor = CMonitorDev::GetInstance();
  // The monitor runs from the first Initialize to the last Finalize.
  if (pMonitor == nullptr || !m_bInitialized) return CVR_GENERAL_FAILURE;
  char szName[CV_MAX_DEV_NAME] = {};
  DWORD dwNameSize = sizeof(szName);
  DWORD dwType = 0;
  return pMonitor->WaitForDeviceEvent(szName, &dwNameSize, pdwSlotId, &dwType,
                                      dwFlags == CV_SLOT_EVENT_DONT_BLOCK ? FALSE : TRUE);
}

CVRV CTokenMgr::OnDevChange(const char* szDevName, DWORD /*dwNameSize*/, const char* szSerial, DWORD dwSerialLen,
                            DWORD dwSlotId, BOOL bRemoved) {
  CVLOG_DBG("TokenMgr. devRemoved:%d, DevName:%s, slotID:%d", bRemoved, szDevName ? szDevName : "",
            static_cast<int>(dwSlotId));
  // Without the mutex the removal is not applied: it must not run beside a provider call of some
  // process. The slot list and the next lookup find the token gone all the same.
  CVRV rv = Lock(DEV_CHANGE_LOCK_MS);
  if (rv == CVR_GENERAL_FAILURE) return rv;
  if (bRemoved == 1) {
    const std::string serial = (szSerial && dwSerialLen) ? std::string(szSerial, strnlen(szSerial, dwSerialLen)) : "";
    ICache* pPIN = CDeviceLayer::PeekCachePIN();
    if (pPIN != nullptr && !serial.empty()) {
      uint32_t len = static_cast<uint32_t>(serial.size());
      pPIN->Delete(serial.c_str(), &len);
    }
    std::vector<IToken*> drop;
    {
      CCriticalSectionGuard guard(&m_cs);
      // The removal is applied to the tokens of that serial: a slot ID alone may meanwhile stand for
      // another token. Without a serial only the slot's token can be meant.
      for (auto it = m_mapToken.begin(); it != m_mapToken.end();) {
        auto next = std::next(it);
        const bool bMatch = serial.empty() ? it->first == dwSlotId : it->second.serial == serial;
        if (bMatch) __TakeOut(it, &drop);
        it = next;
      }
    }
    __ReleaseAll(drop);
  }
  const CVRV rvUnlock = Unlock();
  return rv == CVR_OK ? rvUnlock : rv;
}

// ---- Object-change stamps --------------------------------------------------------------------------------

void CTokenMgr::SetObjectChange(const char* szSerial, DWORD dwTick) {
  if (szSerial == nullptr) return;
  CPKCSObjectChangeEventShareMemory::GetInstance()->SetChangeStamp(szSerial, dwTick ? dwTick : GetTickCount());
}

void CTokenMgr::ClearObjectChange(const char* szSerial) {
  if (szSerial == nullptr) return;
  CPKCSObjectChangeEventShareMemory::GetInstance()->RemoveEntry(szSerial);
}

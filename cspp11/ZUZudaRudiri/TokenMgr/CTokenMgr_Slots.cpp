// The slot list, the token names and the token lookup, with the reading of a token's format
// information and application table (once per token for all processes) and the selection of its
// card application.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "CVCache/CSlotInfoShareMemory.h"
#include "CVCache/CacheInstances.h"
#include "CVCache/ICache.h"
#include "CVCommon/CVLog.h"
#include "CVKeyMgr/Device/IDevice.h"
#include "ZUZudaRudiri/Token/CToken.h"
#include "ZUZudaRudiri/TokenMgr/CTokenMgr.h"

namespace {

constexpr WORD FID_FORMATINFO = 0x0001;
constexpr WORD FID_APPENTRY = 0x000A;
constexpr WORD FID_APP_BASE = 0x4F02;
constexpr DWORD CV_APPENTRY_LEN = 44;
constexpr DWORD CV_APPENTRY_COUNT = 4;
constexpr DWORD CV_APPENTRY_NAME_LEN = 44;
constexpr DWORD CV_FORMATINFO_NAME_LEN = 160;
// The application flags of a token whose card is not formatted or has no application.
constexpr BYTE CV_APPFLAGS_NO_APP = 7;
// Enumeration records: three enumerators (CD-ROM, reader, mailbox drive), room to spare.
constexpr DWORD CV_MAX_ENUM_RECORDS = 48;

enum CommonAppModel : BYTE {
  COMMON_MODEL_FIXED = 1,
  COMMON_MODEL_FIRSTAPP = 2,
  COMMON_MODEL_CONFIG = 3,
  COMMON_MODEL_CURRENT = 4,
};

// Releases a device on every path unless it was handed on.
class CDeviceHolder {
 public:
  explicit CDeviceHolder(IDevice* pDevice) : m_pDevice(pDevice) {}
  ~CDeviceHolder() {
    if (m_pDevice) m_pDevice->Release();
  }
  CDeviceHolder(const CDeviceHolder&) = delete;
  CDeviceHolder& operator=(const CDeviceHolder&) = delete;
  IDevice* Detach() {
    IDevice* p = m_pDevice;
    m_pDevice = nullptr;
    return p;
  }

 private:
  IDevice* m_pDevice;
};

// Holds a cache's lock (recursive per thread) for its lifetime.
class CCacheLock {
 public:
  explicit CCacheLock(ICache* pCache) : m_pCache(pCache), m_bLocked(pCache->Lock() == CVR_OK) {}
  ~CCacheLock() {
    if (m_bLocked) m_pCache->Unlock();
  }
  CCacheLock(const CCacheLock&) = delete;
  CCacheLock& operator=(const CCacheLock&) = delete;

 private:
  ICache* m_pCache;
  bool m_bLocked;
};

// Holds the slot-information block's lock for its lifetime.
class CSlotLock {
 public:
  CSlotLock() : m_bLocked(CSlotInfoShareMemory::GetInstance()->Lock() == CVR_OK) {}
  ~CSlotLock() {
    if (m_bLocked) CSlotInfoShareMemory::GetInstance()->Unlock();
  }
  CSlotLock(const CSlotLock&) = delete;
  CSlotLock& operator=(const CSlotLock&) = delete;

 private:
  bool m_bLocked;
};

bool IsFormatted(const FORMATINFO& info) { return info.bFormatMarker == 1 || info.bFormatState == 0; }

// An entry of 44 bytes that are all 00 or all FF is empty.
bool IsEmptyAppEntry(const BYTE* pbEntry) {
  bool bAll00 = true, bAllFF = true;
  for (DWORD i = 0; i < CV_APPENTRY_LEN; ++i) {
    bAll00 = bAll00 && pbEntry[i] == 0x00;
    bAllFF = bAllFF && pbEntry[i] == 0xFF;
  }
  return bAll00 || bAllFF;
}

// Names from the card may lack their terminator: each is bounded by its field.
bool SameAppName(const BYTE* pbEntry, const char* szConfigured) {
  const size_t lenEntry = strnlen(reinterpret_cast<const char*>(pbEntry), CV_APPENTRY_NAME_LEN);
  const size_t lenConfig = strnlen(szConfigured, CV_FORMATINFO_NAME_LEN);
  return lenConfig != 0 && lenEntry == lenConfig && std::memcmp(pbEntry, szConfigured, lenEntry) == 0;
}

CVRV SetCurDF(ICache* pCache, const char* szSerial, DWORD dwSerialLen, WORD wFID) {
  uint32_t len = dwSerialLen;
  uint32_t field = CV_CACHEDEV_CURDF;
  return pCache->Set(szSerial, &len, &wFID, &field);
}

}  // namespace

// ---- Format information and application table -------------------------------------------------------

CVRV CTokenMgr::__UpdateFormatShareMem(IDevice* pDevice, const char* szSerial, DWORD dwSerialLen, FORMATINFO* pOut,
                                       LookupState* pState) {
  ICache* pCache = CCacheInstances::GetFormatInfo();
  if (pCache == nullptr) return CVR_GENERAL_FAILURE;
  CVRV rv = CVR_OK;
  {
    CCacheLock lock(pCache);
    FORMATINFO info;
    std::memset(&info, 0, sizeof(info));
    uint32_t len = dwSerialLen;
    uint32_t field = 0;
    if (pCache->Get(szSerial, &len, &info, &field) != CVR_OK || info.bCacheValid == 0) {
      // A placeholder first, so that the record exists while the card is read.
      std::memset(&info, 0, sizeof(info));
      len = dwSerialLen;
      rv = pCache->Set(szSerial, &len, &info, &field);
      if (rv == CVR_OK) rv = pDevice->SelectFile(FID_MF);
      if (rv == CVR_OK) {
        if (pState) pState->bMFSelected = true;
        DWORD dwRead = CV_FORMATINFO_LEN;
        rv = pDevice->ReadFile(FID_FORMATINFO, 0, reinterpret_cast<BYTE*>(&info), &dwRead, CV_FILE_MODE_PLAIN);
        // A file shorter than the record would leave its end as zeros that claim nothing.
        if (rv == CVR_OK && dwRead != CV_FORMATINFO_LEN) rv = CVR_DATA_INVALID;
      }
      if (rv == CVR_OK) {
        info.bCacheValid = 1;
        len = dwSerialLen;
        rv = pCache->Set(szSerial, &len, &info, &field);
      }
    }
    if (rv == CVR_OK) {
      if (pOut) std::memcpy(pOut, &info, sizeof(info));
      if ((info.bAppFlags & (CV_APPFLAG_PKCS11 | CV_APPFLAG_CSP)) == 0) rv = CVR_NOT_SUPPORTED;
    }
  }
  if (rv != CVR_OK && rv != CVR_NOT_SUPPORTED) {
    uint32_t len = dwSerialLen;
    pCache->Delete(szSerial, &len);
  }
  return rv;
}

CVRV CTokenMgr::__UpdateAllShareMem(IDevice* pDevice, const char* szSerial, DWORD dwSerialLen, LookupState* pState) {
  ICache* pCache = CCacheInstances::GetDev();
  if (pCache == nullptr) return CVR_GENERAL_FAILURE;
  CVRV rv = CVR_OK;
  {
    CCacheLock lock(pCache);
    uint32_t len = dwSerialLen;
    uint32_t field = CV_CACHEDEV_ALLCACHED;
    DWORD dwAll = 0;
    if (pCache->Get(szSerial, &len, &dwAll, &field) == CVR_OK && dwAll == 1) return CVR_OK;
    if (pCache->Get(szSerial, &len, &dwAll, &field) != CVR_OK) {
      dwAll = 0;
      len = dwSerialLen;
      rv = pCache->Set(szSerial, &len, &dwAll, &field);
    }
    BYTE table[CV_APPTABLE_LEN] = {};
    // The master file needs no second selection when this lookup has just selected it.
    if (rv == CVR_OK && !(pState && pState->bMFSelected)) {
      rv = pDevice->SelectFile(FID_MF);
      if (rv == CVR_OK && pState) pState->bMFSelected = true;
    }
    if (rv == CVR_OK) {
      DWORD dwRead = CV_APPTABLE_LEN;
      rv = pDevice->ReadFile(FID_APPENTRY, 0, table, &dwRead, CV_FILE_MODE_PLAIN);
      if (rv == CVR_OK && dwRead != CV_APPTABLE_LEN) rv = CVR_DATA_INVALID;
    }
    if (rv == CVR_OK) {
      len = dwSerialLen;
      field = CV_CACHEDEV_APPTABLE;
      rv = pCache->Set(szSerial, &len, table, &field);
    }
    if (rv == CVR_OK) rv = SetCurDF(pCache, szSerial, dwSerialLen, FID_MF);
    if (rv == CVR_OK) {
      dwAll = 1;
      len = dwSerialLen;
      field = CV_CACHEDEV_ALLCACHED;
      rv = pCache->Set(szSerial, &len, &dwAll, &field);
    }
  }
  if (rv != CVR_OK) {
    uint32_t len = dwSerialLen;
    pCache->Delete(szSerial, &len);
  }
  return rv;
}

CVRV CTokenMgr::__OpenApp(IDevice* pDevice, const char* szSerial, DWORD dwSerialLen, BYTE* pbAppFlags,
                          DWORD* pdwReselect, WORD* pwAppFID, LookupState* pState) {
  *pdwReselect = 0;
  ICache* pFormat = CCacheInstances::GetFormatInfo();
  ICache* pDev = CCacheInstances::GetDev();
  if (pFormat == nullptr || pDev == nullptr) return CVR_GENERAL_FAILURE;
  FORMATINFO info;
  uint32_t len = dwSerialLen;
  uint32_t field = 0;
  CVRV rv = pFormat->Get(szSerial, &len, &info, &field);
  if (rv != CVR_OK) return rv;
  if (info.bCacheValid == 0) return CVR_OK;

  BYTE table[CV_APPTABLE_LEN] = {};
  len = dwSerialLen;
  field = CV_CACHEDEV_APPTABLE;
  rv = pDev->Get(szSerial, &len, table, &field);
  if (rv != CVR_OK) return rv;
  WORD wCurDF = 0;
  if (pState && pState->bMFSelected) {
    // The master file was selected by this lookup and nothing else since: no need to ask the card.
    wCurDF = FID_MF;
  } else {
    rv = pDevice->GetCurrentDF(&wCurDF);
    if (rv != CVR_OK) return rv;
  }

  if (!IsFormatted(info)) return CVR_NOT_FORMATTED;
  *pbAppFlags = info.bAppFlags;

  bool bDefault = info.bAppFlags < CV_APPFLAG_MODEL_MIN;
  if (!bDefault) {
    switch (info.CommonAppModel) {
      case COMMON_MODEL_FIXED:
        if (info.bFixedModelCheck != 1) {
          *pwAppFID = 0;
          return CVR_NOT_FORMATTED;
        }
        bDefault = true;
        break;
      case COMMON_MODEL_FIRSTAPP: {
        DWORD i = 0;
        while (i < CV_APPENTRY_COUNT && IsEmptyAppEntry(table + i * CV_APPENTRY_LEN)) ++i;
        if (i == CV_APPENTRY_COUNT) {
          *pwAppFID = 0;
          CVLOG_ERR("CommonAppModel=COMMON_MODEL_FIRSTAPP. But No Application is created.");
          return CVR_NOT_FORMATTED;
        }
        const WORD wTarget = static_cast<WORD>(FID_APP_BASE + i);
        if (wCurDF != wTarget) {
          // A sibling application DF is reached from the master file.
          if (wCurDF != 0 && wCurDF != FID_MF) {
            rv = pDevice->SelectFile(FID_MF);
            if (rv != CVR_OK) return rv;
          }
          rv = pDevice->SelectFile(wTarget);
          if (rv != CVR_OK) return rv;
          SetCurDF(pDev, szSerial, dwSerialLen, wTarget);
          *pdwReselect = 1;
        }
        *pwAppFID = wTarget;
        return CVR_OK;
      }
      case COMMON_MODEL_CONFIG: {
        DWORD i = 0;
        while (i < CV_APPENTRY_COUNT && (IsEmptyAppEntry(table + i * CV_APPENTRY_LEN) ||
                                         !SameAppName(table + i * CV_APPENTRY_LEN, info.szAppName)))
          ++i;
        if (i == CV_APPENTRY_COUNT) {
          *pwAppFID = 0;
          char szName[CV_FORMATINFO_NAME_LEN + 1] = {};
          std::memcpy(szName, info.szAppName, CV_FORMATINFO_NAME_LEN);
          CVLOG_ERR("CommonAppModel=COMMON_MODEL_CONFIG. Application %s is not found.", szName);
          return CVR_NOT_FORMATTED;
        }
        const WORD wTarget = static_cast<WORD>(FID_APP_BASE + i);
        *pwAppFID = wTarget;
        if (wCurDF == wTarget) return CVR_OK;
        if (wCurDF != FID_MF || !(pState && pState->bMFSelected)) rv = pDevice->SelectFile(FID_MF);
        if (rv == CVR_OK) rv = pDevice->SelectFile(wTarget);
        if (rv == CVR_OK) SetCurDF(pDev, szSerial, dwSerialLen, wTarget);
        *pdwReselect = 1;
        return rv;
      }
      case COMMON_MODEL_CURRENT:
        // The current directory is the application, but never the master file: deleting "the
        // application" at initialisation would delete the whole card.
        if (wCurDF == 0 || wCurDF == FID_MF) {
          *pwAppFID = 0;
          return CVR_NOT_FORMATTED;
        }
        *pdwReselect = 1;
        *pwAppFID = wCurDF;
        return CVR_OK;
      default:
        *pwAppFID = 0;
        return CVR_NOT_FORMATTED;
    }
  }

  // The default selection: the fixed application DF.
  if (wCurDF == FID_SAFEAPP) {
    *pwAppFID = FID_SAFEAPP;
    return CVR_OK;
  }
  if (wCurDF != 0 && wCurDF != FID_MF) {
    rv = pDevice->SelectFile(FID_MF);
    if (rv != CVR_OK) {
      CVLOG_ERR("__OpenApp. SelectFile(MF) failed. rv = 0x%08x", rv);
      SetCurDF(pDev, szSerial, dwSerialLen, FID_MF);
      return rv;
    }
  }
  rv = pDevice->SelectFile(FID_SAFEAPP);
  if (rv != CVR_OK) {
    CVLOG_ERR("__OpenApp. SelectFile(FID_SAFEAPP) failed. rv = 0x%08x", rv);
    return rv;
  }
  *pwAppFID = FID_SAFEAPP;
  return SetCurDF(pDev, szSerial, dwSerialLen, FID_SAFEAPP);
}

// ---- Interfaces of a device -------------------------------------------------------------------------------

CVRV CTokenMgr::CheckDeviceSupportPKCS11AndCSP(const char* szDevName, BOOL* pbPKCS11, BOOL* pbCSP) {
  if (szDevName == nullptr || pbPKCS11 == nullptr || pbCSP == nullptr) {
    CVLOG_ERR("CheckDeviceSupportPKCS11AndCSP:Call IDevice::CreateIDevice failed. cvrv = 0x%08x",
              CVR_INVALID_PARAMETER);
    return CVR_INVALID_PARAMETER;
  }
  IDevice* pDevice = nullptr;
  CVRV rv = IDevice::CreateIDevice(szDevName, 0, &pDevice);
  if (rv != CVR_OK || pDevice == nullptr) {
    CVLOG_ERR("CheckDeviceSupportPKCS11AndCSP:Call IDevice::CreateIDevice failed. cvrv = 0x%08x", rv);
    return rv != CVR_OK ? rv : CVR_GENERAL_FAILURE;
  }
  CDeviceHolder holder(pDevice);
  char szSerial[CV_SN_BUFFER] = {};
  rv = pDevice->GetSN(szSerial);
  if (rv != CVR_OK) return rv;
  FORMATINFO info;
  std::memset(&info, 0, sizeof(info));
  rv = __UpdateFormatShareMem(pDevice, szSerial, static_cast<DWORD>(strnlen(szSerial, sizeof(szSerial))), &info,
                              nullptr);
  if (rv != CVR_OK && rv != CVR_NOT_SUPPORTED) {
    CVLOG_ERR("CheckDeviceSupportPKCS11AndCSP:__UpdateFormatShareMem failed. cvrv = 0x%08x", rv);
    return rv;
  }
  if (!IsFormatted(info)) {
    CVLOG_ERR("CheckDeviceSupportPKCS11AndCSP. Device is not formated. cvrv = 0x%08x", CVR_NOT_FORMATTED);
    return CVR_NOT_FORMATTED;
  }
  if (info.bAppFlags & CV_APPFLAG_PKCS11) *pbPKCS11 = TRUE;
  if (info.bAppFlags & CV_APPFLAG_CSP) *pbCSP = TRUE;
  return rv;
}

// ---- The slot list ---------------------------------------------------------------------------------------

CVRV CTokenMgr::GetSlotList(DWORD dwFlags, BOOL* pbTokenPresent, DWORD* pdwSlotIds, DWORD* pdwCount) {
  CCriticalSectionGuard guard(&m_cs);
  return __GetSlotList(dwFlags, pbTokenPresent, pdwSlotIds, pdwCount);
}

CVRV CTokenMgr::__GetSlotList(DWORD dwFlags, BOOL* pbTokenPresent, DWORD* pdwSlotIds, DWORD* pdwCount) {
  if (pbTokenPresent == nullptr || pdwCount == nullptr) return CVR_INVALID_PARAMETER;
  if (!*pbTokenPresent) {
    if (pdwSlotIds == nullptr) {
      *pdwCount = CV_MAX_DEV_SUM;
      return CVR_OK;
    }
    if (*pdwCount < CV_MAX_DEV_SUM) {
      *pdwCount = CV_MAX_DEV_SUM;
      return CVR_BUFFER_TOO_SMALL;
    }
    for (DWORD i = 0; i < CV_MAX_DEV_SUM; ++i) pdwSlotIds[i] = i + 1;
    *pdwCount = CV_MAX_DEV_SUM;
    return CVR_OK;
  }

  std::vector<DEVRECORD> records(CV_MAX_ENUM_RECORDS);
  DWORD dwFound = 0;
  if (IDevice::EnumDevice(CV_DEV_TYPE_DEFAULT, records.data(), nullptr, CV_MAX_ENUM_RECORDS, &dwFound) != CVR_OK)
    dwFound = 0;
  std::vector<std::string> current;
  for (DWORD i = 0; i < dwFound && i < CV_MAX_ENUM_RECORDS; ++i) {
    const std::string name(records[i].szName, strnlen(records[i].szName, CV_MAX_DEV_NAME));
    BOOL bPKCS11 = FALSE, bCSP = FALSE;
    if (CheckDeviceSupportPKCS11AndCSP(name.c_str(), &bPKCS11, &bCSP) != CVR_OK && !bPKCS11 && !bCSP) continue;
    if (((dwFlags & CV_SLOT_FLAG_CSP) && bCSP) || ((dwFlags & CV_SLOT_FLAG_PKCS11) && bPKCS11)) current.push_back(name);
  }

  CSlotInfoShareMemory* pBlock = CSlotInfoShareMemory::GetInstance();
  std::vector<uint32_t> slotIds;
  {
    CSlotLock lock;
    // Another process may have filled the block first: then it is brought in step like any other.
    if (!pBlock->IsInitialized() && !pBlock->InitSlots(current) && !pBlock->IsInitialized()) return CVR_GENERAL_FAILURE;
    std::vector<std::string> known;
    pBlock->GetDevNameList(known);
    if (current.size() <= known.size()) {
      for (const std::string& name : known) {
        if (std::find(current.begin(), current.end(), name) != current.end()) continue;
        uint32_t dwSlot = 0;
        if (pBlock->FindSlotByDevName(name.c_str(), &dwSlot)) pBlock->RemoveSlot(dwSlot);
      }
    }
    for (const std::string& name : current)
      if (std::find(known.begin(), known.end(), name) == known.end()) pBlock->AddSlot(name.c_str());
    pBlock->GetSlotList(slotIds);
  }

  // Tokens of slots that are gone leave the map, marked removed for whoever still holds them.
  std::vector<IToken*> drop;
  for (auto it = m_mapToken.begin(); it != m_mapToken.end();) {
    auto next = std::next(it);
    if (std::find(slotIds.begin(), slotIds.end(), it->first) == slotIds.end()) __TakeOut(it, &drop);
    it = next;
  }
  __ReleaseAll(drop);

  const DWORD n = static_cast<DWORD>(slotIds.size());
  if (pdwSlotIds == nullptr) {
    *pdwCount = n;
    return CVR_OK;
  }
  if (*pdwCount < n) {
    *pdwCount = n;
    return CVR_BUFFER_TOO_SMALL;
  }
  for (DWORD i = 0; i < n; ++i) pdwSlotIds[i] = slotIds[i];
  *pdwCount = n;
  return CVR_OK;
}

// ---- Token names -----------------------------------------------------------------------------------------

CVRV CTokenMgr::EnumTokens(DWORD* pdwNameType, DWORD dwFlags, void* /*pReserved*/, char (*pNames)[CV_MAX_DEV_NAME],
                           DWORD* pdwCount) {
  if (pdwNameType == nullptr || pdwCount == nullptr) return CVR_INVALID_PARAMETER;
  if (*pdwNameType != CV_TOKEN_NAME_DISPLAY && *pdwNameType != CV_TOKEN_NAME_DEVICE) return CVR_INVALID_PARAMETER;
  CCriticalSectionGuard guard(&m_cs);
  return __EnumTokenNames(*pdwNameType, pNames, pdwCount, dwFlags);
}

CVRV CTokenMgr::__EnumTokenNames(DWORD dwNameType, char (*pNames)[CV_MAX_DEV_NAME], DWORD* pdwCount, DWORD dwFlags) {
  BOOL bPresent = TRUE;
  DWORD n = 0;
  __GetSlotList(dwFlags, &bPresent, nullptr, &n);
  if (pNames == nullptr) {
    *pdwCount = n;
    return CVR_OK;
  }
  if (*pdwCount < n) {
    *pdwCount = n;
    return CVR_BUFFER_TOO_SMALL;
  }
  std::vector<std::string> names;
  CSlotInfoShareMemory* pBlock = CSlotInfoShareMemory::GetInstance();
  const BOOL bOK =
      dwNameType == CV_TOKEN_NAME_DISPLAY ? pBlock->GetSlotDescriptionList(names) : pBlock->GetDevNameList(names);
  if (!bOK) return CVR_GENERAL_FAILURE;
  // Another process may have changed the block since the count: never more than the room given.
  DWORD dwCopied = 0;
  for (const std::string& name : names) {
    if (dwCopied == *pdwCount) break;
    std::memset(pNames[dwCopied], 0, CV_MAX_DEV_NAME);
    std::memcpy(pNames[dwCopied], name.data(), std::min<size_t>(name.size(), CV_MAX_DEV_NAME - 1));
    ++dwCopied;
  }
  *pdwCount = dwCopied;
  return CVR_OK;
}

// ---- Token lookup ----------------------------------------------------------------------------------------

CVRV CTokenMgr::GetToken(const void* pKey, DWORD* pdwKeyType, IToken** ppToken) {
  if (pKey == nullptr || pdwKeyType == nullptr || ppToken == nullptr) return CVR_INVALID_PARAMETER;
  *ppToken = nullptr;
  std::vector<IToken*> drop;
  CVRV rv;
  {
    CCriticalSectionGuard guard(&m_cs);
    rv = __GetToken(pKey, pdwKeyType, ppToken, &drop);
  }
  __ReleaseAll(drop);
  return rv;
}

CVRV CTokenMgr::__GetToken(const void* pKey, DWORD* pdwKeyType, IToken** ppToken, std::vector<IToken*>* pDrop) {
  CSlotInfoShareMemory* pBlock = CSlotInfoShareMemory::GetInstance();
  CSlotLock lock;
  uint32_t dwSlot = 0;
  BOOL bFound = FALSE;
  switch (*pdwKeyType) {
    case CV_TOKEN_KEY_SLOTID:
      dwSlot = *static_cast<const DWORD*>(pKey);
      bFound = pBlock->IsSlotInUse(dwSlot) ? TRUE : FALSE;
      break;
    case CV_TOKEN_KEY_DESCRIPTION:
      bFound = pBlock->FindSlotByDescription(static_cast<const char*>(pKey), &dwSlot);
      break;
    case CV_TOKEN_KEY_DEVNAME:
      bFound = pBlock->FindSlotByDevName(static_cast<const char*>(pKey), &dwSlot);
      break;
    default:
      break;
  }
  if (!bFound) return CVR_GENERAL_FAILURE;

  SLOT_INFO slot;
  std::memset(&slot, 0, sizeof(slot));
  const BOOL bSlotInfo = dwSlot >= 1 && dwSlot <= CV_MAX_DEV_SUM && pBlock->GetSlotInfo(dwSlot, &slot);
  auto it = m_mapToken.find(dwSlot);
  if (it != m_mapToken.end()) {
    // A slot that now carries another token (its device went and another came while this process
    // missed the removal): the old token is out.
    if (bSlotInfo && slot.szSerial[0] != '\0' && it->second.serial != slot.szSerial) {
      __TakeOut(it, pDrop);
    } else {
      IToken* pToken = it->second.pToken;
      pToken->AddRef();
      pToken->ReLogin(1);
      *ppToken = pToken;
      return CVR_OK;
    }
  }
  if (!bSlotInfo) return CVR_GENERAL_FAILURE;

  IDevice* pDevice = nullptr;
  CVRV rv = IDevice::CreateIDevice(slot.szDevName, dwSlot, &pDevice);
  if (rv != CVR_OK || pDevice == nullptr) {
    CVLOG_ERR("__GetToken:Call IDevice::CreateIDevice failed. rv = 0x%08x", rv);
    return rv != CVR_OK ? rv : CVR_GENERAL_FAILURE;
  }
  CDeviceHolder holder(pDevice);
  char szSerial[CV_SN_BUFFER] = {};
  rv = pDevice->GetSN(szSerial);
  if (rv != CVR_OK) return rv;
  const DWORD dwSerialLen = static_cast<DWORD>(strnlen(szSerial, sizeof(szSerial) - 1));

  LookupState state;
  rv = __UpdateFormatShareMem(pDevice, szSerial, dwSerialLen, nullptr, &state);
  // A token that offers neither interface is still made, without an application.
  if (rv == CVR_OK || rv == CVR_NOT_SUPPORTED) rv = __UpdateAllShareMem(pDevice, szSerial, dwSerialLen, &state);
  if (rv != CVR_OK) {
    CVLOG_ERR("__GetToken:Call __UpdateAllShareMem failed. rv = 0x%08x", rv);
    return rv;
  }

  BYTE bAppFlags = 0;
  DWORD dwReselect = 0;
  WORD wAppFID = 0;
  DWORD dwAppPresent = 1;
  rv = __OpenApp(pDevice, szSerial, dwSerialLen, &bAppFlags, &dwReselect, &wAppFID, &state);
  if (rv == CVR_NOT_FORMATTED) {
    // Not formatted, or no application: the token is made all the same, so that it can be
    // initialised.
    bAppFlags = CV_APPFLAGS_NO_APP;
    dwReselect = 1;
    dwAppPresent = 0;
  } else if (rv != CVR_OK) {
    CVLOG_ERR("__GetToken:Open App failed. rv = 0x%08x", rv);
    return rv;
  } else if (wAppFID != 0) {
    // Whatever the model, the application must be selected again once the card's selection moved
    // (another process, a reset by another client): without the flag the token's re-login would
    // never select it again and every later command would run in the wrong directory.
    dwReselect = 1;
  }

  IToken* pToken = nullptr;
  rv = IToken::CreateIToken(pDevice, &pToken, szSerial, dwSerialLen, bAppFlags, dwReselect, wAppFID, dwAppPresent);
  if (rv != CVR_OK || pToken == nullptr) {
    CVLOG_ERR("__GetToken:IToken::CreateIToken failed. rv = 0x%08x", rv);
    return rv != CVR_OK ? rv : CVR_NO_MEMORY;
  }
  holder.Detach();
  // The map keeps the reference of creation; the caller gets one of its own.
  m_mapToken[dwSlot] = TokenEntry{pToken, std::string(szSerial, dwSerialLen)};
  pToken->AddRef();
  *ppToken = pToken;
  return CVR_OK;
}

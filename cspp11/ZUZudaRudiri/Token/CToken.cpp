/*
 * Represents one card application to its callers: it tracks open containers, keeps the right
 * directory selected, initialises the application and reports token information. Facts shared
 * about the device, such as the current directory and the session counts, live in a cache record
 * found by serial number, whose position the token remembers. ReLogin compares the wanted
 * directory with the current one and selects it when they differ, and InitToken runs it before
 * touching the application. The token is reference counted, and the container list is guarded by
 * m_cs.
 */
#include "ZUZudaRudiri/Token/CToken.h"

#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "CVCache/CacheData.h"
#include "CVCache/CacheInstances.h"
#include "CVCommon/CVLog.h"
#include "CVKeyMgr/Device/CardLayout.h"
#include "CVKeyMgr/Device/DeviceCrypto.h"
#include "CVKeyMgr/Device/IDevice.h"
#include "CVPlatform/Settings.h"
#include "CVUtility/Certificate/CertCache.h"
#include "ZUZudaRudiri/ContainerBase/CContainerBase.h"
#include "ZUZudaRudiri/ContainerBase/IContainer.h"
#include "ZUZudaRudiri/Object/Pkcs11Types.h"

namespace {

constexpr char kManufacturer[] = "Calvorin";
constexpr DWORD kInitTries = 8;

// GetTokenInfo copies the whole structure to a bare byte pointer, so its size has to equal the
// published length.
static_assert(sizeof(CK_TOKEN_INFO) == CV_CK_TOKEN_INFO_LEN, "CK_TOKEN_INFO layout");

// A character that is not a hex digit counts as 0, so the serial conversion in GetTokenInfo cannot
// fail.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return 0;
}

}  // namespace

// The new token starts with one reference, which belongs to the caller. It also takes over the
// caller's reference on pDevice and releases it in the destructor; when memory runs out no token
// exists, and that reference stays with the caller.
CVRV IToken::CreateIToken(IDevice* pDevice, IToken** ppToken, const char* szSerial, DWORD dwSerialLen, BYTE bAppFlags,
                          DWORD dwReselect, WORD wAppFID, DWORD dwAppPresent) {
  if (ppToken == nullptr) return CVR_INVALID_PARAMETER;
  *ppToken = new (std::nothrow) CToken(pDevice, szSerial, dwSerialLen, bAppFlags, dwReselect, wAppFID, dwAppPresent);
  return *ppToken ? CVR_OK : CVR_NO_MEMORY;
}

CToken::CToken(IDevice* pDevice, const char* szSerial, DWORD dwSerialLen, BYTE bAppFlags, DWORD dwReselect,
               WORD wAppFID, DWORD dwAppPresent)
    : m_szSerial{},
      m_dwSerialLen(0),
      m_pSKeyDevice(pDevice),
      m_dwLoginState(CV_LOGIN_NONE),
      m_dwChangeStamp(0),
      m_bObjectsLoaded(false),
      m_bObjectsStale(false),
      m_dwRefCount(1),
      m_bRemoved(0),
      m_bAppPresent(dwAppPresent),
      m_dwReselect(dwReselect),
      m_wAppFID(wAppFID),
      m_bAppFlags(bAppFlags),
      m_dwCacheOffset(CV_CACHE_NO_OFFSET),
      m_bUserPINCached(FALSE),
      m_pbEncPIN{},
      m_dwPaddedPINLen(0),
      m_dwPINLen(0) {
  // A given serial is taken only if it leaves room for the terminating zero, which the zeroed
  // array supplies. One that is empty or too long leaves the token without a serial; the device is
  // asked only when szSerial is null.
  if (szSerial != nullptr && dwSerialLen > 0 && dwSerialLen < sizeof(m_szSerial)) {
    std::memcpy(m_szSerial, szSerial, dwSerialLen);
    m_dwSerialLen = dwSerialLen;
  } else if (szSerial == nullptr && m_pSKeyDevice != nullptr && m_pSKeyDevice->GetSN(m_szSerial) == CVR_OK) {
    m_szSerial[sizeof(m_szSerial) - 1] = '\0';
    m_dwSerialLen = static_cast<DWORD>(std::strlen(m_szSerial));
  }
  ICache* pCache = CCacheInstances::GetDev();
  // Remembers where the serial's record sits, to spare later reads a search. A miss is no error
  // here, because __GetDevField searches again.
  if (m_dwSerialLen != 0 && pCache != nullptr) pCache->Find(m_szSerial, m_dwSerialLen, &m_dwCacheOffset);
}

CToken::~CToken() {
  // The objects go first, while the device reference is still held.
  DropObjects(&m_lstObject);
  if (m_pSKeyDevice) m_pSKeyDevice->Release();
  m_pSKeyDevice = nullptr;
  m_dwCacheOffset = CV_CACHE_NO_OFFSET;
  _ClearPIN();
}

DWORD CToken::AddRef() { return ++m_dwRefCount; }

DWORD CToken::Release() {
  // The count is kept in a local because the members are gone once the object deletes itself.
  const DWORD dwCount = --m_dwRefCount;
  if (dwCount == 0) delete this;
  return dwCount;
}

// After this the container calls that open, create, list, find or delete answer CVR_NO_DEVICE, as
// do InitToken and GetTokenInfo. ReLogin answers CVR_OK without doing anything, and closing
// containers still works.
void CToken::SetRemoved() { m_bRemoved = 1; }
BOOL CToken::IsRemoved() { return m_bRemoved ? TRUE : FALSE; }
IDevice* CToken::GetDevice() { return m_pSKeyDevice; }
BOOL CToken::IsTokenInitialized() { return m_bAppPresent ? TRUE : FALSE; }
BYTE CToken::GetCreateStatus() { return m_bAppFlags; }

// ---- Containers -------------------------------------------------------------------------------------

CVRV CToken::EnumContainer(char (*pNames)[CV_CONTAINER_NAME_LEN], DWORD* pdwCount) {
  if (m_bRemoved) return CVR_NO_DEVICE;
  return IContainer::EnumIContainer(this, pNames, pdwCount);
}

CVRV CToken::CreateContainer(const char* szName, DWORD* pdwFlags, IContainer** ppContainer) {
  if (m_bRemoved) return CVR_NO_DEVICE;
  const CVRV rv = CContainerBase::CreateContainer(this, szName, pdwFlags, ppContainer);
  if (rv == CVR_OK) {
    // The lock covers only the list, not the creation before it. A listed container holds one
    // reference that CloseContainer or CloseAllContainers gives back.
    std::lock_guard<std::recursive_mutex> guard(m_cs);
    m_lstContainer.push_back(*ppContainer);
  }
  return rv;
}

CVRV CToken::OpenContainer(const char* szName, DWORD* pdwFlags, IContainer** ppContainer) {
  if (m_bRemoved) return CVR_NO_DEVICE;
  const CVRV rv = CContainerBase::OpenContainer(this, szName, pdwFlags, ppContainer);
  if (rv == CVR_OK) {
    std::lock_guard<std::recursive_mutex> guard(m_cs);
    m_lstContainer.push_back(*ppContainer);
  }
  return rv;
}

CVRV CToken::CloseContainer(IContainer* pContainer) {
  // Also for a removed token: its contexts give their containers back through here.
  bool bListed = false;
  {
    // The search and the erase share one lock, so of two threads closing the same container only
    // one finds it and releases it. The release happens after the lock's scope, because it may
    // destroy this token and the mutex with it.
    std::lock_guard<std::recursive_mutex> guard(m_cs);
    for (auto it = m_lstContainer.begin(); it != m_lstContainer.end(); ++it) {
      if (*it == pContainer) {
        m_lstContainer.erase(it);
        bListed = true;
        break;
      }
    }
  }
  // The container's reference on this token goes with it: this object may be gone afterwards.
  if (bListed) pContainer->Release();
  return CVR_OK;
}

void CToken::CloseAllContainers() {
  std::list<IContainer*> containers;
  {
    std::lock_guard<std::recursive_mutex> guard(m_cs);
    // Swapping empties the list in one step under the lock. A CloseContainer for one of these then
    // finds nothing and does not release it a second time.
    containers.swap(m_lstContainer);
  }
  // The caller holds a reference of its own, so this object outlives its containers' releases.
  for (IContainer* pContainer : containers) pContainer->Release();
}

CVRV CToken::DeleteContainer(const char* szName) {
  if (m_bRemoved) return CVR_NO_DEVICE;
  return IContainer::DeleteIContainer(this, szName);
}

CVRV CToken::DeleteAllContainers() {
  if (m_bRemoved) return CVR_NO_DEVICE;
  return IContainer::DeleteAllIContainers(this);
}

CVRV CToken::FindContainer(const char* szName) {
  if (m_bRemoved) return CVR_NO_DEVICE;
  // The index is required by the call but dropped; the caller learns only whether the name was
  // found.
  BYTE bIndex = 0;
  return IContainer::FindIContainer(this, szName, &bIndex);
}

// ---- The device-cache record --------------------------------------------------------------------------

ICache* CToken::__DevCache(DWORD* pdwOffset) {
  ICache* pCache = CCacheInstances::GetDev();
  *pdwOffset = m_dwCacheOffset;
  return pCache;
}

// Copies one field of the device record into pOut, which must be large enough for that field: a
// WORD for the current directory, a DWORD for the session counts. The remembered position is tried
// first and a search by serial is the fallback.
CVRV CToken::__GetDevField(DWORD dwField, void* pOut) {
  if (m_dwSerialLen == 0) return CVR_NO_DEVICE;
  DWORD dwOffset = CV_CACHE_NO_OFFSET;
  ICache* pCache = __DevCache(&dwOffset);
  if (pCache == nullptr) return CVR_GENERAL_FAILURE;
  uint32_t field = dwField;
  CVRV rv = CVR_INVALID_HANDLE;
  if (dwOffset != CV_CACHE_NO_OFFSET) rv = pCache->GetAt(dwOffset, m_szSerial, m_dwSerialLen, pOut, &field);
  // The kept position no longer holds this serial's record (deleted when the device went away, or
  // reused): look the record up again.
  if (rv == CVR_INVALID_HANDLE || dwOffset == CV_CACHE_NO_OFFSET) {
    if (!pCache->Find(m_szSerial, m_dwSerialLen, &m_dwCacheOffset)) {
      m_dwCacheOffset = CV_CACHE_NO_OFFSET;
      return CVR_INVALID_PARAMETER;
    }
    // Set again because the first GetAt was given a pointer to it.
    field = dwField;
    rv = pCache->GetAt(m_dwCacheOffset, m_szSerial, m_dwSerialLen, pOut, &field);
  }
  return rv;
}

CVRV CToken::__SetDevField(const char* szSerial, DWORD dwField, const void* pIn) {
  ICache* pCache = CCacheInstances::GetDev();
  if (pCache == nullptr) return CVR_GENERAL_FAILURE;
  uint32_t len = static_cast<uint32_t>(std::strlen(szSerial));
  uint32_t field = dwField;
  return pCache->Set(szSerial, &len, pIn, &field);
}

// ---- Application re-selection ---------------------------------------------------------------------------

CVRV CToken::ReLogin(DWORD dwForce) {
  // Both cases count as success, so a caller cannot conclude from CVR_OK that a selection took
  // place.
  if (m_bRemoved || m_dwReselect == 0) return CVR_OK;
  // A token without an application directory has nothing to select.
  if (m_wAppFID == 0 || m_wAppFID == FID_MF) return CVR_OK;
  DWORD dwType = 0;
  if (m_pSKeyDevice == nullptr || m_pSKeyDevice->GetDevType(&dwType) != CVR_OK) return CVR_DEVICE_UNREACHABLE;
  const bool bPCSC = dwType == CV_DEV_TYPE_CCID;
  // A CCID device is handled as forced even when dwForce is 0: its current directory is read from
  // the card, not from the cache, which knows only what was last recorded.
  const bool bForce = dwForce != 0 || bPCSC;

  WORD wCurDF = 0;
  CVRV rv = bForce ? m_pSKeyDevice->GetCurrentDF(&wCurDF) : __GetDevField(CV_CACHEDEV_CURDF, &wCurDF);
  if (rv != CVR_OK) return rv;
  // Leaves before the PIN step too, so a cached PIN is presented only after a real change of
  // directory.
  if (wCurDF == m_wAppFID) return CVR_OK;

  // From another application the path leads through the master file. When the current directory is
  // 0 or already the master file, the application is selected directly.
  if (wCurDF != 0 && wCurDF != FID_MF) {
    rv = m_pSKeyDevice->SelectFile(FID_MF);
    if (rv != CVR_OK) {
      const WORD wMF = FID_MF;
      // Recorded although the selection failed, so the next unforced call starts from the master
      // file and goes straight to the application.
      if (m_dwSerialLen) __SetDevField(m_szSerial, CV_CACHEDEV_CURDF, &wMF);
      return rv;
    }
  }
  rv = m_pSKeyDevice->SelectFile(m_wAppFID);
  // A failed selection is the answer: a verify that follows cannot make it a success.
  if (rv != CVR_OK) return rv;
  // Written only after the card has accepted the selection; the next unforced call then matches
  // m_wAppFID and returns early.
  if (m_dwSerialLen) rv = __SetDevField(m_szSerial, CV_CACHEDEV_CURDF, &m_wAppFID);

  // Selecting another directory can cost the card's verified-PIN state, so the user PIN kept by
  // the token is presented again.
  if (bPCSC && m_bUserPINCached) {
    // A zeroed buffer one byte longer than any PIN, so the PIN is NUL-terminated.
    CWipedBytes<CV_PIN_BUFFER> pin;
    DWORD dwLen = CV_PIN_BUFFER - 1;
    rv = _GetPIN(pin.get(), &dwLen);
    if (rv != CVR_OK) {
      CVLOG_ERR("%s:%d : _GetPIN failed! cvrv = 0x%08x.\n", __FILE__, __LINE__, rv);
      return rv;
    }
    CVLOG_DBG("%s:%d : _GetPIN success! cvrv = 0x%08x.\n", __FILE__, __LINE__, rv);
    rv = m_pSKeyDevice->VerifyPIN(reinterpret_cast<const char*>(pin.get()), CV_PIN_TYPE_USER);
    if (rv == CVR_OK) {
      CVLOG_DBG("%s:%d : (*m_pSKeyDevice)->VerifyPIN success! cvrv = 0x%08x.\n", __FILE__, __LINE__, rv);
    } else {
      CVLOG_ERR("%s:%d : (*m_pSKeyDevice)->VerifyPIN wrong! cvrv = 0x%08x.\n", __FILE__, __LINE__, rv);
      // A copy the card refuses (the PIN was changed elsewhere) is dropped at once, so that later
      // re-logins do not burn the tries down to a blocked PIN.
      const bool bRefused = rv == CVR_PIN_LOCKED || (rv & 0xFFFFFFF0) == CVR_CARD_STATUS(0x63, 0xC0);
      if (bRefused) {
        std::lock_guard<std::recursive_mutex> guard(m_cs);
        _ClearPIN();
      }
    }
  }
  return rv;
}

// ---- Token initialisation ---------------------------------------------------------------------------

CVRV CToken::InitToken(const char* szSOPIN, DWORD* pdwSOPINLen, const char* szLabel) {
  if (m_bRemoved) return CVR_NO_DEVICE;
  if (szSOPIN == nullptr || pdwSOPINLen == nullptr) return CVR_INVALID_PARAMETER;
  if (*pdwSOPINLen < CV_PIN_MIN_LEN || *pdwSOPINLen > CV_PIN_MAX_LEN) return CVR_PIN_LEN_RANGE;
  if (m_dwSerialLen == 0) return CVR_NO_DEVICE;

  ICache* pFormat = CCacheInstances::GetFormatInfo();
  if (pFormat == nullptr) return CVR_GENERAL_FAILURE;
  FORMATINFO info;
  uint32_t keyLen = m_dwSerialLen;
  uint32_t field = 0;
  if (pFormat->Get(m_szSerial, &keyLen, &info, &field) != CVR_OK) return CVR_GENERAL_FAILURE;
  if ((info.bAppFlags & CV_APPFLAG_PKCS11) == 0) return CVR_NOT_SUPPORTED;
  // Deleting "the application" must never reach the master file.
  if (m_wAppFID == 0 || m_wAppFID == FID_MF) return CVR_NOT_FORMATTED;

  // Forced, so that the card and not the cache says which directory is current; DeleteCurrentDF
  // below works on whatever is selected.
  CVRV rv = ReLogin(1);
  if (rv != CVR_OK) return rv;

  // Looking one character past the limit is enough to tell a label that is too long from one that
  // just fits. A null label counts as length 0 and is refused.
  const size_t labelLen = szLabel ? strnlen(szLabel, CV_LABEL_MAX_LEN + 1) : 0;
  if (labelLen < 1 || labelLen > CV_LABEL_MAX_LEN) return CVR_INVALID_PARAMETER;
  char label[CV_LABEL_BUFFER] = {};
  std::memcpy(label, szLabel, labelLen);

  // The caller's PIN comes with a length and need not end in zero; the copy in a zeroed buffer
  // gives the card calls a terminated string.
  CWipedBytes<CV_PIN_BUFFER> soPIN;
  std::memcpy(soPIN.get(), szSOPIN, *pdwSOPINLen);
  const char* szSO = reinterpret_cast<const char*>(soPIN.get());
  rv = m_pSKeyDevice->VerifyPIN(szSO, CV_PIN_TYPE_SO);
  if (rv != CVR_OK) {
    // The low four bits of status 63Cx are the tries left, so the exact test has to come first:
    // 63C0 means locked, while 63C2 masks to 63C0 and means a wrong PIN.
    if (rv == CVR_CARD_STATUS(0x63, 0xC0)) return CVR_PIN_LOCKED;
    if ((rv & 0xFFFFFFF0) == CVR_CARD_STATUS(0x63, 0xC0)) return CVR_PIN_INCORRECT;
    return rv;
  }

  std::string userPIN = cvplatform::GetSetting("DefaultUserPIN");
  CWipedBytes<CV_PIN_BUFFER> defaultPIN;
  // The size must stay below the buffer's to keep a terminating zero. A missing or oversized
  // setting is noticed here, while the old application is still intact.
  const bool bPIN = !userPIN.empty() && userPIN.size() < defaultPIN.size();
  if (bPIN) std::memcpy(defaultPIN.get(), userPIN.data(), userPIN.size());
  explicit_bzero(&userPIN[0], userPIN.size());
  if (!bPIN) {
    CVLOG_ERR("CToken::InitToken: the default user PIN is not configured.");
    rv = CVR_GENERAL_FAILURE;
  }
  // Each step runs only if the one before succeeded, and the first failure is the code returned.
  if (rv == CVR_OK) rv = m_pSKeyDevice->DeleteCurrentDF();
  if (rv == CVR_OK)
    rv = m_pSKeyDevice->CreateAppFiles(szSO, kInitTries, reinterpret_cast<const char*>(defaultPIN.get()), kInitTries);
  if (rv == CVR_OK) rv = m_pSKeyDevice->SetLabel(label);

  // Done on failure as well, since the delete may already have removed the certificates' files.
  ClearCertCache(m_szSerial);
  if (rv == CVR_OK) {
    m_bAppPresent = 1;
    // The user PIN is the default one now: a copy of the old one would only burn tries.
    std::lock_guard<std::recursive_mutex> guard(m_cs);
    _ClearPIN();
  }
  return rv;
}

// ---- Token information --------------------------------------------------------------------------------

CVRV CToken::GetTokenInfo(BYTE* pbInfo) {
  if (m_bRemoved) return CVR_NO_DEVICE;
  if (pbInfo == nullptr) return CVR_INVALID_PARAMETER;
  char label[CV_LABEL_BUFFER + 1] = {};
  CVRV rv = m_pSKeyDevice->GetLabel(label);
  if (rv != CVR_OK) return rv;

  CK_TOKEN_INFO info;
  std::memset(&info, 0, sizeof(info));
  // Text fields are padded with spaces and carry no terminating zero, as PKCS#11 requires; hence
  // the name below is copied without its last byte.
  std::memset(info.label, ' ', sizeof(info.label));
  std::memcpy(info.label, label, strnlen(label, sizeof(info.label)));
  std::memset(info.manufacturerID, ' ', sizeof(info.manufacturerID));
  std::memcpy(info.manufacturerID, kManufacturer, sizeof(kManufacturer) - 1);
  // Sixteen characters fill the field as they are. Other lengths are read as hex pairs, so "3A7F"
  // becomes the bytes 3A and 7F; an odd last character is dropped and unused bytes stay zero.
  if (m_dwSerialLen == 16) {
    std::memcpy(info.serialNumber, m_szSerial, 16);
  } else {
    for (DWORD i = 0; i + 1 < m_dwSerialLen && i / 2 < sizeof(info.serialNumber); i += 2)
      info.serialNumber[i / 2] = static_cast<BYTE>((HexDigit(m_szSerial[i]) << 4) | HexDigit(m_szSerial[i + 1]));
  }
  info.flags =
      m_bAppPresent ? (CKF_RNG_ | CKF_LOGIN_REQUIRED_ | CKF_USER_PIN_INITIALIZED_ | CKF_TOKEN_INITIALIZED_) : CKF_RNG_;
  info.ulMaxPinLen = CV_PIN_MAX_LEN;
  info.ulMinPinLen = CV_PIN_MIN_LEN;
  info.ulTotalPublicMemory = 0x4444;
  info.ulTotalPrivateMemory = 0x3333;
  info.hardwareVersion.major = 1;
  info.firmwareVersion.major = 1;
  if (m_dwSerialLen == 0) return CVR_NO_DEVICE;

  DWORD dwSessions = 0, dwRwSessions = 0;
  // The counts come from the shared cache record, not from this object, and a missing record fails
  // the whole call.
  rv = __GetDevField(CV_CACHEDEV_SESSIONS, &dwSessions);
  if (rv == CVR_OK) rv = __GetDevField(CV_CACHEDEV_RWSESSIONS, &dwRwSessions);
  if (rv != CVR_OK) return rv;
  info.ulSessionCount = dwSessions;
  info.ulRwSessionCount = dwRwSessions;
  if (m_bAppPresent) {
    DWORD dwRetry = 0;
    rv = m_pSKeyDevice->GetUserPINRetry(&dwRetry);
    if (rv != CVR_OK) return rv;
    // This field carries the user PIN's remaining tries, not a memory size; without an application
    // it stays 0.
    info.ulFreePrivateMemory = dwRetry;
  }
  std::memcpy(pbInfo, &info, sizeof(info));
  return CVR_OK;
}

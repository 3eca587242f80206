// The session object, its states, login, logout and the PIN operations.
#include "ZUZudaRudiri/Session/CSession.h"

#include <cstring>
#include <list>
#include <mutex>

#include "CVCommon/CVLog.h"
#include "CVKeyMgr/Device/CardLayout.h"
#include "CVKeyMgr/Device/DeviceCrypto.h"
#include "CVKeyMgr/Device/IDevice.h"
#include "ZUZudaRudiri/Object/IObject.h"
#include "ZUZudaRudiri/Object/TokenObjectLoader.h"
#include "ZUZudaRudiri/Token/CToken.h"
#include "ZUZudaRudiri/Token/IToken.h"
#include "ZUZudaRudiri/TokenMgr/CTokenMgr.h"
#include "ZUZudaRudiri/TokenMgr/ITokenMgr.h"

namespace {

constexpr CK_ULONG kPinMin = 6;
constexpr CK_ULONG kPinMax = 16;
// A PIN with its terminating zero.
constexpr DWORD kPinBuffer = kPinMax + 1;

bool PinLenInRange(const CK_BYTE* pbPin, CK_ULONG ulLen) {
  return pbPin != nullptr && ulLen >= kPinMin && ulLen <= kPinMax;
}

// Every session of the process, so that a change of the SO PIN can empty the copies that the
// other sessions of the token still hold.
std::mutex& RegistryLock() {
  static std::mutex s_lock;
  return s_lock;
}
std::list<CSession*>& Registry() {
  static std::list<CSession*> s_sessions;
  return s_sessions;
}

}  // namespace

void CSession::MakeProcessObjects() {
  RegistryLock();
  Registry();
}

CSession::CSession(IToken* pToken)
    : m_pIToken(pToken),
      m_sessionInfo{},
      m_ulUserType(CKU_USER),
      m_digestCtx{},
      m_signCtx{},
      m_verifyCtx{},
      m_encryptCtx{},
      m_decryptCtx{},
      m_bFindActive(FALSE),
      m_hSession(0) {
  if (m_pIToken) m_pIToken->AddRef();
  m_pinHolder.Clear();
  m_hSession = CTokenMgr::GetInstance()->AddSessionHandle(this);
  std::lock_guard<std::mutex> guard(RegistryLock());
  Registry().push_back(this);
}

CSession::~CSession() {
  {
    std::lock_guard<std::mutex> guard(RegistryLock());
    Registry().remove(this);
  }
  // The holds of the search that never ended, then the session objects (they have no storage on
  // the token), then the token.
  if (m_pIToken) {
    CTokenObjectLock lock(m_pIToken);
    for (CK_OBJECT_HANDLE hObject : m_lstFind) ReleaseTokenObject(hObject);
  }
  m_lstFind.clear();
  // The operations still running hold hash and key objects of their own.
  __ReleaseCryptoContexts();
  for (IObject* pObject : m_lstSessionObject) delete pObject;
  m_lstSessionObject.clear();
  m_pinHolder.Clear();
  if (m_hSession != 0) CTokenMgr::GetInstance()->RemoveSessionHandle(m_hSession);
  if (m_pIToken) m_pIToken->Release();
  m_pIToken = nullptr;
}

CK_RV CSession::Reserved() { return 1; }
IToken* CSession::GetToken() { return m_pIToken; }
CK_SLOT_ID CSession::GetSlotID() { return m_sessionInfo.slotID; }
CK_OBJECT_HANDLE CSession::GetHandle() { return m_hSession; }

CK_RV CSession::Init(CK_FLAGS flags) {
  DWORD dwSlotID = 0;
  IDevice* pDevice = m_pIToken ? m_pIToken->GetDevice() : nullptr;
  if (pDevice == nullptr || pDevice->GetSlotID(&dwSlotID) != CVR_OK) dwSlotID = 0;
  m_sessionInfo.slotID = dwSlotID;
  m_sessionInfo.flags = flags;
  m_sessionInfo.ulDeviceError = 0;
  return CKR_OK;
}

CK_RV CSession::SetLoginState(DWORD dwLoginState) {
  // The SO PIN copy is of use only while the security officer is logged in: any other state
  // empties it, in every session of the token (the token pushes its state to all of them).
  if (dwLoginState != CV_LOGIN_SO) m_pinHolder.Clear();
  // A private key serves only the user: what was begun with one ends when the user leaves.
  if (dwLoginState != CV_LOGIN_USER) __EndPrivateKeyOperations();
  const bool bRW = (m_sessionInfo.flags & CKF_RW_SESSION) != 0;
  switch (dwLoginState) {
    case CV_LOGIN_NONE:
      m_sessionInfo.state = bRW ? CKS_RW_PUBLIC_SESSION : CKS_RO_PUBLIC_SESSION;
      return CKR_OK;
    case CV_LOGIN_USER:
      m_sessionInfo.state = bRW ? CKS_RW_USER_FUNCTIONS : CKS_RO_USER_FUNCTIONS;
      return CKR_OK;
    case CV_LOGIN_SO:
      if (!bRW) return CKR_ARGUMENTS_BAD;
      m_sessionInfo.state = CKS_RW_SO_FUNCTIONS;
      return CKR_OK;
    default:
      return CKR_ARGUMENTS_BAD;
  }
}

CK_RV CSession::GetSessionInfo(CK_SESSION_INFO* pInfo) {
  if (m_pIToken == nullptr || m_pIToken->IsRemoved()) return CVR_NO_DEVICE;
  if (pInfo == nullptr) return CKR_ARGUMENTS_BAD;
  if (m_sessionInfo.ulDeviceError == 1) return CKR_DEVICE_REMOVED;
  std::memcpy(pInfo, &m_sessionInfo, sizeof(m_sessionInfo));
  return CKR_OK;
}

CK_RV CSession::GetOperationState(CK_BYTE*, CK_ULONG*) { return CKR_FUNCTION_NOT_SUPPORTED; }
CK_RV CSession::SetOperationState(const CK_BYTE*, CK_ULONG, CK_OBJECT_HANDLE, CK_OBJECT_HANDLE) {
  return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV CSession::Login(CK_USER_TYPE userType, const CK_BYTE* pbPin, CK_ULONG ulPinLen) {
  CVLOG_DBG("Enter %s. userType = 0x%08x", "CSession::Login", userType);
  m_ulUserType = userType;
  if (m_pIToken == nullptr) return CVR_NO_DEVICE;
  CK_RV rv = m_pIToken->Login(this, userType, pbPin, ulPinLen);
  if (rv != CKR_OK) {
    CVLOG_ERR("m_pIToken->Login Failed. rv = 0x%08x", rv);
    return rv;
  }
  if (userType == CKU_SO) {
    m_pinHolder.SetDevice(m_pIToken->GetDevice());
    rv = m_pinHolder.SavePin(pbPin, ulPinLen);
    if (rv != CVR_OK) {
      CVLOG_ERR("SavePin Failed. rv = 0x%08x", rv);
      return rv;
    }
  }
  CVLOG_DBG("Exit %s. rv = 0x%08x", "CSession::Login", rv);
  return rv;
}

CK_RV CSession::Logout() {
  CVLOG_DBG("Enter %s. ", "CSession::Logout");
  m_pinHolder.Clear();
  m_ulUserType = CKU_USER;
  if (m_pIToken == nullptr) return CVR_NO_DEVICE;
  const CK_RV rv = m_pIToken->Logout(this);
  if (rv != CKR_OK) CVLOG_ERR("m_pIToken->Logout Failed. rv = 0x%08x", rv);
  return rv;
}

CK_RV CSession::InitPIN(const CK_BYTE* pbPin, CK_ULONG ulPinLen) {
  if (m_sessionInfo.ulDeviceError == 1) return CKR_DEVICE_REMOVED;
  if (m_sessionInfo.state != CKS_RW_SO_FUNCTIONS) return CKR_USER_NOT_LOGGED_IN;
  if (!PinLenInRange(pbPin, ulPinLen)) return CKR_PIN_LEN_RANGE;
  IDevice* pDevice = m_pIToken ? m_pIToken->GetDevice() : nullptr;
  if (pDevice == nullptr) return CVR_NO_DEVICE;
  CWipedBytes<kPinBuffer> newPin, soPin;
  std::memcpy(newPin.get(), pbPin, ulPinLen);
  DWORD dwSOLen = 0;
  CVRV rv = m_pinHolder.GetPin(nullptr, &dwSOLen);
  if (rv != CVR_OK) return rv;
  if (dwSOLen > kPinMax) return CVR_DATA_INVALID;
  rv = m_pinHolder.GetPin(soPin.get(), &dwSOLen);
  if (rv != CVR_OK) return rv;
  soPin[dwSOLen] = 0;
  rv = pDevice->UnblockPIN(reinterpret_cast<const char*>(soPin.get()), reinterpret_cast<const char*>(newPin.get()));
  if (rv == CVR_CARD_STATUS(0x63, 0xC0)) return CVR_PIN_LOCKED;
  if (rv > CVR_CARD_STATUS(0x63, 0xC0) && rv <= CVR_CARD_STATUS(0x63, 0xCF)) return CVR_PIN_INCORRECT;
  return rv;
}

CK_RV CSession::SetPIN(const CK_BYTE* pbOldPin, CK_ULONG ulOldLen, const CK_BYTE* pbNewPin, CK_ULONG ulNewLen) {
  if (!PinLenInRange(pbOldPin, ulOldLen) || !PinLenInRange(pbNewPin, ulNewLen)) return CKR_PIN_LEN_RANGE;
  if (m_sessionInfo.ulDeviceError == 1) return CKR_DEVICE_REMOVED;
  const CK_STATE state = m_sessionInfo.state;
  if (state != CKS_RW_PUBLIC_SESSION && state != CKS_RW_USER_FUNCTIONS && state != CKS_RW_SO_FUNCTIONS)
    return CKR_SESSION_READ_ONLY;
  if (m_pIToken == nullptr) return CVR_NO_DEVICE;
  // The PIN changed is the one of the role the session is in, whatever login was asked for last.
  DWORD dwPinType = state == CKS_RW_SO_FUNCTIONS ? CV_PIN_TYPE_SO : CV_PIN_TYPE_USER;
  CWipedBytes<kPinBuffer> oldPin, newPin;
  std::memcpy(oldPin.get(), pbOldPin, ulOldLen);
  std::memcpy(newPin.get(), pbNewPin, ulNewLen);
  const CK_RV rv = m_pIToken->ChangePIN(reinterpret_cast<const char*>(oldPin.get()),
                                        reinterpret_cast<const char*>(newPin.get()), &dwPinType);
  if (rv != CKR_OK || dwPinType != CV_PIN_TYPE_SO) return rv;
  // The copies of the old SO PIN in the other sessions of the token are stale now: a PIN
  // initialisation with one of them would only use up the SO's tries.
  {
    std::lock_guard<std::mutex> guard(RegistryLock());
    for (CSession* pOther : Registry())
      if (pOther != this && pOther->m_pIToken == m_pIToken) pOther->m_pinHolder.Clear();
  }
  // The card holds the new PIN, so the change succeeded whatever happens to this session's copy;
  // without a copy a PIN initialisation here fails as it does after any failed copy.
  m_pinHolder.SetDevice(m_pIToken->GetDevice());
  const DWORD dwNewLen = static_cast<DWORD>(strnlen(reinterpret_cast<const char*>(newPin.get()), kPinBuffer));
  const CVRV rvSave = m_pinHolder.SavePin(newPin.get(), dwNewLen);
  if (rvSave != CVR_OK) CVLOG_ERR("SavePin Failed. rv = 0x%08x", rvSave);
  return CKR_OK;
}

CK_RV CSession::ReLogin(DWORD dwForce) { return m_pIToken ? m_pIToken->ReLogin(dwForce) : CKR_OK; }

bool CSession::__IsUserState() const {
  return m_sessionInfo.state == CKS_RO_USER_FUNCTIONS || m_sessionInfo.state == CKS_RW_USER_FUNCTIONS;
}

bool CSession::__IsReadOnlyState() const {
  return m_sessionInfo.state == CKS_RO_PUBLIC_SESSION || m_sessionInfo.state == CKS_RO_USER_FUNCTIONS;
}

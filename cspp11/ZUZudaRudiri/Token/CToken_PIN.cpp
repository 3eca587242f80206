// Login, logout, PIN change and the enciphered copy of the verified user PIN.
#include <cstring>

#include "CVCommon/CVLog.h"
#include "CVCrypto/AlgID.h"
#include "CVCrypto/KeyDerive.h"
#include "CVCrypto/SymmCipher.h"
#include "CVKeyMgr/Device/CardLayout.h"
#include "CVKeyMgr/Device/DeviceCrypto.h"
#include "CVKeyMgr/Device/IDevice.h"
#include "ZUZudaRudiri/Token/CToken.h"
#include "ZUZudaRudiri/Token/ITokenPkcs11Layer.h"

namespace {

// Goes into the key derivation for both _SetPIN and _GetPIN through __PINCopyKey; a copy made
// under one value cannot be deciphered under another.
constexpr uint32_t kPINCopySelector = 0x70;
constexpr uint32_t kPINCopyKeyLen = 16;

// A card status 63 Cx with x tries left (1 to 15).
bool IsWrongPIN(CVRV rv) { return rv > CVR_CARD_STATUS(0x63, 0xC0) && rv <= CVR_CARD_STATUS(0x63, 0xCF); }
// 63 C0 means no tries left, which is why IsWrongPIN starts above it: 63 C3 is a wrong PIN, 63 C0
// a blocked one.
bool IsBlockedPIN(CVRV rv) { return rv == CVR_CARD_STATUS(0x63, 0xC0) || rv == CVR_PIN_LOCKED; }

}  // namespace

DWORD CToken::GetLoginState() {
  std::lock_guard<std::recursive_mutex> guard(m_cs);
  return m_dwLoginState;
}

// Sets the token's state and hands it to each listed session, since a login counts for the whole
// token. Callers may already hold m_cs, which is recursive. With no PKCS#11 layer only the token's
// own state changes.
void CToken::SetLoginState(DWORD dwState) {
  std::lock_guard<std::recursive_mutex> guard(m_cs);
  m_dwLoginState = dwState;
  ITokenPkcs11Layer* pLayer = GetTokenPkcs11Layer();
  if (pLayer == nullptr) return;
  for (ISession* pSession : m_lstSession) pLayer->SetSessionLoginState(pSession, dwState);
}

// Lets Login refuse the SO while a read-only session is open; OpenSession refuses the opposite
// order. A session whose information cannot be read does not count as read-only.
BOOL CToken::HasReadOnlySession() {
  std::lock_guard<std::recursive_mutex> guard(m_cs);
  ITokenPkcs11Layer* pLayer = GetTokenPkcs11Layer();
  if (pLayer == nullptr) return FALSE;
  for (ISession* pSession : m_lstSession) {
    CV_TOKEN_SESSION_INFO info = {};
    if (pLayer->GetSessionInfo(pSession, &info) == CVR_OK && (info.dwFlags & CKF_RW_SESSION_) == 0) return TRUE;
  }
  return FALSE;
}

// Session state, token flags and PIN length are checked before VerifyPIN, so a call refused by
// them costs no try on the card.
CVRV CToken::Login(ISession* pSession, DWORD dwUserType, const BYTE* pbPIN, DWORD dwPINLen) {
  if (m_bRemoved) return CVR_NO_DEVICE;
  if (pSession == nullptr || pbPIN == nullptr || dwPINLen == 0) return CKR_ARGUMENTS_BAD_;
  ITokenPkcs11Layer* pLayer = GetTokenPkcs11Layer();
  if (pLayer == nullptr) return CKR_FUNCTION_NOT_SUPPORTED_;
  CV_TOKEN_SESSION_INFO session = {};
  if (pLayer->GetSessionInfo(pSession, &session) != CVR_OK) return CKR_GENERAL_ERROR_;
  if (dwUserType == CKU_USER_) {
    if (session.dwState == CKS_RO_USER_FUNCTIONS_ || session.dwState == CKS_RW_USER_FUNCTIONS_)
      return CKR_USER_ALREADY_LOGGED_IN_;
    if (session.dwState == CKS_RW_SO_FUNCTIONS_) return CKR_USER_ANOTHER_ALREADY_LOGGED_IN_;
  } else if (dwUserType == CKU_SO_) {
    if (session.dwState == CKS_RO_USER_FUNCTIONS_ || session.dwState == CKS_RW_USER_FUNCTIONS_)
      return CKR_USER_ANOTHER_ALREADY_LOGGED_IN_;
    if (session.dwState == CKS_RW_SO_FUNCTIONS_) return CKR_USER_ALREADY_LOGGED_IN_;
    if (HasReadOnlySession()) return CKR_SESSION_READ_ONLY_EXISTS_;
  } else {
    return CKR_USER_TYPE_INVALID_;
  }
  BYTE tokenInfo[CV_CK_TOKEN_INFO_LEN];
  if (GetTokenInfo(tokenInfo) != CVR_OK) return CKR_DEVICE_ERROR_;
  DWORD dwFlags = 0;
  // The flags follow label (32), manufacturer (32), model (16) and serial number (16) in
  // CK_TOKEN_INFO, hence offset 96. They are copied out because the byte buffer has no alignment
  // guarantee.
  std::memcpy(&dwFlags, tokenInfo + 96, sizeof(dwFlags));
  if (dwUserType == CKU_USER_ && (dwFlags & CKF_USER_PIN_INITIALIZED_) == 0) return CKR_USER_PIN_NOT_INITIALIZED_;
  // Also bounds the copy below: at most 16 bytes enter the 128-byte buffer, so a terminating NUL
  // always remains.
  if (dwPINLen < CV_PIN_MIN_LEN || dwPINLen > CV_PIN_MAX_LEN) return CKR_PIN_LEN_RANGE_;

  // A zeroed buffer, so the PIN is NUL-terminated.
  CWipedBytes<CV_PIN_BUFFER> pin;
  std::memcpy(pin.get(), pbPIN, dwPINLen);
  const CVRV rv = m_pSKeyDevice->VerifyPIN(reinterpret_cast<const char*>(pin.get()), dwUserType);
  if (rv == CVR_OK) {
    if (dwUserType == CKU_USER_) {
      SetLoginState(CV_LOGIN_USER);
      // Held over the copy and its flag together, because _SetPIN takes no lock itself.
      std::lock_guard<std::recursive_mutex> guard(m_cs);
      // The copy is kept only when it could be made; without one a re-login has nothing to verify.
      const CVRV rvSet = _SetPIN(pbPIN, dwPINLen);
      m_bUserPINCached = rvSet == CVR_OK ? TRUE : FALSE;
      if (rvSet != CVR_OK)
        CVLOG_ERR("_SetPIN failed. cvrv = 0x%08x. ulPinType = %d", rvSet, static_cast<int>(dwUserType));
      else
        CVLOG_DBG("_SetPIN success!ulPinType = %d", static_cast<int>(dwUserType));
    } else {
      // Only a user PIN is copied; an SO login leaves the copy's fields as they are.
      SetLoginState(CV_LOGIN_SO);
    }
    return CKR_OK_;
  }
  if (IsBlockedPIN(rv)) return CKR_PIN_LOCKED_;
  if (IsWrongPIN(rv)) return CKR_PIN_INCORRECT_;
  if (rv == CVR_DEVICE_UNREACHABLE) return CKR_DEVICE_ERROR_;
  return CKR_GENERAL_ERROR_;
}

// The session serves only for the checks: the login belongs to the token, so a logout through one
// session ends it for all listed ones. No command goes to the device here.
CVRV CToken::Logout(ISession* pSession) {
  if (m_bRemoved) return CVR_NO_DEVICE;
  if (pSession == nullptr) return CKR_ARGUMENTS_BAD_;
  ITokenPkcs11Layer* pLayer = GetTokenPkcs11Layer();
  if (pLayer == nullptr) return CKR_FUNCTION_NOT_SUPPORTED_;
  CV_TOKEN_SESSION_INFO session = {};
  if (pLayer->GetSessionInfo(pSession, &session) == CVR_OK && session.dwDeviceError == 1) return CKR_DEVICE_REMOVED_;
  std::lock_guard<std::recursive_mutex> guard(m_cs);
  if (m_dwLoginState == CV_LOGIN_NONE) return CKR_USER_NOT_LOGGED_IN_;
  _ClearPIN();
  SetLoginState(CV_LOGIN_NONE);
  return CKR_OK_;
}

CVRV CToken::ChangePIN(const char* szOldPIN, const char* szNewPIN, DWORD* pdwPINType) {
  if (m_bRemoved) return CVR_NO_DEVICE;
  if (szOldPIN == nullptr || szNewPIN == nullptr || pdwPINType == nullptr) return CVR_INVALID_PARAMETER;
  const CVRV rv = m_pSKeyDevice->ChangePIN(szOldPIN, szNewPIN, *pdwPINType);
  if (rv != CVR_OK) {
    if (IsBlockedPIN(rv)) return CKR_PIN_LOCKED_;
    if (IsWrongPIN(rv)) return CKR_PIN_INCORRECT_;
    return rv;
  }
  // The copy belongs to the user PIN, so a change of another PIN type must not overwrite it.
  if (*pdwPINType != CV_PIN_TYPE_USER) return CVR_OK;
  std::lock_guard<std::recursive_mutex> guard(m_cs);
  // A length outside 6 to 16 makes _SetPIN fail: if the card accepted a 20-character PIN, the copy
  // is dropped and the change still succeeds.
  const DWORD dwLen = static_cast<DWORD>(strnlen(szNewPIN, CV_PIN_BUFFER));
  const CVRV rvSet = _SetPIN(reinterpret_cast<const BYTE*>(szNewPIN), dwLen);
  if (rvSet != CVR_OK) {
    CVLOG_ERR("_SetPIN failed. cvrv = 0x%08x. ulPinType = %d", rvSet, static_cast<int>(*pdwPINType));
    // The card holds the new PIN now, so the change is a success for the caller; the old copy
    // would only burn tries at the next re-login, and without a copy nothing is verified again.
    _ClearPIN();
    return CVR_OK;
  }
  CVLOG_DBG("_SetPIN success!ulPinType = %d", static_cast<int>(*pdwPINType));
  return CVR_OK;
}

// ---- The PIN copy -----------------------------------------------------------------------------------

CVRV CToken::__PINCopyKey(BYTE key[16]) { return DeriveKeyFromDefaultSecret(kPINCopySelector, key, kPINCopyKeyLen); }

// The caller must hold m_cs and looks after m_bUserPINCached. The members are written only once
// the encryption has succeeded, so a failure leaves the earlier copy whole.
CVRV CToken::_SetPIN(const BYTE* pbPIN, DWORD dwLen) {
  if (pbPIN == nullptr || dwLen < CV_PIN_MIN_LEN || dwLen > CV_PIN_MAX_LEN) return CVR_INVALID_PARAMETER;
  CWipedBytes<CV_PIN_MAX_LEN> padded, cipher;
  CWipedBytes<kPINCopyKeyLen> key;
  // 3DES works on 8-byte blocks: 6 to 8 characters fill one, 9 to 16 take two. The rest is zero
  // fill, not counted padding, so the true length has to be kept separately.
  const uint32_t padLen = dwLen <= 8 ? 8 : 16;
  std::memcpy(padded.get(), pbPIN, dwLen);
  CVRV rv = __PINCopyKey(key.get());
  if (rv != CVR_OK) return rv;
  const stdAlgID alg = CV_ALGID_3DES_112;
  const uint32_t keyLen = kPINCopyKeyLen;
  rv = SymmEncrypt(&alg, key.get(), &keyLen, padded.get(), &padLen, cipher.get(), nullptr);
  if (rv != CVR_OK) return rv;
  // All 16 bytes are replaced even when padLen is 8, so no second block of a longer earlier PIN
  // stays behind.
  std::memcpy(m_pbEncPIN, cipher.get(), sizeof(m_pbEncPIN));
  m_dwPaddedPINLen = padLen;
  m_dwPINLen = dwLen;
  return CVR_OK;
}

// A null pbOut asks for the length only; too small a buffer fails but also reports the length
// needed. A kept length of 0 means there is no copy.
CVRV CToken::_GetPIN(BYTE* pbOut, DWORD* pdwLen) {
  if (pdwLen == nullptr) return CVR_INVALID_PARAMETER;
  std::lock_guard<std::recursive_mutex> guard(m_cs);
  if (m_dwPINLen == 0) return CVR_INVALID_PARAMETER;
  if (pbOut == nullptr) {
    *pdwLen = m_dwPINLen;
    return CVR_OK;
  }
  if (*pdwLen < m_dwPINLen) {
    *pdwLen = m_dwPINLen;
    return CVR_BUFFER_TOO_SMALL;
  }
  CWipedBytes<kPINCopyKeyLen> key;
  CWipedBytes<CV_PIN_MAX_LEN> plain;
  CVRV rv = __PINCopyKey(key.get());
  if (rv != CVR_OK) return rv;
  const stdAlgID alg = CV_ALGID_3DES_112;
  const uint32_t keyLen = kPINCopyKeyLen;
  const uint32_t padLen = m_dwPaddedPINLen;
  rv = SymmDecrypt(&alg, key.get(), &keyLen, m_pbEncPIN, &padLen, plain.get(), nullptr);
  if (rv != CVR_OK) return rv;
  // Copies the true length without the zero fill, for example 6 of 8 deciphered bytes. No NUL is
  // added, so a caller needing a string must provide it.
  std::memcpy(pbOut, plain.get(), m_dwPINLen);
  *pdwLen = m_dwPINLen;
  return CVR_OK;
}

void CToken::_ClearPIN() {
  // Unlike a plain memset, explicit_bzero is not optimised away. The zero m_dwPINLen set below is
  // what makes _GetPIN refuse afterwards.
  explicit_bzero(m_pbEncPIN, sizeof(m_pbEncPIN));
  m_dwPaddedPINLen = 0;
  m_dwPINLen = 0;
  m_bUserPINCached = FALSE;
}

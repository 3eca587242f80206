// Encryption and decryption in a session, single-part and multi-part, and the four dual-function
// updates. RSA keys encrypt and decrypt single-part only (their key objects have no updates).
#include "CVCommon/CVLog.h"
#include "ZUZudaRudiri/KeySession/IKey.h"
#include "ZUZudaRudiri/Object/IObject.h"
#include "ZUZudaRudiri/Object/MechanismTable.h"
#include "ZUZudaRudiri/Session/CSession.h"
#include "ZUZudaRudiri/Session/SessionKeyValue.h"

namespace {

// Chooses the path by algorithm ID: these two RSA sizes take the single-part Encrypt and Decrypt
// calls of the key object, and any other algorithm is driven as a symmetric cipher.
bool IsRsaKey(IKey* pKey) {
  const stdAlgID alg = pKey->GetAlgID();
  return alg == CV_ALGID_RSA1024 || alg == CV_ALGID_RSA2048;
}

// The answers of the two directions where they differ.
struct CryptCodes {
  // Used by the single-part calls alone; the multi-part functions answer with the same CKR codes
  // in both directions.
  CK_RV notActive;
  CK_RV updateStarted;
  CK_RV removed;
  CK_RV badArgument;
};
// Filled by position, so the order of the values must follow the members of CryptCodes: not
// active, update started, removed, bad argument.
constexpr CryptCodes kEncryptCodes = {CVR_KEY_OPERATION_NOT_INITIALIZED, CVR_OPERATION_ACTIVE, CVR_NO_DEVICE,
                                      CVR_INVALID_PARAMETER};
constexpr CryptCodes kDecryptCodes = {CKR_OPERATION_NOT_INITIALIZED, CKR_OPERATION_ACTIVE, CKR_DEVICE_REMOVED,
                                      CKR_ARGUMENTS_BAD};

// A length query or a too-short buffer: the operation stays as it was.
bool KeepsOperation(CK_RV rv, const CK_BYTE* pbOut) {
  // CKR_OK with a NULL pbOut is a length query and keeps the operation, while CKR_OK with a real
  // buffer means the output was delivered and the operation is over. Any other failure ends it,
  // even when pbOut is NULL.
  return (rv == CKR_OK && pbOut == nullptr) || rv == CVR_BUFFER_TOO_SMALL;
}

}  // namespace

// The context owns its key reference, so it is released before the reset drops the pointer.
// Without a key only the reset is done, which lets callers clear a context that was never started.
void CSession::__ClearCryptContext(CV_CRYPT_CONTEXT* pCtx) {
  if (pCtx->pKey) pCtx->pKey->Release();
  *pCtx = CV_CRYPT_CONTEXT{};
}
void CSession::ClearEncryptContext() { __ClearCryptContext(&m_encryptCtx); }
void CSession::ClearDecryptContext() { __ClearCryptContext(&m_decryptCtx); }

// Builds the cipher on a key of its own and fills the context only after the last step that can
// fail. A failed init therefore leaves the context inactive and the caller can start again.
CK_RV CSession::__CryptInit(CV_CRYPT_CONTEXT* pCtx, bool bEncrypt, CK_MECHANISM* pMechanism, IObject* pKey) {
  if (m_sessionInfo.ulDeviceError == 1) return CKR_DEVICE_REMOVED;
  if (pCtx->bActive) return CKR_OPERATION_ACTIVE;
  if (pMechanism == nullptr) return CKR_ARGUMENTS_BAD;
  CK_RV rv = CheckMechanismSupported(pMechanism);
  if (rv != CKR_OK) return rv;
  rv = __CheckKeyForInit(pKey, bEncrypt ? CKA_ENCRYPT : CKA_DECRYPT, pMechanism);
  if (rv != CKR_OK) return rv;
  IKey* pIKey = nullptr;
  rv = __TakeOperationKey(pKey, &pIKey);
  if (rv != CKR_OK) {
    if (!bEncrypt) CVLOG_ERR("GetKey Error!");
    return rv;
  }
  const CK_MECHANISM mech = *pMechanism;
  CK_ULONG ulMode = 0, ulPadding = 0, ulPadFlag = 0;
  rv = MechanismToCipherMode(mech.mechanism, &ulMode, &ulPadding, &ulPadFlag);
  if (rv == CKR_OK) {
    // An RSA key gets neither mode nor padding here: its pad flag is kept in the context and
    // passed with the single-part call. A symmetric key has its padding set as a key parameter
    // before the direction's init.
    if (IsRsaKey(pIKey)) {
      rv = bEncrypt ? pIKey->EncryptInit(0) : pIKey->DecryptInit();
    } else {
      rv = __InitSymmetricCipher(pIKey, mech, ulMode, ulPadding, bEncrypt);
    }
    if (rv != CVR_OK && !bEncrypt) CVLOG_ERR("DecryptInit Error!");
  }
  // The context has not taken the key yet, so it must be released here or its reference would
  // leak.
  if (rv != CKR_OK) {
    pIKey->Release();
    return rv;
  }
  pCtx->pKey = pIKey;
  pCtx->ulPad = ulPadFlag;
  pCtx->bActive = 1;
  pCtx->bUpdateStarted = 0;
  // Recorded now because the context receives the operation's IKey, not the key object;
  // __EndPrivateKeyOperations later decides by this flag alone.
  pCtx->bPrivateKey = KeyFlagSet(pKey, CKA_PRIVATE) ? 1 : 0;
  return CKR_OK;
}

CK_RV CSession::__InitSymmetricCipher(IKey* pKey, const CK_MECHANISM& mech, CK_ULONG ulMode, CK_ULONG ulPadding,
                                      bool bEncrypt) {
  // The key reads as many IV bytes as its block has: a parameter of another length is not an IV.
  CK_RV rv = CKR_OK;
  // With a 16-byte block, a 16-byte parameter is set as the IV, and one of 8 bytes is passed over
  // without an error. A block length of 0 sets no IV at all.
  const uint32_t ulBlock = StdAlgBlockLen(pKey->GetAlgID());
  uint32_t dwParam = CV_KP_IV;
  if (mech.pParameter != nullptr && ulBlock != 0 && mech.ulParameterLen == ulBlock)
    rv = pKey->SetParam(&dwParam, static_cast<const BYTE*>(mech.pParameter));
  dwParam = CV_KP_MODE;
  // The first failing step skips the rest, init included. The chain starts from CKR_OK and tests
  // against CVR_OK, so it relies on both having the same value.
  if (rv == CVR_OK) rv = pKey->SetParam(&dwParam, reinterpret_cast<const BYTE*>(&ulMode));
  dwParam = CV_KP_PADDING;
  if (rv == CVR_OK) rv = pKey->SetParam(&dwParam, reinterpret_cast<const BYTE*>(&ulPadding));
  if (rv == CVR_OK) rv = bEncrypt ? pKey->EncryptInit(0) : pKey->DecryptInit();
  return rv;
}

CK_RV CSession::EncryptInit(CK_MECHANISM* pMechanism, IObject* pKey) {
  return __CryptInit(&m_encryptCtx, true, pMechanism, pKey);
}
CK_RV CSession::DecryptInit(CK_MECHANISM* pMechanism, IObject* pKey) {
  return __CryptInit(&m_decryptCtx, false, pMechanism, pKey);
}

namespace {

// The single-part call of either direction.
template <typename Clear>
CK_RV CryptSingle(CV_CRYPT_CONTEXT* pCtx, bool bEncrypt, CK_ULONG ulDeviceError, const CryptCodes& codes, Clear clear,
                  CK_BYTE* pbIn, CK_ULONG* pulInLen, CK_BYTE* pbOut, CK_ULONG* pulOutLen) {
  // Answered before any other check, since there is no running operation to end.
  if (!pCtx->bActive) return codes.notActive;
  // Refusing here leaves the context untouched, so a multi-part operation already under way can
  // still go on to its final call.
  if (pCtx->bUpdateStarted) return codes.updateStarted;
  // The clear callback goes along so that a removed device or a bad argument can end the
  // operation; an input length of 0 counts as a bad argument.
  const CK_RV rvCall = CheckRunningCall(
      ulDeviceError, codes.removed, pbIn == nullptr || pulInLen == nullptr || *pulInLen == 0 || pulOutLen == nullptr,
      codes.badArgument, clear);
  if (rvCall != CKR_OK) return rvCall;
  IKey* pKey = pCtx->pKey;
  CK_RV rv;
  // For a symmetric key the single-part call is simply the final step given the whole input; RSA
  // has its own calls, which take the pad flag saved at init.
  if (IsRsaKey(pKey))
    rv = bEncrypt ? pKey->Encrypt(pbIn, pulInLen, pbOut, pulOutLen, pCtx->ulPad)
                  : pKey->Decrypt(pbIn, pulInLen, pbOut, pulOutLen, pCtx->ulPad);
  else
    rv = bEncrypt ? pKey->EncryptFinal(pbIn, pulInLen, pbOut, pulOutLen, 0)
                  : pKey->DecryptFinal(pbIn, pulInLen, pbOut, pulOutLen, 0);
  if (!KeepsOperation(rv, pbOut)) clear();
  return rv;
}

// Shared by both directions. A successful update leaves the operation running whether or not pbOut
// is NULL, because further parts or the final call are still to come.
template <typename Clear>
CK_RV CryptUpdate(CV_CRYPT_CONTEXT* pCtx, bool bEncrypt, CK_ULONG ulDeviceError, Clear clear, CK_BYTE* pbIn,
                  CK_ULONG* pulInLen, CK_BYTE* pbOut, CK_ULONG* pulOutLen) {
  if (!pCtx->bActive) return CKR_OPERATION_NOT_INITIALIZED;
  const CK_RV rvCall = CheckRunningCall(
      ulDeviceError, CKR_DEVICE_REMOVED,
      pbIn == nullptr || pulInLen == nullptr || *pulInLen == 0 || pulOutLen == nullptr, CKR_ARGUMENTS_BAD, clear);
  if (rvCall != CKR_OK) return rvCall;
  // Set before the cipher runs, so a length query or a too-short buffer also counts as a started
  // update: from then on the single-part call is refused and the final call is allowed.
  pCtx->bUpdateStarted = 1;
  const CK_RV rv = bEncrypt ? pCtx->pKey->EncryptUpdate(pbIn, pulInLen, pbOut, pulOutLen, 0)
                            : pCtx->pKey->DecryptUpdate(pbIn, pulInLen, pbOut, pulOutLen, 0);
  // A too-short buffer can be retried with a larger one; other errors end the operation and
  // release its key.
  if (rv != CKR_OK && rv != CVR_BUFFER_TOO_SMALL) clear();
  return rv;
}

template <typename Clear>
CK_RV CryptFinal(CV_CRYPT_CONTEXT* pCtx, bool bEncrypt, CK_ULONG ulDeviceError, Clear clear, CK_BYTE* pbOut,
                 CK_ULONG* pulOutLen) {
  if (!pCtx->bActive) return CKR_OPERATION_NOT_INITIALIZED;
  // A final call needs at least one earlier update that passed its argument checks. Without one,
  // the operation is ended, not kept for another try.
  if (!pCtx->bUpdateStarted) {
    clear();
    return CKR_DATA_INVALID;
  }
  const CK_RV rvCall =
      CheckRunningCall(ulDeviceError, CKR_DEVICE_REMOVED, pulOutLen == nullptr, CKR_ARGUMENTS_BAD, clear);
  if (rvCall != CKR_OK) return rvCall;
  // The key takes the input length by pointer, so an explicit zero stands for no further input;
  // what comes out belongs to data from the earlier updates.
  const uint32_t ulNoInput = 0;
  const CK_RV rv = bEncrypt ? pCtx->pKey->EncryptFinal(nullptr, &ulNoInput, pbOut, pulOutLen, 0)
                            : pCtx->pKey->DecryptFinal(nullptr, &ulNoInput, pbOut, pulOutLen, 0);
  // Asking for the length first and then calling again with a buffer works, as the query does not
  // end the operation.
  if (!KeepsOperation(rv, pbOut)) clear();
  return rv;
}

}  // namespace

CK_RV CSession::Encrypt(CK_BYTE* pbIn, CK_ULONG* pulInLen, CK_BYTE* pbOut, CK_ULONG* pulOutLen) {
  // The shared body is a free function and cannot reach the private clear method, so the method is
  // passed in as a lambda and the device state as a value.
  return CryptSingle(
      &m_encryptCtx, true, m_sessionInfo.ulDeviceError, kEncryptCodes, [this] { ClearEncryptContext(); }, pbIn,
      pulInLen, pbOut, pulOutLen);
}
CK_RV CSession::Decrypt(CK_BYTE* pbIn, CK_ULONG* pulInLen, CK_BYTE* pbOut, CK_ULONG* pulOutLen) {
  return CryptSingle(
      &m_decryptCtx, false, m_sessionInfo.ulDeviceError, kDecryptCodes, [this] { ClearDecryptContext(); }, pbIn,
      pulInLen, pbOut, pulOutLen);
}
CK_RV CSession::EncryptUpdate(CK_BYTE* pbIn, CK_ULONG* pulInLen, CK_BYTE* pbOut, CK_ULONG* pulOutLen) {
  return CryptUpdate(
      &m_encryptCtx, true, m_sessionInfo.ulDeviceError, [this] { ClearEncryptContext(); }, pbIn, pulInLen, pbOut,
      pulOutLen);
}
CK_RV CSession::DecryptUpdate(CK_BYTE* pbIn, CK_ULONG* pulInLen, CK_BYTE* pbOut, CK_ULONG* pulOutLen) {
  return CryptUpdate(
      &m_decryptCtx, false, m_sessionInfo.ulDeviceError, [this] { ClearDecryptContext(); }, pbIn, pulInLen, pbOut,
      pulOutLen);
}
CK_RV CSession::EncryptFinal(CK_BYTE* pbOut, CK_ULONG* pulOutLen) {
  return CryptFinal(
      &m_encryptCtx, true, m_sessionInfo.ulDeviceError, [this] { ClearEncryptContext(); }, pbOut, pulOutLen);
}
CK_RV CSession::DecryptFinal(CK_BYTE* pbOut, CK_ULONG* pulOutLen) {
  return CryptFinal(
      &m_decryptCtx, false, m_sessionInfo.ulDeviceError, [this] { ClearDecryptContext(); }, pbOut, pulOutLen);
}

// ---- Dual-function updates --------------------------------------------------------------------------
// The cipher step first; a length query answers for it alone. The plaintext then goes to the
// digest or signature: the input when encrypting, the output when decrypting. A decryption that
// keeps its last block back gives no plaintext yet, and there is nothing to pass on.

CK_RV CSession::DigestEncryptUpdate(CK_BYTE* pbIn, CK_ULONG* pulInLen, CK_BYTE* pbOut, CK_ULONG* pulOutLen) {
  // Both an encryption and a digest must have been started. The plaintext is read from pbIn again
  // after the cipher step, so pbOut must not overlap it. If the digest step fails, its code is
  // returned although the ciphertext is already written.
  const CK_RV rv = EncryptUpdate(pbIn, pulInLen, pbOut, pulOutLen);
  if (pbOut == nullptr || rv != CKR_OK) return rv;
  return DigestUpdate(pbIn, *pulInLen);
}

CK_RV CSession::DecryptDigestUpdate(CK_BYTE* pbIn, CK_ULONG* pulInLen, CK_BYTE* pbOut, CK_ULONG* pulOutLen) {
  const CK_RV rv = DecryptUpdate(pbIn, pulInLen, pbOut, pulOutLen);
  // *pulOutLen now holds the plaintext bytes produced, not the buffer's capacity. If a first block
  // is held back it is 0, and CKR_OK is returned without touching the digest.
  if (pbOut == nullptr || rv != CKR_OK || *pulOutLen == 0) return rv;
  return DigestUpdate(pbOut, *pulOutLen);
}

CK_RV CSession::SignEncryptUpdate(CK_BYTE* pbIn, CK_ULONG* pulInLen, CK_BYTE* pbOut, CK_ULONG* pulOutLen) {
  const CK_RV rv = EncryptUpdate(pbIn, pulInLen, pbOut, pulOutLen);
  // Stopping on a length query matters: the caller repeats the call with a buffer, and signing in
  // both calls would count the same plaintext twice.
  if (pbOut == nullptr || rv != CKR_OK) return rv;
  return SignUpdate(pbIn, *pulInLen);
}

CK_RV CSession::DecryptVerifyUpdate(CK_BYTE* pbIn, CK_ULONG* pulInLen, CK_BYTE* pbOut, CK_ULONG* pulOutLen) {
  const CK_RV rv = DecryptUpdate(pbIn, pulInLen, pbOut, pulOutLen);
  // The verification sees just the bytes this call decrypted; a ciphertext part that failed to
  // decrypt never reaches it.
  if (pbOut == nullptr || rv != CKR_OK || *pulOutLen == 0) return rv;
  return VerifyUpdate(pbOut, *pulOutLen);
}

// Goes by the flags recorded at init, so operations with public objects keep running, and so does
// a digest.
void CSession::__EndPrivateKeyOperations() {
  if (m_signCtx.bPrivateKey) ReleaseSignContext(&m_signCtx);
  if (m_verifyCtx.bPrivateKey) ReleaseSignContext(&m_verifyCtx);
  if (m_encryptCtx.bPrivateKey) ClearEncryptContext();
  if (m_decryptCtx.bPrivateKey) ClearDecryptContext();
}

// Ends all five contexts whatever their keys, unlike __EndPrivateKeyOperations, which is
// selective.
void CSession::__ReleaseCryptoContexts() {
  ReleaseDigestContext();
  ReleaseSignContext(&m_signCtx);
  ReleaseSignContext(&m_verifyCtx);
  ClearEncryptContext();
  ClearDecryptContext();
}

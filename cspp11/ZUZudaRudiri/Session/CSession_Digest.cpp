// Digesting in a session: the digest context, its init, single-part, update, key and final calls.
#include "CVCommon/CVLog.h"
#include "CVCrypto/IHash.h"
#include "ZUZudaRudiri/KeySession/IKey.h"
#include "ZUZudaRudiri/Object/IObject.h"
#include "ZUZudaRudiri/Object/MechanismTable.h"
#include "ZUZudaRudiri/Session/CSession.h"
#include "ZUZudaRudiri/Session/SessionKeyValue.h"
#include "ZUZudaRudiri/Token/IToken.h"

namespace {

// The hash of a digest mechanism; CV_ALGID_NONE for a mechanism that is not one.
stdAlgID DigestAlgOf(CK_MECHANISM_TYPE type) {
  switch (type) {
    case CKM_MD5:
      return CV_ALGID_MD5;
    case CKM_SHA_1:
      return CV_ALGID_SHA1;
    case CKM_SHA256:
      return CV_ALGID_SHA256;
    case CKM_CV_SM3:
      return CV_ALGID_SM3;
    default:
      return CV_ALGID_NONE;
  }
}

}  // namespace

// Resets the whole context, hash pointer and both flags, so the session is ready for another
// DigestInit. The null test lets it run when no digest is active, as DigestInit does on a device
// error.
void CSession::ReleaseDigestContext() {
  if (m_digestCtx.pHash) m_digestCtx.pHash->Release();
  m_digestCtx = CV_DIGEST_CONTEXT{};
}

CK_RV CSession::DigestInit(CK_MECHANISM* pMechanism) {
  // A running digest is never replaced: the caller must end it through Digest or DigestFinal, or
  // lose it to an error, before a new one can start.
  if (m_digestCtx.bActive) return CVR_OPERATION_ACTIVE;
  if (m_sessionInfo.ulDeviceError == 1) {
    ReleaseDigestContext();
    return CVR_NO_DEVICE;
  }
  if (pMechanism == nullptr) return CKR_ARGUMENTS_BAD;
  const CK_RV rv = CheckMechanismSupported(pMechanism);
  if (rv != CKR_OK) return rv;
  const stdAlgID alg = DigestAlgOf(pMechanism->mechanism);
  if (alg == CV_ALGID_NONE) return CVR_MECHANISM_NOT_SUPPORTED;
  IDevice* pDevice = m_pIToken ? m_pIToken->GetDevice() : nullptr;
  if (pDevice == nullptr) return CVR_INVALID_PARAMETER;
  IHash* pHash = nullptr;
  const CVRV cvrv = IHash::CreateIHash(pDevice, &alg, &pHash);
  if (cvrv != CVR_OK) return cvrv == CVR_NO_MEMORY ? CVR_NO_MEMORY : cvrv;
  // The context takes over the hash and ReleaseDigestContext releases it. bActive is set only once
  // a hash exists, so the other calls test that flag alone before using pHash.
  m_digestCtx.pHash = pHash;
  m_digestCtx.bActive = 1;
  m_digestCtx.bUpdateStarted = 0;
  pHash->Init(&alg);
  return CKR_OK;
}

CK_RV CSession::Digest(CK_BYTE* pbData, CK_ULONG ulDataLen, CK_BYTE* pbDigest, CK_ULONG* pulDigestLen) {
  if (!m_digestCtx.bActive) return CKR_OPERATION_NOT_INITIALIZED;
  // Single-part digesting cannot follow DigestUpdate or DigestKey, because the hash already holds
  // data. The running operation is kept and can still be ended with DigestFinal.
  if (m_digestCtx.bUpdateStarted) return CKR_OPERATION_ACTIVE;
  CK_RV rv = CheckRunningCall(m_sessionInfo.ulDeviceError, CVR_NO_DEVICE, pbData == nullptr || pulDigestLen == nullptr,
                              CVR_INVALID_PARAMETER, [this] { ReleaseDigestContext(); });
  if (rv != CKR_OK) return rv;
  // The length is known from the hash alone: a query and a short buffer feed nothing, so that the
  // repeated call with the same data gives the digest.
  CK_ULONG ulSize = 0;
  rv = HashValueSize(m_digestCtx.pHash, &ulSize);
  // With SHA-256 and a 20-byte buffer, *pulDigestLen becomes 32 and CVR_BUFFER_TOO_SMALL is
  // returned, while the context stays active for the next call.
  if (rv == CKR_OK && (pbDigest == nullptr || *pulDigestLen < ulSize)) {
    const bool bQuery = pbDigest == nullptr;
    *pulDigestLen = ulSize;
    return bQuery ? CKR_OK : CVR_BUFFER_TOO_SMALL;
  }
  if (rv == CKR_OK) rv = m_digestCtx.pHash->HashData(pbData, &ulDataLen);
  if (rv == CKR_OK) rv = ReadHashValue(m_digestCtx.pHash, pbDigest, pulDigestLen);
  // Past the size check the operation ends whatever the result, so a failed hash or read also
  // needs a new DigestInit.
  ReleaseDigestContext();
  return rv;
}

CK_RV CSession::DigestUpdate(CK_BYTE* pbData, CK_ULONG ulDataLen) {
  if (!m_digestCtx.bActive) return CKR_OPERATION_NOT_INITIALIZED;
  // An empty part counts as a bad argument here, just like a null pointer.
  CK_RV rv = CheckRunningCall(m_sessionInfo.ulDeviceError, CVR_NO_DEVICE, pbData == nullptr || ulDataLen == 0,
                              CVR_INVALID_PARAMETER, [this] { ReleaseDigestContext(); });
  if (rv != CKR_OK) return rv;
  // From here on Digest refuses to run, and only DigestFinal can deliver the value.
  m_digestCtx.bUpdateStarted = 1;
  rv = m_digestCtx.pHash->HashData(pbData, &ulDataLen);
  if (rv != CVR_OK) ReleaseDigestContext();
  return rv;
}

CK_RV CSession::DigestKey(IObject* pKey) {
  if (!m_digestCtx.bActive) return CKR_OPERATION_NOT_INITIALIZED;
  if (m_sessionInfo.ulDeviceError == 1) {
    ReleaseDigestContext();
    return CVR_NO_DEVICE;
  }
  // A key this session may not use ends the digest, unlike a key of the wrong class below, which
  // leaves it running.
  CK_RV rv = CheckObjectAccess(pKey);
  if (rv != CKR_OK) {
    ReleaseDigestContext();
    return rv;
  }
  // Only a secret key has a value to digest; any other leaves the operation as it is.
  CK_OBJECT_CLASS ulClass = 0;
  if (ReadKeyAttr(pKey, CKA_CLASS, &ulClass, sizeof(ulClass)) != CKR_OK || ulClass != CKO_SECRET_KEY)
    return CKR_KEY_INDIGESTIBLE;
  // The secret-key object keeps the key object it hands out.
  IKey* pIKey = nullptr;
  rv = pKey->GetIKey(&pIKey);
  CSessionKeyValue value;
  CK_ULONG ulLen = 0;
  if (rv == CKR_OK) rv = ExportKeyValue(pIKey, &value, &ulLen);
  if (rv == CKR_OK) rv = m_digestCtx.pHash->HashData(value.get(), &ulLen);
  if (rv != CKR_OK) {
    CVLOG_ERR("DigestKey failed. rv = 0x%08x", rv);
    ReleaseDigestContext();
    return rv;
  }
  // Set only on success, since the failure path above has already cleared the context. The key's
  // bytes now count as a part, like those of DigestUpdate.
  m_digestCtx.bUpdateStarted = 1;
  return CKR_OK;
}

CK_RV CSession::DigestFinal(CK_BYTE* pbDigest, CK_ULONG* pulDigestLen) {
  if (!m_digestCtx.bActive) return CKR_OPERATION_NOT_INITIALIZED;
  CK_RV rv =
      CheckRunningCall(m_sessionInfo.ulDeviceError, CVR_NO_DEVICE, pbDigest == nullptr || pulDigestLen == nullptr,
                       CVR_INVALID_PARAMETER, [this] { ReleaseDigestContext(); });
  if (rv != CKR_OK) return rv;
  rv = ReadHashValue(m_digestCtx.pHash, pbDigest, pulDigestLen);
  // A short buffer keeps the context, so the caller can repeat the call with a larger one. Success
  // and other errors end the operation. No update is required before, so DigestInit followed
  // directly by DigestFinal reads the hash of no data.
  if (rv != CVR_BUFFER_TOO_SMALL) ReleaseDigestContext();
  return rv;
}

// Signing and verification in a session: RSA with the DigestInfo of PKCS#1 v1.5 in front of the
// hash, the recover forms, and the MACs (HMAC and the MAC of SSL 3.0) over a secret key's value.
#include <cstring>
#include <new>

#include "CVCommon/CVLog.h"
#include "CVCrypto/IHash.h"
#include "CVCrypto/KeyBlob.h"
#include "CVCrypto/PKCS1Padding.h"
#include "ZUZudaRudiri/KeySession/IKey.h"
#include "ZUZudaRudiri/Object/IObject.h"
#include "ZUZudaRudiri/Object/MechanismTable.h"
#include "ZUZudaRudiri/Session/CSession.h"
#include "ZUZudaRudiri/Session/SessionKeyValue.h"
#include "ZUZudaRudiri/Token/IToken.h"

namespace {

// No mechanism of the table has a parameter longer than this.
constexpr CK_ULONG kMaxSignParameter = 64;
// Room for the longest digest handled here, 32 bytes as SHA-256 and SM3 produce; an MD5 digest
// fills 16 of them and a SHA-1 digest 20.
constexpr CK_ULONG kMaxDigest = 32;
// The input block of MD5, SHA-1, SHA-256 and SM3 is 64 bytes for all four, so one HMAC routine
// serves them without a block size per hash.
constexpr CK_ULONG kHmacBlock = 64;
// The modulus length of RSA-2048, the largest value RsaBlockLen returns; the stack blocks of the
// raw RSA paths are sized by it.
constexpr CK_ULONG kRsaMaxBlock = 256;

// These mechanisms hash the caller's data here and sign the DigestInfo, so they are the RSA
// mechanisms that can run in several parts.
bool IsHashAndSign(CK_MECHANISM_TYPE type) {
  return type == CKM_MD5_RSA_PKCS || type == CKM_SHA1_RSA_PKCS || type == CKM_SHA256_RSA_PKCS;
}
// For these two the caller's bytes go to the key without hashing. They differ in padding:
// CKM_RSA_X_509 gets a zero-filled block from RawBlock, while CKM_RSA_PKCS leaves the block to the
// key object's Sign and Verify.
bool IsRawRsa(CK_MECHANISM_TYPE type) { return type == CKM_RSA_PKCS || type == CKM_RSA_X_509; }
bool IsSsl3Mac(CK_MECHANISM_TYPE type) { return type == CKM_SSL3_MD5_MAC || type == CKM_SSL3_SHA1_MAC; }
// The plain and the _GENERAL forms compute the same MAC; they can differ in the output length,
// which __MacOutputSize settles from the mechanism and its parameter.
bool IsHmac(CK_MECHANISM_TYPE type) {
  switch (type) {
    case CKM_MD5_HMAC:
    case CKM_MD5_HMAC_GENERAL:
    case CKM_SHA_1_HMAC:
    case CKM_SHA_1_HMAC_GENERAL:
    case CKM_SHA256_HMAC:
    case CKM_SHA256_HMAC_GENERAL:
    case CKM_CV_SM3_MAC:
    case CKM_CV_SM3_MAC_GENERAL:
      return true;
    default:
      return false;
  }
}

// The hash of a sign or verify mechanism. The MACs over SM3 hash with SM3: their output is the
// 32 bytes of that digest.
stdAlgID SignHashAlg(CK_MECHANISM_TYPE type) {
  // SM3 is chosen here, ahead of the table lookup, so the result for these two does not depend on
  // MechanismToHashAlg.
  if (type == CKM_CV_SM3_MAC || type == CKM_CV_SM3_MAC_GENERAL) return CV_ALGID_SM3;
  return MechanismToHashAlg(type);
}

// The modulus length of an RSA key object; 0 for another algorithm.
CK_ULONG RsaBlockLen(IKey* pKey) {
  // Callers treat 0 as "not an RSA key this code can use" and must test it before taking it as a
  // length.
  switch (pKey->GetAlgID()) {
    case CV_ALGID_RSA1024:
      return 128;
    case CV_ALGID_RSA2048:
      return 256;
    default:
      return 0;
  }
}

// A length query or a short buffer for an output of ulNeed bytes: true when the call is answered
// (*prv set, the operation stays).
bool AnswerLength(CK_BYTE* pbOut, CK_ULONG* pulOutLen, CK_ULONG ulNeed, CK_RV* prv) {
  // pulOutLen must not be null. With ulNeed 128, a null pbOut gives CKR_OK and a 100-byte buffer
  // gives CVR_BUFFER_TOO_SMALL, and both set *pulOutLen to 128. When false is returned, *prv and
  // *pulOutLen are untouched and the caller goes on to produce the output.
  if (pbOut != nullptr && *pulOutLen >= ulNeed) return false;
  *prv = pbOut == nullptr ? CKR_OK : CVR_BUFFER_TOO_SMALL;
  *pulOutLen = ulNeed;
  return true;
}

// One complete digest over up to three pieces in order, as if they were joined. It starts with
// Init, so whatever the hash object held before is lost. On entry *pulOut is the room at pbOut.
CK_RV HashPass(IHash* pHash, stdAlgID alg, const CK_BYTE* pb1, CK_ULONG ul1, const CK_BYTE* pb2, CK_ULONG ul2,
               const CK_BYTE* pb3, CK_ULONG ul3, CK_BYTE* pbOut, CK_ULONG* pulOut) {
  CK_RV rv = pHash->Init(&alg);
  // Empty pieces are skipped, which lets callers pass nullptr with length 0. The lengths are
  // parameters by value, so handing out their addresses cannot change the caller's variables.
  if (rv == CVR_OK && ul1) rv = pHash->HashData(pb1, &ul1);
  if (rv == CVR_OK && ul2) rv = pHash->HashData(pb2, &ul2);
  if (rv == CVR_OK && ul3) rv = pHash->HashData(pb3, &ul3);
  if (rv == CVR_OK) rv = pHash->Final(pbOut, pulOut);
  return rv;
}

// The SSL 3.0 MAC repeats its pad byte 48 times for MD5 and 40 times for SHA-1. Both fit the
// 48-byte pad arrays of the callers.
CK_ULONG Ssl3PadLen(stdAlgID alg) { return alg == CV_ALGID_MD5 ? 48 : 40; }

// The input as one modulus-length block, right-aligned with zeros in front (raw RSA).
CK_RV RawBlock(const CK_BYTE* pbData, CK_ULONG ulDataLen, CK_ULONG ulBlock, CK_BYTE* pbBlock) {
  // A block length of 0 comes from RsaBlockLen for a key that is not RSA-1024 or RSA-2048.
  if (ulBlock == 0) return CKR_KEY_FUNCTION_NOT_PERMITTED;
  if (ulDataLen > ulBlock) return CVR_DATA_INVALID;
  // Leading zeros keep the big-endian number unchanged. For 20 data bytes and a 128-byte block,
  // bytes 0 to 107 become zero and the data fills bytes 108 to 127.
  std::memset(pbBlock, 0, ulBlock - ulDataLen);
  std::memcpy(pbBlock + ulBlock - ulDataLen, pbData, ulDataLen);
  return CKR_OK;
}

// A signature of CKM_RSA_X_509: the card's private operation on the raw block, no padding.
CK_RV SignRaw(IKey* pKey, const CK_BYTE* pbData, CK_ULONG ulDataLen, CK_BYTE* pbOut, CK_ULONG* pulOutLen) {
  const CK_ULONG ulBlock = RsaBlockLen(pKey);
  CK_RV rv = CKR_OK;
  // A length query is answered before the private operation runs. With a block length of 0 the
  // query is skipped, so that RawBlock below reports the unusable key instead of a length of 0.
  if (ulBlock != 0 && AnswerLength(pbOut, pulOutLen, ulBlock, &rv)) return rv;
  CWipedBytes<kRsaMaxBlock> block;
  rv = RawBlock(pbData, ulDataLen, ulBlock, block.get());
  if (rv != CKR_OK) return rv;
  uint32_t ulIn = ulBlock;
  // A raw RSA signature is the same computation as a raw decryption, hence Decrypt on the key
  // object.
  return pKey->Decrypt(block.get(), &ulIn, pbOut, pulOutLen, 0);
}

// The public operation on a signature of the key's modulus length (raw RSA); any failure of it
// means the signature is not one of this key.
CK_RV OpenRaw(IKey* pKey, const CK_BYTE* pbSignature, CK_ULONG ulSignatureLen, CK_BYTE* pbBlock) {
  // pbBlock must have room for the modulus length, up to 256 bytes. Checking the signature's
  // length first also guarantees to the caller that, on success, ulSignatureLen equals the block
  // length.
  const CK_ULONG ulBlock = RsaBlockLen(pKey);
  if (ulBlock == 0 || ulSignatureLen != ulBlock) return CVR_SIGNATURE_INVALID;
  uint32_t ulIn = ulBlock, ulOut = ulBlock;
  return pKey->Encrypt(pbSignature, &ulIn, pbBlock, &ulOut, 0) == CVR_OK ? CKR_OK : CVR_SIGNATURE_INVALID;
}

}  // namespace

// ---- Contexts -------------------------------------------------------------------------------------

void CSession::ReleaseSignContext(CV_SIGN_CONTEXT* pCtx) {
  // Works on a context that is empty or partly filled, since each pointer may be null. The final
  // reset clears bActive and the pointers, so a second call releases nothing twice and a new Init
  // can start.
  if (pCtx->pHash) pCtx->pHash->Release();
  if (pCtx->pKey) pCtx->pKey->Release();
  delete[] pCtx->pbParameter;
  *pCtx = CV_SIGN_CONTEXT{};
}

// The order decides which error is reported: access to the object first, then the usage flag
// (CKA_SIGN or CKA_VERIFY), then whether the mechanism fits the key.
CK_RV CSession::__CheckKeyForInit(IObject* pKey, CK_ATTRIBUTE_TYPE usage, CK_MECHANISM* pMechanism) {
  // The object must be one this session may use: a private key only while the user is logged in.
  CK_RV rv = CheckObjectAccess(pKey);
  if (rv != CKR_OK) return rv;
  if (!KeyFlagSet(pKey, usage)) return CKR_KEY_FUNCTION_NOT_PERMITTED;
  return CheckMechanismForKey(pKey, pMechanism);
}

// On success the caller owns *ppKey and must release it, which the context does in
// ReleaseSignContext. On failure *ppKey stays null.
CK_RV CSession::__TakeOperationKey(IObject* pKey, IKey** ppKey) {
  *ppKey = nullptr;
  IKey* pIKey = nullptr;
  CK_RV rv = pKey->GetIKey(&pIKey);
  if (rv != CKR_OK) return rv;
  if (pIKey == nullptr) return CVR_GENERAL_FAILURE;
  // The secret-key object keeps its key object: the operation runs on a copy of its own.
  CK_OBJECT_CLASS ulClass = 0;
  // An object whose class cannot be read is handled like a key that is not secret, and its key
  // object is used without a copy.
  if (ReadKeyAttr(pKey, CKA_CLASS, &ulClass, sizeof(ulClass)) == CKR_OK && ulClass == CKO_SECRET_KEY) {
    IKey* pCopy = nullptr;
    rv = pIKey->Duplicate(&pCopy);
    if (rv != CVR_OK) return rv;
    pIKey = pCopy;
  }
  *ppKey = pIKey;
  return CKR_OK;
}

CK_RV CSession::_SignInit(CK_MECHANISM* pMechanism, IObject* pKey, CK_BBOOL bRecover) {
  return __SignVerifyInit(&m_signCtx, true, pMechanism, pKey, bRecover);
}
CK_RV CSession::_VerifyInit(CK_MECHANISM* pMechanism, IObject* pKey, CK_BBOOL bRecover) {
  return __SignVerifyInit(&m_verifyCtx, false, pMechanism, pKey, bRecover);
}

// Shared start of the four Init calls. Everything is checked and acquired in locals first and
// stored in the context at the end, so an early failure has to free just those locals and leaves
// the context inactive.
CK_RV CSession::__SignVerifyInit(CV_SIGN_CONTEXT* pCtx, bool bSign, CK_MECHANISM* pMechanism, IObject* pKey,
                                 CK_BBOOL bRecover) {
  // A running operation is left as it is. Signing and verifying have separate contexts, so one of
  // each can be active in the session at the same time.
  if (pCtx->bActive) return CVR_OPERATION_ACTIVE;
  if (m_sessionInfo.ulDeviceError == 1) {
    ReleaseSignContext(pCtx);
    return CVR_NO_DEVICE;
  }
  if (pMechanism == nullptr) return CKR_ARGUMENTS_BAD;
  CK_RV rv = CheckMechanismSupported(pMechanism);
  if (rv != CKR_OK) return rv;
  rv = __CheckKeyForInit(pKey, bSign ? CKA_SIGN : CKA_VERIFY, pMechanism);
  if (rv != CKR_OK) return rv;

  // The mechanism and its parameter are copied because the caller's memory need not outlive this
  // call, while later calls such as __MacOutputSize still read them.
  const CK_MECHANISM mech = *pMechanism;
  CK_BYTE* pbParam = nullptr;
  if (mech.ulParameterLen != 0) {
    // A length without a pointer is refused, and the limit bounds the allocation that a caller can
    // ask for.
    if (mech.pParameter == nullptr || mech.ulParameterLen > kMaxSignParameter) return CKR_MECHANISM_PARAM_INVALID;
    pbParam = new (std::nothrow) CK_BYTE[mech.ulParameterLen];
    if (pbParam == nullptr) return CVR_NO_MEMORY;
    std::memcpy(pbParam, mech.pParameter, mech.ulParameterLen);
  }
  IKey* pIKey = nullptr;
  rv = __TakeOperationKey(pKey, &pIKey);
  if (rv != CKR_OK) {
    delete[] pbParam;
    return rv;
  }
  IHash* pHash = nullptr;
  const stdAlgID hashAlg = SignHashAlg(mech.mechanism);
  // Recover operations work on the caller's data directly and get no hash object, so pHash stays
  // null in their context. The other operations need one, created on the token's device.
  if (!bRecover) {
    IDevice* pDevice = m_pIToken ? m_pIToken->GetDevice() : nullptr;
    if (pDevice == nullptr)
      rv = CVR_INVALID_PARAMETER;
    else if (hashAlg < CV_ALGID_MD5 || hashAlg > CV_ALGID_SHA256)
      rv = CVR_ALG_NOT_SUPPORTED;
    else
      rv = IHash::CreateIHash(pDevice, &hashAlg, &pHash);
    // The context does not own anything yet, so the parameter copy and the key are freed by hand
    // on this path.
    if (rv != CVR_OK) {
      delete[] pbParam;
      pIKey->Release();
      return rv;
    }
  }

  // bAsymmetric decides later whether Sign and Verify take the RSA path or the MAC path.
  // Mechanisms that fall to the default case keep 0 and are handled as MACs.
  CK_BBOOL bAsymmetric = 0;
  uint32_t dwPadding = 0;
  switch (mech.mechanism) {
    case CKM_RSA_PKCS:
    case 0x4:
    case CKM_MD5_RSA_PKCS:
    case CKM_SHA1_RSA_PKCS:
    case CKM_SHA256_RSA_PKCS:
      bAsymmetric = 1;
      dwPadding = 1;
      break;
    case CKM_RSA_X_509:
      bAsymmetric = 1;
      // For raw RSA the padding value depends on the direction, as signing uses the key's private
      // operation and verifying its public one.
      dwPadding = bSign ? 4 : 0;
      break;
    case 0x80000401:
    case 0x80000403:
      bAsymmetric = 1;
      break;
    default:
      break;
  }
  if (bAsymmetric) {
    // The RSA key objects take no padding parameter; the offer is not checked.
    const uint32_t dwParam = CV_KP_PADDING;
    pIKey->SetParam(&dwParam, reinterpret_cast<const BYTE*>(&dwPadding));
  }
  // From here the context owns the hash, the key and the parameter copy.
  pCtx->pHash = pHash;
  pCtx->pKey = pIKey;
  pCtx->mechanism = mech.mechanism;
  pCtx->pbParameter = pbParam;
  pCtx->ulParameterLen = pbParam ? mech.ulParameterLen : 0;
  pCtx->bActive = 1;
  pCtx->bUpdateStarted = 0;
  pCtx->bRecover = bRecover;
  pCtx->bAsymmetric = bAsymmetric;
  pCtx->bMacStarted = 0;
  pCtx->bPrivateKey = KeyFlagSet(pKey, CKA_PRIVATE) ? 1 : 0;
  // The hash is started after the context is filled, so that a failure can be cleaned up by
  // ReleaseSignContext alone. Sign and SignUpdate then feed data without another Init for the
  // hash-and-sign mechanisms.
  if (pHash) {
    rv = pHash->Init(&hashAlg);
    if (rv != CVR_OK) {
      ReleaseSignContext(pCtx);
      return rv;
    }
  }
  return CKR_OK;
}

CK_RV CSession::SignInit(CK_MECHANISM* pMechanism, IObject* pKey) { return _SignInit(pMechanism, pKey, 0); }
CK_RV CSession::SignRecoverInit(CK_MECHANISM* pMechanism, IObject* pKey) { return _SignInit(pMechanism, pKey, 1); }
CK_RV CSession::VerifyInit(CK_MECHANISM* pMechanism, IObject* pKey) { return _VerifyInit(pMechanism, pKey, 0); }
CK_RV CSession::VerifyRecoverInit(CK_MECHANISM* pMechanism, IObject* pKey) { return _VerifyInit(pMechanism, pKey, 1); }

// ---- The MACs -------------------------------------------------------------------------------------

CK_RV CSession::_HmacCompute(IHash* pHash, stdAlgID hashAlg, const CK_BYTE* pbKey, CK_ULONG ulKeyLen,
                             const CK_BYTE* pbData, CK_ULONG ulDataLen, CK_BYTE* pbMac, CK_ULONG* pulMacLen) {
  // A null key or null data is accepted when its length is 0; HashPass then skips that piece.
  if (pHash == nullptr || pbMac == nullptr || pulMacLen == nullptr || (pbKey == nullptr && ulKeyLen != 0) ||
      (pbData == nullptr && ulDataLen != 0))
    return CVR_INVALID_PARAMETER;
  CWipedBytes<kHmacBlock> key, pad;
  CWipedBytes<kMaxDigest> inner;
  CK_RV rv = CKR_OK;
  // HMAC replaces a key longer than one block by its digest: a 100-byte key with SHA-256 becomes
  // 32 bytes. A key of exactly 64 bytes is used as it stands.
  if (ulKeyLen > kHmacBlock) {
    CK_ULONG ulLen = kMaxDigest;
    rv = HashPass(pHash, hashAlg, pbKey, ulKeyLen, nullptr, 0, nullptr, 0, key.get(), &ulLen);
    if (rv != CVR_OK) return rv;
  } else if (ulKeyLen != 0) {
    std::memcpy(key.get(), pbKey, ulKeyLen);
  }
  // All 64 bytes are read, whatever the key's length, so key relies on CWipedBytes starting
  // zeroed. For a 3-byte key, pad bytes 3 to 63 are then plain 0x36.
  for (CK_ULONG i = 0; i < kHmacBlock; ++i) pad[i] = key[i] ^ 0x36;
  CK_ULONG ulInner = kMaxDigest;
  rv = HashPass(pHash, hashAlg, pad.get(), kHmacBlock, pbData, ulDataLen, nullptr, 0, inner.get(), &ulInner);
  if (rv != CVR_OK) return rv;
  // The outer pad is built from the key again, not from the inner pad. The result is H(outer pad,
  // H(inner pad, data)).
  for (CK_ULONG i = 0; i < kHmacBlock; ++i) pad[i] = key[i] ^ 0x5C;
  return HashPass(pHash, hashAlg, pad.get(), kHmacBlock, inner.get(), ulInner, nullptr, 0, pbMac, pulMacLen);
}

// Unlike HMAC, the key is hashed as it is, neither padded to a block nor shortened, and the pad
// follows it as separate bytes: H(key, 0x5C pad, H(key, 0x36 pad, data)).
CK_RV CSession::_Ssl3MacCompute(IHash* pHash, stdAlgID hashAlg, const CK_BYTE* pbKey, CK_ULONG ulKeyLen,
                                const CK_BYTE* pbData, CK_ULONG ulDataLen, CK_BYTE* pbMac, CK_ULONG* pulMacLen) {
  if (pHash == nullptr || pbMac == nullptr || pulMacLen == nullptr || (pbKey == nullptr && ulKeyLen != 0) ||
      (pbData == nullptr && ulDataLen != 0))
    return CVR_INVALID_PARAMETER;
  CK_BYTE pad[48];
  const CK_ULONG ulPad = Ssl3PadLen(hashAlg);
  // The whole array is filled, but just ulPad bytes are hashed, which is 40 of the 48 for SHA-1.
  std::memset(pad, 0x36, sizeof(pad));
  CWipedBytes<kMaxDigest> inner;
  CK_ULONG ulInner = kMaxDigest;
  CK_RV rv = HashPass(pHash, hashAlg, pbKey, ulKeyLen, pad, ulPad, pbData, ulDataLen, inner.get(), &ulInner);
  if (rv != CVR_OK) return rv;
  std::memset(pad, 0x5C, sizeof(pad));
  return HashPass(pHash, hashAlg, pbKey, ulKeyLen, pad, ulPad, inner.get(), ulInner, pbMac, pulMacLen);
}

// Gives the number of MAC bytes to hand out or compare, which may be shorter than the digest. The
// context's hash object must exist, as its digest size is the upper limit.
CK_RV CSession::__MacOutputSize(const CV_SIGN_CONTEXT* pCtx, CK_ULONG* pulSize) {
  const CK_MECHANISM mech = {pCtx->mechanism, pCtx->pbParameter, pCtx->ulParameterLen};
  CK_RV rv = GetMechanismOutputSize(&mech, pulSize);
  if (rv != CKR_OK) return rv;
  // The MAC is at most one digest long.
  CK_ULONG ulDigest = 0;
  rv = HashValueSize(pCtx->pHash, &ulDigest);
  if (rv != CKR_OK) return rv;
  // This limit is what keeps the later copies of *pulSize bytes inside the computed MAC. With
  // SHA-1, a size of 10 passes and a size of 21 is refused as a bad parameter.
  return *pulSize <= ulDigest ? CKR_OK : CKR_MECHANISM_PARAM_INVALID;
}

// Computes the full-length MAC over data given in one call; the callers cut it to the size from
// __MacOutputSize. pbMac therefore needs room for a whole digest, even when a short MAC was asked
// for.
CK_RV CSession::__MacSingle(CV_SIGN_CONTEXT* pCtx, const CK_BYTE* pbData, CK_ULONG ulDataLen, CK_BYTE* pbMac,
                            CK_ULONG* pulMacLen) {
  CSessionKeyValue key;
  CK_ULONG ulKeyLen = 0;
  CK_RV rv = ExportKeyValue(pCtx->pKey, &key, &ulKeyLen);
  if (rv != CKR_OK) return rv;
  const stdAlgID alg = SignHashAlg(pCtx->mechanism);
  if (IsHmac(pCtx->mechanism))
    return _HmacCompute(pCtx->pHash, alg, key.get(), ulKeyLen, pbData, ulDataLen, pbMac, pulMacLen);
  if (IsSsl3Mac(pCtx->mechanism))
    return _Ssl3MacCompute(pCtx->pHash, alg, key.get(), ulKeyLen, pbData, ulDataLen, pbMac, pulMacLen);
  return CKR_MECHANISM_INVALID;
}

// Runs the inner digest of the SSL 3.0 MAC across calls. Its state lives in the context's hash
// object, so nothing else may use that object until __Ssl3MacFinish has read the inner digest.
CK_RV CSession::__Ssl3MacFeed(CV_SIGN_CONTEXT* pCtx, const CK_BYTE* pbData, CK_ULONG ulDataLen) {
  CK_RV rv = CKR_OK;
  if (!pCtx->bMacStarted) {
    // The key and the first pad go into the inner digest once, before the first data.
    CSessionKeyValue key;
    CK_ULONG ulKeyLen = 0;
    rv = ExportKeyValue(pCtx->pKey, &key, &ulKeyLen);
    const stdAlgID alg = SignHashAlg(pCtx->mechanism);
    CK_BYTE pad[48];
    std::memset(pad, 0x36, sizeof(pad));
    CK_ULONG ulPad = Ssl3PadLen(alg);
    // The hash is started anew, so the inner digest begins with the key. bMacStarted is set after
    // all three steps succeed.
    if (rv == CKR_OK) rv = pCtx->pHash->Init(&alg);
    if (rv == CKR_OK) rv = pCtx->pHash->HashData(key.get(), &ulKeyLen);
    if (rv == CKR_OK) rv = pCtx->pHash->HashData(pad, &ulPad);
    if (rv != CKR_OK) return rv;
    pCtx->bMacStarted = 1;
  }
  // Empty data is allowed and still leaves the MAC started, which __Ssl3MacFinish relies on.
  if (ulDataLen != 0) rv = pCtx->pHash->HashData(pbData, &ulDataLen);
  return rv;
}

CK_RV CSession::__Ssl3MacFinish(CV_SIGN_CONTEXT* pCtx, CK_BYTE* pbMac, CK_ULONG* pulMacLen) {
  // Feeding nothing makes sure the key and first pad are in the digest even if no update came
  // before, so the MAC of an empty message is well formed.
  CK_RV rv = __Ssl3MacFeed(pCtx, nullptr, 0);
  if (rv != CKR_OK) return rv;
  CWipedBytes<kMaxDigest> inner;
  CK_ULONG ulInner = kMaxDigest;
  // The inner digest must be taken out before the outer pass, because HashPass starts the same
  // hash object again.
  rv = pCtx->pHash->Final(inner.get(), &ulInner);
  if (rv != CVR_OK) return rv;
  CSessionKeyValue key;
  CK_ULONG ulKeyLen = 0;
  rv = ExportKeyValue(pCtx->pKey, &key, &ulKeyLen);
  if (rv != CKR_OK) return rv;
  const stdAlgID alg = SignHashAlg(pCtx->mechanism);
  CK_BYTE pad[48];
  std::memset(pad, 0x5C, sizeof(pad));
  return HashPass(pCtx->pHash, alg, key.get(), ulKeyLen, pad, Ssl3PadLen(alg), inner.get(), ulInner, pbMac, pulMacLen);
}

// ---- RSA ------------------------------------------------------------------------------------------

CK_RV CSession::__DigestInfoOf(CV_SIGN_CONTEXT* pCtx, bool bFinal, CK_BYTE* pbOut, CK_ULONG* pulOutLen) {
  // The digest of the data fed so far, wrapped as the DigestInfo that RSA signs or compares.
  // Single-part calls end the hash with Final, while the multi-part ends pass bFinal and go
  // through ReadHashValue. pbOut needs DIGESTINFO_MAX_PREFIX + kMaxDigest bytes.
  CK_BYTE digest[kMaxDigest];
  CK_ULONG ulDigest = sizeof(digest);
  CK_RV rv = bFinal ? ReadHashValue(pCtx->pHash, digest, &ulDigest) : pCtx->pHash->Final(digest, &ulDigest);
  if (rv != CVR_OK) return rv;
  const stdAlgID alg = SignHashAlg(pCtx->mechanism);
  return AddDigestInfo(&alg, digest, &ulDigest, pbOut, pulOutLen);
}

// Common check for calls on an active operation: a device error and bad arguments, each with its
// own code. The release of the context is passed along as a callback for CheckRunningCall to use.
CK_RV CSession::__SignStepCheck(CV_SIGN_CONTEXT* pCtx, bool bBadArgs, CK_RV rvBadArgs) {
  return CheckRunningCall(m_sessionInfo.ulDeviceError, CVR_NO_DEVICE, bBadArgs, rvBadArgs,
                          [this, pCtx] { ReleaseSignContext(pCtx); });
}

// ---- Signing --------------------------------------------------------------------------------------

CK_RV CSession::Sign(CK_BYTE* pbData, CK_ULONG ulDataLen, CK_BYTE* pbSignature, CK_ULONG* pulSignatureLen) {
  CV_SIGN_CONTEXT* pCtx = &m_signCtx;
  if (!pCtx->bActive) return CKR_OPERATION_NOT_INITIALIZED;
  // A single-part call cannot be mixed into a multi-part one. The refusal keeps the context, so
  // the multi-part operation can still be finished.
  if (pCtx->bUpdateStarted) return CVR_OPERATION_ACTIVE;
  if (pCtx->bRecover) return CKR_OPERATION_NOT_INITIALIZED;
  CK_RV rv =
      __SignStepCheck(pCtx, pbData == nullptr || ulDataLen == 0 || pulSignatureLen == nullptr, CVR_INVALID_PARAMETER);
  if (rv != CKR_OK) return rv;
  if (pCtx->bAsymmetric) {
    if (IsHashAndSign(pCtx->mechanism)) {
      const CK_ULONG ulBlock = RsaBlockLen(pCtx->pKey);
      if (ulBlock == 0) {
        ReleaseSignContext(pCtx);
        return CKR_KEY_FUNCTION_NOT_PERMITTED;
      }
      // The output's room is checked before the data is hashed, so that a retry can still sign.
      if (AnswerLength(pbSignature, pulSignatureLen, ulBlock, &rv)) return rv;
      CK_BYTE info[DIGESTINFO_MAX_PREFIX + kMaxDigest];
      CK_ULONG ulInfo = 0;
      // The hash was started in __SignVerifyInit, and this feeds the whole message to it at once.
      rv = pCtx->pHash->HashData(pbData, &ulDataLen);
      if (rv == CVR_OK) rv = __DigestInfoOf(pCtx, false, info, &ulInfo);
      if (rv == CVR_OK) rv = pCtx->pKey->Sign(info, &ulInfo, pbSignature, pulSignatureLen);
    } else if (IsRawRsa(pCtx->mechanism)) {
      rv = pCtx->mechanism == CKM_RSA_X_509 ? SignRaw(pCtx->pKey, pbData, ulDataLen, pbSignature, pulSignatureLen)
                                            : pCtx->pKey->Sign(pbData, &ulDataLen, pbSignature, pulSignatureLen);
      // A length query or a short buffer leaves the operation active, so the caller can repeat the
      // call with enough room. Other results fall through to the release below.
      if ((rv == CVR_OK && pbSignature == nullptr) || rv == CVR_BUFFER_TOO_SMALL) return rv;
    } else {
      rv = CKR_MECHANISM_INVALID;
    }
  } else {
    CK_ULONG ulSize = 0;
    rv = __MacOutputSize(pCtx, &ulSize);
    // The size is answered before the key value is exported and the MAC computed. If
    // __MacOutputSize failed, rv carries the error through the steps below to the release.
    if (rv == CKR_OK && AnswerLength(pbSignature, pulSignatureLen, ulSize, &rv)) return rv;
    CWipedBytes<kMaxDigest> mac;
    CK_ULONG ulMac = kMaxDigest;
    if (rv == CKR_OK) rv = __MacSingle(pCtx, pbData, ulDataLen, mac.get(), &ulMac);
    if (rv == CKR_OK) {
      // Takes the leading bytes of the MAC: with a size of 10 and SHA-1, the first 10 of 20 bytes.
      // AnswerLength has already established that pbSignature holds ulSize bytes.
      std::memcpy(pbSignature, mac.get(), ulSize);
      *pulSignatureLen = ulSize;
    }
  }
  ReleaseSignContext(pCtx);
  return rv;
}

// Shared by SignUpdate and VerifyUpdate. An empty part is accepted when signing, even with a null
// pointer, but is a bad argument when verifying.
CK_RV CSession::__SignUpdate(CV_SIGN_CONTEXT* pCtx, CK_BYTE* pbData, CK_ULONG ulDataLen, bool bSign) {
  if (!pCtx->bActive || pCtx->bRecover) return CKR_OPERATION_NOT_INITIALIZED;
  CK_RV rv =
      __SignStepCheck(pCtx, (pbData == nullptr && ulDataLen > 0) || (!bSign && (pbData == nullptr || ulDataLen == 0)),
                      CVR_INVALID_PARAMETER);
  if (rv != CKR_OK) return rv;
  // Set before any data is hashed; from now on the single-part calls on this context are refused.
  pCtx->bUpdateStarted = 1;
  if (IsHashAndSign(pCtx->mechanism)) {
    if (ulDataLen != 0) rv = pCtx->pHash->HashData(pbData, &ulDataLen);
  } else if (IsSsl3Mac(pCtx->mechanism)) {
    rv = __Ssl3MacFeed(pCtx, pbData, ulDataLen);
  } else {
    // HMAC and the RSA mechanisms without a hash have no multi-part form here, so an update ends
    // their operation with an error.
    rv = CKR_MECHANISM_INVALID;
  }
  if (rv != CKR_OK) ReleaseSignContext(pCtx);
  return rv;
}

CK_RV CSession::SignUpdate(CK_BYTE* pbData, CK_ULONG ulDataLen) {
  return __SignUpdate(&m_signCtx, pbData, ulDataLen, true);
}

// Ends a multi-part signature. A null pbSignature is a bad argument here; the needed length is
// reported through a buffer that is too short.
CK_RV CSession::SignFinal(CK_BYTE* pbSignature, CK_ULONG* pulSignatureLen) {
  CV_SIGN_CONTEXT* pCtx = &m_signCtx;
  if (!pCtx->bActive || pCtx->bRecover) return CKR_OPERATION_NOT_INITIALIZED;
  CK_RV rv = __SignStepCheck(pCtx, pbSignature == nullptr || pulSignatureLen == nullptr, CVR_INVALID_PARAMETER);
  if (rv != CKR_OK) return rv;
  if (IsHashAndSign(pCtx->mechanism)) {
    const CK_ULONG ulBlock = RsaBlockLen(pCtx->pKey);
    if (ulBlock == 0) {
      rv = CKR_KEY_FUNCTION_NOT_PERMITTED;
    } else if (*pulSignatureLen < ulBlock) {
      *pulSignatureLen = ulBlock;
      // Returns before the digest is read, so the context stays active and a second call with a
      // larger buffer can sign the same data.
      return CVR_BUFFER_TOO_SMALL;
    } else {
      CK_BYTE info[DIGESTINFO_MAX_PREFIX + kMaxDigest];
      CK_ULONG ulInfo = 0;
      rv = __DigestInfoOf(pCtx, true, info, &ulInfo);
      if (rv == CVR_OK) rv = pCtx->pKey->Sign(info, &ulInfo, pbSignature, pulSignatureLen);
    }
  } else if (IsSsl3Mac(pCtx->mechanism)) {
    CK_ULONG ulSize = 0;
    rv = __MacOutputSize(pCtx, &ulSize);
    // Checked before __Ssl3MacFinish, which uses up the inner digest and could not be repeated for
    // a retry.
    if (rv == CKR_OK && *pulSignatureLen < ulSize) {
      *pulSignatureLen = ulSize;
      return CVR_BUFFER_TOO_SMALL;
    }
    CWipedBytes<kMaxDigest> mac;
    CK_ULONG ulMac = kMaxDigest;
    if (rv == CKR_OK) rv = __Ssl3MacFinish(pCtx, mac.get(), &ulMac);
    if (rv == CKR_OK) {
      std::memcpy(pbSignature, mac.get(), ulSize);
      *pulSignatureLen = ulSize;
    }
  } else {
    rv = CKR_MECHANISM_INVALID;
  }
  // A short buffer reported by the key's own Sign also keeps the operation alive; success and
  // other errors end it.
  if (rv != CVR_BUFFER_TOO_SMALL) ReleaseSignContext(pCtx);
  return rv;
}

// Signs data that can be recovered from the signature, so nothing is hashed. It needs a context
// started by SignRecoverInit, as Sign refuses one with bRecover set.
CK_RV CSession::SignRecover(CK_BYTE* pbData, CK_ULONG ulDataLen, CK_BYTE* pbSignature, CK_ULONG* pulSignatureLen) {
  CV_SIGN_CONTEXT* pCtx = &m_signCtx;
  if (!pCtx->bActive || !pCtx->bRecover) return CKR_OPERATION_NOT_INITIALIZED;
  if (pCtx->bUpdateStarted) return CVR_OPERATION_ACTIVE;
  CK_RV rv =
      __SignStepCheck(pCtx, pbData == nullptr || ulDataLen == 0 || pulSignatureLen == nullptr, CVR_INVALID_PARAMETER);
  if (rv != CKR_OK) return rv;
  rv = CKR_MECHANISM_INVALID;
  if (IsRawRsa(pCtx->mechanism)) {
    rv = pCtx->mechanism == CKM_RSA_X_509 ? SignRaw(pCtx->pKey, pbData, ulDataLen, pbSignature, pulSignatureLen)
                                          : pCtx->pKey->Sign(pbData, &ulDataLen, pbSignature, pulSignatureLen);
    // As in Sign, a length query or a short buffer keeps the context for the real call.
    if ((rv == CVR_OK && pbSignature == nullptr) || rv == CVR_BUFFER_TOO_SMALL) return rv;
  }
  ReleaseSignContext(pCtx);
  return rv;
}

// ---- Verification ---------------------------------------------------------------------------------

namespace {

// The MAC check: the signature must have the MAC's length and equal its first bytes.
CK_RV CompareMac(const CK_BYTE* pbMac, CK_ULONG ulSize, const CK_BYTE* pbSignature, CK_ULONG ulSignatureLen) {
  // A length that differs is refused before comparing, so a shortened signature cannot match on
  // its first bytes alone and the comparison does not read past the end of either buffer.
  if (ulSignatureLen != ulSize) return CVR_SIGNATURE_INVALID;
  return cvdevcrypto::EqualConstTime(pbMac, pbSignature, ulSize) ? CKR_OK : CVR_SIGNATURE_INVALID;
}

}  // namespace

// pbData must not be null even for an empty message, while ulDataLen may be 0. Once the argument
// checks are passed, the operation ends with this call whatever the result.
CK_RV CSession::Verify(CK_BYTE* pbData, CK_ULONG ulDataLen, CK_BYTE* pbSignature, CK_ULONG ulSignatureLen) {
  CV_SIGN_CONTEXT* pCtx = &m_verifyCtx;
  if (!pCtx->bActive) return CKR_OPERATION_NOT_INITIALIZED;
  if (pCtx->bUpdateStarted) return CVR_OPERATION_ACTIVE;
  if (pCtx->bRecover) return CKR_OPERATION_NOT_INITIALIZED;
  CK_RV rv =
      __SignStepCheck(pCtx, pbData == nullptr || pbSignature == nullptr || ulSignatureLen == 0, CVR_INVALID_PARAMETER);
  if (rv != CKR_OK) return rv;
  if (pCtx->bAsymmetric) {
    if (IsHashAndSign(pCtx->mechanism)) {
      CK_BYTE info[DIGESTINFO_MAX_PREFIX + kMaxDigest];
      CK_ULONG ulInfo = 0;
      if (ulDataLen != 0) rv = pCtx->pHash->HashData(pbData, &ulDataLen);
      if (rv == CVR_OK) rv = __DigestInfoOf(pCtx, false, info, &ulInfo);
      if (rv == CVR_OK) rv = pCtx->pKey->Verify(info, &ulInfo, pbSignature, &ulSignatureLen);
    } else if (pCtx->mechanism == CKM_RSA_X_509) {
      // The opened signature must be the data as one raw block.
      const CK_ULONG ulBlock = RsaBlockLen(pCtx->pKey);
      CK_BYTE want[kRsaMaxBlock], opened[kRsaMaxBlock];
      rv = OpenRaw(pCtx->pKey, pbSignature, ulSignatureLen, opened);
      // The data is padded to the modulus length in the same way as in SignRaw. For 20 bytes under
      // RSA-1024, the opened block must be 108 zeros followed by those bytes.
      if (rv == CKR_OK) rv = RawBlock(pbData, ulDataLen, ulBlock, want);
      if (rv == CKR_OK && !cvdevcrypto::EqualConstTime(want, opened, ulBlock)) rv = CVR_SIGNATURE_INVALID;
    } else if (IsRawRsa(pCtx->mechanism)) {
      rv = pCtx->pKey->Verify(pbData, &ulDataLen, pbSignature, &ulSignatureLen);
    } else {
      rv = CKR_MECHANISM_INVALID;
    }
  } else {
    CK_ULONG ulSize = 0;
    CWipedBytes<kMaxDigest> mac;
    CK_ULONG ulMac = kMaxDigest;
    // For a MAC, verifying means computing it again with the secret key; nothing is opened from
    // the signature.
    rv = __MacOutputSize(pCtx, &ulSize);
    if (rv == CKR_OK) rv = __MacSingle(pCtx, pbData, ulDataLen, mac.get(), &ulMac);
    if (rv == CKR_OK) rv = CompareMac(mac.get(), ulSize, pbSignature, ulSignatureLen);
  }
  ReleaseSignContext(pCtx);
  return rv;
}

CK_RV CSession::VerifyUpdate(CK_BYTE* pbData, CK_ULONG ulDataLen) {
  return __SignUpdate(&m_verifyCtx, pbData, ulDataLen, false);
}

// A null or empty signature is reported as CVR_SIGNATURE_INVALID here, where Verify answers
// CVR_INVALID_PARAMETER for it.
CK_RV CSession::VerifyFinal(CK_BYTE* pbSignature, CK_ULONG ulSignatureLen) {
  CV_SIGN_CONTEXT* pCtx = &m_verifyCtx;
  if (!pCtx->bActive || pCtx->bRecover) return CKR_OPERATION_NOT_INITIALIZED;
  CK_RV rv = __SignStepCheck(pCtx, pbSignature == nullptr || ulSignatureLen == 0, CVR_SIGNATURE_INVALID);
  if (rv != CKR_OK) return rv;
  if (IsHashAndSign(pCtx->mechanism)) {
    CK_BYTE info[DIGESTINFO_MAX_PREFIX + kMaxDigest];
    CK_ULONG ulInfo = 0;
    // The multi-part digest is read as in SignFinal, so both sides build the DigestInfo from the
    // same bytes.
    rv = __DigestInfoOf(pCtx, true, info, &ulInfo);
    if (rv == CVR_OK) rv = pCtx->pKey->Verify(info, &ulInfo, pbSignature, &ulSignatureLen);
  } else if (IsSsl3Mac(pCtx->mechanism)) {
    CK_ULONG ulSize = 0;
    CWipedBytes<kMaxDigest> mac;
    CK_ULONG ulMac = kMaxDigest;
    rv = __MacOutputSize(pCtx, &ulSize);
    // The recomputed MAC covers the parts fed by VerifyUpdate. CompareMac then looks at its first
    // ulSize bytes.
    if (rv == CKR_OK) rv = __Ssl3MacFinish(pCtx, mac.get(), &ulMac);
    if (rv == CKR_OK) rv = CompareMac(mac.get(), ulSize, pbSignature, ulSignatureLen);
  } else {
    rv = CKR_MECHANISM_INVALID;
  }
  ReleaseSignContext(pCtx);
  return rv;
}

// Returns the data held in the signature instead of comparing it with given data. The result is
// built in a local buffer first, because its length is known just after the signature has been
// opened.
CK_RV CSession::VerifyRecover(CK_BYTE* pbSignature, CK_ULONG ulSignatureLen, CK_BYTE* pbData, CK_ULONG* pulDataLen) {
  CV_SIGN_CONTEXT* pCtx = &m_verifyCtx;
  if (!pCtx->bActive || !pCtx->bRecover) return CKR_OPERATION_NOT_INITIALIZED;
  if (pCtx->bUpdateStarted) return CVR_OPERATION_ACTIVE;
  CK_RV rv = __SignStepCheck(pCtx, pbSignature == nullptr || ulSignatureLen == 0 || pulDataLen == nullptr,
                             CVR_SIGNATURE_INVALID);
  if (rv != CKR_OK) return rv;
  if (!IsRawRsa(pCtx->mechanism)) {
    ReleaseSignContext(pCtx);
    return CVR_INVALID_PARAMETER;
  }
  // The signature is opened with the public key. For CKM_RSA_PKCS it must hold a whole PKCS#1 v1.5
  // block of type 1 (the block this system's RSA signatures carry), and the data inside it is the
  // recovered data; for the raw CKM_RSA_X_509 the opened block itself is.
  const CK_ULONG ulBlock = RsaBlockLen(pCtx->pKey);
  BYTE block[kRsaMaxBlock];
  rv = OpenRaw(pCtx->pKey, pbSignature, ulSignatureLen, block);
  BYTE data[kRsaMaxBlock];
  uint32_t ulData = sizeof(data);
  if (rv == CKR_OK && pCtx->mechanism == CKM_RSA_X_509) {
    std::memcpy(data, block, ulBlock);
    ulData = ulBlock;
  } else if (rv == CKR_OK) {
    const uint32_t dwBlockType = 1;
    // OpenRaw has succeeded, so ulSignatureLen equals the modulus length and can serve as the
    // block's length. A block that does not unpad counts as an invalid signature.
    if (PKCS1Unpad(block, &ulSignatureLen, &dwBlockType, &ulSignatureLen, data, &ulData) != CVR_OK)
      rv = CVR_SIGNATURE_INVALID;
  }
  // A length query or a short buffer keeps the operation. Nothing opened is stored in the context,
  // so the caller passes the signature again and it is opened anew.
  if (rv == CKR_OK && AnswerLength(pbData, pulDataLen, ulData, &rv)) return rv;
  if (rv == CKR_OK) {
    std::memcpy(pbData, data, ulData);
    *pulDataLen = ulData;
  }
  ReleaseSignContext(pCtx);
  return rv;
}

// CPSignHash and CPVerifySignature: PKCS#1 v1.5 signatures of a hash by one of the container's key
// pairs, made on the token after the user PIN, checked in software. Signatures cross this boundary
// in the caller's little-endian order and reach the token big-endian.
#include <cstring>

#include "CVCSPImpl/CSPEntry/CCSPCallFrame.h"
#include "CVCSPImpl/CSPEntry/CCSPImpl.h"
#include "CVCSPImpl/CSPImpl/CSPHandles.h"
#include "CVCrypto/AlgID.h"
#include "CVCrypto/IHash.h"
#include "CVCrypto/KeyBlob.h"
#include "ZUZudaRudiri/KeySession/IKey.h"

namespace {

constexpr uint32_t kHashValueMax = 512;
constexpr uint32_t kDigestInfoMax = 1024;
constexpr DWORD kSignatureMax = 1024;

// The signature length of an RSA key pair, 0 for any other key.
DWORD SignatureLen(IKey* pKey) {
  switch (pKey->GetAlgID()) {
    case CV_ALGID_RSA1024:
      return 128;
    case CV_ALGID_RSA2048:
      return 256;
    default:
      return 0;
  }
}

// The hash's DigestInfo (the bare value for hashes without a DER prefix). An empty value is
// answered with emptyValue.
CVRV HashDigestInfo(IHash* pHash, BYTE* pbInfo, uint32_t* pulInfoLen, CVRV emptyValue) {
  ALG_ID calg = 0;
  uint32_t len = sizeof(calg);
  const uint32_t algParam = CV_HP_ALGID;
  CVRV rv = pHash->GetHashParam(&algParam, reinterpret_cast<BYTE*>(&calg), &len);
  if (rv != CVR_OK) return rv;
  BYTE abValue[kHashValueMax];
  uint32_t valueLen = sizeof(abValue);
  const uint32_t valParam = CV_HP_HASHVAL;
  rv = pHash->GetHashParam(&valParam, abValue, &valueLen);
  if (rv != CVR_OK) return rv;
  if (valueLen == 0) return emptyValue;
  const stdAlgID hashAlg = CalgToAlgId(&calg);
  if (valueLen + DIGESTINFO_MAX_PREFIX > *pulInfoLen) return CVR_DATA_INVALID;
  return AddDigestInfo(&hashAlg, abValue, &valueLen, pbInfo, pulInfoLen);
}

}  // namespace

CVRV CCSPImpl::__SignHash(HCRYPTPROV hProv, HCRYPTHASH hHash, DWORD dwKeySpec, LPCWSTR, DWORD dwFlags,
                          BYTE* pbSignature, DWORD* pcbSigLen) {
  IContainer* pContainer = nullptr;
  IHash* pHash = nullptr;
  CVRV rv = __GetHashContext(hProv, hHash, &pContainer, &pHash);
  if (rv != CVR_OK) return rv;
  if (dwFlags != 0) return NTE_BAD_FLAGS;
  if (pcbSigLen == nullptr) return CVR_INVALID_PARAMETER;
  pContainer->ReLogin(0);

  // The user key as CPGetUserKey gives it; the re-login above serves both.
  HCRYPTKEY hKey = 0;
  rv = __OpenUserKey(pContainer, dwKeySpec, &hKey);
  if (rv != CVR_OK) return rv;
  // The temporary key handle goes on every path; after the PIN dialog only while the context is
  // still open, and only with the lock held: when it could not be taken again after the dialog,
  // the key stays with its container, which frees it when the context is released.
  struct CTempKey {
    CCSPImpl* pThis;
    HCRYPTPROV hProv;
    HCRYPTKEY hKey;
    ~CTempKey() {
      if (CCSPCallFrame::HoldsLock() && pThis->__IsValidProv(hProv) == 0)
        reinterpret_cast<IContainer*>(hProv)->DestroyKey(reinterpret_cast<IKey*>(hKey));
    }
  } tempKey{this, hProv, hKey};
  IKey* pKey = reinterpret_cast<IKey*>(hKey);

  const DWORD dwSigLen = SignatureLen(pKey);
  if (dwSigLen == 0) return NTE_NO_KEY;
  if (pbSignature == nullptr) {
    *pcbSigLen = dwSigLen;
    return CVR_OK;
  }
  if (*pcbSigLen < dwSigLen) {
    *pcbSigLen = dwSigLen;
    return ERROR_MORE_DATA;
  }

  BYTE abInfo[kDigestInfoMax];
  uint32_t infoLen = sizeof(abInfo);
  rv = HashDigestInfo(pHash, abInfo, &infoLen, CVR_DATA_INVALID);
  if (rv != CVR_OK) return rv;

  rv = __EnsureLogin(hProv, pContainer);
  if (rv != CVR_OK) return rv;
  // The hash and the key may have been destroyed while the PIN dialog was being made.
  if (!CSPOwnsHandle(pContainer, hHash, CV_HANDLE_HASH)) return NTE_BAD_HASH;
  if (!CSPOwnsHandle(pContainer, hKey, CV_HANDLE_KEY)) return NTE_BAD_KEY;

  uint32_t outLen = *pcbSigLen;
  rv = pKey->Sign(abInfo, &infoLen, pbSignature, &outLen);
  if (rv != CVR_OK) return rv;
  *pcbSigLen = outLen;
  CSPReverse(pbSignature, outLen);
  return CVR_OK;
}

CVRV CCSPImpl::__VerifySignature(HCRYPTPROV hProv, HCRYPTHASH hHash, const BYTE* pbSignature, DWORD cbSigLen,
                                 HCRYPTKEY hPubKey, LPCWSTR, DWORD dwFlags) {
  IContainer* pContainer = nullptr;
  IHash* pHash = nullptr;
  IKey* pKey = nullptr;
  CVRV rv = __GetHashKeyContext(hProv, hHash, hPubKey, &pContainer, &pHash, &pKey);
  if (rv != CVR_OK) return rv;
  if (dwFlags != 0) return NTE_BAD_FLAGS;
  if (pbSignature == nullptr || cbSigLen == 0 || cbSigLen > kSignatureMax) return NTE_BAD_SIGNATURE;
  pContainer->ReLogin(0);
  if (SignatureLen(pKey) == 0) return NTE_BAD_KEY;

  BYTE abInfo[kDigestInfoMax];
  uint32_t infoLen = sizeof(abInfo);
  rv = HashDigestInfo(pHash, abInfo, &infoLen, NTE_BAD_SIGNATURE);
  if (rv != CVR_OK) return rv;

  BYTE abSig[kSignatureMax];
  std::memset(abSig, 0, sizeof(abSig));
  std::memcpy(abSig, pbSignature, cbSigLen);
  CSPReverse(abSig, cbSigLen);
  const uint32_t sigLen = cbSigLen;
  return pKey->Verify(abInfo, &infoLen, abSig, &sigLen);
}

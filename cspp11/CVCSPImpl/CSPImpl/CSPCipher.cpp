// CPEncrypt and CPDecrypt, in place in the caller's buffer: session keys in blocks with padding on
// the last one; RSA keys with PKCS#1 v1.5 type 2, encrypted in software with the public key and
// decrypted on the token after the user PIN. RSA ciphertext is little-endian for the caller and
// big-endian for the token.
#include <cstring>

#include "CVCSPImpl/CSPEntry/CCSPImpl.h"
#include "CVCSPImpl/CSPImpl/CSPHandles.h"
#include "CVCrypto/AlgID.h"
#include "CVCrypto/HashBytes.h"
#include "CVCrypto/IHash.h"
#include "ZUZudaRudiri/KeySession/IKey.h"

namespace {

constexpr uint32_t kRsaOutMax = 1024;
constexpr uint32_t kPkcs1Padding = 1;
constexpr uint32_t kStateDecrypt = 0;
constexpr uint32_t kStateEncrypt = 1;
constexpr uint32_t kForCSP = 1;

// A u32 key parameter (KP_BLOCKLEN, KP_KEYLEN: bits).
CVRV KeyParamU32(IKey* pKey, uint32_t dwParam, uint32_t* pValue) {
  uint32_t value = 0, len = sizeof(value);
  const CVRV rv = pKey->GetParam(&dwParam, reinterpret_cast<BYTE*>(&value), &len);
  if (rv == CVR_OK) *pValue = value;
  return rv;
}

}  // namespace

CVRV CCSPImpl::__GetCipherContext(HCRYPTPROV hProv, HCRYPTKEY hKey, DWORD* pcbDataLen, IContainer** ppContainer,
                                  IKey** ppKey) {
  if (pcbDataLen == nullptr) return CVR_INVALID_PARAMETER;
  const CVRV rv = __GetKeyContext(hProv, hKey, ppContainer, ppKey);
  if (rv == NTE_BAD_UID || rv == NTE_BAD_KEY) *pcbDataLen = 0;
  return rv;
}

CVRV CCSPImpl::__Encrypt(HCRYPTPROV hProv, HCRYPTKEY hKey, HCRYPTHASH hHash, BOOL fFinal, DWORD dwFlags, BYTE* pbData,
                         DWORD* pcbDataLen, DWORD cbBufLen) {
  IContainer* pContainer = nullptr;
  IKey* pKey = nullptr;
  CVRV rv = __GetCipherContext(hProv, hKey, pcbDataLen, &pContainer, &pKey);
  if (rv != CVR_OK) return rv;
  if (dwFlags != 0) return NTE_BAD_FLAGS;
  pContainer->ReLogin(0);

  // The plaintext goes into the hash before it is encrypted.
  auto hashPlaintext = [&]() -> CVRV {
    if (hHash == 0) return CVR_OK;
    IHash* pHash = nullptr;
    CVRV rvHash = CSPCheckHash(pContainer, hHash, &pHash);
    if (rvHash == CVR_OK) {
      const uint32_t len = *pcbDataLen;
      rvHash = pHash->HashData(pbData, &len);
    }
    if (rvHash != CVR_OK) *pcbDataLen = 0;
    return rvHash;
  };

  const stdAlgID algID = pKey->GetAlgID();
  if (CSPIsSessionAlg(algID)) {
    uint32_t bits = 0;
    rv = KeyParamU32(pKey, KP_BLOCKLEN, &bits);
    if (rv != CVR_OK || bits < 8) {
      *pcbDataLen = 0;
      return rv != CVR_OK ? rv : CVR_GENERAL_FAILURE;
    }
    const DWORD b = bits / 8;
    if (fFinal) {
      // The padding adds one byte at least: a whole block when the data fills its blocks. A length
      // whose padded form does not fit in 32 bits is refused rather than wrapped.
      const uint64_t ullOut = (static_cast<uint64_t>(*pcbDataLen) / b + 1) * b;
      if (ullOut > 0xFFFFFFFFu) {
        *pcbDataLen = 0;
        return NTE_BAD_LEN;
      }
      const DWORD dwOut = static_cast<DWORD>(ullOut);
      if (pbData == nullptr) {
        *pcbDataLen = dwOut;
        return CVR_OK;
      }
      if (dwOut > cbBufLen) {
        *pcbDataLen = dwOut;
        return CVR_BUFFER_TOO_SMALL;
      }
    } else {
      if (*pcbDataLen % b != 0) {
        *pcbDataLen = 0;
        return NTE_BAD_DATA;
      }
      if (pbData == nullptr) return CVR_OK;
      // The output is as long as the data: a short buffer is reported before the hash or the key
      // has taken anything, so that the call can be repeated with a larger one.
      if (*pcbDataLen > cbBufLen) return CVR_BUFFER_TOO_SMALL;
    }
    rv = hashPlaintext();
    if (rv != CVR_OK) return rv;
    uint32_t state = 0;
    rv = pKey->GetOperationState(kStateEncrypt, &state);
    if (rv == CVR_OK && !state) rv = pKey->EncryptInit(kForCSP);
    if (rv != CVR_OK) {
      *pcbDataLen = 0;
      return rv;
    }
    const uint32_t inLen = *pcbDataLen;
    uint32_t outLen = cbBufLen;
    rv = fFinal ? pKey->EncryptFinal(pbData, &inLen, pbData, &outLen, kForCSP)
                : pKey->EncryptUpdate(pbData, &inLen, pbData, &outLen, kForCSP);
    *pcbDataLen = rv == CVR_OK ? outLen : 0;
    return rv;
  }

  if (CSPIsRsaAlg(algID)) {
    uint32_t bits = 0;
    rv = KeyParamU32(pKey, KP_KEYLEN, &bits);
    if (rv != CVR_OK) {
      *pcbDataLen = 0;
      return rv;
    }
    const DWORD k = bits / 8;
    if (pbData == nullptr) {
      *pcbDataLen = k;
      return CVR_OK;
    }
    if (k > cbBufLen) {
      *pcbDataLen = k;
      return CVR_BUFFER_TOO_SMALL;
    }
    if (*pcbDataLen > k - 11) {
      *pcbDataLen = 0;
      return NTE_BAD_DATA;
    }
    rv = hashPlaintext();
    if (rv != CVR_OK) return rv;
    BYTE abOut[kRsaOutMax];
    const uint32_t inLen = *pcbDataLen;
    uint32_t outLen = sizeof(abOut);
    rv = pKey->Encrypt(pbData, &inLen, abOut, &outLen, kPkcs1Padding);
    if (rv != CVR_OK || outLen > cbBufLen) {
      *pcbDataLen = 0;
      return rv != CVR_OK ? rv : CVR_BUFFER_TOO_SMALL;
    }
    std::memcpy(pbData, abOut, outLen);
    CSPReverse(pbData, outLen);
    *pcbDataLen = outLen;
    return CVR_OK;
  }
  return NTE_BAD_ALGID;
}

CVRV CCSPImpl::__Decrypt(HCRYPTPROV hProv, HCRYPTKEY hKey, HCRYPTHASH hHash, BOOL fFinal, DWORD dwFlags, BYTE* pbData,
                         DWORD* pcbDataLen) {
  IContainer* pContainer = nullptr;
  IKey* pKey = nullptr;
  CVRV rv = __GetCipherContext(hProv, hKey, pcbDataLen, &pContainer, &pKey);
  if (rv != CVR_OK) return rv;
  if (dwFlags != 0) {
    *pcbDataLen = 0;
    return NTE_BAD_FLAGS;
  }
  if (pbData == nullptr || *pcbDataLen == 0) return CVR_INVALID_PARAMETER;
  pContainer->ReLogin(0);

  const stdAlgID algID = pKey->GetAlgID();
  if (CSPIsRsaAlg(algID)) {
    rv = __EnsureLogin(hProv, pContainer);
    if (rv != CVR_OK) return rv;
    // The key may have been destroyed while the PIN dialog was being made.
    if (!CSPOwnsHandle(pContainer, hKey, CV_HANDLE_KEY)) {
      *pcbDataLen = 0;
      return NTE_BAD_KEY;
    }
    // The caller's ciphertext stays as it was when the token refuses it: the reversal is done in
    // a copy.
    BYTE abIn[kRsaOutMax];
    if (*pcbDataLen > sizeof(abIn)) {
      *pcbDataLen = 0;
      return NTE_BAD_DATA;
    }
    std::memcpy(abIn, pbData, *pcbDataLen);
    CSPReverse(abIn, *pcbDataLen);
    const uint32_t inLen = *pcbDataLen;
    BYTE abOut[kRsaOutMax];
    uint32_t outLen = sizeof(abOut);
    rv = pKey->Decrypt(abIn, &inLen, abOut, &outLen, kPkcs1Padding);
    if (rv == CVR_OK && outLen > *pcbDataLen) rv = CVR_BUFFER_TOO_SMALL;
    if (rv == CVR_OK) std::memcpy(pbData, abOut, outLen);
    cvhash::WipeBytes(abOut, sizeof(abOut));
    *pcbDataLen = rv == CVR_OK ? outLen : 0;
  } else if (CSPIsSessionAlg(algID)) {
    uint32_t bits = 0;
    rv = KeyParamU32(pKey, KP_BLOCKLEN, &bits);
    if (rv != CVR_OK) return rv;
    if (bits < 8 || *pcbDataLen % (bits / 8) != 0) return NTE_BAD_DATA;
    uint32_t state = 0;
    rv = pKey->GetOperationState(kStateDecrypt, &state);
    if (rv == CVR_OK && !state) rv = pKey->DecryptInit();
    if (rv != CVR_OK) {
      *pcbDataLen = 0;
      return rv;
    }
    const uint32_t inLen = *pcbDataLen;
    uint32_t outLen = *pcbDataLen;
    rv = fFinal ? pKey->DecryptFinal(pbData, &inLen, pbData, &outLen, kForCSP)
                : pKey->DecryptUpdate(pbData, &inLen, pbData, &outLen, kForCSP);
    *pcbDataLen = rv == CVR_OK ? outLen : 0;
  } else {
    return NTE_BAD_ALGID;
  }
  if (rv != CVR_OK || hHash == 0) return rv;

  // The plaintext, not the ciphertext, goes into the hash.
  IHash* pHash = nullptr;
  rv = CSPCheckHash(pContainer, hHash, &pHash);
  if (rv == CVR_OK) {
    const uint32_t len = *pcbDataLen;
    rv = pHash->HashData(pbData, &len);
  }
  if (rv != CVR_OK) *pcbDataLen = 0;
  return rv;
}

// CPDeriveKey: a session key from a hash value: the first bytes of MD5(value) followed by
// SHA-1(value).
#include <cstring>

#include "CVCSPImpl/CSPEntry/CCSPImpl.h"
#include "CVCSPImpl/CSPImpl/CSPHandles.h"
#include "CVCrypto/AlgID.h"
#include "CVCrypto/HashBytes.h"
#include "CVCrypto/IHash.h"
#include "CVCrypto/ISoftHash.h"

namespace {

// Reads the value of one of the context's hashes, digests it twice into a 36-byte buffer and has
// the container import the leading bytes as a session key. The algorithm fixes how many are taken:
// 8 or 16 come from the MD5 half alone, while 24 are its 16 bytes and the first 8 of SHA-1.
constexpr DWORD CRYPT_NO_SALT_FLAG = 0x10;
constexpr uint32_t kHashValueMax = 36;
constexpr uint32_t kMaterialLen = 36;  // MD5 (16) and SHA-1 (20)

// Returns the key length in bytes; 0 marks an algorithm that __DeriveKey refuses with
// NTE_BAD_ALGID.
DWORD KeyLenOf(ALG_ID algid) {
  switch (algid) {
    case CV_CALG_DES:
      return 8;
    case CV_CALG_3DES:
      return 24;
    case CV_CALG_3DES_112:
    case CV_CALG_TOKEN_CIPHER5:
    case CV_CALG_SM4:
      return 16;
    default:
      return 0;
  }
}

// pbOut must have room for the whole digest, as no length is passed for it.
CVRV SoftDigest(stdAlgID algID, const BYTE* pb, uint32_t len, BYTE* pbOut) {
  ISoftHash* pHash = nullptr;
  const CVRV rv = ISoftHash::CreateISoftHash(&algID, &pHash);
  if (rv != CVR_OK) return rv;
  if (pHash == nullptr) return CVR_NO_MEMORY;
  pHash->Init();
  pHash->Update(pb, len);
  pHash->Final(pbOut);
  pHash->Release();
  return CVR_OK;
}

}  // namespace

CVRV CCSPImpl::__DeriveKey(HCRYPTPROV hProv, ALG_ID Algid, HCRYPTHASH hBaseData, DWORD dwFlags, HCRYPTKEY* phKey) {
  IContainer* pContainer = nullptr;
  CVRV rv = __GetContext(hProv, &pContainer);
  if (rv != CVR_OK) return rv;
  if ((dwFlags & CRYPT_CREATE_SALT) && (dwFlags & CRYPT_NO_SALT_FLAG)) return NTE_BAD_FLAGS;
  if (phKey == nullptr) return CVR_INVALID_PARAMETER;
  *phKey = 0;
  IHash* pHash = nullptr;
  rv = CSPCheckHash(pContainer, hBaseData, &pHash);
  if (rv != CVR_OK) return rv;
  const DWORD dwKeyLen = KeyLenOf(Algid);
  if (dwKeyLen == 0) return NTE_BAD_ALGID;

  BYTE abValue[kHashValueMax];
  // Goes in as the room and is then used as the length to digest, so a shorter value is hashed
  // without the unused bytes.
  uint32_t valueLen = sizeof(abValue);
  const uint32_t param = CV_HP_HASHVAL;
  rv = pHash->GetHashParam(&param, abValue, &valueLen);
  if (rv != CVR_OK) return rv;
  BYTE abMaterial[kMaterialLen];
  rv = SoftDigest(CV_ALGID_MD5, abValue, valueLen, abMaterial);
  if (rv == CVR_OK) rv = SoftDigest(CV_ALGID_SHA1, abValue, valueLen, abMaterial + 16);
  if (rv == CVR_OK) {
    pContainer->ReLogin(0);
    DWORD dwAlgID = CalgToAlgId(&Algid);
    DWORD dwKeyFlags = dwFlags;
    IKey* pKey = nullptr;
    rv = pContainer->ImportSessionKey(&dwAlgID, &dwKeyFlags, abMaterial, dwKeyLen, &pKey);
    if (rv == CVR_OK) *phKey = reinterpret_cast<HCRYPTKEY>(pKey);
  }
  // Both buffers can yield the key, so they are wiped even when a digest or the import failed.
  cvhash::WipeBytes(abMaterial, sizeof(abMaterial));
  cvhash::WipeBytes(abValue, sizeof(abValue));
  return rv;
}

// The hash entry points: hash objects of the context's container, computed in software.
//
// Hashing sends no card command, so these entry points do not re-log the token in: nothing here
// depends on the card's selection or on its PIN state. The re-login of the next entry point that
// uses the card (a signature, a key, a decryption) checks the selection then, a card reset or
// another process's selection included. CPHashSessionKey is the exception: it reads a key's value,
// which may be a key on the token.
#include <cstring>

#include "CVCSPImpl/CSPEntry/CCSPImpl.h"
#include "CVCSPImpl/CSPImpl/CSPHandles.h"
#include "CVCrypto/AlgID.h"
#include "CVCrypto/HashBytes.h"
#include "CVCrypto/IHash.h"
#include "ZUZudaRudiri/KeySession/IKey.h"

namespace {
// The room for a key's value hashed by CPHashSessionKey.
constexpr uint32_t kKeyValueMax = 1024;
}  // namespace

CVRV CCSPImpl::__CreateHash(HCRYPTPROV hProv, ALG_ID Algid, HCRYPTKEY hKey, DWORD dwFlags, HCRYPTHASH* phHash) {
  IContainer* pContainer = nullptr;
  CVRV rv = __GetContext(hProv, &pContainer);
  if (rv != CVR_OK) return rv;
  if (dwFlags != 0) return NTE_BAD_FLAGS;
  if (phHash == nullptr) return CVR_INVALID_PARAMETER;
  *phHash = 0;
  // An HMAC names its key, which must be the context's; the hash itself has no HMAC engine.
  if (Algid == CALG_HMAC) {
    IKey* pKey = nullptr;
    rv = CSPCheckKey(pContainer, hKey, &pKey);
    if (rv != CVR_OK) return rv;
  }
  DWORD dwAlgID = CalgToAlgId(&Algid);
  IHash* pHash = nullptr;
  rv = pContainer->CreateHash(&dwAlgID, nullptr, &pHash);
  if (rv != CVR_OK) return rv;
  const stdAlgID algID = dwAlgID;
  rv = pHash->Init(&algID);
  if (rv != CVR_OK) {
    pContainer->DestroyHash(pHash);
    return rv;
  }
  *phHash = reinterpret_cast<HCRYPTHASH>(pHash);
  return CVR_OK;
}

CVRV CCSPImpl::__HashData(HCRYPTPROV hProv, HCRYPTHASH hHash, const BYTE* pbData, DWORD cbDataLen, DWORD dwFlags) {
  IContainer* pContainer = nullptr;
  IHash* pHash = nullptr;
  CVRV rv = __GetHashContext(hProv, hHash, &pContainer, &pHash);
  if (rv != CVR_OK) return rv;
  if (dwFlags == 0) {
    const uint32_t len = cbDataLen;
    return pHash->HashData(pbData, &len);
  }
  if (dwFlags == CRYPT_USERDATA && cbDataLen != 0) return NTE_BAD_LEN;
  return NTE_BAD_FLAGS;
}

CVRV CCSPImpl::__HashSessionKey(HCRYPTPROV hProv, HCRYPTHASH hHash, HCRYPTKEY hKey, DWORD dwFlags) {
  IContainer* pContainer = nullptr;
  IHash* pHash = nullptr;
  IKey* pKey = nullptr;
  CVRV rv = __GetHashKeyContext(hProv, hHash, hKey, &pContainer, &pHash, &pKey);
  if (rv != CVR_OK) return rv;
  if (dwFlags != 0) return NTE_BAD_FLAGS;
  pContainer->ReLogin(0);
  // The key's value, as its plain export gives it (a key that may not be exported is refused).
  BYTE abValue[kKeyValueMax];
  uint32_t len = sizeof(abValue);
  const uint32_t dwType = 0;
  rv = pKey->Export(&dwType, abValue, &len);
  if (rv == CVR_OK) rv = pHash->HashData(abValue, &len);
  cvhash::WipeBytes(abValue, sizeof(abValue));
  return rv;
}

CVRV CCSPImpl::__GetHashParam(HCRYPTPROV hProv, HCRYPTHASH hHash, DWORD dwParam, BYTE* pbData, DWORD* pcbDataLen,
                              DWORD) {
  IContainer* pContainer = nullptr;
  IHash* pHash = nullptr;
  CVRV rv = __GetHashContext(hProv, hHash, &pContainer, &pHash);
  if (rv != CVR_OK) return rv;
  if (pcbDataLen == nullptr) return CVR_INVALID_PARAMETER;
  const uint32_t param = dwParam;
  uint32_t len = *pcbDataLen;
  rv = pHash->GetHashParam(&param, pbData, &len);
  *pcbDataLen = len;
  return rv;
}

CVRV CCSPImpl::__SetHashParam(HCRYPTPROV hProv, HCRYPTHASH hHash, DWORD dwParam, const BYTE* pbData, DWORD dwFlags) {
  IContainer* pContainer = nullptr;
  IHash* pHash = nullptr;
  CVRV rv = __GetHashContext(hProv, hHash, &pContainer, &pHash);
  if (rv != CVR_OK) return rv;
  if (dwFlags != 0) return NTE_BAD_FLAGS;
  const uint32_t param = dwParam;
  return pHash->SetHashParam(&param, pbData);
}

CVRV CCSPImpl::__DestroyHash(HCRYPTPROV hProv, HCRYPTHASH hHash) {
  // The container passes over a hash it does not hold: a handle destroyed already, or never made
  // here, is the caller's error and not a success.
  IContainer* pContainer = nullptr;
  IHash* pHash = nullptr;
  const CVRV rv = __GetHashContext(hProv, hHash, &pContainer, &pHash);
  if (rv != CVR_OK) return rv;
  return pContainer->DestroyHash(pHash);
}

CVRV CCSPImpl::__DuplicateHash(HCRYPTPROV hProv, HCRYPTHASH hHash, DWORD* pdwReserved, DWORD dwFlags,
                               HCRYPTHASH* phHash) {
  IContainer* pContainer = nullptr;
  IHash* pHash = nullptr;
  CVRV rv = __GetHashContext(hProv, hHash, &pContainer, &pHash);
  if (rv != CVR_OK) return rv;
  if (pdwReserved != nullptr || phHash == nullptr) return CVR_INVALID_PARAMETER;
  *phHash = 0;
  if (dwFlags != 0) return NTE_BAD_FLAGS;
  IHash* pCopy = nullptr;
  rv = pContainer->DuplicateHash(pHash, &pCopy);
  if (rv == CVR_OK) *phHash = reinterpret_cast<HCRYPTHASH>(pCopy);
  return rv;
}

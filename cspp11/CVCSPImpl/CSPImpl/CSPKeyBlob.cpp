// CPExportKey and CPImportKey: CryptoAPI key blobs to and from the container's key objects. Private
// keys never leave the token; session keys leave wrapped under an exchange key (SIMPLEBLOB) or in
// the clear (PLAINTEXTKEYBLOB) when they are exportable.
#include <cstring>

#include "CVCSPImpl/CSPEntry/CCSPImpl.h"
#include "CVCSPImpl/CSPImpl/CSPHandles.h"
#include "CVCrypto/AlgID.h"
#include "CVCrypto/HashBytes.h"
#include "CVCrypto/KeyBlob.h"
#include "ZUZudaRudiri/KeySession/IKey.h"

namespace {

// Converts between CryptoAPI blobs and the item lists that key objects export and containers
// import. Both directions check the context and re-log the token in, then branch on the blob type.
// Wrapped keys pass through the provider's own __Encrypt and __Decrypt, so the wrapping key must
// be a handle of the same context. Buffers that held session or private key values are wiped
// before the method returns.
constexpr uint32_t kKeyValueMax = 1024;
constexpr DWORD kBlobHeaderLen = 8;
constexpr DWORD kSimpleHeaderLen = 12;  // the blob header and the wrapping ALG_ID
constexpr DWORD kSimpleBlobMax = 1036;  // the header and a wrapped value of at most 1024 bytes
constexpr DWORD kPublicHeaderLen = 20;  // the blob header and magic, bit length, exponent
constexpr DWORD kPrivateBlobMax = 2048;
constexpr uint32_t kMagicRSA1 = 0x31415352;
constexpr uint32_t kMagicRSA2 = 0x32415352;
constexpr uint32_t kExportValue = 0;
constexpr uint32_t kExportPublic = 2;

// Copied byte by byte because a blob field need not be aligned; the value is read in the machine's
// byte order.
uint32_t ReadU32(const BYTE* pb) {
  uint32_t v = 0;
  std::memcpy(&v, pb, sizeof(v));
  return v;
}

// The KeySpec of a key-pair ALG_ID in a blob header, 0 for any other.
DWORD KeySpecOfBlobAlg(ALG_ID algid) {
  return algid == CALG_RSA_KEYX ? AT_KEYEXCHANGE : algid == CALG_RSA_SIGN ? AT_SIGNATURE : 0;
}

// Passes the caller's length in as the room and writes the resulting length back even when the
// conversion fails.
CVRV ToCapiBlob(uint32_t blobType, const BYTE* pbItems, uint32_t itemsLen, ALG_ID aiKeyAlg, BYTE* pbData,
                DWORD* pcbDataLen) {
  uint32_t outLen = *pcbDataLen;
  const CVRV rv = TLVToCapiBlob(&blobType, pbItems, &itemsLen, &aiKeyAlg, pbData, &outLen);
  *pcbDataLen = outLen;
  return rv;
}

}  // namespace

CVRV CCSPImpl::__ExportKey(HCRYPTPROV hProv, HCRYPTKEY hKey, HCRYPTKEY hPubKey, DWORD dwBlobType, DWORD dwFlags,
                           BYTE* pbData, DWORD* pcbDataLen) {
  IContainer* pContainer = nullptr;
  CVRV rv = __GetContext(hProv, &pContainer);
  if (rv != CVR_OK) return rv;
  if (pcbDataLen == nullptr) return CVR_INVALID_PARAMETER;
  if (dwFlags != 0) {
    *pcbDataLen = 0;
    return NTE_BAD_FLAGS;
  }
  IKey* pKey = nullptr;
  rv = CSPCheckKey(pContainer, hKey, &pKey);
  if (rv != CVR_OK) return rv;
  // The export may need the card, so the token is logged in again before the key is used.
  pContainer->ReLogin(0);
  const stdAlgID algID = pKey->GetAlgID();

  BYTE abValue[kKeyValueMax];
  uint32_t valueLen = sizeof(abValue);
  switch (dwBlobType) {
    case PUBLICKEYBLOB: {
      if (hPubKey != 0) {
        *pcbDataLen = 0;
        return NTE_BAD_PUBLIC_KEY;
      }
      if (!CSPIsRsaAlg(algID)) return NTE_BAD_KEY;
      const uint32_t type = kExportPublic;
      rv = pKey->Export(&type, abValue, &valueLen);
      if (rv != CVR_OK) return rv;
      // The blob names the pair's use rather than its size: any KeySpec other than AT_SIGNATURE is
      // written as an exchange key.
      const ALG_ID aiKeyAlg = pKey->GetKeySpec() == AT_SIGNATURE ? CALG_RSA_SIGN : CALG_RSA_KEYX;
      return ToCapiBlob(PUBLICKEYBLOB, abValue, valueLen, aiKeyAlg, pbData, pcbDataLen);
    }
    case SIMPLEBLOB: {
      IKey* pPub = nullptr;
      // The wrapping key is checked before the session key is exported, so a wrong one is refused
      // before any key value is in memory.
      if (CSPCheckKey(pContainer, hPubKey, &pPub) != CVR_OK || pPub->GetKeySpec() != AT_KEYEXCHANGE) {
        *pcbDataLen = 0;
        return NTE_BAD_PUBLIC_KEY;
      }
      if (!CSPIsSessionAlg(algID)) return NTE_BAD_KEY;
      const uint32_t type = kExportValue;
      rv = pKey->Export(&type, abValue, &valueLen);
      if (rv == CVR_OK) {
        // Wrapped as a caller's CPEncrypt would: PKCS#1 v1.5 under the exchange key, little-endian.
        DWORD wrappedLen = valueLen;
        // Encrypts in place, and the result is longer than the key: a 16-byte value becomes 128
        // bytes under a 1024-bit key. That is why the full buffer size is passed along with the
        // length.
        rv = __Encrypt(hProv, hPubKey, 0, TRUE, 0, abValue, &wrappedLen, sizeof(abValue));
        if (rv == CVR_OK) {
          const ALG_ID aiKeyAlg = AlgIdToCalg(&algID);
          rv = ToCapiBlob(SIMPLEBLOB, abValue, wrappedLen, aiKeyAlg, pbData, pcbDataLen);
        }
      }
      // Wiped on failure too, since the buffer may still hold the plain key when the wrapping did
      // not succeed.
      cvhash::WipeBytes(abValue, sizeof(abValue));
      return rv;
    }
    case PLAINTEXTKEYBLOB: {
      if (!CSPIsSessionAlg(algID)) return NTE_BAD_KEY;
      const uint32_t type = kExportValue;
      rv = pKey->Export(&type, abValue, &valueLen);
      if (rv == CVR_OK) rv = ToCapiBlob(PLAINTEXTKEYBLOB, abValue, valueLen, AlgIdToCalg(&algID), pbData, pcbDataLen);
      cvhash::WipeBytes(abValue, sizeof(abValue));
      return rv;
    }
    case PRIVATEKEYBLOB:
      // Private keys never leave the token.
      return NTE_BAD_KEY;
    default:
      *pcbDataLen = 0;
      return NTE_BAD_TYPE;
  }
}

CVRV CCSPImpl::__ImportKey(HCRYPTPROV hProv, const BYTE* pbData, DWORD cbDataLen, HCRYPTKEY hPubKey, DWORD dwFlags,
                           HCRYPTKEY* phKey) {
  IContainer* pContainer = nullptr;
  CVRV rv = __GetContext(hProv, &pContainer);
  if (rv != CVR_OK) return rv;
  if (phKey == nullptr) return CVR_INVALID_PARAMETER;
  *phKey = 0;
  // The eight bytes hold the type at offset 0, the version at 1 and the key's ALG_ID at 4, all
  // read before the type is known.
  if (pbData == nullptr || cbDataLen < kBlobHeaderLen) return NTE_BAD_DATA;
  if (pbData[1] != 2) return NTE_BAD_VER;
  pContainer->ReLogin(0);
  const BYTE bType = pbData[0];
  const ALG_ID aiKeyAlg = ReadU32(pbData + 4);
  IKey* pKey = nullptr;

  switch (bType) {
    case PUBLICKEYBLOB: {
      if (hPubKey != 0) return NTE_BAD_PUBLIC_KEY;
      DWORD dwKeySpec = KeySpecOfBlobAlg(aiKeyAlg);
      if (dwKeySpec == 0 || cbDataLen < kPublicHeaderLen) return NTE_BAD_DATA;
      const uint32_t bits = ReadU32(pbData + 12);
      // The length must match exactly: 1024 bits need 128 + 20 = 148 bytes and 2048 bits need 276.
      // The header length was tested first, so these reads stay inside the blob.
      if (ReadU32(pbData + 8) != kMagicRSA1 || (bits != 1024 && bits != 2048) || cbDataLen != bits / 8 + 20)
        return NTE_BAD_DATA;
      BYTE abItems[kKeyValueMax];
      uint32_t itemsLen = sizeof(abItems);
      const uint32_t blobLen = cbDataLen;
      rv = CapiKeyBlobToTLV(pbData, &blobLen, abItems, &itemsLen);
      if (rv != CVR_OK) return rv;
      DWORD dwAlgID = bits == 1024 ? CV_ALGID_RSA1024 : CV_ALGID_RSA2048;
      rv = pContainer->ImportTmpPubKey(&dwAlgID, &dwKeySpec, abItems, itemsLen, &pKey);
      break;
    }
    case SIMPLEBLOB: {
      // The upper limit also protects the copy below, whose buffer has kSimpleBlobMax bytes.
      if (cbDataLen < kSimpleHeaderLen || cbDataLen > kSimpleBlobMax) return NTE_BAD_DATA;
      IKey* pPub = nullptr;
      if (CSPCheckKey(pContainer, hPubKey, &pPub) != CVR_OK || pPub->GetKeySpec() != AT_KEYEXCHANGE)
        return NTE_BAD_PUBLIC_KEY;
      // Deciphered in a copy: the caller's blob is its own.
      BYTE abKey[kSimpleBlobMax];
      // A 140-byte blob leaves 128 wrapped bytes; after the decryption keyLen is the length of the
      // key itself.
      DWORD keyLen = cbDataLen - kSimpleHeaderLen;
      std::memcpy(abKey, pbData + kSimpleHeaderLen, keyLen);
      rv = __Decrypt(hProv, hPubKey, 0, TRUE, 0, abKey, &keyLen);
      if (rv == CVR_OK) {
        // The PIN dialog of the decryption may have let another thread release the context.
        rv = __GetContext(hProv, &pContainer);
        if (rv == CVR_OK) {
          DWORD dwAlgID = CalgToAlgId(&aiKeyAlg);
          DWORD dwKeyFlags = dwFlags;
          rv = pContainer->ImportSessionKey(&dwAlgID, &dwKeyFlags, abKey, keyLen, &pKey);
        }
      }
      cvhash::WipeBytes(abKey, sizeof(abKey));
      break;
    }
    case PRIVATEKEYBLOB: {
      DWORD dwKeySpec = KeySpecOfBlobAlg(aiKeyAlg);
      if (dwKeySpec == 0 || cbDataLen > kPrivateBlobMax) return NTE_BAD_DATA;
      // A verification context has no key files to take a pair.
      if (CSPAcquireFlags(pContainer) & CV_CRYPT_VERIFYCONTEXT) return NTE_PERM;
      // A zeroed copy: the header fields are read from it even for a short blob.
      BYTE abBlob[kPrivateBlobMax];
      std::memset(abBlob, 0, sizeof(abBlob));
      std::memcpy(abBlob, pbData, cbDataLen);
      DWORD blobLen = cbDataLen;
      // Here hPubKey is a session key, despite its name. The blob header stays in the clear, and
      // only the bytes after it are deciphered, in place.
      if (hPubKey != 0) {
        IKey* pWrap = nullptr;
        if (CSPCheckKey(pContainer, hPubKey, &pWrap) != CVR_OK || pWrap->GetKeySpec() != CV_KEYSPEC_SESSION) {
          cvhash::WipeBytes(abBlob, sizeof(abBlob));
          return NTE_BAD_PUBLIC_KEY;
        }
        // The test keeps the unsigned subtraction from wrapping round on a blob no longer than its
        // header, which is answered with NTE_BAD_DATA.
        DWORD plainLen = cbDataLen > kBlobHeaderLen ? cbDataLen - kBlobHeaderLen : 0;
        rv = plainLen ? __Decrypt(hProv, hPubKey, 0, TRUE, 0, abBlob + kBlobHeaderLen, &plainLen) : NTE_BAD_DATA;
        // The decryption may shorten the data, so the conversions below get the header plus the
        // plain length and not the caller's length.
        blobLen = kBlobHeaderLen + plainLen;
      }
      const uint32_t bits = ReadU32(abBlob + 12);
      // Checked only now because magic and bit length lie in the enciphered part; a wrong wrapping
      // key would normally show up here at the latest.
      if (rv == CVR_OK && (ReadU32(abBlob + 8) != kMagicRSA2 || (bits != 1024 && bits != 2048))) rv = NTE_BAD_DATA;
      BYTE abPri[kPrivateBlobMax];
      BYTE abPub[512];
      uint32_t priLen = sizeof(abPri), pubLen = sizeof(abPub);
      const uint32_t len = blobLen;
      if (rv == CVR_OK) rv = CapiKeyBlobToTLV(abBlob, &len, abPri, &priLen);
      // The container takes both halves of the pair, and the public one is worked out from the
      // same private blob.
      if (rv == CVR_OK) rv = PrivateBlobToPublicTLV(abBlob, &len, abPub, &pubLen);
      // The login comes after the blob has been converted, so a malformed one is refused without
      // asking for it.
      if (rv == CVR_OK) rv = __EnsureLogin(hProv, pContainer);
      if (rv == CVR_OK) {
        DWORD dwAlgID = bits == 1024 ? CV_ALGID_RSA1024 : CV_ALGID_RSA2048;
        rv = pContainer->ImportKeyPair(&dwAlgID, &dwKeySpec, abPri, priLen, abPub, pubLen, &pKey);
      }
      // Reached by failures of the steps above as well, because they only set rv and do not
      // return.
      cvhash::WipeBytes(abBlob, sizeof(abBlob));
      cvhash::WipeBytes(abPri, sizeof(abPri));
      break;
    }
    case PLAINTEXTKEYBLOB: {
      ALG_ID calg = aiKeyAlg;
      DWORD dwAlgID = CalgToAlgId(&calg);
      // An algorithm that is no session cipher is refused. All bytes after the first 12 are taken
      // as the key, so a 28-byte blob gives a 16-byte one.
      if (!CSPIsSessionAlg(dwAlgID) || cbDataLen < kSimpleHeaderLen) return NTE_BAD_DATA;
      DWORD dwKeyFlags = dwFlags;
      rv = pContainer->ImportSessionKey(&dwAlgID, &dwKeyFlags, pbData + kSimpleHeaderLen, cbDataLen - kSimpleHeaderLen,
                                        &pKey);
      break;
    }
    default:
      return NTE_BAD_TYPE;
  }
  // The handle is set on success only; after a failure the caller keeps the 0 written at the
  // start.
  if (rv == CVR_OK) *phKey = reinterpret_cast<HCRYPTKEY>(pKey);
  return rv;
}

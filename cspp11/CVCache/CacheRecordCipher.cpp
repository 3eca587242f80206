/*
 * Enciphers or deciphers the data of one cache record in place. The cipher key is derived from the
 * record's own key bytes into a CRecordKey, whose destructor wipes it on each way out.
 */
#include "CVCache/CacheRecordCipher.h"

#include <cstring>

#include "CVCrypto/AlgID.h"
#include "CVCrypto/HashBytes.h"
#include "CVCrypto/KeyDerive.h"
#include "CVCrypto/SymmCipher.h"

namespace {

constexpr uint32_t kRecordKeySelector = 0x40;
constexpr uint32_t kRecordKeyLen = 16;

// The derived key and the chaining vector are wiped when they go out of scope.
struct CRecordKey {
  uint8_t key[kRecordKeyLen];
  uint8_t iv[8];
  CRecordKey() {
    std::memset(key, 0, sizeof key);
    // Both directions must start from the same vector; with another one the first 8-byte block
    // would decipher wrongly.
    std::memset(iv, 0, sizeof iv);
  }
  ~CRecordKey() {
    cvhash::WipeBytes(key, sizeof key);
    cvhash::WipeBytes(iv, sizeof iv);
  }
};

}  // namespace

CVRV CVCipherCacheRecordData(CACHERECORD* pRecord, bool bEncrypt) {
  // The derivation reads keyLen bytes from a 32-byte array, so the length is bounded first; a free
  // record has length 0 and is refused.
  if (!pRecord || pRecord->keyLen == 0 || pRecord->keyLen > CV_CACHE_KEY_LEN) return CVR_INVALID_PARAMETER;
  CRecordKey k;
  CVRV rv = DeriveKeyFromSecret(pRecord->key, static_cast<int32_t>(pRecord->keyLen), 0, 0, kRecordKeySelector, k.key,
                                kRecordKeyLen, 1);
  if (rv != CVR_OK) return rv;
  const stdAlgID algID = CV_ALGID_3DES;
  const uint32_t keyLen = kRecordKeyLen;
  const uint32_t dataLen = CV_CACHE_DATA_LEN;
  if (bEncrypt) return SymmEncrypt(&algID, k.key, &keyLen, pRecord->data, &dataLen, pRecord->data, k.iv);
  return SymmDecrypt(&algID, k.key, &keyLen, pRecord->data, &dataLen, pRecord->data, k.iv);
}

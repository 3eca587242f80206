/*
 * Builds the card protocol's keys, digests and MACs from the library's SHA-1, triple DES and key
 * derivation. Functions return the library's error codes unchanged, and intermediate secrets sit
 * in buffers that wipe themselves on every return path.
 */
#include "CVKeyMgr/Device/DeviceCrypto.h"

#include <vector>

#include "CVCrypto/AlgID.h"
#include "CVCrypto/ISoftHash.h"
#include "CVCrypto/KeyDerive.h"
#include "CVCrypto/SymmCipher.h"

namespace cvdevcrypto {

namespace {

CVRV Sha1(const BYTE* pbData, DWORD dwLen, BYTE digest[CV_PIN_DIGEST_LEN]) {
  // A null pointer passes only with length 0, which hashes the empty message.
  if (pbData == nullptr && dwLen != 0) return CVR_INVALID_PARAMETER;
  const stdAlgID alg = CV_ALGID_SHA1;
  ISoftHash* pHash = nullptr;
  const CVRV rv = ISoftHash::CreateISoftHash(&alg, &pHash);
  if (rv != CVR_OK) return rv;
  pHash->Update(pbData, dwLen);
  pHash->Final(digest);
  pHash->Release();
  return CVR_OK;
}

// A wiping heap buffer for data of a length known only at run time.
class CWipedVector {
 public:
  explicit CWipedVector(DWORD n) : m_v(n, 0) {}
  ~CWipedVector() {
    // The vector is never resized, so no earlier copy of the data is left on the heap.
    if (!m_v.empty()) explicit_bzero(m_v.data(), m_v.size());
  }
  BYTE* data() { return m_v.data(); }

 private:
  std::vector<BYTE> m_v;
};

}  // namespace

CVRV PinKey(const BYTE* pbPIN, DWORD dwLen, BYTE key[CV_PIN_KEY_LEN]) {
  CWipedBytes<CV_PIN_DIGEST_LEN> digest;
  const CVRV rv = Sha1(pbPIN, dwLen, digest.get());
  // The key is written only on success; the last 4 digest bytes are dropped.
  if (rv == CVR_OK) std::memcpy(key, digest.get(), CV_PIN_KEY_LEN);
  return rv;
}

CVRV PinDigest(const BYTE* pbPIN, DWORD dwLen, BYTE digest[CV_PIN_DIGEST_LEN]) { return Sha1(pbPIN, dwLen, digest); }

CVRV Des3Ecb(bool bEncrypt, const BYTE key[16], const BYTE* pbIn, DWORD dwLen, BYTE* pbOut) {
  const stdAlgID alg = CV_ALGID_3DES_112;
  const uint32_t keyLen = 16;
  const uint32_t len = dwLen;
  // The null last argument means no initial vector, where Mac4 passes one to chain blocks.
  return bEncrypt ? SymmEncrypt(&alg, key, &keyLen, pbIn, &len, pbOut, nullptr)
                  : SymmDecrypt(&alg, key, &keyLen, pbIn, &len, pbOut, nullptr);
}

CVRV Mac4(const BYTE key[16], const BYTE challenge[CV_CHALLENGE_LEN], const BYTE* pbData, DWORD dwLen,
          BYTE mac[CV_MAC_LEN]) {
  if (pbData == nullptr && dwLen != 0) return CVR_INVALID_PARAMETER;
  const DWORD padded = PaddedLen(dwLen);
  CWipedVector block(padded);
  if (dwLen) std::memcpy(block.data(), pbData, dwLen);
  // The buffer starts zeroed, so one byte completes the padding: 5 data bytes give 0x80 at index 5
  // and zeros at 6 and 7, while 8 data bytes grow to 16.
  block.data()[dwLen] = 0x80;
  BYTE iv[CV_CHALLENGE_LEN];
  // The cipher gets a copy, so the caller's challenge stays unchanged.
  std::memcpy(iv, challenge, sizeof(iv));
  const stdAlgID alg = CV_ALGID_3DES_112;
  const uint32_t keyLen = 16;
  const uint32_t len = padded;
  const CVRV rv = SymmEncrypt(&alg, key, &keyLen, block.data(), &len, block.data(), iv);
  // With 16 padded bytes this takes bytes 8 to 11.
  if (rv == CVR_OK) std::memcpy(mac, block.data() + padded - 8, CV_MAC_LEN);
  return rv;
}

CVRV LineKey(uint32_t ulSelector, BYTE key[CV_LINE_KEY_LEN]) {
  return DeriveKeyFromDefaultSecret(ulSelector, key, CV_LINE_KEY_LEN);
}

bool EqualConstTime(const BYTE* a, const BYTE* b, DWORD dwLen) {
  BYTE diff = 0;
  // Differences gather in diff, so the running time does not show where the first mismatch lies.
  // Length 0 compares equal.
  for (DWORD i = 0; i < dwLen; ++i) diff |= static_cast<BYTE>(a[i] ^ b[i]);
  return diff == 0;
}

}  // namespace cvdevcrypto

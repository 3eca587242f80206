#include "CVCrypto/SymmCipher.h"

#include <cstring>

#include "CVCrypto/Des.h"
#include "CVCrypto/Sm4.h"

using namespace cvcrypto;

namespace {

// Callers often pass the same key again (a session key processed in chunks, a record key used to
// encrypt and then decrypt), so each thread keeps the schedule of the last key per cipher and
// direction. The slots are wiped when the thread ends.
template <typename K, size_t N, void (*Setup)(const uint8_t*, bool, K*)>
class CScheduleSlot {
 public:
  CScheduleSlot() = default;
  CScheduleSlot(const CScheduleSlot&) = delete;
  CScheduleSlot& operator=(const CScheduleSlot&) = delete;
  // Wipes the key and its schedule and marks the slot empty, so that a call made during the thread's
  // exit after this destructor ran schedules its key afresh.
  ~CScheduleSlot() {
    explicit_bzero(m_key, sizeof m_key);
    explicit_bzero(&m_ks, sizeof m_ks);
    explicit_bzero(&m_valid, sizeof m_valid);
  }

  const K& Get(const uint8_t* key, bool encrypt) {
    if (!m_valid || !SameKey(key)) {
      m_valid = false;
      Setup(key, encrypt, &m_ks);
      std::memcpy(m_key, key, N);
      m_valid = true;
    }
    return m_ks;
  }

 private:
  // Compares without an early exit, so the time does not tell how much of the key matched.
  bool SameKey(const uint8_t* key) const {
    uint8_t diff = 0;
    for (size_t i = 0; i < N; ++i) diff |= static_cast<uint8_t>(m_key[i] ^ key[i]);
    return diff == 0;
  }

  bool m_valid = false;
  uint8_t m_key[N] = {};
  K m_ks{};
};

struct CScheduleCache {
  CScheduleSlot<DesKey, DES_KEY_LEN, DesKeySetup> des[2];  // [0] decrypt, [1] encrypt
  CScheduleSlot<Des3Key, DES3_KEY_LEN, Des3KeySetup> des3[2];
  CScheduleSlot<Sm4Key, SM4_KEY_LEN, Sm4KeySetup> sm4[2];
};

CScheduleCache& ThreadCache() {
  thread_local CScheduleCache cache;
  return cache;
}

// The 24-byte K1 K2 K3 of a triple-DES key of at most 24 bytes, wiped when the call ends.
class CDes3KeyBuffer {
 public:
  CDes3KeyBuffer(const uint8_t* key, uint32_t len) {
    std::memcpy(m_key, key, len);
    if (len == 16) std::memcpy(m_key + 16, key, 8);
  }
  ~CDes3KeyBuffer() { explicit_bzero(m_key, sizeof m_key); }
  CDes3KeyBuffer(const CDes3KeyBuffer&) = delete;
  CDes3KeyBuffer& operator=(const CDes3KeyBuffer&) = delete;
  const uint8_t* Get() const { return m_key; }

 private:
  uint8_t m_key[DES3_KEY_LEN] = {};
};

CVRV Symm(const stdAlgID* pAlgID, const uint8_t* pbKey, const uint32_t* pulKeyLen, const uint8_t* pbIn,
          const uint32_t* pulInLen, uint8_t* pbOut, uint8_t* pbIV, bool encrypt) {
  if (!pAlgID) return CVR_INVALID_PARAMETER;
  uint32_t block = 0;
  switch (*pAlgID) {
    case CV_ALGID_DES:
    case CV_ALGID_3DES_112:
    case CV_ALGID_3DES:
      block = DES_BLOCK_LEN;
      break;
    case CV_ALGID_SM4:
      block = SM4_BLOCK_LEN;
      break;
    default:
      return CVR_NOT_SUPPORTED;
  }
  if (!pulKeyLen || !pulInLen || !pbKey) return CVR_INVALID_PARAMETER;
  const uint32_t keyLen = *pulKeyLen, len = *pulInLen;
  if (len % block != 0) return CVR_INVALID_PARAMETER;
  switch (*pAlgID) {
    case CV_ALGID_DES:
      if (keyLen < DES_KEY_LEN) return CVR_INVALID_PARAMETER;
      break;
    case CV_ALGID_SM4:
      if (keyLen < SM4_KEY_LEN) return CVR_INVALID_PARAMETER;
      break;
    default:
      if (keyLen > DES3_KEY_LEN) return CVR_INVALID_PARAMETER;
      break;
  }
  if (len == 0) return CVR_OK;
  if (!pbIn || !pbOut) return CVR_INVALID_PARAMETER;

  CScheduleCache& cache = ThreadCache();
  switch (*pAlgID) {
    case CV_ALGID_DES: {
      const DesKey& ks = cache.des[encrypt].Get(pbKey, encrypt);
      if (pbIV)
        DesCbc(ks, pbIn, pbOut, len, pbIV, encrypt);
      else
        DesEcb(ks, pbIn, pbOut, len);
      break;
    }
    case CV_ALGID_SM4: {
      const Sm4Key& ks = cache.sm4[encrypt].Get(pbKey, encrypt);
      if (pbIV)
        Sm4Cbc(ks, pbIn, pbOut, len, pbIV, encrypt);
      else
        Sm4Ecb(ks, pbIn, pbOut, len);
      break;
    }
    default: {
      CDes3KeyBuffer key(pbKey, keyLen);
      const Des3Key& ks = cache.des3[encrypt].Get(key.Get(), encrypt);
      if (pbIV)
        Des3Cbc(ks, pbIn, pbOut, len, pbIV, encrypt);
      else
        Des3Ecb(ks, pbIn, pbOut, len);
      break;
    }
  }
  return CVR_OK;
}

}  // namespace

CVRV SymmEncrypt(const stdAlgID* pAlgID, const uint8_t* pbKey, const uint32_t* pulKeyLen, const uint8_t* pbIn,
                 const uint32_t* pulInLen, uint8_t* pbOut, uint8_t* pbIV) {
  return Symm(pAlgID, pbKey, pulKeyLen, pbIn, pulInLen, pbOut, pbIV, true);
}

CVRV SymmDecrypt(const stdAlgID* pAlgID, const uint8_t* pbKey, const uint32_t* pulKeyLen, const uint8_t* pbIn,
                 const uint32_t* pulInLen, uint8_t* pbOut, uint8_t* pbIV) {
  return Symm(pAlgID, pbKey, pulKeyLen, pbIn, pulInLen, pbOut, pbIV, false);
}

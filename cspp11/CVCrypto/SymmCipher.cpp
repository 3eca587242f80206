#include "CVCrypto/SymmCipher.h"

#include <cstring>

#include "CVCrypto/Des.h"
#include "CVCrypto/Sm4.h"

using namespace cvcrypto;

namespace {

// A key schedule on the stack for one call, wiped when the call ends: no state, and no copy of the
// key, survives the call.
template <typename K, void (*Setup)(const uint8_t*, bool, K*)>
class CScopedSchedule {
 public:
  CScopedSchedule(const uint8_t* key, bool encrypt) { Setup(key, encrypt, &m_ks); }
  ~CScopedSchedule() { explicit_bzero(&m_ks, sizeof m_ks); }
  CScopedSchedule(const CScopedSchedule&) = delete;
  CScopedSchedule& operator=(const CScopedSchedule&) = delete;
  const K& Get() const { return m_ks; }

 private:
  K m_ks;
};

typedef CScopedSchedule<DesKey, DesKeySetup> CDesSchedule;
typedef CScopedSchedule<Des3Key, Des3KeySetup> CDes3Schedule;
typedef CScopedSchedule<Sm4Key, Sm4KeySetup> CSm4Schedule;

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

  switch (*pAlgID) {
    case CV_ALGID_DES: {
      CDesSchedule ks(pbKey, encrypt);
      if (pbIV)
        DesCbc(ks.Get(), pbIn, pbOut, len, pbIV, encrypt);
      else
        DesEcb(ks.Get(), pbIn, pbOut, len);
      break;
    }
    case CV_ALGID_SM4: {
      CSm4Schedule ks(pbKey, encrypt);
      if (pbIV)
        Sm4Cbc(ks.Get(), pbIn, pbOut, len, pbIV, encrypt);
      else
        Sm4Ecb(ks.Get(), pbIn, pbOut, len);
      break;
    }
    default: {
      CDes3KeyBuffer key(pbKey, keyLen);
      CDes3Schedule ks(key.Get(), encrypt);
      if (pbIV)
        Des3Cbc(ks.Get(), pbIn, pbOut, len, pbIV, encrypt);
      else
        Des3Ecb(ks.Get(), pbIn, pbOut, len);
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

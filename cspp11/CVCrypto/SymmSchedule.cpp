/*
 * Puts DES, triple DES and SM4 behind one object that holds a single schedule in a union, with
 * m_alg telling which member is live. Setup must succeed before Run does anything, and Run picks
 * ECB or CBC by whether a vector is given.
 */
#include "CVCrypto/SymmSchedule.h"

#include <cstring>

#include "CVCrypto/HashBytes.h"

using namespace cvcrypto;

uint32_t CSymmSchedule::BlockLen(stdAlgID alg) {
  switch (alg) {
    case CV_ALGID_DES:
    case CV_ALGID_3DES_112:
    case CV_ALGID_3DES:
      return DES_BLOCK_LEN;
    case CV_ALGID_SM4:
      return SM4_BLOCK_LEN;
    default:
      return 0;
  }
}

CVRV CSymmSchedule::Setup(stdAlgID alg, const uint8_t* pbKey, uint32_t ulKeyLen, bool bEncrypt) {
  // Clearing first means that a failed Setup leaves the object not ready, rather than holding the
  // previous key.
  Clear();
  if (BlockLen(alg) == 0) return CVR_NOT_SUPPORTED;
  if (!pbKey) return CVR_INVALID_PARAMETER;
  switch (alg) {
    case CV_ALGID_DES:
      if (ulKeyLen < DES_KEY_LEN) return CVR_INVALID_PARAMETER;
      DesKeySetup(pbKey, bEncrypt, &m_ks.des);
      break;
    case CV_ALGID_SM4:
      if (ulKeyLen < SM4_KEY_LEN) return CVR_INVALID_PARAMETER;
      Sm4KeySetup(pbKey, bEncrypt, &m_ks.sm4);
      break;
    // Only the two triple DES identifiers get here, since BlockLen has already turned away the
    // unknown ones.
    default: {
      if (ulKeyLen > DES3_KEY_LEN) return CVR_INVALID_PARAMETER;
      // K1 K2 K3 in a zeroed buffer; a 16-byte key means K1 K2 K1.
      uint8_t key[DES3_KEY_LEN] = {};
      std::memcpy(key, pbKey, ulKeyLen);
      // Bytes 0 to 7 are repeated at 16 to 23. Other lengths below 24 keep zeros in the tail.
      if (ulKeyLen == 16) std::memcpy(key + 16, pbKey, 8);
      Des3KeySetup(key, bEncrypt, &m_ks.des3);
      cvhash::WipeBytes(key, sizeof key);
      break;
    }
  }
  m_alg = alg;
  m_bEncrypt = bEncrypt;
  m_bReady = true;
  return CVR_OK;
}

void CSymmSchedule::Clear() {
  cvhash::WipeBytes(&m_ks, sizeof m_ks);
  m_alg = CV_ALGID_NONE;
  m_bReady = false;
}

void CSymmSchedule::Run(const uint8_t* pbIn, uint8_t* pbOut, size_t len, uint8_t* pbIV) const {
  // Without a schedule this returns silently and leaves the output untouched, so callers rely on
  // the result of Setup.
  if (!m_bReady || len == 0) return;
  switch (m_alg) {
    case CV_ALGID_DES:
      if (pbIV)
        DesCbc(m_ks.des, pbIn, pbOut, len, pbIV, m_bEncrypt);
      else
        DesEcb(m_ks.des, pbIn, pbOut, len);
      break;
    case CV_ALGID_SM4:
      if (pbIV)
        Sm4Cbc(m_ks.sm4, pbIn, pbOut, len, pbIV, m_bEncrypt);
      else
        Sm4Ecb(m_ks.sm4, pbIn, pbOut, len);
      break;
    default:
      if (pbIV)
        Des3Cbc(m_ks.des3, pbIn, pbOut, len, pbIV, m_bEncrypt);
      else
        Des3Ecb(m_ks.des3, pbIn, pbOut, len);
      break;
  }
}

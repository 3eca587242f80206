#pragma once
// A key schedule of one software block cipher (DES, triple DES, SM4) for one direction, kept
// between calls by an owner that enciphers many pieces under one key, and wiped when it is
// cleared or destroyed. SymmEncrypt and SymmDecrypt make one per call.
#include <cstddef>
#include <cstdint>

#include "CVCommon/CVRV.h"
#include "CVCrypto/AlgID.h"
#include "CVCrypto/Des.h"
#include "CVCrypto/Sm4.h"

class CSymmSchedule {
 public:
  CSymmSchedule() = default;
  ~CSymmSchedule() { Clear(); }
  CSymmSchedule(const CSymmSchedule&) = delete;
  CSymmSchedule& operator=(const CSymmSchedule&) = delete;

  // The block length of a software cipher identifier, 0 for another one.
  static uint32_t BlockLen(stdAlgID alg);
  // Schedules the key. Key lengths as for SymmEncrypt: DES and SM4 take their first 8 or 16
  // bytes, triple DES at most 24 (16 meaning K1 K2 K1). CVR_NOT_SUPPORTED for another identifier,
  // CVR_INVALID_PARAMETER for a key length that does not fit; nothing is kept then.
  CVRV Setup(stdAlgID alg, const uint8_t* pbKey, uint32_t ulKeyLen, bool bEncrypt);
  void Clear();
  bool Ready() const { return m_bReady; }
  bool Encrypting() const { return m_bEncrypt; }

  // len is a multiple of the block; ECB without a vector, CBC with one (updated to continue the
  // chain). Input and output may be the same buffer.
  void Run(const uint8_t* pbIn, uint8_t* pbOut, size_t len, uint8_t* pbIV) const;

 private:
  union Schedule {
    cvcrypto::DesKey des;
    cvcrypto::Des3Key des3;
    cvcrypto::Sm4Key sm4;
  };
  Schedule m_ks;
  stdAlgID m_alg = CV_ALGID_NONE;
  bool m_bEncrypt = true;
  bool m_bReady = false;
};

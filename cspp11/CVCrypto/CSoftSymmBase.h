#pragma once
// The software engine: DES and two- and three-key triple DES in ECB or CBC. The key schedule of an
// operation is made at its init and wiped when the key is destroyed or the engine ends. OFB is not
// offered in software and is refused.
#include "CVCrypto/CBufferedSymmBase.h"
#include "CVCrypto/SymmSchedule.h"

class CSoftSymmBase : public CBufferedSymmBase {
 public:
  CSoftSymmBase() = default;
  ~CSoftSymmBase() override = default;

  CVRV DestroyKey() override;
  BOOL IsKeySet() override { return m_ulKeyLen != CV_SYMM_NONE; }
  // 0x101 (8 bytes), 0x102 (16) or 0x103 (24); block and IV length 8. IV, mode and padding are
  // kept. Any operation in progress ends.
  CVRV SetKey(stdAlgID algID, const BYTE* pbKey) override;
  // CBC and ECB; OFB gives CVR_NOT_SUPPORTED.
  CVRV SetMode(uint32_t ulMode) override;

 protected:
  bool _HasKey() override { return m_ulKeyLen != CV_SYMM_NONE; }
  CVRV _Start(bool bEncrypt) override;
  CVRV _Cipher(bool bEncrypt, const BYTE* pbIn, uint32_t ulLen, BYTE* pbOut) override;

 private:
  CSymmSchedule m_schedule;
};

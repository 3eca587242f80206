#pragma once
// SM3 (GB/T 32905-2016), 32-byte digest, on the free-standing SM3 core.
#include "CVCrypto/ISoftHash.h"
#include "CVCrypto/SM3.h"

class CSM3 : public ISoftHash {
 public:
  CSM3();
  ~CSM3() override;
  void Release() override;
  void Init() override;
  void Update(const BYTE* pbData, uint32_t ulDataLen) override;
  // Writes the digest; the context is left as it is (Init before the next use).
  void Final(BYTE* pbDigest) override;
  ISoftHash* Clone() const override;

 private:
  SM3_CONTEXT m_ctx;
};

#pragma once
// The SSL3 SHA-MD5 combination: the MD5 digest (bytes 0-15) then the SHA-1 digest (bytes 16-35).
#include "CVCrypto/CMD5.h"
#include "CVCrypto/CSHA1.h"
#include "CVCrypto/ISoftHash.h"

class CSSL3SHAMD5 : public ISoftHash {
 public:
  CSSL3SHAMD5() = default;
  void Release() override;
  void Init() override;
  void Update(const BYTE* pbData, uint32_t ulDataLen) override;
  void Final(BYTE* pbDigest) override;
  ISoftHash* Clone() const override;

 private:
  CMD5 m_md5;
  CSHA1 m_sha1;
};

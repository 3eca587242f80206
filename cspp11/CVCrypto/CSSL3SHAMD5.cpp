/*
 * Runs MD5 and SHA-1 side by side over the same input; the digest buffer must hold 16 + 20 = 36
 * bytes.
 */
#include "CVCrypto/CSSL3SHAMD5.h"

#include <new>

void CSSL3SHAMD5::Release() { delete this; }

void CSSL3SHAMD5::Init() {
  m_md5.Init();
  m_sha1.Init();
}

void CSSL3SHAMD5::Update(const BYTE* pbData, uint32_t ulDataLen) {
  m_md5.Update(pbData, ulDataLen);
  m_sha1.Update(pbData, ulDataLen);
}

void CSSL3SHAMD5::Final(BYTE* pbDigest) {
  m_md5.Final(pbDigest);
  m_sha1.Final(pbDigest + 16);
}

ISoftHash* CSSL3SHAMD5::Clone() const { return new (std::nothrow) CSSL3SHAMD5(*this); }

/*
 * Adapts the SM3 functions to ISoftHash around one context, which Final wipes after writing the
 * digest, so Init must come before the next message.
 */
#include "CVCrypto/CSM3.h"

#include <new>

#include "CVCrypto/HashBytes.h"

CSM3::CSM3() : m_ctx() { Init(); }

CSM3::~CSM3() { cvhash::WipeBytes(&m_ctx, sizeof(m_ctx)); }

void CSM3::Release() { delete this; }

void CSM3::Init() { SM3_Init(&m_ctx); }

void CSM3::Update(const BYTE* pbData, uint32_t ulDataLen) {
  if (ulDataLen == 0 || pbData == nullptr) return;
  SM3_Update(&m_ctx, pbData, ulDataLen);
}

void CSM3::Final(BYTE* pbDigest) {
  SM3_Final(&m_ctx, pbDigest);
  cvhash::WipeBytes(&m_ctx, sizeof(m_ctx));
}

ISoftHash* CSM3::Clone() const { return new (std::nothrow) CSM3(*this); }

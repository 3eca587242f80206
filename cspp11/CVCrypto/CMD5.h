#pragma once
// MD5 (RFC 1321), 16-byte digest.
#include "CVCrypto/ISoftHash.h"

class CMD5 : public ISoftHash {
 public:
  CMD5();
  ~CMD5() override;
  void Release() override;
  void Init() override;
  void Update(const BYTE* pbData, uint32_t ulDataLen) override;
  // Writes the digest and then zeroes the whole context.
  void Final(BYTE* pbDigest) override;
  ISoftHash* Clone() const override;

  static void Compress(uint32_t state[4], const uint8_t* blocks, size_t nBlocks);

 private:
  void Wipe();

  uint32_t m_state[4];
  uint32_t m_count[2];  // message length in bits, low word first
  uint8_t m_buffer[64];
};

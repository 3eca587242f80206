#pragma once
// SHA-1 (FIPS 180-4), 20-byte digest. Runs on the CPU's SHA extensions where present.
#include "CVCrypto/ISoftHash.h"

class CSHA1 : public ISoftHash {
 public:
  CSHA1();
  ~CSHA1() override;
  void Release() override;
  void Init() override;
  void Update(const BYTE* pbData, uint32_t ulDataLen) override;
  // Writes the digest; the context is left as it is (Init before the next use).
  void Final(BYTE* pbDigest) override;
  ISoftHash* Clone() const override;

  // The compression function: the SHA-extension core or the portable one.
  static void Compress(uint32_t state[5], const uint8_t* blocks, size_t nBlocks);
  static void CompressPortable(uint32_t state[5], const uint8_t* blocks, size_t nBlocks);

 private:
  uint32_t m_state[5];
  uint64_t m_bitCount;
  uint8_t m_buffer[64];
};

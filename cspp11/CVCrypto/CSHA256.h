#pragma once
// SHA-256 (FIPS 180-4), 32-byte digest. Runs on the CPU's SHA extensions where present.
#include "CVCrypto/ISoftHash.h"

class CSHA256 : public ISoftHash {
 public:
  CSHA256();
  ~CSHA256() override;
  void Release() override;
  void Init() override;
  void Update(const BYTE* pbData, uint32_t ulDataLen) override;
  // Writes the digest and then zeroes the whole context.
  void Final(BYTE* pbDigest) override;
  ISoftHash* Clone() const override;

  static void Compress(uint32_t state[8], const uint8_t* blocks, size_t nBlocks);
  static void CompressPortable(uint32_t state[8], const uint8_t* blocks, size_t nBlocks);

 private:
  void Wipe();

  uint32_t m_state[8];
  uint64_t m_bitCount;
  uint8_t m_buffer[64];
};

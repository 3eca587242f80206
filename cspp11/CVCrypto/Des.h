#pragma once
// DES (FIPS 46-3) and triple DES in the EDE form (NIST SP 800-67): key schedules, one block, and ECB
// and CBC over buffers of whole 8-byte blocks. Parity bits of the keys are ignored.
//
// A schedule is made for one direction. CBC overwrites the vector with the last ciphertext block it
// processed (the last output block when encrypting, the last input block when decrypting), so that
// the next call with the same vector continues the chain. Input and output may be the same buffer.
#include <cstddef>
#include <cstdint>

namespace cvcrypto {

constexpr uint32_t DES_BLOCK_LEN = 8;
constexpr uint32_t DES_KEY_LEN = 8;
constexpr uint32_t DES3_KEY_LEN = 24;

// The 16 round keys in the order they are applied, each packed for the round function.
struct DesKey {
  uint64_t sk[16];
};

// K1, K2 and K3 of an EDE key, each scheduled for the direction its stage runs in.
struct Des3Key {
  DesKey k[3];
};

void DesKeySetup(const uint8_t key[DES_KEY_LEN], bool encrypt, DesKey* ks);
void DesBlock(const DesKey& ks, const uint8_t in[DES_BLOCK_LEN], uint8_t out[DES_BLOCK_LEN]);
// len is a multiple of 8.
void DesEcb(const DesKey& ks, const uint8_t* in, uint8_t* out, size_t len);
void DesCbc(const DesKey& ks, const uint8_t* in, uint8_t* out, size_t len, uint8_t iv[DES_BLOCK_LEN], bool encrypt);

// key holds K1 K2 K3. Encryption is E(K3, D(K2, E(K1, x))); decryption its inverse.
void Des3KeySetup(const uint8_t key[DES3_KEY_LEN], bool encrypt, Des3Key* ks);
void Des3Block(const Des3Key& ks, const uint8_t in[DES_BLOCK_LEN], uint8_t out[DES_BLOCK_LEN]);
void Des3Ecb(const Des3Key& ks, const uint8_t* in, uint8_t* out, size_t len);
void Des3Cbc(const Des3Key& ks, const uint8_t* in, uint8_t* out, size_t len, uint8_t iv[DES_BLOCK_LEN], bool encrypt);

}  // namespace cvcrypto

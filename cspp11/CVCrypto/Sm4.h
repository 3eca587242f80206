#pragma once
// SM4 (GB/T 32907-2016): key schedule, one block, and ECB and CBC over buffers of whole 16-byte
// blocks. A schedule is made for one direction. CBC overwrites the vector with the last ciphertext
// block it processed (the last output block when encrypting, the last input block when decrypting),
// so that the next call with the same vector continues the chain. Input and output may be the same
// buffer.
#include <cstddef>
#include <cstdint>

namespace cvcrypto {

constexpr uint32_t SM4_BLOCK_LEN = 16;
constexpr uint32_t SM4_KEY_LEN = 16;

// The 32 round keys in the order they are applied.
struct Sm4Key {
  uint32_t rk[32];
};

void Sm4KeySetup(const uint8_t key[SM4_KEY_LEN], bool encrypt, Sm4Key* ks);
void Sm4Block(const Sm4Key& ks, const uint8_t in[SM4_BLOCK_LEN], uint8_t out[SM4_BLOCK_LEN]);
// len is a multiple of 16.
void Sm4Ecb(const Sm4Key& ks, const uint8_t* in, uint8_t* out, size_t len);
void Sm4Cbc(const Sm4Key& ks, const uint8_t* in, uint8_t* out, size_t len, uint8_t iv[SM4_BLOCK_LEN], bool encrypt);

}  // namespace cvcrypto

#pragma once
// Free-standing SM3 (GB/T 32905-2016) and HMAC-SM3 (RFC 2104 over SM3). The key derivation and the
// CSM3 hash object run on this one core, so that every process computes the same digests.
#include <cstdint>

constexpr uint32_t SM3_DIGEST_LENGTH = 32;
constexpr uint32_t SM3_BLOCK_LENGTH = 64;

// Byte count (low word first), chaining state, block buffer, and the inner and outer pad blocks of
// the keyed form.
struct SM3_CONTEXT {
  uint32_t nCountLow;
  uint32_t nCountHigh;
  uint32_t state[8];
  uint8_t block[SM3_BLOCK_LENGTH];
  uint8_t ipad[SM3_BLOCK_LENGTH];
  uint8_t opad[SM3_BLOCK_LENGTH];
};
static_assert(sizeof(SM3_CONTEXT) == 8 + 32 + 3 * 64, "SM3_CONTEXT layout");

void SM3_Init(SM3_CONTEXT* ctx);
// Length 0 does nothing.
void SM3_Update(SM3_CONTEXT* ctx, const uint8_t* data, uint32_t len);
// Pads, writes the 32-byte digest. The context must be initialised again before further use.
void SM3_Final(SM3_CONTEXT* ctx, uint8_t out[SM3_DIGEST_LENGTH]);
// One call: the digest of data[0..len).
void SM3_Digest(const uint8_t* data, uint32_t len, uint8_t out[SM3_DIGEST_LENGTH]);

// HMAC-SM3. A key longer than 64 bytes is replaced by its SM3 digest. Final wipes the context.
void SM3_HMAC_Init(SM3_CONTEXT* ctx, const uint8_t* key, uint32_t keyLen);
void SM3_HMAC_Update(SM3_CONTEXT* ctx, const uint8_t* data, uint32_t len);
void SM3_HMAC_Final(SM3_CONTEXT* ctx, uint8_t out[SM3_DIGEST_LENGTH]);
void SM3_HMAC(const uint8_t* key, uint32_t keyLen, const uint8_t* data, uint32_t len, uint8_t out[SM3_DIGEST_LENGTH]);

// The compression function over nBlocks consecutive 64-byte blocks.
void SM3_Compress(uint32_t state[8], const uint8_t* blocks, uint32_t nBlocks);

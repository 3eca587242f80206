// SM3 as GB/T 32905-2016 defines it: 512-bit blocks, 68 + 64 expanded words, 64 rounds.
#include "CVCrypto/SM3.h"

#include <cstring>

#include "CVCrypto/HashBytes.h"

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the hash cores assume a little-endian host");

using cvhash::Load32BE;
using cvhash::Rotl32;
using cvhash::Store32BE;

namespace {

constexpr uint32_t kSm3Iv[8] = {0x7380166F, 0x4914B2B9, 0x172442D7, 0xDA8A0600,
                                0xA96F30BC, 0x163138AA, 0xE38DEE4D, 0xB0FB0E4E};

// T_j rotated left by j mod 32, as each round adds it.
struct RoundConstants {
  uint32_t k[64];
  constexpr RoundConstants() : k() {
    for (unsigned j = 0; j < 64; ++j) {
      uint32_t t = j < 16 ? 0x79CC4519u : 0x7A879D8Au;
      unsigned r = j % 32;
      // Rotation by 0, at j = 0 and j = 32, is handled apart because shifting a 32-bit value by 32
      // is undefined.
      k[j] = r == 0 ? t : ((t << r) | (t >> (32 - r)));
    }
  }
};
// As a constexpr object the table is computed during compilation and costs nothing at run time.
constexpr RoundConstants kRound;

inline uint32_t P0(uint32_t x) { return x ^ Rotl32(x, 9) ^ Rotl32(x, 17); }
inline uint32_t P1(uint32_t x) { return x ^ Rotl32(x, 15) ^ Rotl32(x, 23); }
// Also passed as GG in the first sixteen rounds, where both functions are the same three-way XOR.
inline uint32_t FF0(uint32_t x, uint32_t y, uint32_t z) { return x ^ y ^ z; }
// Bitwise majority: a result bit is 1 when at least two of the three inputs have it set.
inline uint32_t FF1(uint32_t x, uint32_t y, uint32_t z) { return (x & y) | ((x | y) & z); }
// Picks y where x has a 1 bit and z where it has a 0, without needing the complement of x.
inline uint32_t GG1(uint32_t x, uint32_t y, uint32_t z) { return ((y ^ z) & x) ^ z; }

// w[j] of the message expansion, from the sixteen words before it.
#define SM3_EXPAND(j) (w[j] = P1(w[(j)-16] ^ w[(j)-9] ^ Rotl32(w[(j)-3], 15)) ^ Rotl32(w[(j)-13], 7) ^ w[(j)-6])

// One round; the caller renames the registers instead of moving them:
// (A,B,C,D,E,F,G,H) becomes (D,A,B,C,H,E,F,G). Round j expands w[j + 4], which it is the first to
// need, so that the expansion interleaves with the rounds.
#define SM3_ROUND(A, B, C, D, E, F, G, H, j, FF, GG)            \
  do {                                                          \
    if ((j) >= 12) SM3_EXPAND((j) + 4);                         \
    uint32_t a12 = Rotl32(A, 12);                               \
    uint32_t ss1 = Rotl32(a12 + E + kRound.k[j], 7);            \
    uint32_t ss2 = ss1 ^ a12;                                   \
    uint32_t tt1 = FF(A, B, C) + D + ss2 + (w[j] ^ w[(j) + 4]); \
    uint32_t tt2 = GG(E, F, G) + H + ss1 + w[j];                \
    B = Rotl32(B, 9);                                           \
    F = Rotl32(F, 19);                                          \
    D = tt1;                                                    \
    H = P0(tt2);                                                \
  } while (0)

// Each line takes the registers in the order the previous round left them. After four rounds the
// names are back in their starting places, so groups can follow one another unchanged.
#define SM3_ROUNDS4(j, FF, GG)                        \
  SM3_ROUND(a, b, c, d, e, f, g, h, (j), FF, GG);     \
  SM3_ROUND(d, a, b, c, h, e, f, g, (j) + 1, FF, GG); \
  SM3_ROUND(c, d, a, b, g, h, e, f, (j) + 2, FF, GG); \
  SM3_ROUND(b, c, d, a, f, g, h, e, (j) + 3, FF, GG)

void CompressOne(uint32_t state[8], const uint8_t* p) {
  // Round 63 reads w[67], hence 68 words. Rounds 0 to 11 reach no further than w[15], which is
  // loaded here; round 12 is the first to expand, producing w[16].
  uint32_t w[68];
  for (int j = 0; j < 16; ++j) w[j] = Load32BE(p + 4 * j);

  uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
  uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
  SM3_ROUNDS4(0, FF0, FF0);
  SM3_ROUNDS4(4, FF0, FF0);
  SM3_ROUNDS4(8, FF0, FF0);
  SM3_ROUNDS4(12, FF0, FF0);
  // From round 16 on the majority and selection functions replace the XOR, at the same index where
  // kRound changes its base constant.
  SM3_ROUNDS4(16, FF1, GG1);
  SM3_ROUNDS4(20, FF1, GG1);
  SM3_ROUNDS4(24, FF1, GG1);
  SM3_ROUNDS4(28, FF1, GG1);
  SM3_ROUNDS4(32, FF1, GG1);
  SM3_ROUNDS4(36, FF1, GG1);
  SM3_ROUNDS4(40, FF1, GG1);
  SM3_ROUNDS4(44, FF1, GG1);
  SM3_ROUNDS4(48, FF1, GG1);
  SM3_ROUNDS4(52, FF1, GG1);
  SM3_ROUNDS4(56, FF1, GG1);
  SM3_ROUNDS4(60, FF1, GG1);
  // SM3 chains by XOR with the previous state, not by addition as the SHA family does.
  state[0] ^= a;
  state[1] ^= b;
  state[2] ^= c;
  state[3] ^= d;
  state[4] ^= e;
  state[5] ^= f;
  state[6] ^= g;
  state[7] ^= h;
}

#undef SM3_ROUNDS4
#undef SM3_EXPAND
#undef SM3_ROUND

// The fill level follows from the byte count modulo 64, so it is not stored separately. The high
// word can be ignored because 2^32 is a multiple of 64.
uint32_t Buffered(const SM3_CONTEXT* ctx) { return ctx->nCountLow & (SM3_BLOCK_LENGTH - 1); }

}  // namespace

void SM3_Compress(uint32_t state[8], const uint8_t* blocks, uint32_t nBlocks) {
  for (uint32_t i = 0; i < nBlocks; ++i) CompressOne(state, blocks + 64 * i);
}

// Leaves ipad and opad alone. The HMAC functions rely on this: they fill the pads before the first
// call and still read opad after the second.
void SM3_Init(SM3_CONTEXT* ctx) {
  ctx->nCountLow = 0;
  ctx->nCountHigh = 0;
  std::memcpy(ctx->state, kSm3Iv, sizeof(kSm3Iv));
  std::memset(ctx->block, 0, sizeof(ctx->block));
}

void SM3_Update(SM3_CONTEXT* ctx, const uint8_t* data, uint32_t len) {
  if (len == 0) return;
  // Must be read before the count moves on, or the new bytes would land at the wrong offset.
  uint32_t used = Buffered(ctx);
  uint32_t low = ctx->nCountLow + len;
  // A sum below the old value means the low word wrapped: 0xFFFFFFF0 + 0x20 gives 0x10 and carries
  // one.
  if (low < ctx->nCountLow) ++ctx->nCountHigh;
  ctx->nCountLow = low;

  if (used != 0) {
    uint32_t take = SM3_BLOCK_LENGTH - used;
    // With 60 bytes waiting, 3 more are just stored, while 10 more complete the block with 4 and
    // leave 6. A filled block is compressed at once, so the buffer never stays full between calls.
    if (len < take) {
      std::memcpy(ctx->block + used, data, len);
      return;
    }
    std::memcpy(ctx->block + used, data, take);
    CompressOne(ctx->state, ctx->block);
    data += take;
    len -= take;
  }
  uint32_t whole = len / SM3_BLOCK_LENGTH;
  if (whole != 0) {
    SM3_Compress(ctx->state, data, whole);
    data += whole * SM3_BLOCK_LENGTH;
    len -= whole * SM3_BLOCK_LENGTH;
  }
  // Offset 0 is right because any earlier partial block has been used up by now.
  if (len != 0) std::memcpy(ctx->block, data, len);
}

void SM3_Final(SM3_CONTEXT* ctx, uint8_t out[SM3_DIGEST_LENGTH]) {
  // 0x80, zeros up to 56 modulo 64, then the message length in bits, big-endian.
  uint8_t pad[SM3_BLOCK_LENGTH + 8] = {0x80};
  uint32_t used = Buffered(ctx);
  // The padding ends 8 bytes short of a block boundary. 55 waiting bytes need 1 byte, 56 need 64,
  // the longest case, and 60 need 60, which spills into a second block.
  uint32_t padLen = used < 56 ? 56 - used : 120 - used;
  // Taken before the padding goes through SM3_Update, which would count it as message. The top
  // three bits of the low word move into the high word when bytes become bits.
  uint32_t bitsHigh = (ctx->nCountHigh << 3) | (ctx->nCountLow >> 29);
  uint32_t bitsLow = ctx->nCountLow << 3;
  uint8_t lenBytes[8];
  Store32BE(lenBytes, bitsHigh);
  Store32BE(lenBytes + 4, bitsLow);
  SM3_Update(ctx, pad, padLen);
  SM3_Update(ctx, lenBytes, 8);
  for (int i = 0; i < 8; ++i) Store32BE(out + 4 * i, ctx->state[i]);
}

void SM3_Digest(const uint8_t* data, uint32_t len, uint8_t out[SM3_DIGEST_LENGTH]) {
  SM3_CONTEXT ctx;
  SM3_Init(&ctx);
  SM3_Update(&ctx, data, len);
  SM3_Final(&ctx, out);
  cvhash::WipeBytes(&ctx, sizeof(ctx));
}

void SM3_HMAC_Init(SM3_CONTEXT* ctx, const uint8_t* key, uint32_t keyLen) {
  uint8_t k[SM3_BLOCK_LENGTH] = {0};
  // A key of exactly 64 bytes is used as it is; shorter keys and the 32-byte digest of a long one
  // are filled up with zeros.
  if (keyLen > SM3_BLOCK_LENGTH) {
    SM3_Digest(key, keyLen, k);
  } else if (keyLen != 0) {
    std::memcpy(k, key, keyLen);
  }
  for (uint32_t i = 0; i < SM3_BLOCK_LENGTH; ++i) {
    ctx->ipad[i] = static_cast<uint8_t>(k[i] ^ 0x36);
    ctx->opad[i] = static_cast<uint8_t>(k[i] ^ 0x5C);
  }
  cvhash::WipeBytes(k, sizeof(k));
  SM3_Init(ctx);
  SM3_Update(ctx, ctx->ipad, SM3_BLOCK_LENGTH);
}

void SM3_HMAC_Update(SM3_CONTEXT* ctx, const uint8_t* data, uint32_t len) { SM3_Update(ctx, data, len); }

void SM3_HMAC_Final(SM3_CONTEXT* ctx, uint8_t out[SM3_DIGEST_LENGTH]) {
  uint8_t inner[SM3_DIGEST_LENGTH];
  SM3_Final(ctx, inner);
  // Starts the outer hash over opad and the inner digest in the same context.
  SM3_Init(ctx);
  SM3_Update(ctx, ctx->opad, SM3_BLOCK_LENGTH);
  SM3_Update(ctx, inner, SM3_DIGEST_LENGTH);
  SM3_Final(ctx, out);
  cvhash::WipeBytes(inner, sizeof(inner));
  // The pads are the key XORed with a constant, so they would reveal it if left in memory. A
  // further MAC needs SM3_HMAC_Init again.
  cvhash::WipeBytes(ctx, sizeof(*ctx));
}

void SM3_HMAC(const uint8_t* key, uint32_t keyLen, const uint8_t* data, uint32_t len, uint8_t out[SM3_DIGEST_LENGTH]) {
  SM3_CONTEXT ctx;
  SM3_HMAC_Init(&ctx, key, keyLen);
  SM3_HMAC_Update(&ctx, data, len);
  SM3_HMAC_Final(&ctx, out);
}

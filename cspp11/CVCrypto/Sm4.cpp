/*
 * Computes SM4 with lookup tables that the compiler builds from the S-box, so a round costs four
 * table reads and a few XORs. Sm4KeySetup must run first: it fills the 32 round keys in the order
 * they are applied, reversed for decryption, and the same round code then serves both directions.
 * Data passes from bytes to big-endian words, through Crypt or Crypt2, and back to bytes. ECB and
 * CBC decryption take blocks in pairs through Crypt2, while CBC encryption goes one block at a
 * time. Nothing is shared between calls except the constant tables.
 */
#include "CVCrypto/Sm4.h"

#include <cstring>

namespace cvcrypto {
namespace {

// The S-box of GB/T 32907-2016, row by row.
// clang-format off
constexpr uint8_t kSbox[256] = {
    0xd6, 0x90, 0xe9, 0xfe, 0xcc, 0xe1, 0x3d, 0xb7, 0x16, 0xb6, 0x14, 0xc2, 0x28, 0xfb, 0x2c, 0x05,
    0x2b, 0x67, 0x9a, 0x76, 0x2a, 0xbe, 0x04, 0xc3, 0xaa, 0x44, 0x13, 0x26, 0x49, 0x86, 0x06, 0x99,
    0x9c, 0x42, 0x50, 0xf4, 0x91, 0xef, 0x98, 0x7a, 0x33, 0x54, 0x0b, 0x43, 0xed, 0xcf, 0xac, 0x62,
    0xe4, 0xb3, 0x1c, 0xa9, 0xc9, 0x08, 0xe8, 0x95, 0x80, 0xdf, 0x94, 0xfa, 0x75, 0x8f, 0x3f, 0xa6,
    0x47, 0x07, 0xa7, 0xfc, 0xf3, 0x73, 0x17, 0xba, 0x83, 0x59, 0x3c, 0x19, 0xe6, 0x85, 0x4f, 0xa8,
    0x68, 0x6b, 0x81, 0xb2, 0x71, 0x64, 0xda, 0x8b, 0xf8, 0xeb, 0x0f, 0x4b, 0x70, 0x56, 0x9d, 0x35,
    0x1e, 0x24, 0x0e, 0x5e, 0x63, 0x58, 0xd1, 0xa2, 0x25, 0x22, 0x7c, 0x3b, 0x01, 0x21, 0x78, 0x87,
    0xd4, 0x00, 0x46, 0x57, 0x9f, 0xd3, 0x27, 0x52, 0x4c, 0x36, 0x02, 0xe7, 0xa0, 0xc4, 0xc8, 0x9e,
    0xea, 0xbf, 0x8a, 0xd2, 0x40, 0xc7, 0x38, 0xb5, 0xa3, 0xf7, 0xf2, 0xce, 0xf9, 0x61, 0x15, 0xa1,
    0xe0, 0xae, 0x5d, 0xa4, 0x9b, 0x34, 0x1a, 0x55, 0xad, 0x93, 0x32, 0x30, 0xf5, 0x8c, 0xb1, 0xe3,
    0x1d, 0xf6, 0xe2, 0x2e, 0x82, 0x66, 0xca, 0x60, 0xc0, 0x29, 0x23, 0xab, 0x0d, 0x53, 0x4e, 0x6f,
    0xd5, 0xdb, 0x37, 0x45, 0xde, 0xfd, 0x8e, 0x2f, 0x03, 0xff, 0x6a, 0x72, 0x6d, 0x6c, 0x5b, 0x51,
    0x8d, 0x1b, 0xaf, 0x92, 0xbb, 0xdd, 0xbc, 0x7f, 0x11, 0xd9, 0x5c, 0x41, 0x1f, 0x10, 0x5a, 0xd8,
    0x0a, 0xc1, 0x31, 0x88, 0xa5, 0xcd, 0x7b, 0xbd, 0x2d, 0x74, 0xd0, 0x12, 0xb8, 0xe5, 0xb4, 0xb0,
    0x89, 0x69, 0x97, 0x4a, 0x0c, 0x96, 0x77, 0x7e, 0x65, 0xb9, 0xf1, 0x09, 0xc5, 0x6e, 0xc6, 0x84,
    0x18, 0xf0, 0x7d, 0xec, 0x3a, 0xdc, 0x4d, 0x20, 0x79, 0xee, 0x5f, 0x3e, 0xd7, 0xcb, 0x39, 0x48};
// clang-format on

constexpr uint32_t kFK[4] = {0xa3b1bac6, 0x56aa3350, 0x677d9197, 0xb27022dc};

// CK[i] byte j is (4i + j) * 7 mod 256.
struct CKTable {
  uint32_t v[32];
};

// Packs four bytes into each word, the first one highest. For i = 1 the products are 28, 35, 42
// and 49, which gives 0x1c232a31.
constexpr CKTable MakeCK() {
  CKTable ck{};
  for (int i = 0; i < 32; ++i)
    for (int j = 0; j < 4; ++j) ck.v[i] |= static_cast<uint32_t>(((4 * i + j) * 7) & 0xFF) << (24 - 8 * j);
  return ck;
}

constexpr CKTable kCK = MakeCK();

// n must lie between 1 and 31: with 0 the right shift would be by 32, which is undefined for a
// 32-bit value.
constexpr uint32_t Rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

// T-tables: the S-box of one byte position followed by the linear transform L.
struct TTables {
  uint32_t t[4][256];
};

// L is made of rotations and XORs, so L of a word equals the XOR of L applied to each of its bytes
// in place. That is why one table per byte position is enough. For b = 0 and x = 0, s is
// 0xd6000000 and the entry becomes 0x8ed55b5b.
constexpr TTables MakeT() {
  TTables tt{};
  for (int b = 0; b < 4; ++b) {
    for (int x = 0; x < 256; ++x) {
      uint32_t s = static_cast<uint32_t>(kSbox[x]) << (24 - 8 * b);
      tt.t[b][x] = s ^ Rotl(s, 2) ^ Rotl(s, 10) ^ Rotl(s, 18) ^ Rotl(s, 24);
    }
  }
  return tt;
}

constexpr TTables kT = MakeT();

// Goes through memcpy because p may be unaligned. The swap makes a little-endian processor read
// the first byte as the highest: 01 23 45 67 becomes 0x01234567.
inline uint32_t Load32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return __builtin_bswap32(v);
}

inline void Store32(uint8_t* p, uint32_t v) {
  v = __builtin_bswap32(v);
  std::memcpy(p, &v, 4);
}

// Applies the S-box to all four bytes and L to the result in one step, by XORing one entry from
// each table.
inline uint32_t T(uint32_t x) {
  return kT.t[0][x >> 24] ^ kT.t[1][(x >> 16) & 0xFF] ^ kT.t[2][(x >> 8) & 0xFF] ^ kT.t[3][x & 0xFF];
}

// The same for the key schedule: the S-box of one byte position followed by L' (B ^ B<<<13 ^ B<<<23).
constexpr TTables MakeTKey() {
  TTables tt{};
  for (int b = 0; b < 4; ++b) {
    for (int x = 0; x < 256; ++x) {
      uint32_t s = static_cast<uint32_t>(kSbox[x]) << (24 - 8 * b);
      tt.t[b][x] = s ^ Rotl(s, 13) ^ Rotl(s, 23);
    }
  }
  return tt;
}

constexpr TTables kTKey = MakeTKey();

// The key-schedule transform: the S-box, then L'.
inline uint32_t TKey(uint32_t x) {
  return kTKey.t[0][x >> 24] ^ kTKey.t[1][(x >> 16) & 0xFF] ^ kTKey.t[2][(x >> 8) & 0xFF] ^ kTKey.t[3][x & 0xFF];
}

// A block as four words in big-endian value, the first four bytes in x[0].
struct Block {
  uint32_t x[4];
};

inline Block LoadBlock(const uint8_t* p) { return Block{{Load32(p), Load32(p + 4), Load32(p + 8), Load32(p + 12)}}; }

inline void StoreBlock(uint8_t* p, const Block& b) {
  for (int i = 0; i < 4; ++i) Store32(p + 4 * i, b.x[i]);
}

inline Block Xor(const Block& a, const Block& b) {
  return Block{{a.x[0] ^ b.x[0], a.x[1] ^ b.x[1], a.x[2] ^ b.x[2], a.x[3] ^ b.x[3]}};
}

// Each round changes one word from the other three. Four rounds are written out per pass so that
// the words keep their places and need no shifting; the next pass starts again at x0.
inline Block Crypt(const Sm4Key& ks, Block b) {
  uint32_t x0 = b.x[0], x1 = b.x[1], x2 = b.x[2], x3 = b.x[3];
  for (int i = 0; i < 32; i += 4) {
    x0 ^= T(x1 ^ x2 ^ x3 ^ ks.rk[i]);
    x1 ^= T(x2 ^ x3 ^ x0 ^ ks.rk[i + 1]);
    x2 ^= T(x3 ^ x0 ^ x1 ^ ks.rk[i + 2]);
    x3 ^= T(x0 ^ x1 ^ x2 ^ ks.rk[i + 3]);
  }
  // The words leave in reverse order. This closing swap is what lets the same rounds, run with the
  // round keys reversed, undo an encryption.
  return Block{{x3, x2, x1, x0}};
}

// Two independent blocks with their rounds interleaved, so that the processor overlaps their loads.
inline void Crypt2(const Sm4Key& ks, Block& a, Block& b) {
  uint32_t a0 = a.x[0], a1 = a.x[1], a2 = a.x[2], a3 = a.x[3];
  uint32_t b0 = b.x[0], b1 = b.x[1], b2 = b.x[2], b3 = b.x[3];
  for (int i = 0; i < 32; i += 4) {
    // Rounds of a and b alternate under the same round key, and neither block reads the other's
    // words.
    a0 ^= T(a1 ^ a2 ^ a3 ^ ks.rk[i]);
    b0 ^= T(b1 ^ b2 ^ b3 ^ ks.rk[i]);
    a1 ^= T(a2 ^ a3 ^ a0 ^ ks.rk[i + 1]);
    b1 ^= T(b2 ^ b3 ^ b0 ^ ks.rk[i + 1]);
    a2 ^= T(a3 ^ a0 ^ a1 ^ ks.rk[i + 2]);
    b2 ^= T(b3 ^ b0 ^ b1 ^ ks.rk[i + 2]);
    a3 ^= T(a0 ^ a1 ^ a2 ^ ks.rk[i + 3]);
    b3 ^= T(b0 ^ b1 ^ b2 ^ ks.rk[i + 3]);
  }
  a = Block{{a3, a2, a1, a0}};
  b = Block{{b3, b2, b1, b0}};
}

}  // namespace

// The four key words, masked with kFK, act as a ring: round i replaces the oldest word, k[i % 4],
// using the other three. For i = 5 it replaces k[1] from k[2], k[3] and k[0].
void Sm4KeySetup(const uint8_t key[SM4_KEY_LEN], bool encrypt, Sm4Key* ks) {
  uint32_t k[4];
  for (int i = 0; i < 4; ++i) k[i] = Load32(key + 4 * i) ^ kFK[i];
  for (int i = 0; i < 32; ++i) {
    uint32_t rk = k[i % 4] ^ TKey(k[(i + 1) % 4] ^ k[(i + 2) % 4] ^ k[(i + 3) % 4] ^ kCK.v[i]);
    k[i % 4] = rk;
    // For decryption the first round key goes to slot 31 and the last to slot 0. The recurrence
    // itself still runs forwards.
    ks->rk[encrypt ? i : 31 - i] = rk;
  }
  // The working words hold the last four round keys.
  explicit_bzero(k, sizeof k);
}

// The input is loaded whole before anything is stored, so in and out may be the same block.
void Sm4Block(const Sm4Key& ks, const uint8_t in[SM4_BLOCK_LEN], uint8_t out[SM4_BLOCK_LEN]) {
  StoreBlock(out, Crypt(ks, LoadBlock(in)));
}

// The direction lies entirely in ks. With len = 48, the loop handles bytes 0 to 31 as a pair and
// the last line handles the block at 32.
void Sm4Ecb(const Sm4Key& ks, const uint8_t* in, uint8_t* out, size_t len) {
  size_t off = 0;
  for (; off + 32 <= len; off += 32) {
    Block a = LoadBlock(in + off), b = LoadBlock(in + off + 16);
    Crypt2(ks, a, b);
    StoreBlock(out + off, a);
    StoreBlock(out + off + 16, b);
  }
  if (off + 16 <= len) StoreBlock(out + off, Crypt(ks, LoadBlock(in + off)));
}

// encrypt must match the direction ks was made for, because it selects only the chaining and not
// the order of the round keys.
void Sm4Cbc(const Sm4Key& ks, const uint8_t* in, uint8_t* out, size_t len, uint8_t iv[SM4_BLOCK_LEN], bool encrypt) {
  if (len < 16) return;
  Block chain = LoadBlock(iv);
  size_t off = 0;
  if (encrypt) {
    for (; off + 16 <= len; off += 16) {
      // Each input is mixed with the ciphertext just produced, so the blocks depend on one another
      // and cannot be paired.
      chain = Crypt(ks, Xor(LoadBlock(in + off), chain));
      StoreBlock(out + off, chain);
    }
  } else {
    // Both input blocks are read before the output may overwrite them.
    for (; off + 32 <= len; off += 32) {
      Block c0 = LoadBlock(in + off), c1 = LoadBlock(in + off + 16), a = c0, b = c1;
      Crypt2(ks, a, b);
      StoreBlock(out + off, Xor(a, chain));
      StoreBlock(out + off + 16, Xor(b, c0));
      // The second ciphertext block carries over to the next pair; it comes from the saved copy,
      // since in-place output has replaced it in the buffer.
      chain = c1;
    }
    if (off + 16 <= len) {
      // An odd last block is also copied first, because its ciphertext is still needed as the
      // chaining value after the store.
      Block c = LoadBlock(in + off);
      StoreBlock(out + off, Xor(Crypt(ks, c), chain));
      chain = c;
    }
  }
  StoreBlock(iv, chain);
}

}  // namespace cvcrypto

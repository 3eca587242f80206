#include "CVCrypto/Des.h"

#include <cstring>

namespace cvcrypto {
namespace {

// ---- The tables of FIPS 46-3. Bit positions count from 1 at the most significant bit. ----

// clang-format off
constexpr uint8_t kIP[64] = {
    58, 50, 42, 34, 26, 18, 10, 2,
    60, 52, 44, 36, 28, 20, 12, 4,
    62, 54, 46, 38, 30, 22, 14, 6,
    64, 56, 48, 40, 32, 24, 16, 8,
    57, 49, 41, 33, 25, 17,  9, 1,
    59, 51, 43, 35, 27, 19, 11, 3,
    61, 53, 45, 37, 29, 21, 13, 5,
    63, 55, 47, 39, 31, 23, 15, 7};

constexpr uint8_t kP[32] = {
    16,  7, 20, 21, 29, 12, 28, 17,
     1, 15, 23, 26,  5, 18, 31, 10,
     2,  8, 24, 14, 32, 27,  3,  9,
    19, 13, 30,  6, 22, 11,  4, 25};

constexpr uint8_t kPC1[56] = {
    57, 49, 41, 33, 25, 17,  9,
     1, 58, 50, 42, 34, 26, 18,
    10,  2, 59, 51, 43, 35, 27,
    19, 11,  3, 60, 52, 44, 36,
    63, 55, 47, 39, 31, 23, 15,
     7, 62, 54, 46, 38, 30, 22,
    14,  6, 61, 53, 45, 37, 29,
    21, 13,  5, 28, 20, 12,  4};

constexpr uint8_t kPC2[48] = {
    14, 17, 11, 24,  1,  5,
     3, 28, 15,  6, 21, 10,
    23, 19, 12,  4, 26,  8,
    16,  7, 27, 20, 13,  2,
    41, 52, 31, 37, 47, 55,
    30, 40, 51, 45, 33, 48,
    44, 49, 39, 56, 34, 53,
    46, 42, 50, 36, 29, 32};

constexpr uint8_t kShifts[16] = {1, 1, 2, 2, 2, 2, 2, 2, 1, 2, 2, 2, 2, 2, 2, 1};

// S1 to S8, four rows of sixteen each.
constexpr uint8_t kS[8][64] = {
    {14,  4, 13,  1,  2, 15, 11,  8,  3, 10,  6, 12,  5,  9,  0,  7,
      0, 15,  7,  4, 14,  2, 13,  1, 10,  6, 12, 11,  9,  5,  3,  8,
      4,  1, 14,  8, 13,  6,  2, 11, 15, 12,  9,  7,  3, 10,  5,  0,
     15, 12,  8,  2,  4,  9,  1,  7,  5, 11,  3, 14, 10,  0,  6, 13},
    {15,  1,  8, 14,  6, 11,  3,  4,  9,  7,  2, 13, 12,  0,  5, 10,
      3, 13,  4,  7, 15,  2,  8, 14, 12,  0,  1, 10,  6,  9, 11,  5,
      0, 14,  7, 11, 10,  4, 13,  1,  5,  8, 12,  6,  9,  3,  2, 15,
     13,  8, 10,  1,  3, 15,  4,  2, 11,  6,  7, 12,  0,  5, 14,  9},
    {10,  0,  9, 14,  6,  3, 15,  5,  1, 13, 12,  7, 11,  4,  2,  8,
     13,  7,  0,  9,  3,  4,  6, 10,  2,  8,  5, 14, 12, 11, 15,  1,
     13,  6,  4,  9,  8, 15,  3,  0, 11,  1,  2, 12,  5, 10, 14,  7,
      1, 10, 13,  0,  6,  9,  8,  7,  4, 15, 14,  3, 11,  5,  2, 12},
    { 7, 13, 14,  3,  0,  6,  9, 10,  1,  2,  8,  5, 11, 12,  4, 15,
     13,  8, 11,  5,  6, 15,  0,  3,  4,  7,  2, 12,  1, 10, 14,  9,
     10,  6,  9,  0, 12, 11,  7, 13, 15,  1,  3, 14,  5,  2,  8,  4,
      3, 15,  0,  6, 10,  1, 13,  8,  9,  4,  5, 11, 12,  7,  2, 14},
    { 2, 12,  4,  1,  7, 10, 11,  6,  8,  5,  3, 15, 13,  0, 14,  9,
     14, 11,  2, 12,  4,  7, 13,  1,  5,  0, 15, 10,  3,  9,  8,  6,
      4,  2,  1, 11, 10, 13,  7,  8, 15,  9, 12,  5,  6,  3,  0, 14,
     11,  8, 12,  7,  1, 14,  2, 13,  6, 15,  0,  9, 10,  4,  5,  3},
    {12,  1, 10, 15,  9,  2,  6,  8,  0, 13,  3,  4, 14,  7,  5, 11,
     10, 15,  4,  2,  7, 12,  9,  5,  6,  1, 13, 14,  0, 11,  3,  8,
      9, 14, 15,  5,  2,  8, 12,  3,  7,  0,  4, 10,  1, 13, 11,  6,
      4,  3,  2, 12,  9,  5, 15, 10, 11, 14,  1,  7,  6,  0,  8, 13},
    { 4, 11,  2, 14, 15,  0,  8, 13,  3, 12,  9,  7,  5, 10,  6,  1,
     13,  0, 11,  7,  4,  9,  1, 10, 14,  3,  5, 12,  2, 15,  8,  6,
      1,  4, 11, 13, 12,  3,  7, 14, 10, 15,  6,  8,  0,  5,  9,  2,
      6, 11, 13,  8,  1,  4, 10,  7,  9,  5,  0, 15, 14,  2,  3, 12},
    {13,  2,  8,  4,  6, 15, 11,  1, 10,  9,  3, 14,  5,  0, 12,  7,
      1, 15, 13,  8, 10,  3,  7,  4, 12,  5,  6, 11,  0, 14,  9,  2,
      7, 11,  4,  1,  9, 12, 14,  2,  0,  6, 10, 13, 15,  3,  5,  8,
      2,  1, 14,  7,  4, 10,  8, 13, 15, 12,  9,  0,  3,  5,  6, 11}};
// clang-format on

// ---- Tables derived from them at compile time. ----

// A bit permutation applied one input byte at a time: out = OR of t[k][byte k of the input].
template <int NBYTES>
struct BytePerm {
  uint64_t t[NBYTES][256];
};

// Output bit j (from 1) takes input bit src[j-1] of an NBYTES-byte input and lands at the lsb-index
// dst(j) of the 64-bit result.
template <int NBYTES, typename Dst>
constexpr BytePerm<NBYTES> MakeBytePerm(const uint8_t* src, int nout, Dst dst) {
  BytePerm<NBYTES> p{};
  for (int j = 1; j <= nout; ++j) {
    int s = src[j - 1] - 1;
    int k = s / 8, bit = 7 - s % 8;
    for (int v = 0; v < 256; ++v)
      if ((v >> bit) & 1) p.t[k][v] |= uint64_t{1} << dst(j);
  }
  return p;
}

struct InverseIP {
  uint8_t v[64];
};

constexpr InverseIP MakeInverseIP() {
  InverseIP inv{};
  for (int j = 1; j <= 64; ++j) inv.v[kIP[j - 1] - 1] = static_cast<uint8_t>(j);
  return inv;
}

constexpr InverseIP kFP = MakeInverseIP();

constexpr int LsbOf64(int j) { return 64 - j; }
constexpr int LsbOf56(int j) { return 56 - j; }

// The round function reads the expansion of R as eight 6-bit groups: group g is the low 6 bits of
// R rotated left by 4g + 5. Even groups come from A = rotl(R, 5) at shifts 0, 24, 16, 8; odd groups
// from B = rotl(R, 9) at the same shifts. A round key holds its groups at the same places, the even
// ones in the high word and the odd ones in the low word.
constexpr int kGroupShift[8] = {0, 0, 24, 24, 16, 16, 8, 8};

constexpr int LsbOfRoundKey(int j) {
  int g = (j - 1) / 6, o = (j - 1) % 6;
  return (g % 2 == 0 ? 32 : 0) + kGroupShift[g] + (5 - o);
}

constexpr BytePerm<8> kIPT = MakeBytePerm<8>(kIP, 64, LsbOf64);
constexpr BytePerm<8> kFPT = MakeBytePerm<8>(kFP.v, 64, LsbOf64);
constexpr BytePerm<8> kPC1T = MakeBytePerm<8>(kPC1, 56, LsbOf56);
constexpr BytePerm<7> kPC2T = MakeBytePerm<7>(kPC2, 48, LsbOfRoundKey);

// SP[g][x]: P applied to the output of S-box g+1 for the 6-bit group x (its first bit the high one).
struct SPTables {
  uint32_t t[8][64];
};

constexpr SPTables MakeSP() {
  SPTables sp{};
  for (int g = 0; g < 8; ++g) {
    for (int x = 0; x < 64; ++x) {
      int row = ((x >> 4) & 2) | (x & 1), col = (x >> 1) & 15;
      uint32_t s = static_cast<uint32_t>(kS[g][row * 16 + col]) << (28 - 4 * g);  // S-box output bits
      uint32_t out = 0;
      for (int j = 1; j <= 32; ++j)
        if ((s >> (32 - kP[j - 1])) & 1) out |= uint32_t{1} << (32 - j);
      sp.t[g][x] = out;
    }
  }
  return sp;
}

constexpr SPTables kSP = MakeSP();

// ---- The cipher. ----

inline uint32_t Rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

inline uint64_t Load64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return __builtin_bswap64(v);
}

inline void Store64(uint8_t* p, uint64_t v) {
  v = __builtin_bswap64(v);
  std::memcpy(p, &v, 8);
}

template <int NBYTES>
inline uint64_t Permute(const BytePerm<NBYTES>& p, uint64_t x) {
  uint64_t out = 0;
  for (int k = 0; k < NBYTES; ++k) out |= p.t[k][(x >> (8 * (NBYTES - 1 - k))) & 0xFF];
  return out;
}

inline uint32_t F(uint32_t r, uint64_t k) {
  uint32_t a = Rotl(r, 5) ^ static_cast<uint32_t>(k >> 32);
  uint32_t b = Rotl(r, 9) ^ static_cast<uint32_t>(k);
  return kSP.t[0][a & 63] ^ kSP.t[2][(a >> 24) & 63] ^ kSP.t[4][(a >> 16) & 63] ^ kSP.t[6][(a >> 8) & 63] ^
         kSP.t[1][b & 63] ^ kSP.t[3][(b >> 24) & 63] ^ kSP.t[5][(b >> 16) & 63] ^ kSP.t[7][(b >> 8) & 63];
}

// Sixteen rounds on the halves after the initial permutation; the halves come out swapped, as the
// final permutation expects them.
inline void Rounds(const DesKey& ks, uint32_t& l, uint32_t& r) {
  for (int i = 0; i < 16; i += 2) {
    l ^= F(r, ks.sk[i]);
    r ^= F(l, ks.sk[i + 1]);
  }
  uint32_t t = l;
  l = r;
  r = t;
}

// The same on two independent blocks, interleaved so that the processor overlaps their table loads.
inline void Rounds2(const DesKey& ks, uint32_t& l0, uint32_t& r0, uint32_t& l1, uint32_t& r1) {
  for (int i = 0; i < 16; i += 2) {
    l0 ^= F(r0, ks.sk[i]);
    l1 ^= F(r1, ks.sk[i]);
    r0 ^= F(l0, ks.sk[i + 1]);
    r1 ^= F(l1, ks.sk[i + 1]);
  }
  uint32_t t = l0;
  l0 = r0;
  r0 = t;
  t = l1;
  l1 = r1;
  r1 = t;
}

inline void Split(uint64_t x, uint32_t& l, uint32_t& r) {
  x = Permute(kIPT, x);
  l = static_cast<uint32_t>(x >> 32);
  r = static_cast<uint32_t>(x);
}

inline uint64_t Join(uint32_t l, uint32_t r) { return Permute(kFPT, (uint64_t{l} << 32) | r); }

// Single DES, one block or two.
struct CDesOp {
  typedef DesKey Key;
  static uint64_t One(const DesKey& ks, uint64_t x) {
    uint32_t l, r;
    Split(x, l, r);
    Rounds(ks, l, r);
    return Join(l, r);
  }
  static void Two(const DesKey& ks, uint64_t& x0, uint64_t& x1) {
    uint32_t l0, r0, l1, r1;
    Split(x0, l0, r0);
    Split(x1, l1, r1);
    Rounds2(ks, l0, r0, l1, r1);
    x0 = Join(l0, r0);
    x1 = Join(l1, r1);
  }
};

// Triple DES: the final permutation of one stage and the initial permutation of the next cancel out.
struct CDes3Op {
  typedef Des3Key Key;
  static uint64_t One(const Des3Key& ks, uint64_t x) {
    uint32_t l, r;
    Split(x, l, r);
    for (const DesKey& k : ks.k) Rounds(k, l, r);
    return Join(l, r);
  }
  static void Two(const Des3Key& ks, uint64_t& x0, uint64_t& x1) {
    uint32_t l0, r0, l1, r1;
    Split(x0, l0, r0);
    Split(x1, l1, r1);
    for (const DesKey& k : ks.k) Rounds2(k, l0, r0, l1, r1);
    x0 = Join(l0, r0);
    x1 = Join(l1, r1);
  }
};

template <typename Op>
void Ecb(const typename Op::Key& ks, const uint8_t* in, uint8_t* out, size_t len) {
  size_t off = 0;
  for (; off + 16 <= len; off += 16) {
    uint64_t x0 = Load64(in + off), x1 = Load64(in + off + 8);
    Op::Two(ks, x0, x1);
    Store64(out + off, x0);
    Store64(out + off + 8, x1);
  }
  if (off + 8 <= len) Store64(out + off, Op::One(ks, Load64(in + off)));
}

template <typename Op>
void Cbc(const typename Op::Key& ks, const uint8_t* in, uint8_t* out, size_t len, uint8_t* iv, bool encrypt) {
  if (len < 8) return;
  uint64_t chain = Load64(iv);
  size_t off = 0;
  if (encrypt) {
    for (; off + 8 <= len; off += 8) {
      chain = Op::One(ks, Load64(in + off) ^ chain);
      Store64(out + off, chain);
    }
  } else {
    // Both input blocks are read before the output may overwrite them.
    for (; off + 16 <= len; off += 16) {
      uint64_t c0 = Load64(in + off), c1 = Load64(in + off + 8), x0 = c0, x1 = c1;
      Op::Two(ks, x0, x1);
      Store64(out + off, x0 ^ chain);
      Store64(out + off + 8, x1 ^ c0);
      chain = c1;
    }
    if (off + 8 <= len) {
      uint64_t c = Load64(in + off);
      Store64(out + off, Op::One(ks, c) ^ chain);
      chain = c;
    }
  }
  Store64(iv, chain);
}

}  // namespace

void DesKeySetup(const uint8_t key[DES_KEY_LEN], bool encrypt, DesKey* ks) {
  uint64_t cd = Permute(kPC1T, Load64(key));
  uint32_t c = static_cast<uint32_t>(cd >> 28) & 0x0FFFFFFF, d = static_cast<uint32_t>(cd) & 0x0FFFFFFF;
  for (int i = 0; i < 16; ++i) {
    int s = kShifts[i];
    c = ((c << s) | (c >> (28 - s))) & 0x0FFFFFFF;
    d = ((d << s) | (d >> (28 - s))) & 0x0FFFFFFF;
    ks->sk[encrypt ? i : 15 - i] = Permute(kPC2T, (uint64_t{c} << 28) | d);
  }
  // After the 28 shifts the halves are the permuted key again.
  explicit_bzero(&cd, sizeof cd);
  explicit_bzero(&c, sizeof c);
  explicit_bzero(&d, sizeof d);
}

void DesBlock(const DesKey& ks, const uint8_t in[DES_BLOCK_LEN], uint8_t out[DES_BLOCK_LEN]) {
  Store64(out, CDesOp::One(ks, Load64(in)));
}

void DesEcb(const DesKey& ks, const uint8_t* in, uint8_t* out, size_t len) { Ecb<CDesOp>(ks, in, out, len); }

void DesCbc(const DesKey& ks, const uint8_t* in, uint8_t* out, size_t len, uint8_t iv[DES_BLOCK_LEN], bool encrypt) {
  Cbc<CDesOp>(ks, in, out, len, iv, encrypt);
}

void Des3KeySetup(const uint8_t key[DES3_KEY_LEN], bool encrypt, Des3Key* ks) {
  if (encrypt) {
    DesKeySetup(key, true, &ks->k[0]);
    DesKeySetup(key + 8, false, &ks->k[1]);
    DesKeySetup(key + 16, true, &ks->k[2]);
  } else {
    DesKeySetup(key + 16, false, &ks->k[0]);
    DesKeySetup(key + 8, true, &ks->k[1]);
    DesKeySetup(key, false, &ks->k[2]);
  }
}

void Des3Block(const Des3Key& ks, const uint8_t in[DES_BLOCK_LEN], uint8_t out[DES_BLOCK_LEN]) {
  Store64(out, CDes3Op::One(ks, Load64(in)));
}

void Des3Ecb(const Des3Key& ks, const uint8_t* in, uint8_t* out, size_t len) { Ecb<CDes3Op>(ks, in, out, len); }

void Des3Cbc(const Des3Key& ks, const uint8_t* in, uint8_t* out, size_t len, uint8_t iv[DES_BLOCK_LEN], bool encrypt) {
  Cbc<CDes3Op>(ks, in, out, len, iv, encrypt);
}

}  // namespace cvcrypto

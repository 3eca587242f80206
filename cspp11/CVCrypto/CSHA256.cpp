#include "CVCrypto/CSHA256.h"

#include <cstring>

#include "CVCrypto/HashBytes.h"
#include "CVCrypto/ShaExtensions.h"

using cvhash::Load32BE;
using cvhash::Rotr32;
using cvhash::Store32BE;

namespace {

const uint32_t kK[64] = {
    0x428A2F98, 0x71374491, 0xB5C0FBCF, 0xE9B5DBA5, 0x3956C25B, 0x59F111F1, 0x923F82A4, 0xAB1C5ED5,
    0xD807AA98, 0x12835B01, 0x243185BE, 0x550C7DC3, 0x72BE5D74, 0x80DEB1FE, 0x9BDC06A7, 0xC19BF174,
    0xE49B69C1, 0xEFBE4786, 0x0FC19DC6, 0x240CA1CC, 0x2DE92C6F, 0x4A7484AA, 0x5CB0A9DC, 0x76F988DA,
    0x983E5152, 0xA831C66D, 0xB00327C8, 0xBF597FC7, 0xC6E00BF3, 0xD5A79147, 0x06CA6351, 0x14292967,
    0x27B70A85, 0x2E1B2138, 0x4D2C6DFC, 0x53380D13, 0x650A7354, 0x766A0ABB, 0x81C2C92E, 0x92722C85,
    0xA2BFE8A1, 0xA81A664B, 0xC24B8B70, 0xC76C51A3, 0xD192E819, 0xD6990624, 0xF40E3585, 0x106AA070,
    0x19A4C116, 0x1E376C08, 0x2748774C, 0x34B0BCB5, 0x391C0CB3, 0x4ED8AA4A, 0x5B9CCA4F, 0x682E6FF3,
    0x748F82EE, 0x78A5636F, 0x84C87814, 0x8CC70208, 0x90BEFFFA, 0xA4506CEB, 0xBEF9A3F7, 0xC67178F2};

inline uint32_t S0(uint32_t x) { return Rotr32(x, 2) ^ Rotr32(x, 13) ^ Rotr32(x, 22); }
inline uint32_t S1(uint32_t x) { return Rotr32(x, 6) ^ Rotr32(x, 11) ^ Rotr32(x, 25); }
inline uint32_t s0(uint32_t x) { return Rotr32(x, 7) ^ Rotr32(x, 18) ^ (x >> 3); }
inline uint32_t s1(uint32_t x) { return Rotr32(x, 17) ^ Rotr32(x, 19) ^ (x >> 10); }
inline uint32_t Ch(uint32_t x, uint32_t y, uint32_t z) { return ((y ^ z) & x) ^ z; }
inline uint32_t Maj(uint32_t x, uint32_t y, uint32_t z) { return (x & y) | ((x | y) & z); }

}  // namespace

// One round t; the names rotate so that (a..h) becomes (h, a, ..., g). From round 16 on, the round
// first extends the message schedule, kept in a ring of sixteen words.
#define SHA256_R(a, b, c, d, e, f, g, h, t)                                                         \
  do {                                                                                              \
    if ((t) >= 16) w[(t)&15] += s1(w[((t) + 14) & 15]) + w[((t) + 9) & 15] + s0(w[((t) + 1) & 15]); \
    uint32_t t1 = h + S1(e) + Ch(e, f, g) + kK[t] + w[(t)&15];                                      \
    d += t1;                                                                                        \
    h = t1 + S0(a) + Maj(a, b, c);                                                                  \
  } while (0)
#define SHA256_R8(t)                         \
  SHA256_R(a, b, c, d, e, f, g, h, (t));     \
  SHA256_R(h, a, b, c, d, e, f, g, (t) + 1); \
  SHA256_R(g, h, a, b, c, d, e, f, (t) + 2); \
  SHA256_R(f, g, h, a, b, c, d, e, (t) + 3); \
  SHA256_R(e, f, g, h, a, b, c, d, (t) + 4); \
  SHA256_R(d, e, f, g, h, a, b, c, (t) + 5); \
  SHA256_R(c, d, e, f, g, h, a, b, (t) + 6); \
  SHA256_R(b, c, d, e, f, g, h, a, (t) + 7)

CSHA256::CSHA256() { Init(); }

CSHA256::~CSHA256() { Wipe(); }

void CSHA256::Wipe() {
  cvhash::WipeBytes(m_state, sizeof(m_state));
  cvhash::WipeBytes(&m_bitCount, sizeof(m_bitCount));
  cvhash::WipeBytes(m_buffer, sizeof(m_buffer));
}

void CSHA256::Release() { delete this; }

void CSHA256::Init() {
  static const uint32_t kIv[8] = {0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A,
                                  0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19};
  std::memcpy(m_state, kIv, sizeof(kIv));
  m_bitCount = 0;
  std::memset(m_buffer, 0, sizeof(m_buffer));
}

void CSHA256::CompressPortable(uint32_t state[8], const uint8_t* p, size_t nBlocks) {
  for (; nBlocks != 0; --nBlocks, p += 64) {
    uint32_t w[16];
    for (int i = 0; i < 16; ++i) w[i] = Load32BE(p + 4 * i);
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
    SHA256_R8(0);
    SHA256_R8(8);
    SHA256_R8(16);
    SHA256_R8(24);
    SHA256_R8(32);
    SHA256_R8(40);
    SHA256_R8(48);
    SHA256_R8(56);
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
    state[5] += f;
    state[6] += g;
    state[7] += h;
  }
}

#undef SHA256_R8
#undef SHA256_R

void CSHA256::Compress(uint32_t state[8], const uint8_t* blocks, size_t nBlocks) {
  if (cvhash::UseShaExtensions())
    cvhash::Sha256CompressShaExt(state, blocks, nBlocks);
  else
    CompressPortable(state, blocks, nBlocks);
}

void CSHA256::Update(const BYTE* pbData, uint32_t ulDataLen) {
  if (ulDataLen == 0 || pbData == nullptr) return;
  uint32_t used = static_cast<uint32_t>(m_bitCount >> 3) & 63;
  m_bitCount += static_cast<uint64_t>(ulDataLen) << 3;
  cvhash::AbsorbBlocks(m_buffer, used, pbData, ulDataLen,
                       [this](const uint8_t* p, size_t n) { Compress(m_state, p, n); });
}

void CSHA256::Final(BYTE* pbDigest) {
  uint32_t used = static_cast<uint32_t>(m_bitCount >> 3) & 63;
  cvhash::FinishBlocks(m_buffer, used, m_bitCount, true,
                       [this](const uint8_t* p, size_t n) { Compress(m_state, p, n); });
  for (int i = 0; i < 8; ++i) Store32BE(pbDigest + 4 * i, m_state[i]);
  Wipe();
}

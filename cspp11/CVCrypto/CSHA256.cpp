/*
 * Computes SHA-256 over a message that arrives in pieces. Init loads the starting state, Update
 * may then run repeatedly, and Final pads, writes the digest and wipes the context, so Init must
 * run again before another message. Bytes that do not fill a 64-byte block wait in m_buffer, while
 * full blocks go through Compress into m_state. m_bitCount serves both as the length for the
 * padding and as the record of how many bytes are waiting.
 */
#include "CVCrypto/CSHA256.h"

#include <cstring>
#include <new>

#include "CVCrypto/HashBytes.h"
#include "CVCrypto/ShaExtensions.h"

using cvhash::Load32BE;
using cvhash::Rotr32;
using cvhash::Store32BE;

namespace {

inline uint32_t S0(uint32_t x) { return Rotr32(x, 2) ^ Rotr32(x, 13) ^ Rotr32(x, 22); }
inline uint32_t S1(uint32_t x) { return Rotr32(x, 6) ^ Rotr32(x, 11) ^ Rotr32(x, 25); }
inline uint32_t s0(uint32_t x) { return Rotr32(x, 7) ^ Rotr32(x, 18) ^ (x >> 3); }
inline uint32_t s1(uint32_t x) { return Rotr32(x, 17) ^ Rotr32(x, 19) ^ (x >> 10); }
// Takes the bit of y where x is 1 and of z where x is 0: for x = 1, (y ^ z) ^ z = y.
inline uint32_t Ch(uint32_t x, uint32_t y, uint32_t z) { return ((y ^ z) & x) ^ z; }
inline uint32_t Maj(uint32_t x, uint32_t y, uint32_t z) { return (x & y) | ((x | y) & z); }

}  // namespace

// One round t; the names rotate so that (a..h) becomes (h, a, ..., g). From round 16 on, the round
// first extends the message schedule, kept in a ring of sixteen words.
#define SHA256_R(a, b, c, d, e, f, g, h, t)                                                         \
  do {                                                                                              \
    if ((t) >= 16) w[(t)&15] += s1(w[((t) + 14) & 15]) + w[((t) + 9) & 15] + s0(w[((t) + 1) & 15]); \
    uint32_t t1 = h + S1(e) + Ch(e, f, g) + cvhash::kSha256K[t] + w[(t)&15];                        \
    d += t1;                                                                                        \
    h = t1 + S0(a) + Maj(a, b, c);                                                                  \
  } while (0)
// Eight rotations bring every name back to its own variable, so groups can follow one another
// without moving any values.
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
    // From here the ring is extended in place: round 16 adds words 14, 9 and 1 to word 0, that is
    // t-2, t-7 and t-15. The rounds must run in order, since each overwrites the word of sixteen
    // rounds before.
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
  // Read before the count grows: after 70 bytes the count is 560 bits, and 70 & 63 gives 6 waiting
  // bytes.
  uint32_t used = static_cast<uint32_t>(m_bitCount >> 3) & 63;
  // Widened before the shift, because 0x20000000 bytes times 8 no longer fits in 32 bits.
  m_bitCount += static_cast<uint64_t>(ulDataLen) << 3;
  cvhash::AbsorbBlocks(m_buffer, used, pbData, ulDataLen,
                       [this](const uint8_t* p, size_t n) { Compress(m_state, p, n); });
}

void CSHA256::Final(BYTE* pbDigest) {
  uint32_t used = static_cast<uint32_t>(m_bitCount >> 3) & 63;
  // With 55 waiting bytes the 0x80 and the length still fit in one block; with 56 a second block
  // is compressed.
  cvhash::FinishBlocks(m_buffer, used, m_bitCount, true,
                       [this](const uint8_t* p, size_t n) { Compress(m_state, p, n); });
  for (int i = 0; i < 8; ++i) Store32BE(pbDigest + 4 * i, m_state[i]);
  Wipe();
}

// Copies a hash in mid-message, so both objects can continue separately; gives null when
// allocation fails.
ISoftHash* CSHA256::Clone() const { return new (std::nothrow) CSHA256(*this); }

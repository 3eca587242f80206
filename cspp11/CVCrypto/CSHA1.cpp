/*
 * Computes SHA-1 over input given in pieces, with a 64-bit count of message bits that also tells
 * how full m_buffer is. Update and Final send 64-byte blocks to Compress, which chooses between
 * the processor's SHA instructions and the portable rounds. Final wipes the state, so Init must
 * come before the next message.
 */
#include "CVCrypto/CSHA1.h"

#include <cstring>
#include <new>

#include "CVCrypto/HashBytes.h"
#include "CVCrypto/ShaExtensions.h"

using cvhash::Load32BE;
using cvhash::Rotl32;
using cvhash::Store32BE;

CSHA1::CSHA1() { Init(); }

CSHA1::~CSHA1() {
  cvhash::WipeBytes(m_state, sizeof(m_state));
  cvhash::WipeBytes(&m_bitCount, sizeof(m_bitCount));
  cvhash::WipeBytes(m_buffer, sizeof(m_buffer));
}

void CSHA1::Release() { delete this; }

void CSHA1::Init() {
  m_state[0] = 0x67452301;
  m_state[1] = 0xEFCDAB89;
  m_state[2] = 0x98BADCFE;
  m_state[3] = 0x10325476;
  m_state[4] = 0xC3D2E1F0;
  m_bitCount = 0;
  std::memset(m_buffer, 0, sizeof(m_buffer));
}

// Rounds with the schedule kept in a 16-word ring; the register names rotate instead of the values.
#define SHA1_W(t) (w[(t)&15] = Rotl32(w[((t) + 13) & 15] ^ w[((t) + 8) & 15] ^ w[((t) + 2) & 15] ^ w[(t)&15], 1))
// Writes e and b only. The new e plays the part of a in the next step, so each call lists the
// names shifted by one. The argument x must be expanded just once, because a SHA1_W passed in it
// stores into the ring.
#define SHA1_R(a, b, c, d, e, f, k, x)          \
  do {                                          \
    e += Rotl32(a, 5) + f(b, c, d) + (k) + (x); \
    b = Rotl32(b, 30);                          \
  } while (0)

namespace {
inline uint32_t Ch(uint32_t x, uint32_t y, uint32_t z) { return ((y ^ z) & x) ^ z; }
inline uint32_t Parity(uint32_t x, uint32_t y, uint32_t z) { return x ^ y ^ z; }
// Majority of each bit: 1, 0, 1 gives (1&0)|((1|0)&1) = 1.
inline uint32_t Maj(uint32_t x, uint32_t y, uint32_t z) { return (x & y) | ((x | y) & z); }
}  // namespace

void CSHA1::CompressPortable(uint32_t state[5], const uint8_t* p, size_t nBlocks) {
  for (; nBlocks != 0; --nBlocks, p += 64) {
    uint32_t w[16];
    for (int i = 0; i < 16; ++i) w[i] = Load32BE(p + 4 * i);
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3], e = state[4];
    // Five steps bring the names back to their places, hence loops that advance by 5.
    for (int t = 0; t < 15; t += 5) {
      SHA1_R(a, b, c, d, e, Ch, 0x5A827999, w[t]);
      SHA1_R(e, a, b, c, d, Ch, 0x5A827999, w[t + 1]);
      SHA1_R(d, e, a, b, c, Ch, 0x5A827999, w[t + 2]);
      SHA1_R(c, d, e, a, b, Ch, 0x5A827999, w[t + 3]);
      SHA1_R(b, c, d, e, a, Ch, 0x5A827999, w[t + 4]);
    }
    // Word 15 is the last one loaded from the block; from step 16 on the words are derived.
    // SHA1_W(16) combines w[13], w[8], w[2] and w[0] and overwrites w[0], whose old value no later
    // step needs. The steps must therefore run in ascending order.
    SHA1_R(a, b, c, d, e, Ch, 0x5A827999, w[15]);
    SHA1_R(e, a, b, c, d, Ch, 0x5A827999, SHA1_W(16));
    SHA1_R(d, e, a, b, c, Ch, 0x5A827999, SHA1_W(17));
    SHA1_R(c, d, e, a, b, Ch, 0x5A827999, SHA1_W(18));
    SHA1_R(b, c, d, e, a, Ch, 0x5A827999, SHA1_W(19));
    for (int t = 20; t < 40; t += 5) {
      SHA1_R(a, b, c, d, e, Parity, 0x6ED9EBA1, SHA1_W(t));
      SHA1_R(e, a, b, c, d, Parity, 0x6ED9EBA1, SHA1_W(t + 1));
      SHA1_R(d, e, a, b, c, Parity, 0x6ED9EBA1, SHA1_W(t + 2));
      SHA1_R(c, d, e, a, b, Parity, 0x6ED9EBA1, SHA1_W(t + 3));
      SHA1_R(b, c, d, e, a, Parity, 0x6ED9EBA1, SHA1_W(t + 4));
    }
    for (int t = 40; t < 60; t += 5) {
      SHA1_R(a, b, c, d, e, Maj, 0x8F1BBCDC, SHA1_W(t));
      SHA1_R(e, a, b, c, d, Maj, 0x8F1BBCDC, SHA1_W(t + 1));
      SHA1_R(d, e, a, b, c, Maj, 0x8F1BBCDC, SHA1_W(t + 2));
      SHA1_R(c, d, e, a, b, Maj, 0x8F1BBCDC, SHA1_W(t + 3));
      SHA1_R(b, c, d, e, a, Maj, 0x8F1BBCDC, SHA1_W(t + 4));
    }
    for (int t = 60; t < 80; t += 5) {
      SHA1_R(a, b, c, d, e, Parity, 0xCA62C1D6, SHA1_W(t));
      SHA1_R(e, a, b, c, d, Parity, 0xCA62C1D6, SHA1_W(t + 1));
      SHA1_R(d, e, a, b, c, Parity, 0xCA62C1D6, SHA1_W(t + 2));
      SHA1_R(c, d, e, a, b, Parity, 0xCA62C1D6, SHA1_W(t + 3));
      SHA1_R(b, c, d, e, a, Parity, 0xCA62C1D6, SHA1_W(t + 4));
    }
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
  }
}

#undef SHA1_R
#undef SHA1_W

void CSHA1::Compress(uint32_t state[5], const uint8_t* blocks, size_t nBlocks) {
  // Both paths must leave the same state, since either has to continue from the state given.
  if (cvhash::UseShaExtensions())
    cvhash::Sha1CompressShaExt(state, blocks, nBlocks);
  else
    CompressPortable(state, blocks, nBlocks);
}

void CSHA1::Update(const BYTE* pbData, uint32_t ulDataLen) {
  if (ulDataLen == 0 || pbData == nullptr) return;
  // Read before the count is raised: after 70 bytes it is 560 bits, and 70 & 63 leaves 6 bytes
  // held.
  uint32_t used = static_cast<uint32_t>(m_bitCount >> 3) & 63;
  m_bitCount += static_cast<uint64_t>(ulDataLen) << 3;
  cvhash::AbsorbBlocks(m_buffer, used, pbData, ulDataLen,
                       [this](const uint8_t* p, size_t n) { Compress(m_state, p, n); });
}

void CSHA1::Final(BYTE* pbDigest) {
  uint32_t used = static_cast<uint32_t>(m_bitCount >> 3) & 63;
  cvhash::FinishBlocks(m_buffer, used, m_bitCount, true,
                       [this](const uint8_t* p, size_t n) { Compress(m_state, p, n); });
  // Written high byte first, 20 bytes in all; no size is checked here, so pbDigest must have the
  // room.
  for (int i = 0; i < 5; ++i) Store32BE(pbDigest + 4 * i, m_state[i]);
  // The buffer holds the message's last bytes: nothing of it outlives the digest.
  cvhash::WipeBytes(m_state, sizeof(m_state));
  cvhash::WipeBytes(&m_bitCount, sizeof(m_bitCount));
  cvhash::WipeBytes(m_buffer, sizeof(m_buffer));
}

// Gives null when memory runs out, which CDigestBase::CopyFrom turns into CVR_NO_MEMORY.
ISoftHash* CSHA1::Clone() const { return new (std::nothrow) CSHA1(*this); }

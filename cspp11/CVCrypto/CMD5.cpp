/*
 * Computes MD5 over input that arrives in pieces. Update counts the message length in bits and
 * sends whole 64-byte blocks to Compress, with m_buffer holding a partial one; Final pads, runs
 * the last blocks, writes the four state words and wipes the context. Because of that wipe, Init
 * must run before the object takes another message. The fill of the buffer is not stored but
 * derived from the bit count, so the two must stay in step.
 */
#include "CVCrypto/CMD5.h"

#include <cstring>
#include <new>

#include "CVCrypto/HashBytes.h"

using cvhash::Load32LE;
using cvhash::Rotl32;
using cvhash::Store32LE;

namespace {

// The four round functions of RFC 1321 in forms with fewer operations.
inline uint32_t F(uint32_t x, uint32_t y, uint32_t z) { return ((y ^ z) & x) ^ z; }
// Picks x where z has a 1 bit and y elsewhere. For single bits x=1, y=0, z=1 it gives ((1^0)&1)^0
// = 1, which is x.
inline uint32_t G(uint32_t x, uint32_t y, uint32_t z) { return ((x ^ y) & z) ^ y; }
inline uint32_t H(uint32_t x, uint32_t y, uint32_t z) { return x ^ y ^ z; }
inline uint32_t I(uint32_t x, uint32_t y, uint32_t z) { return y ^ (x | ~z); }

// Only the first argument is written. The calls shift the names by one place, so the register just
// computed becomes b of the next step, and after four steps the names are back in place.
#define MD5_STEP(f, a, b, c, d, x, t, s) a = b + Rotl32(a + f(b, c, d) + (x) + (t), s)

}  // namespace

CMD5::CMD5() { Init(); }

CMD5::~CMD5() { Wipe(); }

void CMD5::Wipe() {
  cvhash::WipeBytes(m_state, sizeof(m_state));
  cvhash::WipeBytes(m_count, sizeof(m_count));
  cvhash::WipeBytes(m_buffer, sizeof(m_buffer));
}

void CMD5::Release() { delete this; }

void CMD5::Init() {
  m_state[0] = 0x67452301;
  m_state[1] = 0xEFCDAB89;
  m_state[2] = 0x98BADCFE;
  m_state[3] = 0x10325476;
  m_count[0] = m_count[1] = 0;
  std::memset(m_buffer, 0, sizeof(m_buffer));
}

void CMD5::Compress(uint32_t state[4], const uint8_t* p, size_t nBlocks) {
  for (; nBlocks != 0; --nBlocks, p += 64) {
    uint32_t x[16];
    // MD5 reads words low byte first: bytes 01 02 03 04 load as 0x04030201.
    for (int i = 0; i < 16; ++i) x[i] = Load32LE(p + 4 * i);
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];

    MD5_STEP(F, a, b, c, d, x[0], 0xD76AA478, 7);
    MD5_STEP(F, d, a, b, c, x[1], 0xE8C7B756, 12);
    MD5_STEP(F, c, d, a, b, x[2], 0x242070DB, 17);
    MD5_STEP(F, b, c, d, a, x[3], 0xC1BDCEEE, 22);
    MD5_STEP(F, a, b, c, d, x[4], 0xF57C0FAF, 7);
    MD5_STEP(F, d, a, b, c, x[5], 0x4787C62A, 12);
    MD5_STEP(F, c, d, a, b, x[6], 0xA8304613, 17);
    MD5_STEP(F, b, c, d, a, x[7], 0xFD469501, 22);
    MD5_STEP(F, a, b, c, d, x[8], 0x698098D8, 7);
    MD5_STEP(F, d, a, b, c, x[9], 0x8B44F7AF, 12);
    MD5_STEP(F, c, d, a, b, x[10], 0xFFFF5BB1, 17);
    MD5_STEP(F, b, c, d, a, x[11], 0x895CD7BE, 22);
    MD5_STEP(F, a, b, c, d, x[12], 0x6B901122, 7);
    MD5_STEP(F, d, a, b, c, x[13], 0xFD987193, 12);
    MD5_STEP(F, c, d, a, b, x[14], 0xA679438E, 17);
    MD5_STEP(F, b, c, d, a, x[15], 0x49B40821, 22);

    // Each round takes the sixteen words in its own order. Here the index goes up by 5 modulo 16:
    // 1, 6, 11, then 16, which is 0.
    MD5_STEP(G, a, b, c, d, x[1], 0xF61E2562, 5);
    MD5_STEP(G, d, a, b, c, x[6], 0xC040B340, 9);
    MD5_STEP(G, c, d, a, b, x[11], 0x265E5A51, 14);
    MD5_STEP(G, b, c, d, a, x[0], 0xE9B6C7AA, 20);
    MD5_STEP(G, a, b, c, d, x[5], 0xD62F105D, 5);
    MD5_STEP(G, d, a, b, c, x[10], 0x02441453, 9);
    MD5_STEP(G, c, d, a, b, x[15], 0xD8A1E681, 14);
    MD5_STEP(G, b, c, d, a, x[4], 0xE7D3FBC8, 20);
    MD5_STEP(G, a, b, c, d, x[9], 0x21E1CDE6, 5);
    MD5_STEP(G, d, a, b, c, x[14], 0xC33707D6, 9);
    MD5_STEP(G, c, d, a, b, x[3], 0xF4D50D87, 14);
    MD5_STEP(G, b, c, d, a, x[8], 0x455A14ED, 20);
    MD5_STEP(G, a, b, c, d, x[13], 0xA9E3E905, 5);
    MD5_STEP(G, d, a, b, c, x[2], 0xFCEFA3F8, 9);
    MD5_STEP(G, c, d, a, b, x[7], 0x676F02D9, 14);
    MD5_STEP(G, b, c, d, a, x[12], 0x8D2A4C8A, 20);

    // The index starts at 5 and goes up by 3 modulo 16: 5, 8, 11, 14, then 17, which is 1.
    MD5_STEP(H, a, b, c, d, x[5], 0xFFFA3942, 4);
    MD5_STEP(H, d, a, b, c, x[8], 0x8771F681, 11);
    MD5_STEP(H, c, d, a, b, x[11], 0x6D9D6122, 16);
    MD5_STEP(H, b, c, d, a, x[14], 0xFDE5380C, 23);
    MD5_STEP(H, a, b, c, d, x[1], 0xA4BEEA44, 4);
    MD5_STEP(H, d, a, b, c, x[4], 0x4BDECFA9, 11);
    MD5_STEP(H, c, d, a, b, x[7], 0xF6BB4B60, 16);
    MD5_STEP(H, b, c, d, a, x[10], 0xBEBFBC70, 23);
    MD5_STEP(H, a, b, c, d, x[13], 0x289B7EC6, 4);
    MD5_STEP(H, d, a, b, c, x[0], 0xEAA127FA, 11);
    MD5_STEP(H, c, d, a, b, x[3], 0xD4EF3085, 16);
    MD5_STEP(H, b, c, d, a, x[6], 0x04881D05, 23);
    MD5_STEP(H, a, b, c, d, x[9], 0xD9D4D039, 4);
    MD5_STEP(H, d, a, b, c, x[12], 0xE6DB99E5, 11);
    MD5_STEP(H, c, d, a, b, x[15], 0x1FA27CF8, 16);
    MD5_STEP(H, b, c, d, a, x[2], 0xC4AC5665, 23);

    // The index goes up by 7 modulo 16: 0, 7, 14, then 21, which is 5.
    MD5_STEP(I, a, b, c, d, x[0], 0xF4292244, 6);
    MD5_STEP(I, d, a, b, c, x[7], 0x432AFF97, 10);
    MD5_STEP(I, c, d, a, b, x[14], 0xAB9423A7, 15);
    MD5_STEP(I, b, c, d, a, x[5], 0xFC93A039, 21);
    MD5_STEP(I, a, b, c, d, x[12], 0x655B59C3, 6);
    MD5_STEP(I, d, a, b, c, x[3], 0x8F0CCC92, 10);
    MD5_STEP(I, c, d, a, b, x[10], 0xFFEFF47D, 15);
    MD5_STEP(I, b, c, d, a, x[1], 0x85845DD1, 21);
    MD5_STEP(I, a, b, c, d, x[8], 0x6FA87E4F, 6);
    MD5_STEP(I, d, a, b, c, x[15], 0xFE2CE6E0, 10);
    MD5_STEP(I, c, d, a, b, x[6], 0xA3014314, 15);
    MD5_STEP(I, b, c, d, a, x[13], 0x4E0811A1, 21);
    MD5_STEP(I, a, b, c, d, x[4], 0xF7537E82, 6);
    MD5_STEP(I, d, a, b, c, x[11], 0xBD3AF235, 10);
    MD5_STEP(I, c, d, a, b, x[2], 0x2AD7D2BB, 15);
    MD5_STEP(I, b, c, d, a, x[9], 0xEB86D391, 21);

    // Adding the old state chains the blocks: the sum is the start value of the next one.
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
  }
}

void CMD5::Update(const BYTE* pbData, uint32_t ulDataLen) {
  if (ulDataLen == 0 || pbData == nullptr) return;
  // Must be read before the count grows. After 100 bytes the count is 800 bits, and (800 >> 3) &
  // 63 gives 36 bytes held.
  uint32_t used = (m_count[0] >> 3) & 63;
  // The cast comes before the shift because 0x20000000 bytes are 2^32 bits, which would be 0 in 32
  // bits; here the carry reaches m_count[1].
  uint64_t bits = ((static_cast<uint64_t>(m_count[1]) << 32) | m_count[0]) + (static_cast<uint64_t>(ulDataLen) << 3);
  m_count[0] = static_cast<uint32_t>(bits);
  m_count[1] = static_cast<uint32_t>(bits >> 32);
  cvhash::AbsorbBlocks(m_buffer, used, pbData, ulDataLen,
                       [this](const uint8_t* p, size_t n) { Compress(m_state, p, n); });
}

void CMD5::Final(BYTE* pbDigest) {
  uint32_t used = (m_count[0] >> 3) & 63;
  uint64_t bits = (static_cast<uint64_t>(m_count[1]) << 32) | m_count[0];
  cvhash::FinishBlocks(m_buffer, used, bits, false, [this](const uint8_t* p, size_t n) { Compress(m_state, p, n); });
  for (int i = 0; i < 4; ++i) Store32LE(pbDigest + 4 * i, m_state[i]);
  Wipe();
}

// All members are arrays held by value, so the implicit copy carries the running state and shares
// nothing with the original.
ISoftHash* CMD5::Clone() const { return new (std::nothrow) CMD5(*this); }

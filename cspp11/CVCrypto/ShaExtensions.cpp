// SHA-1 and SHA-256 compression on the CPU's SHA extensions (SHA-NI), with SSSE3/SSE4.1 shuffles.
// Chosen at run time; the portable cores in CSHA1.cpp and CSHA256.cpp serve every other CPU.
#include "CVCrypto/ShaExtensions.h"

#include <cpuid.h>
#include <immintrin.h>

#include <atomic>

namespace cvhash {

namespace {

bool DetectShaExtensions() {
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return false;
  // Both bits are saved now because the second query overwrites ecx. Either query returns 0 when
  // the processor does not offer that leaf, and the answer is then no.
  bool ssse3 = (ecx & bit_SSSE3) != 0, sse41 = (ecx & bit_SSE4_1) != 0;
  if (!__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx)) return false;
  return ssse3 && sse41 && (ebx & bit_SHA) != 0;
}

// One switch for the whole process, read by UseShaExtensions and set by AllowShaExtensions; it
// starts out permitting the extensions.
std::atomic<bool>& Allowed() {
  static std::atomic<bool> allowed(true);
  return allowed;
}

}  // namespace

// The 16-byte alignment is required by the aligned load in SHA256_GROUP, which would fault
// otherwise. Each group reads four constants, 16 bytes further on, so the alignment holds
// throughout.
alignas(16) const uint32_t kSha256K[64] = {
    0x428A2F98, 0x71374491, 0xB5C0FBCF, 0xE9B5DBA5, 0x3956C25B, 0x59F111F1, 0x923F82A4, 0xAB1C5ED5,
    0xD807AA98, 0x12835B01, 0x243185BE, 0x550C7DC3, 0x72BE5D74, 0x80DEB1FE, 0x9BDC06A7, 0xC19BF174,
    0xE49B69C1, 0xEFBE4786, 0x0FC19DC6, 0x240CA1CC, 0x2DE92C6F, 0x4A7484AA, 0x5CB0A9DC, 0x76F988DA,
    0x983E5152, 0xA831C66D, 0xB00327C8, 0xBF597FC7, 0xC6E00BF3, 0xD5A79147, 0x06CA6351, 0x14292967,
    0x27B70A85, 0x2E1B2138, 0x4D2C6DFC, 0x53380D13, 0x650A7354, 0x766A0ABB, 0x81C2C92E, 0x92722C85,
    0xA2BFE8A1, 0xA81A664B, 0xC24B8B70, 0xC76C51A3, 0xD192E819, 0xD6990624, 0xF40E3585, 0x106AA070,
    0x19A4C116, 0x1E376C08, 0x2748774C, 0x34B0BCB5, 0x391C0CB3, 0x4ED8AA4A, 0x5B9CCA4F, 0x682E6FF3,
    0x748F82EE, 0x78A5636F, 0x84C87814, 0x8CC70208, 0x90BEFFFA, 0xA4506CEB, 0xBEF9A3F7, 0xC67178F2};

bool CpuHasShaExtensions() {
  // The processor is queried once, on the first call; C++ makes this initialisation safe between
  // threads.
  static const bool has = DetectShaExtensions();
  return has;
}

// The switch can only turn the extensions off: permission does not help a processor that lacks
// them. Relaxed ordering is enough because the flag guards no other data.
bool UseShaExtensions() { return CpuHasShaExtensions() && Allowed().load(std::memory_order_relaxed); }

void AllowShaExtensions(bool allow) { Allowed().store(allow, std::memory_order_relaxed); }

// Four SHA-256 rounds of group i (rounds 4i..4i+3) on message vector m[i % 4]; the message schedule
// for later groups is advanced alongside.
#define SHA256_GROUP(i, M0, M1, M2, M3)                                                                              \
  do {                                                                                                               \
    if ((i) < 4) M0 = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(blocks + 16 * (i))), kMask); \
    msg = _mm_add_epi32(M0, _mm_load_si128(reinterpret_cast<const __m128i*>(kSha256K + 4 * (i))));                   \
    state1 = _mm_sha256rnds2_epu32(state1, state0, msg);                                                             \
    if ((i) >= 3 && (i) <= 14) {                                                                                     \
      tmp = _mm_alignr_epi8(M0, M3, 4);                                                                              \
      M1 = _mm_sha256msg2_epu32(_mm_add_epi32(M1, tmp), M0);                                                         \
    }                                                                                                                \
    msg = _mm_shuffle_epi32(msg, 0x0E);                                                                              \
    state0 = _mm_sha256rnds2_epu32(state0, state1, msg);                                                             \
    if ((i) >= 1 && (i) <= 12) M3 = _mm_sha256msg1_epu32(M3, M0);                                                    \
  } while (0)

// The target attribute enables these instructions for this function alone, so it may run only
// where CpuHasShaExtensions is true; elsewhere they are illegal instructions. The state is
// rearranged once before and once after the loop, and zero blocks give it back unchanged.
__attribute__((target("sha,sse4.1"))) void Sha256CompressShaExt(uint32_t state[8], const uint8_t* blocks,
                                                                size_t nBlocks) {
  // Reverses the bytes within each 32-bit word and keeps the word order: 61 62 63 64 in memory
  // becomes 0x61626364.
  const __m128i kMask = _mm_set_epi64x(0x0C0D0E0F08090A0BULL, 0x0405060700010203ULL);
  __m128i tmp = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&state[0]));
  __m128i state1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&state[4]));
  // The letters name the lanes from the highest down. The round instruction wants A, B, E, F in
  // one register and C, D, G, H in the other, not the plain order of the state array.
  tmp = _mm_shuffle_epi32(tmp, 0xB1);                // CDAB
  state1 = _mm_shuffle_epi32(state1, 0x1B);          // EFGH
  // Must come before the next line, which overwrites the E and F lanes taken here.
  __m128i state0 = _mm_alignr_epi8(tmp, state1, 8);  // ABEF
  state1 = _mm_blend_epi16(state1, tmp, 0xF0);       // CDGH

  for (; nBlocks != 0; --nBlocks, blocks += 64) {
    __m128i saveAbef = state0, saveCdgh = state1, msg, m0, m1, m2, m3;
    // Each group makes two double rounds, with a shuffle bringing the upper two words down for the
    // second. The two state registers swap roles in between and are back in place at the end of
    // the group.
    SHA256_GROUP(0, m0, m1, m2, m3);
    SHA256_GROUP(1, m1, m2, m3, m0);
    SHA256_GROUP(2, m2, m3, m0, m1);
    // The first group to finish a new vector. For w[16..19], group 1 has mixed w[1..4] into m0;
    // this group adds w[9..12] and the part from w[14] onwards, and group 4 uses the result.
    SHA256_GROUP(3, m3, m0, m1, m2);
    SHA256_GROUP(4, m0, m1, m2, m3);
    SHA256_GROUP(5, m1, m2, m3, m0);
    SHA256_GROUP(6, m2, m3, m0, m1);
    SHA256_GROUP(7, m3, m0, m1, m2);
    SHA256_GROUP(8, m0, m1, m2, m3);
    SHA256_GROUP(9, m1, m2, m3, m0);
    SHA256_GROUP(10, m2, m3, m0, m1);
    SHA256_GROUP(11, m3, m0, m1, m2);
    SHA256_GROUP(12, m0, m1, m2, m3);
    // Preparation tapers off: a vector is begun three groups ahead and finished one group ahead,
    // so nothing new is begun after group 12 or finished after group 14.
    SHA256_GROUP(13, m1, m2, m3, m0);
    SHA256_GROUP(14, m2, m3, m0, m1);
    SHA256_GROUP(15, m3, m0, m1, m2);
    // Adds the state from before the block, lane by lane modulo 2^32; this sum is the chaining
    // value for the next block.
    state0 = _mm_add_epi32(state0, saveAbef);
    state1 = _mm_add_epi32(state1, saveCdgh);
  }

  // Undoes the rearrangement so that A and E end in the lowest lanes and are stored first.
  tmp = _mm_shuffle_epi32(state0, 0x1B);        // FEBA
  state1 = _mm_shuffle_epi32(state1, 0xB1);     // DCHG
  state0 = _mm_blend_epi16(tmp, state1, 0xF0);  // DCBA
  state1 = _mm_alignr_epi8(state1, tmp, 8);     // HGFE
  _mm_storeu_si128(reinterpret_cast<__m128i*>(&state[0]), state0);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(&state[4]), state1);
}

#undef SHA256_GROUP

// Four SHA-1 rounds of group i (rounds 4i..4i+3) on message vector M0 = w[i % 4]; EC is the E
// value that enters these rounds, EN receives the one for the next group.
#define SHA1_GROUP(i, EC, EN, M0, M1, M2, M3)                                                                        \
  do {                                                                                                               \
    if ((i) < 4) M0 = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(blocks + 16 * (i))), kMask); \
    if ((i) == 0)                                                                                                    \
      EC = _mm_add_epi32(EC, M0);                                                                                    \
    else                                                                                                             \
      EC = _mm_sha1nexte_epu32(EC, M0);                                                                              \
    EN = abcd;                                                                                                       \
    if ((i) >= 3 && (i) <= 18) M1 = _mm_sha1msg2_epu32(M1, M0);                                                      \
    abcd = _mm_sha1rnds4_epu32(abcd, EC, (i) / 5);                                                                   \
    if ((i) >= 1 && (i) <= 16) M3 = _mm_sha1msg1_epu32(M3, M0);                                                      \
    if ((i) >= 2 && (i) <= 17) M2 = _mm_xor_si128(M2, M0);                                                           \
  } while (0)

__attribute__((target("sha,sse4.1"))) void Sha1CompressShaExt(uint32_t state[5], const uint8_t* blocks,
                                                              size_t nBlocks) {
  // Reverses all 16 bytes, unlike the SHA-256 mask: the words are byte-swapped and the first one
  // also moves to the top lane, where the SHA-1 instructions expect it.
  const __m128i kMask = _mm_set_epi64x(0x0001020304050607ULL, 0x08090A0B0C0D0E0FULL);
  __m128i abcd = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(state)), 0x1B);
  // E sits alone in the top lane, so adding the first message vector to it changes only that
  // vector's first word.
  __m128i e0 = _mm_set_epi32(static_cast<int>(state[4]), 0, 0, 0);

  for (; nBlocks != 0; --nBlocks, blocks += 64) {
    __m128i saveAbcd = abcd, saveE0 = e0, e1, m0, m1, m2, m3;
    // Only this group adds E directly. Later ones get it from A as it stood four rounds earlier,
    // rotated left by 30 inside sha1nexte, which is why e0 and e1 take turns holding the saved
    // abcd.
    SHA1_GROUP(0, e0, e1, m0, m1, m2, m3);
    SHA1_GROUP(1, e1, e0, m1, m2, m3, m0);
    SHA1_GROUP(2, e0, e1, m2, m3, m0, m1);
    // Completes w[16..19] in m0, begun in group 1 and XORed with w[8..11] in group 2.
    SHA1_GROUP(3, e1, e0, m3, m0, m1, m2);
    SHA1_GROUP(4, e0, e1, m0, m1, m2, m3);
    // The round function and constant change every 20 rounds, or five groups: i / 5 is 1 from
    // here, 2 from group 10 and 3 from group 15. The instruction needs it as a compile-time
    // constant, so the groups are written out.
    SHA1_GROUP(5, e1, e0, m1, m2, m3, m0);
    SHA1_GROUP(6, e0, e1, m2, m3, m0, m1);
    SHA1_GROUP(7, e1, e0, m3, m0, m1, m2);
    SHA1_GROUP(8, e0, e1, m0, m1, m2, m3);
    SHA1_GROUP(9, e1, e0, m1, m2, m3, m0);
    SHA1_GROUP(10, e0, e1, m2, m3, m0, m1);
    SHA1_GROUP(11, e1, e0, m3, m0, m1, m2);
    SHA1_GROUP(12, e0, e1, m0, m1, m2, m3);
    SHA1_GROUP(13, e1, e0, m1, m2, m3, m0);
    SHA1_GROUP(14, e0, e1, m2, m3, m0, m1);
    SHA1_GROUP(15, e1, e0, m3, m0, m1, m2);
    // The last group to begin a message vector, the one for group 19, which groups 17 and 18 then
    // complete.
    SHA1_GROUP(16, e0, e1, m0, m1, m2, m3);
    SHA1_GROUP(17, e1, e0, m1, m2, m3, m0);
    SHA1_GROUP(18, e0, e1, m2, m3, m0, m1);
    SHA1_GROUP(19, e1, e0, m3, m0, m1, m2);
    // e0 holds abcd from before the last four rounds, so this one instruction derives the final E
    // and adds the saved one.
    e0 = _mm_sha1nexte_epu32(e0, saveE0);
    abcd = _mm_add_epi32(abcd, saveAbcd);
  }

  // Reverses the lanes again so that A is stored first; E is then taken from the top lane.
  _mm_storeu_si128(reinterpret_cast<__m128i*>(state), _mm_shuffle_epi32(abcd, 0x1B));
  state[4] = static_cast<uint32_t>(_mm_extract_epi32(e0, 3));
}

#undef SHA1_GROUP

}  // namespace cvhash

// The ciphers against OpenSSL's EVP implementations over random keys, vectors, lengths and split
// points, in place and out of place, with CBC chains continued over calls. Single DES is compared with
// DES-EDE3 under three equal keys, which the default provider offers.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <random>
#include <vector>

#include "CVCrypto/HashVectorFile.h"
#include "CVCrypto/Sm4Func.h"
#include "CVCrypto/SymmCipher.h"

namespace {

using Bytes = std::vector<uint8_t>;

// OpenSSL's answer for the whole buffer in one call, without padding.
Bytes OpenSSLCrypt(const EVP_CIPHER* cipher, const Bytes& key, const Bytes& iv, const Bytes& in, bool encrypt) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  // With padding off the output has the input's length; the extra 32 bytes are spare room that the
  // final resize cuts away.
  Bytes out(in.size() + 32);
  int n1 = 0, n2 = 0;
  // The chain stops at the first failing step, so a null context is not used further. Without
  // padding, the final step fails for a block mode whose input is not a whole number of blocks,
  // while OFB takes any length.
  bool ok = ctx &&
            EVP_CipherInit_ex(ctx, cipher, nullptr, key.data(), iv.empty() ? nullptr : iv.data(), encrypt) == 1 &&
            EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
            EVP_CipherUpdate(ctx, out.data(), &n1, in.data(), static_cast<int>(in.size())) == 1 &&
            EVP_CipherFinal_ex(ctx, out.data() + n1, &n2) == 1;
  EVP_CIPHER_CTX_free(ctx);
  EXPECT_TRUE(ok) << EVP_CIPHER_get0_name(cipher);
  out.resize(static_cast<size_t>(n1 + n2));
  return out;
}

struct Case {
  stdAlgID alg;
  const char* ecb;
  const char* cbc;
  uint32_t block, keyLen;   // the key OpenSSL takes
  uint32_t minKey, maxKey;  // key lengths we give the dispatch
};

// The OpenSSL key for the bytes the dispatch uses of a key of the given length.
Bytes OpenSSLKey(const Case& c, const Bytes& key) {
  // Keys are sized first and filled in place (GCC 12 at -O3 misjudges inserts into short vectors).
  if (c.alg == CV_ALGID_DES) {
    // Encrypt, decrypt, encrypt under one key collapses to a single DES encryption, so the first 8
    // bytes are repeated three times. Later key bytes are dropped: a 13-byte key gives bytes 0 to
    // 7 in each third.
    Bytes k(24);
    for (size_t i = 0; i < 3; ++i) std::copy(key.begin(), key.begin() + 8, k.begin() + 8 * i);
    return k;
  }
  if (c.alg == CV_ALGID_SM4) return Bytes(key.begin(), key.begin() + 16);
  Bytes k = key;
  // A 16-byte key K1 K2 is widened to K1 K2 K1, its three-key form. DES-EDE reads just the first
  // 16 bytes, so the widening does not alter its result.
  if (k.size() == 16) {
    k.resize(24);
    std::copy(key.begin(), key.begin() + 8, k.begin() + 16);
  }
  return k;
}

// A row with equal minKey and maxKey fixes the key length. The DES and SM4 rows span a range, to
// show that surplus key bytes have no effect on the result. CV_ALGID_3DES appears twice, once for
// each key length it is tested with.
const Case kCases[] = {
    {CV_ALGID_DES, "DES-EDE3-ECB", "DES-EDE3-CBC", 8, 24, 8, 24},
    {CV_ALGID_3DES_112, "DES-EDE-ECB", "DES-EDE-CBC", 8, 16, 16, 16},
    {CV_ALGID_3DES, "DES-EDE3-ECB", "DES-EDE3-CBC", 8, 24, 24, 24},
    {CV_ALGID_3DES, "DES-EDE-ECB", "DES-EDE-CBC", 8, 16, 16, 16},
    {CV_ALGID_SM4, "SM4-ECB", "SM4-CBC", 16, 16, 16, 32},
};

class CipherOpenSSL : public testing::Test {
 protected:
  void SetUp() override {
    // The seed is kept so that each test can print it in its trace; putting that value here
    // replays a failing run.
    m_seed = std::random_device{}();
    m_rng.seed(m_seed);
  }
  Bytes Random(size_t n) {
    Bytes b(n);
    for (auto& x : b) x = static_cast<uint8_t>(m_rng());
    return b;
  }
  // Gives a value from 0 to n - 1, and 0 for n == 0, where the modulo would divide by zero.
  size_t Below(size_t n) { return n == 0 ? 0 : m_rng() % n; }

  uint32_t m_seed = 0;
  std::mt19937 m_rng;
};

TEST_F(CipherOpenSSL, RandomBuffersSplitInPlaceAndOutOfPlace) {
  SCOPED_TRACE(testing::Message() << "seed " << m_seed);
  for (const Case& c : kCases) {
    const EVP_CIPHER* ecb = EVP_get_cipherbyname(c.ecb);
    const EVP_CIPHER* cbc = EVP_get_cipherbyname(c.cbc);
    ASSERT_TRUE(ecb && cbc) << c.ecb;
    for (int round = 0; round < 150; ++round) {
      // Four rounds cover the combinations: remainder 0 is ECB out of place, 1 CBC out of place, 2
      // ECB in place, 3 CBC in place.
      const bool withIV = round % 2 == 1, inPlace = round % 4 >= 2;
      // The + 1 makes maxKey reachable: for DES, 8 + Below(17) gives 8 to 24.
      const uint32_t keyLen = static_cast<uint32_t>(c.minKey + Below(c.maxKey - c.minKey + 1));
      const Bytes key = Random(keyLen), iv0 = Random(c.block);
      // Zero to eleven blocks, so the empty buffer is tested too.
      const size_t blocks = Below(12);
      const Bytes plain = Random(blocks * c.block);
      // The split falls on a block boundary from 0 to the full length, so either call may get no
      // data. With 5 blocks of 8 bytes it is one of 0, 8, 16, 24, 32 or 40.
      const size_t split = Below(blocks + 1) * c.block;
      SCOPED_TRACE(testing::Message() << std::hex << "alg " << c.alg << std::dec << " key " << keyLen << " blocks "
                                      << blocks << " split " << split << (withIV ? " CBC" : " ECB")
                                      << (inPlace ? " in place" : ""));
      const Bytes expected = OpenSSLCrypt(withIV ? cbc : ecb, OpenSSLKey(c, key), withIV ? iv0 : Bytes(), plain, true);

      // Encrypt in two calls that share one vector buffer.
      Bytes out = inPlace ? plain : Bytes(plain.size(), 0), iv = iv0;
      stdAlgID alg = c.alg;
      uint8_t* pIV = withIV ? iv.data() : nullptr;
      const uint32_t lens[2] = {static_cast<uint32_t>(split), static_cast<uint32_t>(plain.size() - split)};
      size_t off = 0;
      // iv is not reset between the calls. The second must continue from what the first left
      // there, or the joined output would differ from OpenSSL's single call.
      for (uint32_t len : lens) {
        const uint8_t* src = inPlace ? out.data() + off : plain.data() + off;
        ASSERT_EQ(SymmEncrypt(&alg, key.data(), &keyLen, src, &len, out.data() + off, pIV), CVR_OK);
        off += len;
      }
      ASSERT_EQ(BytesToHex(out), BytesToHex(expected));
      if (withIV && blocks > 0) {
        // The next CBC block is chained to the last ciphertext block, so that block must be left
        // in the vector buffer.
        EXPECT_EQ(BytesToHex(iv), BytesToHex(expected.data() + expected.size() - c.block, c.block));
      }
      if (withIV && blocks == 0) {
        // Two empty calls have no ciphertext block to store, so the vector must stay unchanged.
        EXPECT_EQ(iv, iv0);
      }

      // Decrypt at another split point, compare with OpenSSL's decryption too.
      const size_t split2 = Below(blocks + 1) * c.block;
      const uint32_t lens2[2] = {static_cast<uint32_t>(split2), static_cast<uint32_t>(plain.size() - split2)};
      Bytes back = inPlace ? expected : Bytes(plain.size(), 0);
      // Encryption has advanced the vector, so decryption starts again from iv0. pIV is reused,
      // which relies on this equal-sized assignment keeping iv's storage.
      iv = iv0;
      off = 0;
      for (uint32_t len : lens2) {
        const uint8_t* src = inPlace ? back.data() + off : expected.data() + off;
        ASSERT_EQ(SymmDecrypt(&alg, key.data(), &keyLen, src, &len, back.data() + off, pIV), CVR_OK);
        off += len;
      }
      EXPECT_EQ(BytesToHex(back), BytesToHex(plain));
      EXPECT_EQ(BytesToHex(back), BytesToHex(OpenSSLCrypt(withIV ? cbc : ecb, OpenSSLKey(c, key),
                                                          withIV ? iv0 : Bytes(), expected, false)));
      if (withIV && blocks > 0) {
        // Decryption also chains on ciphertext, so the vector ends as the last block of its input,
        // not of the plaintext. In place, that block has to be saved before it is overwritten.
        EXPECT_EQ(BytesToHex(iv), BytesToHex(expected.data() + expected.size() - c.block, c.block));
      }
    }
  }
}

// The SM4 functions of the key derivation: ECB, CBC decryption, two-block CBC encryption and OFB over
// any length, out of place and in place.
TEST_F(CipherOpenSSL, Sm4FunctionsOverRandomInputs) {
  SCOPED_TRACE(testing::Message() << "seed " << m_seed);
  const EVP_CIPHER* ecb = EVP_get_cipherbyname("SM4-ECB");
  const EVP_CIPHER* cbc = EVP_get_cipherbyname("SM4-CBC");
  const EVP_CIPHER* ofb = EVP_get_cipherbyname("SM4-OFB");
  ASSERT_TRUE(ecb && cbc && ofb);
  for (int round = 0; round < 200; ++round) {
    const Bytes key = Random(16), iv = Random(16);
    // Lengths of 1 to 100 mostly end in a partial OFB block. Zero is left out because SM4_OFB
    // answers it with 1.
    const size_t len = 1 + Below(100), blocks = 1 + Below(6);
    SCOPED_TRACE(testing::Message() << "len " << len << " blocks " << blocks);
    const Bytes in = Random(len), whole = Random(blocks * 16);
    Bytes out(len), inplace = in;
    ASSERT_EQ(SM4_OFB(key.data(), iv.data(), in.data(), len, out.data()), 0);
    ASSERT_EQ(SM4_OFB(key.data(), iv.data(), inplace.data(), len, inplace.data()), 0);
    const Bytes ofbExpected = OpenSSLCrypt(ofb, key, iv, in, true);
    EXPECT_EQ(BytesToHex(out), BytesToHex(ofbExpected));
    EXPECT_EQ(BytesToHex(inplace), BytesToHex(ofbExpected));

    Bytes e(whole.size()), d(whole.size());
    ASSERT_EQ(SM4_ECBEncrypt(key.data(), whole.data(), whole.size(), e.data()), 0);
    EXPECT_EQ(BytesToHex(e), BytesToHex(OpenSSLCrypt(ecb, key, Bytes(), whole, true)));
    // Random bytes are decrypted here rather than e, so an encryption error cannot cancel out a
    // matching decryption error. Without padding, any whole blocks are valid ciphertext.
    ASSERT_EQ(SM4_ECBDecrypt(key.data(), whole.data(), whole.size(), d.data()), 0);
    EXPECT_EQ(BytesToHex(d), BytesToHex(OpenSSLCrypt(ecb, key, Bytes(), whole, false)));
    Bytes c = whole;
    ASSERT_EQ(SM4_CBCDecrypt(key.data(), iv.data(), c.data(), c.size(), c.data()), 0);
    EXPECT_EQ(BytesToHex(c), BytesToHex(OpenSSLCrypt(cbc, key, iv, whole, false)));

    // The minimum keeps the end iterator inside whole when there is one block; that round then
    // skips the two-block function.
    const Bytes two(whole.begin(), whole.begin() + std::min<size_t>(32, whole.size()));
    if (two.size() == 32) {
      Bytes e2(32);
      ASSERT_EQ(SM4_CBCEncrypt2(key.data(), iv.data(), two.data(), e2.data()), 0);
      EXPECT_EQ(BytesToHex(e2), BytesToHex(OpenSSLCrypt(cbc, key, iv, two, true)));
    }
  }
}

TEST(Sm4Functions, LengthRulesAndXor) {
  const Bytes key(16, 0x11), iv(16, 0x22), in(48, 0x33);
  Bytes out(48, 0xEE);
  // The lengths 15, 17 and 40 are not multiples of 16, and OFB refuses 0. Each refusal returns 1
  // and must leave the 0xEE fill untouched.
  EXPECT_EQ(SM4_ECBEncrypt(key.data(), in.data(), 15, out.data()), 1);
  EXPECT_EQ(SM4_ECBDecrypt(key.data(), in.data(), 17, out.data()), 1);
  EXPECT_EQ(SM4_CBCDecrypt(key.data(), iv.data(), in.data(), 40, out.data()), 1);
  EXPECT_EQ(SM4_OFB(key.data(), iv.data(), in.data(), 0, out.data()), 1);
  EXPECT_EQ(out, Bytes(48, 0xEE));
  // Unlike OFB, ECB accepts an empty input and writes nothing.
  EXPECT_EQ(SM4_ECBEncrypt(key.data(), in.data(), 0, out.data()), 0);
  EXPECT_EQ(SM4_EncryptBlock(nullptr, in.data(), out.data()), 1);
  EXPECT_EQ(out, Bytes(48, 0xEE));

  // The schedule's first round key: FK and CK of the standard under the example key.
  const uint8_t example[16] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef,
                               0xfe, 0xdc, 0xba, 0x98, 0x76, 0x54, 0x32, 0x10};
  uint32_t rk[32];
  ASSERT_EQ(SM4_KeySchedule(example, rk), 0);
  EXPECT_EQ(rk[0], 0xf12186f9u);
  // Round keys are derived from earlier ones, so the last value depends on the whole chain of
  // steps.
  EXPECT_EQ(rk[31], 0x9124a012u);

  // Every offset and length around the word boundaries against a byte-wise XOR.
  Bytes a(64), b(64);
  // The odd multipliers keep all 64 values in each buffer distinct modulo 256, so a byte taken
  // from the wrong position shows up.
  for (size_t i = 0; i < 64; ++i) a[i] = static_cast<uint8_t>(i * 7 + 1), b[i] = static_cast<uint8_t>(i * 13 + 5);
  for (size_t off = 0; off < 4; ++off) {
    for (size_t len = 0; len <= 40; ++len) {
      // Both buffers start with the same fill and are compared whole, which catches writes outside
      // the range. For offset 3 and length 40, only bytes 3 to 42 may change.
      Bytes x(64, 0xEE), expected(64, 0xEE);
      for (size_t i = 0; i < len; ++i) expected[off + i] = a[off + i] ^ b[i];
      ASSERT_EQ(SM4_Xor(a.data() + off, b.data(), x.data() + off, len), 0);
      EXPECT_EQ(x, expected) << "offset " << off << " length " << len;
    }
  }
  Bytes x16(16);
  // Offsets 1 and 3 give the two inputs different alignments.
  ASSERT_EQ(SM4_Xor16(a.data() + 1, b.data() + 3, x16.data()), 0);
  for (size_t i = 0; i < 16; ++i) EXPECT_EQ(x16[i], a[1 + i] ^ b[3 + i]);
}

}  // namespace

// The free-standing SM3 and HMAC-SM3 against the GB/T 32905 vectors and OpenSSL.
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstring>
#include <random>

#include "CVCrypto/HashVectorFile.h"
#include "CVCrypto/SM3.h"

namespace {

// Returns the digest of msg fed in pieces of chunk bytes, the last one shorter when the length
// does not divide evenly: 130 bytes at 64 go in as 64, 64 and 2. chunk must not be 0, or the loop
// would never advance. An empty message gets no update at all, just init and final.
std::vector<uint8_t> Sm3Chunked(const std::vector<uint8_t>& msg, size_t chunk) {
  SM3_CONTEXT ctx;
  SM3_Init(&ctx);
  for (size_t off = 0; off < msg.size(); off += chunk) {
    size_t n = std::min(chunk, msg.size() - off);
    SM3_Update(&ctx, msg.data() + off, static_cast<uint32_t>(n));
  }
  std::vector<uint8_t> out(32);
  SM3_Final(&ctx, out.data());
  return out;
}

// The reference HMAC, computed by OpenSSL's EVP_MAC interface with SM3 as its digest.
std::vector<uint8_t> OpenSslHmacSm3(const std::vector<uint8_t>& key, const std::vector<uint8_t>& data) {
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
  // A writable array, because the parameter constructor takes a non-const char pointer; the length
  // 0 passed with it makes OpenSSL measure the string itself.
  char digest[] = "SM3";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                         OSSL_PARAM_construct_end()};
  std::vector<uint8_t> out(32);
  size_t outLen = 0;
  static const uint8_t kEmpty = 0;
  // An empty vector may hand out a null pointer, which OpenSSL reads as "no key given". The
  // address of a dummy byte with length 0 states an empty key instead.
  EXPECT_EQ(1, EVP_MAC_init(ctx, key.empty() ? &kEmpty : key.data(), key.size(), params));
  EXPECT_EQ(1, EVP_MAC_update(ctx, data.data(), data.size()));
  EXPECT_EQ(1, EVP_MAC_final(ctx, out.data(), &outLen, out.size()));
  EXPECT_EQ(32u, outLen);
  EVP_MAC_CTX_free(ctx);
  EVP_MAC_free(mac);
  return out;
}

std::vector<uint8_t> RandomBytes(size_t n) {
  std::vector<uint8_t> v(n);
  if (n != 0) RAND_bytes(v.data(), static_cast<int>(n));
  return v;
}

}  // namespace

TEST(SM3, PublishedVectorsOneShotAndSplit) {
  int seen = 0;
  for (const HashVector& v : LoadHashVectors("crypto/hash_vectors.txt")) {
    if (v.section != "SM3") continue;
    ++seen;
    std::vector<uint8_t> out(32);
    SM3_Digest(v.message.data(), static_cast<uint32_t>(v.message.size()), out.data());
    EXPECT_EQ(BytesToHex(v.digest), BytesToHex(out)) << "line " << v.line << " one-shot";
    // Around the 64-byte block: 1 fills the buffer byte by byte, 63 makes updates straddle block
    // borders, 64 passes whole blocks.
    for (size_t chunk : {1, 63, 64})
      EXPECT_EQ(BytesToHex(v.digest), BytesToHex(Sm3Chunked(v.message, chunk)))
          << "line " << v.line << " chunk " << chunk;
  }
  // Fails the test when the vector file yields too few SM3 entries, so that an empty loop cannot
  // pass.
  EXPECT_GE(seen, 6);
}

TEST(SM3, MatchesOpenSslOverRandomLengthsAndSplits) {
  std::mt19937 rng(1234);
  for (int i = 0; i < 200; ++i) {
    std::vector<uint8_t> msg = RandomBytes(rng() % 600);
    uint8_t ref[32];
    unsigned refLen = 0;
    ASSERT_EQ(1, EVP_Digest(msg.data(), msg.size(), ref, &refLen, EVP_sm3(), nullptr));
    // The split lies in 0 to size - 1, so the first update may be empty; the test for an empty
    // message avoids a modulo by zero.
    size_t split = msg.empty() ? 0 : rng() % msg.size();
    SM3_CONTEXT ctx;
    SM3_Init(&ctx);
    SM3_Update(&ctx, msg.data(), static_cast<uint32_t>(split));
    SM3_Update(&ctx, msg.data() + split, static_cast<uint32_t>(msg.size() - split));
    uint8_t out[32];
    SM3_Final(&ctx, out);
    ASSERT_EQ(BytesToHex(ref, 32), BytesToHex(out, 32)) << "length " << msg.size() << " split " << split;
  }
}

TEST(SM3, HmacMatchesOpenSslForKeyLengthsAroundTheBlock) {
  // HMAC pads keys of up to one block (64 bytes) with zeros and hashes longer ones first, so 63,
  // 64 and 65 sit on both sides of that switch.
  for (size_t keyLen : {0, 1, 16, 32, 63, 64, 65, 100, 200}) {
    std::vector<uint8_t> key = RandomBytes(keyLen);
    for (size_t dataLen : {0, 3, 64, 129}) {
      std::vector<uint8_t> data = RandomBytes(dataLen);
      uint8_t out[32];
      SM3_HMAC(key.data(), static_cast<uint32_t>(key.size()), data.data(), static_cast<uint32_t>(data.size()), out);
      EXPECT_EQ(BytesToHex(OpenSslHmacSm3(key, data)), BytesToHex(out, 32)) << "key " << keyLen << " data " << dataLen;

      // The streaming form, split in two.
      SM3_CONTEXT ctx;
      SM3_HMAC_Init(&ctx, key.data(), static_cast<uint32_t>(key.size()));
      // 129 bytes split into 64 and 65, 3 into 1 and 2, and 0 into two empty updates.
      SM3_HMAC_Update(&ctx, data.data(), static_cast<uint32_t>(dataLen / 2));
      SM3_HMAC_Update(&ctx, data.data() + dataLen / 2, static_cast<uint32_t>(dataLen - dataLen / 2));
      uint8_t streamed[32];
      SM3_HMAC_Final(&ctx, streamed);
      EXPECT_EQ(BytesToHex(out, 32), BytesToHex(streamed, 32));
    }
  }
}

// 65 bytes is the shortest key that HMAC replaces by its digest, so keying with the 32-byte digest
// directly must give the same result.
TEST(SM3, HmacLongKeyEqualsHmacWithItsDigest) {
  std::vector<uint8_t> key = RandomBytes(65), data = RandomBytes(40);
  uint8_t keyDigest[32], a[32], b[32];
  SM3_Digest(key.data(), 65, keyDigest);
  SM3_HMAC(key.data(), 65, data.data(), 40, a);
  SM3_HMAC(keyDigest, 32, data.data(), 40, b);
  EXPECT_EQ(BytesToHex(a, 32), BytesToHex(b, 32));
}

// The key derivation: its argument errors, the suffix property of its output lengths, and a check of
// every selector and length against an independent re-implementation on OpenSSL's SM3 and SM4.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <random>
#include <set>
#include <string>
#include <vector>

#include "CVCrypto/BuiltinSecrets.h"
#include "CVCrypto/HashVectorFile.h"
#include "CVCrypto/KeyDerive.h"
#include "CVPlatform/Settings.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The selectors that the derivation accepts: the multiples of 0x10 from 0x10 to 0x70. Each one
// picks its own constant.
const uint32_t kSelectors[] = {0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70};

Bytes Secret(BuiltinSecret which) {
  Bytes b(BUILTIN_SECRET_LEN);
  EXPECT_EQ(GetBuiltinSecret(which, b.data()), CVR_OK);
  return b;
}

// Maps 0x10 to Derive10, 0x20 to the enumerator after it and so on: 0x40 gives Derive10 + 4 - 1.
// This relies on the seven enumerators being consecutive and in selector order.
BuiltinSecret ConstantOf(uint32_t selector) {
  return static_cast<BuiltinSecret>(static_cast<uint32_t>(BuiltinSecret::Derive10) + selector / 0x10 - 1);
}

// The derivation written again on OpenSSL: SM3 of secret | LE32(selector) | T, then SM4-CBC under
// secret XOR T with the eighth constant as vector; the key is the tail of the 32 bytes.
Bytes Reference(const Bytes& secret, uint32_t selector, uint32_t outLen) {
  const Bytes t = Secret(ConstantOf(selector)), iv = Secret(BuiltinSecret::DeriveIV);
  Bytes msg = secret, d(32), k(16), b(32);
  for (int i = 0; i < 4; ++i) msg.push_back(static_cast<uint8_t>(selector >> (8 * i)));
  msg.insert(msg.end(), t.begin(), t.end());
  EXPECT_EQ(EVP_Digest(msg.data(), msg.size(), d.data(), nullptr, EVP_sm3(), nullptr), 1);
  // A secret shorter than 16 bytes is repeated, so 8 bytes are used twice. Of a longer one only
  // the first 16 count here.
  for (size_t i = 0; i < 16; ++i) k[i] = secret[i % secret.size()] ^ t[i];
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int n = 0;
  // The 32 digest bytes are exactly two SM4 blocks, so a single update writes the whole ciphertext
  // and no final call is needed.
  EXPECT_TRUE(EVP_EncryptInit_ex(ctx, EVP_sm4_cbc(), nullptr, k.data(), iv.data()) == 1 &&
              EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 && EVP_EncryptUpdate(ctx, b.data(), &n, d.data(), 32) == 1);
  EVP_CIPHER_CTX_free(ctx);
  return Bytes(b.end() - outLen, b.end());
}

// Runs the tested function with the fixed arguments these tests share. A failure is recorded as an
// expectation, and the 0xEE fill is returned where nothing was written.
Bytes Derive(const Bytes& secret, uint32_t selector, uint32_t outLen) {
  Bytes out(outLen, 0xEE);
  EXPECT_EQ(
      DeriveKeyFromSecret(secret.data(), static_cast<int32_t>(secret.size()), 0, 0, selector, out.data(), outLen, 1),
      CVR_OK);
  return out;
}

TEST(KeyDerive, ArgumentErrorsWriteNothing) {
  // Longer than the largest length tried, so the case of 33 names bytes that really exist.
  const Bytes secret(40, 0x31);
  const struct {
    // The cases sit just outside the accepted ranges: 8 to 32 bytes for the secret and for the
    // output, and a selector that is a multiple of 0x10 from 0x10 to 0x70. 0x18 and 0x41 lie
    // inside that range but are no multiples, and 0x7000 has the right digits in the wrong byte.
    bool nullSecret;
    int32_t secretLen;
    uint32_t selector;
    bool nullOut;
    uint32_t outLen;
  } cases[] = {
      {false, 7, 0x40, false, 16},  {false, 33, 0x40, false, 16},   {false, 0, 0x40, false, 16},
      {false, -1, 0x40, false, 16}, {true, 16, 0x40, false, 16},    {false, 16, 0x40, false, 7},
      {false, 16, 0x40, false, 33}, {false, 16, 0x40, false, 0},    {false, 16, 0x40, true, 16},
      {false, 16, 0x00, false, 16}, {false, 16, 0x80, false, 16},   {false, 16, 0x18, false, 16},
      {false, 16, 0x41, false, 16}, {false, 16, 0x7000, false, 16},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "secret " << c.secretLen << " selector 0x" << std::hex << c.selector << std::dec
                                    << " out " << c.outLen);
    // 40 bytes is more than any length requested, so a stray write of up to 33 bytes would still
    // land in the buffer and be noticed.
    Bytes out(40, 0xEE);
    EXPECT_EQ(DeriveKeyFromSecret(c.nullSecret ? nullptr : secret.data(), c.secretLen, 0, 0, c.selector,
                                  c.nullOut ? nullptr : out.data(), c.outLen, 1),
              CVR_DERIVE_BAD_ARGUMENT);
    EXPECT_EQ(out, Bytes(40, 0xEE));
  }
  Bytes out(16, 0xEE);
  EXPECT_EQ(DeriveKeyFromDefaultSecret(0x80, out.data(), 16), CVR_DERIVE_BAD_ARGUMENT);
  EXPECT_EQ(DeriveKeyFromDefaultSecret(0x40, out.data(), 33), CVR_DERIVE_BAD_ARGUMENT);
  EXPECT_EQ(out, Bytes(16, 0xEE));
}

TEST(KeyDerive, MatchesIndependentReimplementation) {
  // The seed differs on each run and is part of the failure trace. Putting the printed value here
  // repeats a failing run.
  const uint32_t seed = std::random_device{}();
  std::mt19937 rng(seed);
  SCOPED_TRACE(testing::Message() << "seed " << seed);
  for (uint32_t secretLen = 8; secretLen <= 32; ++secretLen) {
    for (uint32_t selector : kSelectors) {
      Bytes secret(secretLen);
      for (auto& b : secret) b = static_cast<uint8_t>(rng());
      // rng() % 25 is 0 to 24, so the output length covers 8 to 32. It is drawn at random, while
      // secret lengths and selectors are gone through completely.
      const uint32_t outLen = 8 + rng() % 25;
      SCOPED_TRACE(testing::Message() << "secret " << secretLen << " selector 0x" << std::hex << selector << std::dec
                                      << " out " << outLen);
      EXPECT_EQ(BytesToHex(Derive(secret, selector, outLen)), BytesToHex(Reference(secret, selector, outLen)));
    }
  }
}

// A 20-byte secret: only its first 16 bytes enter the key, but all 20 enter the digest.
TEST(KeyDerive, LongSecretUsesEveryByteInTheDigest) {
  Bytes secret(20);
  for (size_t i = 0; i < secret.size(); ++i) secret[i] = static_cast<uint8_t>('0' + i % 10);
  const Bytes base = Derive(secret, 0x70, 16);
  EXPECT_EQ(BytesToHex(base), BytesToHex(Reference(secret, 0x70, 16)));
  Bytes tail = secret;
  // Byte 19 lies beyond the 16 bytes that form the cipher key, so the change can reach the output
  // only through the digest.
  tail[19] ^= 1;
  EXPECT_NE(Derive(tail, 0x70, 16), base);
  EXPECT_EQ(BytesToHex(Derive(tail, 0x70, 16)), BytesToHex(Reference(tail, 0x70, 16)));
}

TEST(KeyDerive, ShorterOutputsAreSuffixesAndSelectorsDiffer) {
  // Using the built-in key string as the secret lets the same results be compared with
  // DeriveKeyFromDefaultSecret below.
  const Bytes secret = Secret(BuiltinSecret::KeyString);
  std::set<Bytes> seen;
  for (uint32_t selector : kSelectors) {
    const Bytes k32 = Derive(secret, selector, 32), k16 = Derive(secret, selector, 16),
                k8 = Derive(secret, selector, 8);
    // Shorter keys are the end of the 32-byte result, not its start: k16 is bytes 16 to 31 and k8
    // is bytes 24 to 31.
    EXPECT_EQ(k16, Bytes(k32.end() - 16, k32.end()));
    EXPECT_EQ(k8, Bytes(k16.end() - 8, k16.end()));
    EXPECT_EQ(Derive(secret, selector, 32), k32);  // the same inputs give the same key
    Bytes viaDefault(32, 0);
    ASSERT_EQ(DeriveKeyFromDefaultSecret(selector, viaDefault.data(), 32), CVR_OK);
    EXPECT_EQ(viaDefault, k32);
    seen.insert(k32);
  }
  // A set drops duplicates, so seven entries mean that no two selectors gave the same key.
  EXPECT_EQ(seen.size(), 7u);
}

// Settings are shared by the whole process, so the overrides must be removed again before the test
// ends, or later derivations would use them. The key taken before the first override serves as the
// reference for the restored state.
TEST(BuiltinSecrets, ValuesAndOverrides) {
  // The key string is 16 ASCII digits; the eight constants are distinct.
  const Bytes keyString = Secret(BuiltinSecret::KeyString);
  for (uint8_t c : keyString) EXPECT_TRUE(c >= '0' && c <= '9');
  std::set<Bytes> constants;
  for (uint32_t selector : kSelectors) constants.insert(Secret(ConstantOf(selector)));
  constants.insert(Secret(BuiltinSecret::DeriveIV));
  EXPECT_EQ(constants.size(), 8u);

  // A configured value replaces the default and every derived key follows it.
  const Bytes secret(16, 0x42);
  const Bytes before = Derive(secret, 0x40, 16);
  cvplatform::SetSetting("DeriveConstant40", "00112233445566778899aabbccddeeff");
  const Bytes after = Derive(secret, 0x40, 16);
  EXPECT_NE(after, before);
  // Reference reads its constant through GetBuiltinSecret as well, so it follows the override and
  // must still agree.
  EXPECT_EQ(BytesToHex(after), BytesToHex(Reference(secret, 0x40, 16)));

  // Malformed values are refused, and the derivation then writes nothing.
  Bytes out(16, 0xEE);
  // A constant has to be exactly 16 bytes of hex. The values include one of 15 bytes, one of 17
  // and one with a non-hex digit.
  for (const char* bad : {"00112233445566778899aabbccddee", "00112233445566778899aabbccddeeffaa",
                          "zz112233445566778899aabbccddeeff", ""}) {
    cvplatform::SetSetting("DeriveConstant40", bad);
    EXPECT_EQ(GetBuiltinSecret(BuiltinSecret::Derive40, out.data()), CVR_GENERAL_FAILURE) << bad;
    EXPECT_EQ(DeriveKeyFromSecret(secret.data(), 16, 0, 0, 0x40, out.data(), 16, 1), CVR_GENERAL_FAILURE) << bad;
  }
  // A null value removes the override and brings the default back, which the last Derive
  // comparison confirms.
  cvplatform::SetSetting("DeriveConstant40", nullptr);
  // The key string is taken as text, so the limits are in characters: 15 and 17 digits are
  // refused, and so is a letter among 16.
  for (const char* bad : {"123456789012345", "12345678901234567", "12345678901234a6", ""}) {
    cvplatform::SetSetting("BuiltinKeyString", bad);
    EXPECT_EQ(GetBuiltinSecret(BuiltinSecret::KeyString, out.data()), CVR_GENERAL_FAILURE) << bad;
    EXPECT_EQ(DeriveKeyFromDefaultSecret(0x70, out.data(), 16), CVR_GENERAL_FAILURE) << bad;
  }
  cvplatform::SetSetting("BuiltinKeyString", nullptr);
  // One check covers both loops: out was passed to every failing call and must still hold its
  // fill.
  EXPECT_EQ(out, Bytes(16, 0xEE));
  EXPECT_EQ(Derive(secret, 0x40, 16), before);
  EXPECT_EQ(GetBuiltinSecret(static_cast<BuiltinSecret>(99), out.data()), CVR_INVALID_PARAMETER);
  EXPECT_EQ(GetBuiltinSecret(BuiltinSecret::KeyString, nullptr), CVR_INVALID_PARAMETER);
}

}  // namespace

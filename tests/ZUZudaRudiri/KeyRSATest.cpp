// The RSA key object on a personalised in-process card with container 0's files: generation on the
// card, the public key read once and kept, signatures and decryption on the card, verification and
// encryption in software, keys without files; OpenSSL checks every signature and cipher block.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>

#include "CVCrypto/KeyBlob.h"
#include "CVCrypto/PKCS1Padding.h"
#include "CVKeyMgr/Device/CardLayout.h"
#include "CardOracle.h"
#include "ZUZudaRudiri/KeySession/CKeyRSA.h"
#include "support/RsaOracle.h"

namespace {

using devtest::Bytes;

struct KeyDeleter {
  // unique_ptr skips the deleter for a null pointer, so a KeyPtr built from a creation that left
  // its pointer null releases nothing.
  void operator()(IKey* p) const { p->Release(); }
};
using KeyPtr = std::unique_ptr<IKey, KeyDeleter>;

Bytes Random(size_t n) {
  Bytes b(n);
  RAND_bytes(b.data(), static_cast<int>(n));
  return b;
}

// OpenSSL's public-key encryption under the exported key, with PKCS#1 v1.5 or no padding.
Bytes OpenSslEncrypt(EVP_PKEY* pkey, const Bytes& data, int padding) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(pkey, nullptr);
  EVP_PKEY_encrypt_init(ctx);
  EVP_PKEY_CTX_set_rsa_padding(ctx, padding);
  size_t len = 0;
  // With a null output this call only reports an upper bound for the length; the second call
  // writes the block and sets the real length. RSA_NO_PADDING also needs data exactly as long as
  // the modulus.
  EVP_PKEY_encrypt(ctx, nullptr, &len, data.data(), data.size());
  Bytes out(len);
  EXPECT_EQ(1, EVP_PKEY_encrypt(ctx, out.data(), &len, data.data(), data.size()));
  EVP_PKEY_CTX_free(ctx);
  out.resize(len);
  return out;
}

// Each test gets its own card, because gtest builds a new fixture object per test. The helpers
// work on one key at a time; Sign, Encrypt and Decrypt expect success unless the caller passes
// pRv, and then the caller judges the result itself.
class KeyRSA : public ::testing::Test {
 protected:
  void SetUp() override {
    // The steps build on each other: a card that came up, then the user PIN, then the files. A
    // fatal failure here makes gtest skip the test body.
    ASSERT_EQ(card.createResult, CVR_OK);
    ASSERT_EQ(dev().VerifyPIN(devtest::kUserPIN, CV_PIN_TYPE_USER), CVR_OK);
    ASSERT_EQ(dev().CreateContainerFiles(0, 0), CVR_OK);
  }
  devtest::TestDevice& dev() { return *card.device; }
  // A null device means the fixture's card. Any other pointer is handed on unchanged, which lets a
  // test create a key that must not use its device.
  KeyPtr Make(stdAlgID alg, WORD index, WORD sign, uint32_t params, IDevice* device = nullptr) {
    IKey* p = nullptr;
    EXPECT_EQ(CVR_OK, IKey::CreateIKey(device ? device : &dev(), alg, index, sign, params, &p));
    return KeyPtr(p);
  }
  // A generated exchange key of container 0 and its exported public key.
  KeyPtr Generated(stdAlgID alg, Bytes* blob, uint32_t params = CV_KEYSPEC_EXCHANGE) {
    KeyPtr k = Make(alg, 0, params == CV_KEYSPEC_SIGNATURE ? 1 : 0, params);
    EXPECT_EQ(CVR_OK, k->GenKey(nullptr));
    const uint32_t type = STD_KEY_TYPE_PUB;
    uint32_t len = 0;
    // Export runs twice: the null output asks for the length, then the sized buffer takes the
    // blob.
    EXPECT_EQ(CVR_OK, k->Export(&type, nullptr, &len));
    blob->resize(len);
    EXPECT_EQ(CVR_OK, k->Export(&type, blob->data(), &len));
    return k;
  }
  static Bytes DigestInfo(const Bytes& digest) {
    const stdAlgID alg = CV_ALGID_SHA256;
    // The buffer has room for the longest prefix and is cut to the length reported. For SHA-256
    // the standard prefix is 19 bytes, so a 32-byte digest gives 51.
    Bytes out(DIGESTINFO_MAX_PREFIX + digest.size());
    uint32_t hashLen = static_cast<uint32_t>(digest.size()), len = 0;
    EXPECT_EQ(CVR_OK, AddDigestInfo(&alg, digest.data(), &hashLen, out.data(), &len));
    out.resize(len);
    return out;
  }
  Bytes Sign(IKey* k, const Bytes& data, CVRV* pRv = nullptr) {
    Bytes sig(256);
    // outLen goes in as the capacity and comes back as the length written: 256 bytes hold a
    // 2048-bit result, and a 1024-bit key cuts the vector to 128. A failed call returns an empty
    // vector.
    uint32_t len = static_cast<uint32_t>(data.size()), outLen = 256;
    const CVRV rv = k->Sign(data.data(), &len, sig.data(), &outLen);
    if (pRv)
      *pRv = rv;
    else
      EXPECT_EQ(CVR_OK, rv);
    sig.resize(rv == CVR_OK ? outLen : 0);
    return sig;
  }
  // Padding 1 selects PKCS#1 v1.5 and 0 passes the raw block, here and in Decrypt.
  static Bytes Encrypt(IKey* k, const Bytes& data, uint32_t padding, CVRV* pRv = nullptr) {
    Bytes out(256);
    uint32_t len = static_cast<uint32_t>(data.size()), outLen = 256;
    const CVRV rv = k->Encrypt(data.data(), &len, out.data(), &outLen, padding);
    if (pRv)
      *pRv = rv;
    else
      EXPECT_EQ(CVR_OK, rv);
    out.resize(rv == CVR_OK ? outLen : 0);
    return out;
  }
  static Bytes Decrypt(IKey* k, const Bytes& data, uint32_t padding, CVRV* pRv = nullptr) {
    Bytes out(256);
    uint32_t len = static_cast<uint32_t>(data.size()), outLen = 256;
    const CVRV rv = k->Decrypt(data.data(), &len, out.data(), &outLen, padding);
    if (pRv)
      *pRv = rv;
    else
      EXPECT_EQ(CVR_OK, rv);
    out.resize(rv == CVR_OK ? outLen : 0);
    return out;
  }
  // The device records what it sends, so equal counts before and after a call show that the call
  // did not reach the card.
  size_t Sent() const { return card.device->sent.size(); }

  devtest::PersonalisedCard card;
};

TEST_F(KeyRSA, SignaturesOnTheCardVerifyInOpenSslAndInSoftware) {
  for (stdAlgID alg : {CV_ALGID_RSA1024, CV_ALGID_RSA2048}) {
    SCOPED_TRACE(alg);
    Bytes blob;
    KeyPtr k = Generated(alg, &blob, CV_KEYSPEC_SIGNATURE);
    // OpenSSL gets its key from the exported blob alone, so a successful verification also proves
    // that the export matches the private key on the card.
    testsupport::Pkey pkey = testsupport::RsaPublicKeyFromExportBlob(blob);
    ASSERT_TRUE(pkey);
    const Bytes digest = Random(32);
    const Bytes sig = Sign(k.get(), DigestInfo(digest));
    EXPECT_TRUE(testsupport::OpenSSLVerifies(pkey.get(), digest, sig));
    uint32_t len = static_cast<uint32_t>(DigestInfo(digest).size()), sigLen = static_cast<uint32_t>(sig.size());
    const Bytes info = DigestInfo(digest);
    EXPECT_EQ(CVR_OK, k->Verify(info.data(), &len, sig.data(), &sigLen));
    Bytes bad = sig;
    bad[10] ^= 1;
    EXPECT_EQ(CVR_SIGNATURE_INVALID, k->Verify(info.data(), &len, bad.data(), &sigLen));
    // k - 11 bytes of data fit, one more does not.
    const uint32_t k_ = alg == CV_ALGID_RSA1024 ? 128 : 256;
    CVRV rv = 0;
    // The 11 bytes are 00, the type, at least eight filler bytes and the closing 00. A 1024-bit
    // key therefore signs 117 bytes and refuses 118; a 2048-bit key signs 245 and refuses 246.
    Sign(k.get(), Random(k_ - 11), &rv);
    EXPECT_EQ(CVR_OK, rv);
    Sign(k.get(), Random(k_ - 10), &rv);
    EXPECT_EQ(CVR_DATA_INVALID, rv);
    // A length query touches nothing; a short output gets the length.
    uint32_t outLen = 0;
    const size_t before = Sent();
    ASSERT_EQ(CVR_OK, k->Sign(info.data(), &len, nullptr, &outLen));
    EXPECT_EQ(k_, outLen);
    // One byte short of the signature length, the smallest shortfall that must be refused.
    Bytes small(k_ - 1);
    outLen = k_ - 1;
    EXPECT_EQ(CVR_BUFFER_TOO_SMALL, k->Sign(info.data(), &len, small.data(), &outLen));
    EXPECT_EQ(k_, outLen);
    EXPECT_EQ(before, Sent());
  }
}

TEST_F(KeyRSA, EncryptionAndDecryption) {
  Bytes blob;
  KeyPtr k = Generated(CV_ALGID_RSA1024, &blob);
  testsupport::Pkey pkey = testsupport::RsaPublicKeyFromExportBlob(blob);
  const Bytes msg = Random(40);
  // Two encryptions of the same data differ, and both decrypt; the block is a type-2 block.
  const Bytes c1 = Encrypt(k.get(), msg, 1), c2 = Encrypt(k.get(), msg, 1);
  EXPECT_NE(c1, c2);
  EXPECT_EQ(msg, Decrypt(k.get(), c1, 1));
  EXPECT_EQ(msg, Decrypt(k.get(), c2, 1));
  // Padding 0 returns all 128 bytes, which makes the filler and its end visible.
  const Bytes block = Decrypt(k.get(), c1, 0);  // the raw block
  EXPECT_EQ(0x00, block[0]);
  EXPECT_EQ(0x02, block[1]);
  // The first zero after the type byte ends the filler. With 40 data bytes it sits at 128 - 40 - 1
  // = 87, which leaves 85 nonzero filler bytes at positions 2 to 86.
  EXPECT_EQ(std::find(block.begin() + 2, block.end(), 0) - block.begin(), 128 - 40 - 1);
  // OpenSSL's PKCS#1 encryption decrypts on the card, raw blocks round-trip without padding.
  EXPECT_EQ(msg, Decrypt(k.get(), OpenSslEncrypt(pkey.get(), msg, RSA_PKCS1_PADDING), 1));
  Bytes raw = Random(128);
  // A raw block must be a number below the modulus. The top byte of a 1024-bit modulus is not
  // zero, so a leading zero byte guarantees that.
  raw[0] = 0;
  EXPECT_EQ(raw, Decrypt(k.get(), Encrypt(k.get(), raw, 0), 0));
  CVRV rv = 0;
  // Without padding the data must fill the block, so 127 bytes are refused; with padding 118 is
  // one more than the 117 that fit.
  Encrypt(k.get(), Random(127), 0, &rv);
  EXPECT_EQ(CVR_INVALID_PARAMETER, rv);
  Encrypt(k.get(), Random(118), 1, &rv);
  EXPECT_EQ(CVR_DATA_INVALID, rv);

  // Malformed blocks, one code for all: no 00 after the filler, a short filler, a wrong type.
  Bytes noZero(128, 0x5A), shortFiller(128, 0x5A), wrongType(128, 0x5A);
  noZero[0] = 0, noZero[1] = 2;
  // The zero at position 8 leaves six filler bytes, two fewer than the eight required.
  shortFiller[0] = 0, shortFiller[1] = 2, shortFiller[8] = 0;
  // The zero at position 20 leaves 18 filler bytes, enough in length, so it is not a short filler
  // that gets this block refused.
  wrongType[0] = 0, wrongType[1] = 1, wrongType[20] = 0;
  for (const Bytes& b : {noZero, shortFiller, wrongType}) {
    Decrypt(k.get(), OpenSslEncrypt(pkey.get(), b, RSA_NO_PADDING), 1, &rv);
    EXPECT_EQ(CVR_DATA_INVALID, rv);
  }
  // Every capacity is checked before anything is written.
  Bytes out(128, 0xEE);
  // The message has 40 bytes, so a capacity of 39 must fail and report 40. The EE pattern in out
  // shows afterwards that neither refused call wrote part of a result.
  uint32_t len = 128, outLen = 39;
  EXPECT_EQ(CVR_BUFFER_TOO_SMALL, k->Decrypt(c1.data(), &len, out.data(), &outLen, 1));
  EXPECT_EQ(40u, outLen);
  len = 40, outLen = 127;
  EXPECT_EQ(CVR_BUFFER_TOO_SMALL, k->Encrypt(msg.data(), &len, out.data(), &outLen, 1));
  EXPECT_EQ(128u, outLen);
  EXPECT_EQ(Bytes(128, 0xEE), out);
  // A cipher block must be as long as the modulus. outLen is still 128 from the call before, so
  // the output capacity cannot be the cause of this refusal.
  len = 100;
  EXPECT_EQ(CVR_INVALID_PARAMETER, k->Decrypt(c1.data(), &len, out.data(), &outLen, 1));
}

TEST_F(KeyRSA, PublicKeyReadOnceAndKeysWithoutFiles) {
  Bytes blob;
  { KeyPtr gen = Generated(CV_ALGID_RSA1024, &blob); }
  // A new object of the same key files reads the card once.
  KeyPtr k = Make(CV_ALGID_RSA1024, 0, 0, CV_KEYSPEC_EXCHANGE);
  const uint32_t pub = STD_KEY_TYPE_PUB, pri = STD_KEY_TYPE_PRI;
  Bytes out(300);
  uint32_t len = 300;
  size_t before = Sent();
  ASSERT_EQ(CVR_OK, k->Export(&pub, out.data(), &len));
  // Without this check, the unchanged count further down would prove nothing about a kept key.
  EXPECT_GT(Sent(), before);
  EXPECT_EQ(blob, Bytes(out.begin(), out.begin() + len));
  before = Sent();
  len = 300;
  ASSERT_EQ(CVR_OK, k->Export(&pub, out.data(), &len));
  const Bytes msg = Random(16);
  // This encryption runs on the kept public key, within the span in which no command may be sent.
  // The block is used again below.
  const Bytes c = Encrypt(k.get(), msg, 1);
  EXPECT_EQ(before, Sent());
  EXPECT_EQ(CVR_NOT_SUPPORTED, k->Export(&pri, out.data(), &len));
  const uint32_t three = 3;
  EXPECT_EQ(CVR_INVALID_PARAMETER, k->Export(&three, out.data(), &len));
  // len served as the output length above and must be the blob's size again before it goes in as
  // input.
  len = static_cast<uint32_t>(blob.size());
  EXPECT_EQ(CVR_KEY_EXISTS, k->Import(&pub, blob.data(), &len, nullptr));

  // A key without files takes the public key and works without a card; the card operations are
  // refused, and the key index stays the one of a key without files.
  KeyPtr soft = Make(CV_ALGID_RSA1024, CV_KEY_NO_INDEX, 0, CV_KEYSPEC_EXCHANGE, reinterpret_cast<IDevice*>(&out));
  // The device pointer of soft is really the address of the byte vector, so nothing here may call
  // through it. The export fails because no public key has been imported yet.
  EXPECT_EQ(CVR_KEY_NOT_USABLE, soft->Export(&pub, out.data(), &len));
  EXPECT_EQ(CVR_WRONG_STATE, soft->Import(&pri, blob.data(), &len, nullptr));
  const uint32_t big = CV_RSA_PUBKEY_MAX + 1;
  Bytes huge(big);
  EXPECT_EQ(CVR_DATA_INVALID, soft->Import(&pub, huge.data(), &big, nullptr));
  ASSERT_EQ(CVR_OK, soft->Import(&pub, blob.data(), &len, nullptr));
  EXPECT_EQ(CV_KEY_NO_INDEX, soft->GetKeyIndex());
  // Encrypting with one object and decrypting with the other shows that both belong to the same
  // key pair.
  EXPECT_EQ(msg, Decrypt(k.get(), Encrypt(soft.get(), msg, 1), 1));
  const Bytes info = DigestInfo(Random(32));
  const Bytes sig = Sign(k.get(), info);
  uint32_t infoLen = static_cast<uint32_t>(info.size()), sigLen = static_cast<uint32_t>(sig.size());
  EXPECT_EQ(CVR_OK, soft->Verify(info.data(), &infoLen, sig.data(), &sigLen));
  CVRV rv = 0;
  Sign(soft.get(), info, &rv);
  EXPECT_EQ(CVR_KEY_NOT_USABLE, rv);
  // c is a valid block for this key pair, so the refusal comes from the missing key files and not
  // from the data.
  Decrypt(soft.get(), c, 1, &rv);
  EXPECT_EQ(CVR_KEY_NOT_USABLE, rv);
  EXPECT_EQ(CVR_KEY_NOT_USABLE, soft->GenKey(nullptr));
  // A copy keeps what a key without files is.
  IKey* raw = nullptr;
  ASSERT_EQ(CVR_OK, soft->Duplicate(&raw));
  // Duplicate hands out an object of its own, which needs its own Release.
  KeyPtr copy(raw);
  EXPECT_EQ(CV_KEY_NO_INDEX, copy->GetKeyIndex());
  EXPECT_EQ(CVR_OK, copy->Verify(info.data(), &infoLen, sig.data(), &sigLen));
  // A 2048-bit public key does not fit a 1024-bit key object.
  KeyPtr other = Make(CV_ALGID_RSA1024, CV_KEY_NO_INDEX, 0, CV_KEYSPEC_EXCHANGE);
  Bytes blob2048;
  KeyPtr k2048 = Generated(CV_ALGID_RSA2048, &blob2048, CV_KEYSPEC_SIGNATURE);
  len = static_cast<uint32_t>(blob2048.size());
  EXPECT_EQ(CVR_DATA_INVALID, other->Import(&pub, blob2048.data(), &len, nullptr));
}

TEST_F(KeyRSA, ParametersKeySpecsAndCardRefusals) {
  struct Row {
    uint32_t params;
    uint32_t algParam;
  } rows[] = {{CV_KEYSPEC_EXCHANGE, 0xA400}, {CV_KEYSPEC_SIGNATURE, 0x2400}, {3, 0xA400}};
  // Key spec 3 reports the same algorithm value as the exchange key.
  for (const Row& r : rows) {
    KeyPtr k = Make(CV_ALGID_RSA2048, 1, 0, r.params);
    uint32_t v = 0, len = 4, param = CV_KP_ALGID;
    ASSERT_EQ(CVR_OK, k->GetParam(&param, reinterpret_cast<BYTE*>(&v), &len));
    EXPECT_EQ(r.algParam, v);
    param = CV_KP_KEYLEN;
    ASSERT_EQ(CVR_OK, k->GetParam(&param, reinterpret_cast<BYTE*>(&v), &len));
    EXPECT_EQ(2048u, v);
    param = CV_KP_PERMISSIONS;
    ASSERT_EQ(CVR_OK, k->GetParam(&param, reinterpret_cast<BYTE*>(&v), &len));
    EXPECT_EQ(0x1Fu, v);
    // The value takes four bytes; a capacity of three is refused and len comes back as the size
    // needed.
    len = 3;
    EXPECT_EQ(CVR_BUFFER_TOO_SMALL, k->GetParam(&param, reinterpret_cast<BYTE*>(&v), &len));
    EXPECT_EQ(4u, len);
    param = CV_KP_IV;
    EXPECT_EQ(CVR_NOT_SUPPORTED, k->GetParam(&param, reinterpret_cast<BYTE*>(&v), &len));
    EXPECT_EQ(CVR_NOT_SUPPORTED, k->SetParam(&param, reinterpret_cast<BYTE*>(&v)));
  }
  // Key specs 0 and 4 cannot run on the card.
  for (uint32_t params : {0u, 4u}) {
    KeyPtr k = Make(CV_ALGID_RSA1024, 0, 0, params);
    const uint32_t pub = STD_KEY_TYPE_PUB;
    uint32_t len = 0;
    // Make has already expected CVR_OK, so an unusable key spec shows only when an operation is
    // tried.
    EXPECT_EQ(CVR_KEYSPEC_INVALID, k->GenKey(nullptr));
    EXPECT_EQ(CVR_KEYSPEC_INVALID, k->Export(&pub, nullptr, &len));
    CVRV rv = 0;
    Sign(k.get(), Random(20), &rv);
    EXPECT_EQ(CVR_KEYSPEC_INVALID, rv);
    Decrypt(k.get(), Random(128), 1, &rv);
    EXPECT_EQ(CVR_KEYSPEC_INVALID, rv);
  }
  // Without the user PIN the card refuses the private key: "not usable".
  Bytes blob;
  KeyPtr k = Generated(CV_ALGID_RSA1024, &blob);
  // The key is generated before the security state is cleared, so the signature fails for want of
  // the PIN and not for want of a key.
  ASSERT_EQ(CVR_OK, dev().ClearSecurityState());
  CVRV rv = 0;
  Sign(k.get(), Random(20), &rv);
  EXPECT_EQ(CVR_KEY_NOT_USABLE, rv);
  EXPECT_EQ(CVR_NOT_SUPPORTED, k->EncryptUpdate(nullptr, nullptr, nullptr, nullptr, 0));
}

TEST(Pkcs1Padding, PadAndUnpadTables) {
  const uint32_t k = 64;
  const Bytes data = Random(20);
  for (uint32_t type : {1u, 2u}) {
    Bytes block(k);
    uint32_t len = 20;
    ASSERT_EQ(CVR_OK, PKCS1Pad(data.data(), &len, &type, &k, block.data()));
    EXPECT_EQ(0, block[0]);
    EXPECT_EQ(type, block[1]);
    // With k = 64 and 20 data bytes the filler runs from 2 to 42, the closing zero is at 43 and
    // the data starts at 44. Type 1 fills with FF, type 2 with nonzero bytes.
    for (uint32_t i = 2; i < k - 21; ++i) EXPECT_TRUE(type == 1 ? block[i] == 0xFF : block[i] != 0);
    Bytes out(k);
    uint32_t outLen = k;
    ASSERT_EQ(CVR_OK, PKCS1Unpad(block.data(), &k, &type, &k, out.data(), &outLen));
    EXPECT_EQ(data, Bytes(out.begin(), out.begin() + outLen));
    Bytes bad = block;
    bad[5] = 0x00;  // a filler of three bytes
    outLen = k;
    EXPECT_EQ(CVR_DATA_INVALID, PKCS1Unpad(bad.data(), &k, &type, &k, out.data(), &outLen));
    outLen = 19;
    EXPECT_EQ(CVR_BUFFER_TOO_SMALL, PKCS1Unpad(block.data(), &k, &type, &k, out.data(), &outLen));
    EXPECT_EQ(20u, outLen);
  }
  // 64 - 10 = 54 bytes, one more than the 53 that a 64-byte block can carry.
  const uint32_t one = 1, three = 3, big = k - 10;
  Bytes block(k);
  EXPECT_EQ(CVR_DATA_INVALID, PKCS1Pad(Random(big).data(), &big, &one, &k, block.data()));
  uint32_t len = 20;
  EXPECT_EQ(CVR_INVALID_PARAMETER, PKCS1Pad(data.data(), &len, &three, &k, block.data()));
  ASSERT_EQ(CVR_OK, PKCS1Pad(data.data(), &len, &one, &k, block.data()));
  block[7] = 0xFE;  // a type-1 filler byte other than FF
  Bytes out(k);
  uint32_t outLen = k;
  EXPECT_EQ(CVR_DATA_INVALID, PKCS1Unpad(block.data(), &k, &one, &k, out.data(), &outLen));
}

}  // namespace

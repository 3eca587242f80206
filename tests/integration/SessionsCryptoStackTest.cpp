// A session's cryptographic and key operations over the real stack (a private pcscd, the virtual
// reader and the simulator), in handles through the test front end: an RSA-2048 pair generated on
// the card, signatures and decryption on the card checked by OpenSSL, a triple-DES key wrapped
// under the public half and unwrapped by the card, and digests, against OpenSSL.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <cstring>
#include <string>
#include <vector>

#include "CVKeyMgr/Device/IDevice.h"
#include "ZUZudaRudiri/Object/MechanismTable.h"
#include "ZUZudaRudiri/Session/CSession.h"
#include "ZUZudaRudiri/SessionFacade.h"
#include "ZUZudaRudiri/Token/IToken.h"
#include "integration/StackSuite.h"
#include "support/RsaOracle.h"

namespace {

using sessiontest::Attr;
using sessiontest::Facade;
using Bytes = std::vector<uint8_t>;

constexpr char kSerial[] = "5E55C0A0B1C2D3E5";
constexpr char kSOPIN[] = "12345678";
constexpr char kUserPIN[] = "87654321";
const CK_BBOOL kTrue = 1, kFalse = 0;
const CK_ULONG kSecret = CKO_SECRET_KEY, kDes3 = CKK_DES3;

using namespace integration;

// The bytes are fixed, not random: byte i is (37 * i + 11) mod 256, so every result starts 11, 48,
// 85 and the pattern repeats after 256 bytes. A shorter result is a prefix of a longer one, and a
// failing run repeats with the same input.
Bytes Random(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 37 + 11);
  return b;
}

// The buffer starts at the largest digest size OpenSSL has and is cut to the length EVP_Digest
// reports, so the result compares directly with the token's output.
Bytes Digest(const char* name, const Bytes& data) {
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned len = 0;
  EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
  EVP_Digest(data.data(), data.size(), out.data(), &len, md, nullptr);
  EVP_MD_free(md);
  out.resize(len);
  return out;
}

// The reference for the unwrapped key. The key must be 24 bytes and the input a multiple of 8.
Bytes Des3Ecb(const Bytes& key, const Bytes& in) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(ctx, EVP_des_ede3_ecb(), nullptr, key.data(), nullptr);
  // Without padding the output is as long as the input and the update writes all of it, so no
  // final call is needed.
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  Bytes out(in.size());
  int n = 0;
  EVP_EncryptUpdate(ctx, out.data(), &n, in.data(), static_cast<int>(in.size()));
  EVP_CIPHER_CTX_free(ctx);
  return out;
}

// The card is started once for the suite, while each test gets its own read-write session, logged
// in as the user. What one test leaves on the card is there for the next.
class SessionCryptoStack : public StackSuite {
 protected:
  static void SetUpTestSuite() {
    StartStack({PersonalisedCard(kSerial, kSOPIN, kUserPIN, {"--label", "Crypto Token"})}, nullptr);
  }
  static void TearDownTestSuite() { StopStack(); }
  void SetUp() override {
    HarnessSuite::SetUp();
    // gtest still runs TearDown after a skip or a fatal failure here; token is then null, which
    // TearDown checks.
    if (IsSkipped() || HasFatalFailure()) return;
    token = LookupToken(CV_SLOT_FLAG_CSP | CV_SLOT_FLAG_PKCS11);
    ASSERT_NE(nullptr, token);
    ASSERT_EQ(CKR_OK, Facade::OpenSession(token, CKF_SERIAL_SESSION | CKF_RW_SESSION, &hSession));
    ASSERT_EQ(CKR_OK, Facade::Login(hSession, CKU_USER, kUserPIN));
  }
  void TearDown() override {
    if (token) {
      token->CloseAllSessions();
      Mgr()->ReleaseToken(token);
    }
  }
  // Looks the session up by its handle at each call and casts it to the class whose operations
  // take object pointers; Obj turns handles into those pointers.
  CSession* S() { return dynamic_cast<CSession*>(Facade::Session(hSession)); }
  IObject* Obj(CK_OBJECT_HANDLE h) { return Mgr()->GetObject(h); }
  // Counts the commands sent to card 0 that begin with the hex prefix. The count is cumulative, so
  // tests compare it before and after a step.
  size_t Count(const char* prefix) { return harness->CountCommands(0, prefix); }

  IToken* token = nullptr;
  CK_ULONG hSession = 0;
};

TEST_F(SessionCryptoStack, CardKeyPairSignsDecryptsAndUnwraps) {
  // A pair generated on the card.
  const CK_ULONG bits = 2048;
  const CK_BYTE e[3] = {1, 0, 1};
  const char label[] = "stack pair";
  std::vector<CK_ATTRIBUTE> pub = {Attr(CKA_TOKEN, &kTrue, 1),       Attr(CKA_LABEL, label, sizeof(label) - 1),
                                   Attr(CKA_MODULUS_BITS, &bits, 4), Attr(CKA_PUBLIC_EXPONENT, e, 3),
                                   Attr(CKA_ENCRYPT, &kTrue, 1),     Attr(CKA_VERIFY, &kTrue, 1),
                                   Attr(CKA_WRAP, &kTrue, 1)};
  std::vector<CK_ATTRIBUTE> priv = {
      Attr(CKA_TOKEN, &kTrue, 1), Attr(CKA_PRIVATE, &kTrue, 1), Attr(CKA_LABEL, label, sizeof(label) - 1),
      Attr(CKA_SIGN, &kTrue, 1),  Attr(CKA_DECRYPT, &kTrue, 1), Attr(CKA_UNWRAP, &kTrue, 1)};
  CK_MECHANISM gen = {CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
  CK_ULONG np = static_cast<CK_ULONG>(pub.size()), nq = static_cast<CK_ULONG>(priv.size());
  CK_OBJECT_HANDLE hPub = 0, hPriv = 0;
  // One more such command after the call shows that the card was asked to generate the pair.
  const size_t generations = Count("80CE");
  ASSERT_EQ(CKR_OK, S()->GenerateKeyPair(&gen, pub.data(), &np, priv.data(), &nq, &hPub, &hPriv));
  EXPECT_EQ(generations + 1, Count("80CE"));
  std::vector<CK_BYTE> n;
  ASSERT_EQ(CKR_OK, Facade::ReadAttribute(hSession, hPub, CKA_MODULUS, &n));
  // 2048 bits are 256 bytes, the size of the signature and ciphertext buffers below.
  ASSERT_EQ(256u, n.size());
  const testsupport::Pkey pkey = testsupport::RsaPublicKey(n, {1, 0, 1});
  ASSERT_NE(nullptr, pkey);

  // A signature made on the card verifies with OpenSSL.
  const Bytes data = Random(1000);
  CK_MECHANISM sha = {CKM_SHA256_RSA_PKCS, nullptr, 0};
  ASSERT_EQ(CKR_OK, S()->SignInit(&sha, Obj(hPriv)));
  Bytes sig(256);
  CK_ULONG len = 256;
  // Taken after SignInit, so the difference covers Sign alone: one signature must cost exactly one
  // such command.
  const size_t privateOps = Count("80CA02");
  ASSERT_EQ(CKR_OK, S()->Sign(const_cast<CK_BYTE*>(data.data()), 1000, sig.data(), &len));
  EXPECT_EQ(privateOps + 1, Count("80CA02"));
  EVP_PKEY_CTX* vctx = EVP_PKEY_CTX_new(pkey.get(), nullptr);
  EVP_PKEY_verify_init(vctx);
  EVP_PKEY_CTX_set_rsa_padding(vctx, RSA_PKCS1_PADDING);
  // Verification takes the digest, not the data; naming SHA-256 makes OpenSSL also check the hash
  // identifier inside the PKCS#1 padding.
  EVP_PKEY_CTX_set_signature_md(vctx, EVP_sha256());
  const Bytes digest = Digest("SHA256", data);
  EXPECT_EQ(1, EVP_PKEY_verify(vctx, sig.data(), sig.size(), digest.data(), digest.size()));
  EVP_PKEY_CTX_free(vctx);

  // OpenSSL's encryption under the public half, decrypted on the card.
  const Bytes secret = Random(24);
  EVP_PKEY_CTX* ectx = EVP_PKEY_CTX_new(pkey.get(), nullptr);
  EVP_PKEY_encrypt_init(ectx);
  EVP_PKEY_CTX_set_rsa_padding(ectx, RSA_PKCS1_PADDING);
  Bytes wrapped(256);
  size_t wlen = 256;
  ASSERT_EQ(1, EVP_PKEY_encrypt(ectx, wrapped.data(), &wlen, secret.data(), secret.size()));
  EVP_PKEY_CTX_free(ectx);
  CK_MECHANISM pkcs = {CKM_RSA_PKCS, nullptr, 0};
  ASSERT_EQ(CKR_OK, S()->DecryptInit(&pkcs, Obj(hPriv)));
  Bytes plain(256);
  CK_ULONG in = 256;
  // The lengths go in by address, so they are set again before each call: len still holds what
  // Sign left there.
  len = 256;
  ASSERT_EQ(CKR_OK, S()->Decrypt(wrapped.data(), &in, plain.data(), &len));
  plain.resize(len);
  EXPECT_EQ(secret, plain);

  // The same bytes unwrapped as a triple-DES key encrypt as that key does.
  CK_ATTRIBUTE t[] = {Attr(CKA_CLASS, &kSecret, 4), Attr(CKA_KEY_TYPE, &kDes3, 4), Attr(CKA_ENCRYPT, &kTrue, 1)};
  CK_ULONG count = 3;
  CK_OBJECT_HANDLE hKey = 0;
  in = 256;
  ASSERT_EQ(CKR_OK, S()->UnwrapKey(&pkcs, Obj(hPriv), wrapped.data(), &in, t, &count, &hKey));
  CK_MECHANISM ecb = {CKM_DES3_ECB, nullptr, 0};
  ASSERT_EQ(CKR_OK, S()->EncryptInit(&ecb, Obj(hKey)));
  Bytes block = Random(16), out(16);
  in = 16;
  len = 16;
  ASSERT_EQ(CKR_OK, S()->Encrypt(block.data(), &in, out.data(), &len));
  // The key's value is never read back; equal ciphertext of two 8-byte blocks shows that the card
  // recovered it.
  EXPECT_EQ(Des3Ecb(secret, block), out);

  // After the user logs out no session signs with the private half.
  ASSERT_EQ(CKR_OK, Facade::Logout(hSession));
  // The session is still open and the handle is the one that signed above, so only the lost login
  // explains the refusal.
  EXPECT_EQ(CKR_USER_NOT_LOGGED_IN, S()->SignInit(&sha, Obj(hPriv)));
}

TEST_F(SessionCryptoStack, DigestsEqualOpenSsl) {
  // 5000 is 78 blocks of 64 bytes and 8 bytes more, so each of the three hashes also has to pad a
  // partial block.
  const Bytes data = Random(5000);
  const struct {
    CK_MECHANISM_TYPE mech;
    const char* name;
  } cases[] = {{CKM_MD5, "MD5"}, {CKM_SHA_1, "SHA1"}, {CKM_SHA256, "SHA256"}};
  for (const auto& c : cases) {
    CK_MECHANISM m = {c.mech, nullptr, 0};
    ASSERT_EQ(CKR_OK, S()->DigestInit(&m));
    // 32 bytes hold the longest of the three digests; MD5 gives 16 and SHA-1 gives 20, so the
    // result is cut to len before the comparison.
    Bytes out(32);
    CK_ULONG len = 32;
    ASSERT_EQ(CKR_OK, S()->Digest(const_cast<CK_BYTE*>(data.data()), 5000, out.data(), &len));
    out.resize(len);
    EXPECT_EQ(Digest(c.name, data), out) << c.name;
  }
}

}  // namespace

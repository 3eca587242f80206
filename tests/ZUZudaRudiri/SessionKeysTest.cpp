// A session's key operations over a simulated card: secret keys generated from the card's random
// numbers, RSA key pairs generated on the card, keys wrapped and unwrapped under RSA and triple-DES
// keys, and the SSL 3.0 derivations, with OpenSSL as the oracle of every wrapped key, signature
// and derived secret; the template, state and parameter rules of each.
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <cstring>
#include <map>

#include "CVCrypto/IHash.h"
#include "SessionCryptoSupport.h"
#include "ZUZudaRudiri/Object/MechanismTable.h"
#include "ZUZudaRudiri/Session/SessionKeyValue.h"
#include "ZUZudaRudiri/Token/CToken.h"
#include "ZUZudaRudiri/TokenMgr/CTokenMgr.h"
#include "support/RsaOracle.h"

namespace {

using namespace sesscryptotest;

// Attributes carry a pointer to their value, so these constants are named objects whose addresses
// the templates can take. They outlive the templates that helpers return. They are passed with a
// length of 4, so the tests rely on a four-byte CK_ULONG.
const CK_ULONG kSecretClass = CKO_SECRET_KEY, kDataClass = CKO_DATA, kDes3 = CKK_DES3, kGeneric = CKK_GENERIC_SECRET;

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Reads one attribute into a 512-byte buffer and cuts the result to the length the object wrote
// back. A failed read gives an empty vector, so a comparison with a real value fails instead of
// matching leftover bytes; pRv passes the return code on where it is wanted.
Bytes ReadValue(IObject* p, CK_ATTRIBUTE_TYPE type, CK_RV* pRv = nullptr) {
  Bytes buf(512);
  CK_ATTRIBUTE a = {type, buf.data(), 512};
  const CK_ULONG one = 1;
  const CK_RV rv = p->GetAttributeValue(&a, &one);
  if (pRv) *pRv = rv;
  buf.resize(rv == CKR_OK ? a.ulValueLen : 0);
  return buf;
}

// OpenSSL's RSA with the public key of a key object: PKCS#1 v1.5 encryption and a raw private
// operation need the private key, which the card keeps; the test keys are OpenSSL's own.
Bytes OsslRsaEncrypt(EVP_PKEY* pkey, const Bytes& in, int padding = RSA_PKCS1_PADDING) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(pkey, nullptr);
  EVP_PKEY_encrypt_init(ctx);
  EVP_PKEY_CTX_set_rsa_padding(ctx, padding);
  // n goes in as the room in the buffer and comes back as the ciphertext length, 128 for a
  // 1024-bit key.
  size_t n = 512;
  Bytes out(n);
  EXPECT_EQ(1, EVP_PKEY_encrypt(ctx, out.data(), &n, in.data(), in.size()));
  EVP_PKEY_CTX_free(ctx);
  out.resize(n);
  return out;
}

class SessionKeysTest : public SessionCryptoTest {
 protected:
  // Runs GenerateKey in the fixture's session with a mechanism that has no parameter. An empty
  // template goes in as a null pointer with count zero, because the data pointer of an empty
  // vector need not be null.
  CK_RV GenKey(CK_MECHANISM_TYPE mech, std::vector<CK_ATTRIBUTE> tmpl, CK_OBJECT_HANDLE* ph) {
    CK_MECHANISM m = {mech, nullptr, 0};
    CK_ULONG n = static_cast<CK_ULONG>(tmpl.size());
    return S()->GenerateKey(&m, tmpl.empty() ? nullptr : tmpl.data(), &n, ph);
  }
  // A triple-DES key drawn from the card whose value may be read and wrapped.
  CK_OBJECT_HANDLE ReadableDes3(Bytes* pValue) {
    CK_OBJECT_HANDLE h = 0;
    EXPECT_EQ(CKR_OK,
              GenKey(CKM_DES3_KEY_GEN,
                     {Attr(CKA_SENSITIVE, &kFalse, 1), Attr(CKA_EXTRACTABLE, &kTrue, 1), Attr(CKA_ENCRYPT, &kTrue, 1),
                      Attr(CKA_WRAP, &kTrue, 1), Attr(CKA_UNWRAP, &kTrue, 1), Attr(CKA_DECRYPT, &kTrue, 1)},
                     &h));
    *pValue = ReadValue(Obj(h), CKA_VALUE);
    // Three DES keys of 8 bytes make 24. The size also shows that the value was readable, since a
    // refused read would leave it empty.
    EXPECT_EQ(24u, pValue->size());
    return h;
  }
  // Takes the session by handle, unlike GenKey, so that a test can aim the same templates at a
  // read-only session.
  CK_RV GenPair(CK_ULONG hS, std::vector<CK_ATTRIBUTE> pub, std::vector<CK_ATTRIBUTE> priv, CK_OBJECT_HANDLE* phPub,
                CK_OBJECT_HANDLE* phPriv, CK_MECHANISM_TYPE mech = CKM_RSA_PKCS_KEY_PAIR_GEN) {
    CK_MECHANISM m = {mech, nullptr, 0};
    CK_ULONG np = static_cast<CK_ULONG>(pub.size()), nq = static_cast<CK_ULONG>(priv.size());
    return dynamic_cast<CSession*>(Facade::Session(hS))
        ->GenerateKeyPair(&m, pub.data(), &np, priv.data(), &nq, phPub, phPriv);
  }
  // The attributes point at the caller's bits, label and flag, which must stay alive until the
  // call is made. The order matters as well: a later test replaces CKA_ENCRYPT by its index, 4, so
  // a new attribute belongs at the end.
  std::vector<CK_ATTRIBUTE> PubTemplate(const CK_ULONG* pBits, const char* label, const CK_BBOOL* pToken = &kTrue) {
    return {Attr(CKA_TOKEN, pToken, 1),       Attr(CKA_LABEL, label, static_cast<CK_ULONG>(std::strlen(label))),
            Attr(CKA_MODULUS_BITS, pBits, 4), Attr(CKA_PUBLIC_EXPONENT, kE, 3),
            Attr(CKA_ENCRYPT, &kTrue, 1),     Attr(CKA_VERIFY, &kTrue, 1),
            Attr(CKA_WRAP, &kTrue, 1)};
  }
  // The decrypt flag is a pointer because the attribute keeps the address and not the value. It
  // has to agree with the public half: a public key that encrypts needs a private key that
  // decrypts, or the pair is refused.
  std::vector<CK_ATTRIBUTE> PrivTemplate(const char* label, const CK_BBOOL* pDecrypt = &kTrue) {
    return {Attr(CKA_TOKEN, &kTrue, 1),
            Attr(CKA_PRIVATE, &kTrue, 1),
            Attr(CKA_LABEL, label, static_cast<CK_ULONG>(std::strlen(label))),
            Attr(CKA_SIGN, &kTrue, 1),
            Attr(CKA_DECRYPT, pDecrypt, 1),
            Attr(CKA_UNWRAP, &kTrue, 1)};
  }
  // The public exponent 65537 as big-endian bytes. Some refusal cases also borrow these bytes as
  // filler for attributes that are refused whatever they hold.
  static constexpr CK_BYTE kE[3] = {1, 0, 1};
};

// ---- Secret keys ----------------------------------------------------------------------------------

TEST_F(SessionKeysTest, GenerateKeyTemplateRules) {
  const CK_ULONG kVendorGen = 0x80000011;
  const CK_ULONG bogusType = 0x7777;
  // Each row is one template with the return code it must give. Where the code is CKR_OK, the row
  // also gives the length the new key must report.
  struct Case {
    const char* what;
    CK_MECHANISM_TYPE mech;
    std::vector<CK_ATTRIBUTE> tmpl;
    CK_RV rv;
    CK_ULONG ulLen;  // the value length of the key made
  } cases[] = {
      {"DES3, empty template", CKM_DES3_KEY_GEN, {}, CKR_OK, 24},
      {"DES with a DES3 type", CKM_DES_KEY_GEN, {Attr(CKA_KEY_TYPE, &kDes3, 4)}, CKR_OK, 24},
      {"data class", CKM_DES3_KEY_GEN, {Attr(CKA_CLASS, &kDataClass, 4)}, CKR_TEMPLATE_INCONSISTENT, 0},
      {"two-key DES", CKM_DES2_KEY_GEN, {}, CKR_OBJECT_HANDLE_INVALID, 0},
      {"vendor mechanism, no class", kVendorGen, {}, CKR_MECHANISM_INVALID, 0},
      {"vendor mechanism, secret class", kVendorGen, {Attr(CKA_CLASS, &kSecretClass, 4)}, CKR_KEY_TYPE_INCONSISTENT, 0},
      {"unknown key type", CKM_DES3_KEY_GEN, {Attr(CKA_KEY_TYPE, &bogusType, 4)}, CKR_TEMPLATE_INCONSISTENT, 0},
      // An attribute the map refuses is returned, never skipped with the ones after it.
      {"unknown attribute before the sensitivity",
       CKM_DES3_KEY_GEN,
       {Attr(0x7FFFFFF0, &kTrue, 1), Attr(CKA_SENSITIVE, &kTrue, 1), Attr(CKA_EXTRACTABLE, &kFalse, 1)},
       CKR_ATTRIBUTE_TYPE_INVALID,
       0},
      // The card file and algorithm of a key come from the system alone.
      {"a card algorithm from the caller",
       CKM_DES3_KEY_GEN,
       {Attr(CKA_CV_CARD_ALGID, &kTrue, 1)},
       CKR_ATTRIBUTE_TYPE_INVALID,
       0},
      {"repeated attribute",
       CKM_DES3_KEY_GEN,
       {Attr(CKA_SENSITIVE, &kTrue, 1), Attr(CKA_SENSITIVE, &kFalse, 1)},
       CKR_TEMPLATE_INCONSISTENT,
       0},
  };
  for (const Case& c : cases) {
    // The handle starts at a value that is not zero, so reading zero after a refusal proves that
    // GenerateKey cleared it.
    CK_OBJECT_HANDLE h = 0xFFFF;
    EXPECT_EQ(c.rv, GenKey(c.mech, c.tmpl, &h)) << c.what;
    if (c.rv != CKR_OK) {
      EXPECT_EQ(0u, h) << c.what;
      continue;
    }
    ASSERT_NE(nullptr, Obj(h)) << c.what;
    CK_ULONG len = 0, type = 0;
    // The length is read as an attribute, which works for a key with the default sensitivity too;
    // the value itself is not needed here.
    ASSERT_EQ(CKR_OK, ReadKeyAttr(Obj(h), CKA_VALUE_LEN, &len, 4));
    ASSERT_EQ(CKR_OK, ReadKeyAttr(Obj(h), CKA_KEY_TYPE, &type, 4));
    EXPECT_EQ(c.ulLen, len) << c.what;
    // The type is DES3 in the single-DES row as well, because the key type in that template
    // decides over the mechanism.
    EXPECT_EQ(CKK_DES3, type) << c.what;
  }
  CK_MECHANISM m = {CKM_DES3_KEY_GEN, nullptr, 0};
  CK_ULONG one = 1;
  CK_OBJECT_HANDLE h = 0;
  // A null template with a count of one, a null count and a null mechanism are argument errors,
  // whereas a null template with a count of zero was accepted in the first row.
  EXPECT_EQ(CKR_ARGUMENTS_BAD, S()->GenerateKey(&m, nullptr, &one, &h));
  EXPECT_EQ(CKR_ARGUMENTS_BAD, S()->GenerateKey(&m, nullptr, nullptr, &h));
  EXPECT_EQ(CKR_ARGUMENTS_BAD, S()->GenerateKey(nullptr, nullptr, &one, &h));
}

TEST_F(SessionKeysTest, AGeneratedKeyEncryptsWithItsValueAndFollowsTheState) {
  // The key's value is read out and handed to OpenSSL, so equal ciphertexts show that the card
  // encrypts with the very value the object reports. The second half moves through the login and
  // session states, and the logout has to come after the encryption.
  Bytes value;
  const CK_OBJECT_HANDLE h = ReadableDes3(&value);
  CK_MECHANISM ecb = {CKM_DES3_ECB, nullptr, 0};
  ASSERT_EQ(CKR_OK, S()->EncryptInit(&ecb, Obj(h)));
  Bytes plain = RandomBytes(16), out(16);
  CK_ULONG in = 16, len = 16;
  ASSERT_EQ(CKR_OK, S()->Encrypt(plain.data(), &in, out.data(), &len));
  // Sixteen bytes are two ECB blocks without padding, so the output is as long as the input and
  // can be compared whole.
  EXPECT_EQ(OsslDes3(false, false, true, value, {}, plain), out);
  // A private key outside the user's states, a token key in a read-only session.
  ASSERT_EQ(CKR_OK, Facade::Logout(hSession));
  CK_OBJECT_HANDLE h2 = 0;
  EXPECT_EQ(CKR_USER_NOT_LOGGED_IN, GenKey(CKM_DES3_KEY_GEN, {Attr(CKA_PRIVATE, &kTrue, 1)}, &h2));
  CK_ULONG hRO = 0;
  // Without the read-write flag the session is read-only, and a token object may not be created in
  // it.
  ASSERT_EQ(CKR_OK, Facade::OpenSession(token, CKF_SERIAL_SESSION, &hRO));
  CK_MECHANISM m = {CKM_DES3_KEY_GEN, nullptr, 0};
  CK_ATTRIBUTE t[] = {Attr(CKA_TOKEN, &kTrue, 1)};
  CK_ULONG n = 1;
  // Emptying the log makes the count cover the next call alone. 00 84 is GET CHALLENGE in ISO
  // 7816, so a count of zero shows that the session was checked before a random number was drawn
  // from the card.
  card.ClearLog();
  EXPECT_EQ(CKR_SESSION_READ_ONLY, dynamic_cast<CSession*>(Facade::Session(hRO))->GenerateKey(&m, t, &n, &h2));
  EXPECT_EQ(0u, Count("0084"));
}

// ---- RSA key pairs --------------------------------------------------------------------------------

TEST_F(SessionKeysTest, KeyPairsGeneratedOnTheCardSignAsOpenSslVerifies) {
  // Both sizes take the same path, and every buffer length follows from bits / 8: 128 bytes for
  // 1024 bits and 256 for 2048.
  for (CK_ULONG bits : {1024u, 2048u}) {
    CK_OBJECT_HANDLE hPub = 0, hPriv = 0;
    const char* label = bits == 1024 ? "pair1024" : "pair2048";
    ASSERT_EQ(CKR_OK, GenPair(hSession, PubTemplate(&bits, label), PrivTemplate(label), &hPub, &hPriv)) << bits;
    ASSERT_NE(nullptr, Obj(hPub));
    ASSERT_NE(nullptr, Obj(hPriv));
    // Both halves are token objects of one card key.
    CK_ULONG cls = 0;
    ASSERT_EQ(CKR_OK, ReadKeyAttr(Obj(hPriv), CKA_CLASS, &cls, 4));
    EXPECT_EQ(CKO_PRIVATE_KEY, cls);
    const Bytes n = ReadValue(Obj(hPub), CKA_MODULUS);
    // The modulus must fill the whole key size. A shorter one would mean a dropped leading byte or
    // a key of another size.
    ASSERT_EQ(bits / 8, n.size());
    // OpenSSL verifies a signature of the private half with the public half's modulus.
    const Bytes data = RandomBytes(50);
    CK_MECHANISM m = {CKM_SHA256_RSA_PKCS, nullptr, 0};
    ASSERT_EQ(CKR_OK, S()->SignInit(&m, Obj(hPriv)));
    Bytes sig(bits / 8);
    CK_ULONG len = bits / 8;
    ASSERT_EQ(CKR_OK, S()->Sign(const_cast<CK_BYTE*>(data.data()), 50, sig.data(), &len));
    // OpenSSL's key is built from the modulus read out of the public object and the exponent from
    // the template. A signature that verifies under it therefore ties the private object to that
    // public object.
    const testsupport::Pkey pkey = testsupport::RsaPublicKey(n, Bytes{1, 0, 1});
    ASSERT_NE(nullptr, pkey);
    EXPECT_TRUE(OpenSslVerifyPkcs1(pkey.get(), "SHA256", OsslDigest("SHA256", data), sig)) << bits;
    // The same signature is checked through the session too, so both the public object and its
    // verify flag are exercised.
    ASSERT_EQ(CKR_OK, S()->VerifyInit(&m, Obj(hPub)));
    EXPECT_EQ(CKR_OK, S()->Verify(const_cast<CK_BYTE*>(data.data()), 50, sig.data(), bits / 8));
  }
}

TEST_F(SessionKeysTest, KeyPairRefusalsComeBeforeTheCard) {
  const CK_ULONG bits = 1024;
  const WORD fid = 0xEF21;
  const CK_ULONG sm2 = CKK_CV_SM2;
  // The extras are laid over templates that would otherwise generate a pair, so each refusal comes
  // from the one attribute that the row changes.
  struct Case {
    const char* what;
    std::vector<CK_ATTRIBUTE> pubExtra, privExtra;
    CK_RV rv;
  } cases[] = {
      {"public encrypt without private decrypt", {}, {Attr(CKA_DECRYPT, &kFalse, 1)}, CKR_TEMPLATE_INCONSISTENT},
      {"private sign without public verify", {Attr(CKA_VERIFY, &kFalse, 1)}, {}, CKR_TEMPLATE_INCONSISTENT},
      {"another key type", {Attr(CKA_KEY_TYPE, &sm2, 4)}, {}, CKR_TEMPLATE_INCONSISTENT},
      {"a card file from the caller", {}, {Attr(CKA_CV_OBJECT_FID, &fid, 2)}, CKR_ATTRIBUTE_TYPE_INVALID},
      // The card makes the private numbers: a private template that brings one is refused before
      // the card generates a pair that would stay behind.
      {"a prime from the caller", {}, {Attr(CKA_PRIME_1, kE, 3)}, CKR_TEMPLATE_INCONSISTENT},
      {"a derived flag from the caller", {}, {Attr(CKA_ALWAYS_SENSITIVE, &kTrue, 1)}, CKR_TEMPLATE_INCONSISTENT},
  };
  for (const Case& c : cases) {
    std::vector<CK_ATTRIBUTE> pub = PubTemplate(&bits, "refused"), priv = PrivTemplate("refused");
    // A later element of the same type replaces the template's own.
    for (const CK_ATTRIBUTE& a : c.pubExtra) {
      // The old element is erased before the new one is added. Left in place, it would make the
      // attribute appear twice, and a repeated attribute can be an error in itself, hiding the
      // rule the row is about.
      for (auto it = pub.begin(); it != pub.end(); ++it)
        if (it->type == a.type) {
          pub.erase(it);
          break;
        }
      pub.push_back(a);
    }
    for (const CK_ATTRIBUTE& a : c.privExtra) {
      for (auto it = priv.begin(); it != priv.end(); ++it)
        if (it->type == a.type) {
          priv.erase(it);
          break;
        }
      priv.push_back(a);
    }
    card.ClearLog();
    // Both handles start at 9, so the sum is zero only when the refused call has cleared both of
    // them.
    CK_OBJECT_HANDLE hPub = 9, hPriv = 9;
    EXPECT_EQ(c.rv, GenPair(hSession, pub, priv, &hPub, &hPriv)) << c.what;
    EXPECT_EQ(0u, hPub + hPriv) << c.what;
    // The log was emptied just before the call. Neither this command nor 00 D6, which is UPDATE
    // BINARY in ISO 7816, may appear in it, so the refusal left no key and no file data on the
    // card.
    EXPECT_EQ(0u, Count("80CE")) << c.what;
    EXPECT_EQ(0u, Count("00D6")) << c.what;
  }
  // A token pair in a read-only session, and a private half outside the user's states.
  CK_ULONG hRO = 0;
  ASSERT_EQ(CKR_OK, Facade::OpenSession(token, CKF_SERIAL_SESSION, &hRO));
  CK_OBJECT_HANDLE hPub = 0, hPriv = 0;
  card.ClearLog();
  EXPECT_EQ(CKR_SESSION_READ_ONLY, GenPair(hRO, PubTemplate(&bits, "ro"), PrivTemplate("ro"), &hPub, &hPriv));
  ASSERT_EQ(CKR_OK, Facade::Logout(hSession));
  // The public half becomes a session object here, while the private half keeps CKA_PRIVATE. After
  // the logout it is the private half that has to be refused.
  const CK_BBOOL* sessionOnly = &kFalse;
  std::vector<CK_ATTRIBUTE> priv = PrivTemplate("pub");
  EXPECT_EQ(CKR_USER_NOT_LOGGED_IN, GenPair(hSession, PubTemplate(&bits, "pub", sessionOnly), priv, &hPub, &hPriv));
  EXPECT_EQ(0u, Count("80CE"));
  EXPECT_EQ(0u, Count("00D6"));
  CK_MECHANISM m = {CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
  CK_ULONG zero = 0, one = 1;
  CK_ATTRIBUTE a = Attr(CKA_TOKEN, &kTrue, 1);
  // Both templates are required: a public count of zero and a null private template are each
  // refused. The secret-key call differs, since it accepts an empty template.
  EXPECT_EQ(CKR_ARGUMENTS_BAD, S()->GenerateKeyPair(&m, &a, &zero, &a, &one, &hPub, &hPriv));
  EXPECT_EQ(CKR_ARGUMENTS_BAD, S()->GenerateKeyPair(&m, &a, &one, nullptr, &one, &hPub, &hPriv));
  CK_MECHANISM other = {CKM_DES3_KEY_GEN, nullptr, 0};
  // A mechanism that generates a secret key is valid elsewhere but makes no pair, so it is refused
  // as a mechanism and not as an argument.
  EXPECT_EQ(CKR_MECHANISM_INVALID, S()->GenerateKeyPair(&other, &a, &one, &a, &one, &hPub, &hPriv));
}

// ---- Wrapping and unwrapping ----------------------------------------------------------------------

TEST_F(SessionKeysTest, RsaWrapsASecretKeyAsOpenSslUnwrapsIt) {
  const RsaTestKey& key = TestKey(1024);
  CK_OBJECT_HANDLE hPub = 0, hPriv = 0;
  RsaPair(key, "wrap", &hPub, &hPriv);
  Bytes value;
  const CK_OBJECT_HANDLE hKey = ReadableDes3(&value);
  CK_MECHANISM pkcs = {CKM_RSA_PKCS, nullptr, 0}, x509 = {CKM_RSA_X_509, nullptr, 0};
  CK_ULONG len = 0;
  // A null output buffer asks for the length alone. The call succeeds and sets len to the modulus
  // size, 128 bytes for 1024 bits, and len then serves as the room given to the real call.
  ASSERT_EQ(CKR_OK, S()->WrapKey(&pkcs, Obj(hPub), Obj(hKey), nullptr, &len));
  EXPECT_EQ(128u, len);
  Bytes wrapped(128);
  ASSERT_EQ(CKR_OK, S()->WrapKey(&pkcs, Obj(hPub), Obj(hKey), wrapped.data(), &len));
  // A raw private operation leaves the padding in place, so the test can look at the whole
  // 128-byte block and not just at the recovered key.
  const Bytes block = OpenSslRawPrivate(key.pkey, wrapped);
  // PKCS#1 v1.5 builds the block as 00, 02, nonzero random bytes, 00 and then the data. The 02
  // marks encryption padding; a signature block would have 01 here.
  EXPECT_EQ(0x02, block[1]);
  EXPECT_EQ(value, Bytes(block.end() - 24, block.end()));
  // Raw RSA wraps the value as a number.
  ASSERT_EQ(CKR_OK, S()->WrapKey(&x509, Obj(hPub), Obj(hKey), wrapped.data(), &len));
  // The value stands right-aligned as a big-endian number: 104 zero bytes and the 24 bytes of the
  // key fill the 128-byte block.
  EXPECT_EQ(Cat({Bytes(104, 0), value}), OpenSslRawPrivate(key.pkey, wrapped));
  // A mechanism the wrapping key cannot do, a key that may not leave, a key without the wrap flag.
  CK_MECHANISM ecb = {CKM_DES3_ECB, nullptr, 0}, digest = {CKM_SHA_1, nullptr, 0};
  // Two different errors: triple-DES can wrap but needs a secret wrapping key, so the key type is
  // at fault, while a digest cannot wrap under any key.
  EXPECT_EQ(CKR_KEY_TYPE_INCONSISTENT, S()->WrapKey(&ecb, Obj(hPub), Obj(hKey), wrapped.data(), &len));
  EXPECT_EQ(CKR_KEY_NOT_WRAPPABLE, S()->WrapKey(&digest, Obj(hPub), Obj(hKey), wrapped.data(), &len));
  CK_OBJECT_HANDLE hLocked = 0;
  ASSERT_EQ(CKR_OK, GenKey(CKM_DES3_KEY_GEN, {Attr(CKA_EXTRACTABLE, &kFalse, 1)}, &hLocked));
  EXPECT_EQ(CKR_KEY_NOT_WRAPPABLE, S()->WrapKey(&pkcs, Obj(hPub), Obj(hLocked), wrapped.data(), &len));
  EXPECT_EQ(CKR_KEY_NOT_WRAPPABLE, S()->WrapKey(&pkcs, Obj(hPriv), Obj(hKey), wrapped.data(), &len));
  // The length pointer is needed in both forms of the call, for the room going in and the size
  // coming out.
  EXPECT_EQ(CKR_ARGUMENTS_BAD, S()->WrapKey(&pkcs, Obj(hPub), Obj(hKey), wrapped.data(), nullptr));
}

// Wraps one triple-DES key under another in three modes, compares each result with OpenSSL's, then
// unwraps it. The recovered key is tested by what it encrypts, because its template does not ask
// for a readable value.
TEST_F(SessionKeysTest, TripleDesWrapsWithTheMechanismGiven) {
  Bytes wrapValue, value;
  const CK_OBJECT_HANDLE hWrap = ReadableDes3(&wrapValue);
  const CK_OBJECT_HANDLE hKey = ReadableDes3(&value);
  Bytes iv = RandomBytes(8);
  const struct {
    CK_MECHANISM_TYPE mech;
    bool bCbc, bPad;
  } cases[] = {{CKM_DES3_ECB, false, false}, {CKM_DES3_CBC, true, false}, {CKM_DES3_CBC_PAD, true, true}};
  for (const auto& c : cases) {
    // ECB takes no parameter and CBC takes the 8-byte initialization vector. The same structure
    // serves for wrapping and unwrapping, so both directions use the same vector.
    CK_MECHANISM m = {c.mech, c.bCbc ? iv.data() : nullptr, c.bCbc ? 8u : 0u};
    Bytes wrapped(64);
    // The room is 64 bytes and the call returns the size used. ECB and plain CBC give 24 bytes;
    // CBC with padding gives 32, because 24 is already a multiple of 8 and a whole block of
    // padding is added.
    CK_ULONG len = 64;
    ASSERT_EQ(CKR_OK, S()->WrapKey(&m, Obj(hWrap), Obj(hKey), wrapped.data(), &len)) << c.mech;
    wrapped.resize(len);
    EXPECT_EQ(OsslDes3(c.bCbc, c.bPad, true, wrapValue, c.bCbc ? iv : Bytes(), value), wrapped) << c.mech;
    // Unwrapped again with the same key and mechanism, it encrypts as its value does.
    CK_ATTRIBUTE t[] = {Attr(CKA_CLASS, &kSecretClass, 4), Attr(CKA_KEY_TYPE, &kDes3, 4), Attr(CKA_ENCRYPT, &kTrue, 1)};
    CK_ULONG n = 3, wlen = len;
    CK_OBJECT_HANDLE hNew = 0;
    ASSERT_EQ(CKR_OK, S()->UnwrapKey(&m, Obj(hWrap), wrapped.data(), &wlen, t, &n, &hNew)) << c.mech;
    CK_MECHANISM ecb = {CKM_DES3_ECB, nullptr, 0};
    ASSERT_EQ(CKR_OK, S()->EncryptInit(&ecb, Obj(hNew)));
    Bytes plain = RandomBytes(8), out(8);
    CK_ULONG in = 8, olen = 8;
    ASSERT_EQ(CKR_OK, S()->Encrypt(plain.data(), &in, out.data(), &olen));
    // The expected ciphertext comes from the value read before wrapping, so a key changed on the
    // way through the two calls would show here.
    EXPECT_EQ(OsslDes3(false, false, true, value, {}, plain), out) << c.mech;
  }
  // An RSA mechanism with a secret wrapping key.
  CK_MECHANISM pkcs = {CKM_RSA_PKCS, nullptr, 0};
  Bytes wrapped(64);
  CK_ULONG len = 64;
  // RSA wrapping needs an RSA key object, so the secret key is refused for its type even though it
  // has the wrap flag.
  EXPECT_EQ(CKR_KEY_TYPE_INCONSISTENT, S()->WrapKey(&pkcs, Obj(hWrap), Obj(hKey), wrapped.data(), &len));
}

// The wrapped key is made by OpenSSL alone, so unwrapping is tested without relying on the
// session's own WrapKey. The test goes from template refusals to good keys, then raw RSA, then
// damaged input; the damaged bytes stay damaged, so new cases that need the good wrapping belong
// before that step.
TEST_F(SessionKeysTest, UnwrapTakesOpenSslsWrappedKeyUnderTheClassRules) {
  const RsaTestKey& key = TestKey(1024);
  CK_OBJECT_HANDLE hPub = 0, hPriv = 0;
  RsaPair(key, "unwrap", &hPub, &hPriv);
  const Bytes value = RandomBytes(24);
  Bytes wrapped = OsslRsaEncrypt(key.pkey, value);
  Bytes iv = RandomBytes(8);
  CK_MECHANISM pkcs = {CKM_RSA_PKCS, nullptr, 0}, pad = {CKM_DES3_CBC_PAD, iv.data(), 8};
  CK_ULONG wlen = 128;
  CK_OBJECT_HANDLE h = 0;
  // A class or key type takes four bytes. Eight bytes cannot be read as either, which counts as a
  // missing attribute, CKR_TEMPLATE_INCOMPLETE, and not as a wrong one.
  const Bytes eightByteClass(8, 0);
  // The mechanism is part of the row because the class rules depend on it. The two padding rows
  // use the same RSA key: with an unreadable class the template error wins, and with a good class
  // the key type is refused, so the class is read first.
  struct Case {
    const char* what;
    CK_MECHANISM* pMech;
    std::vector<CK_ATTRIBUTE> tmpl;
    CK_RV rv;
  } cases[] = {
      {"no class for RSA", &pkcs, {Attr(CKA_KEY_TYPE, &kDes3, 4)}, CKR_TEMPLATE_INCONSISTENT},
      {"data class for RSA",
       &pkcs,
       {Attr(CKA_CLASS, &kDataClass, 4), Attr(CKA_KEY_TYPE, &kDes3, 4)},
       CKR_TEMPLATE_INCONSISTENT},
      {"an unreadable class with padding", &pad, {Attr(CKA_CLASS, eightByteClass.data(), 8)}, CKR_TEMPLATE_INCOMPLETE},
      {"an unreadable key type",
       &pkcs,
       {Attr(CKA_CLASS, &kSecretClass, 4), Attr(CKA_KEY_TYPE, eightByteClass.data(), 8)},
       CKR_TEMPLATE_INCOMPLETE},
      {"a card file from the caller",
       &pkcs,
       {Attr(CKA_CLASS, &kSecretClass, 4), Attr(CKA_KEY_TYPE, &kDes3, 4), Attr(CKA_CV_OBJECT_FID, kE, 2)},
       CKR_ATTRIBUTE_TYPE_INVALID},
      {"CBC with padding under an RSA key",
       &pad,
       {Attr(CKA_CLASS, &kSecretClass, 4), Attr(CKA_KEY_TYPE, &kDes3, 4)},
       CKR_KEY_TYPE_INCONSISTENT},
  };
  for (Case& c : cases) {
    CK_ULONG n = static_cast<CK_ULONG>(c.tmpl.size());
    EXPECT_EQ(c.rv, S()->UnwrapKey(c.pMech, Obj(hPriv), wrapped.data(), &wlen, c.tmpl.data(), &n, &h)) << c.what;
  }
  // The key OpenSSL wrapped, unwrapped by the card's private key, encrypts as its value does.
  CK_ATTRIBUTE t[] = {Attr(CKA_CLASS, &kSecretClass, 4), Attr(CKA_KEY_TYPE, &kDes3, 4), Attr(CKA_ENCRYPT, &kTrue, 1)};
  CK_ULONG n = 3;
  ASSERT_EQ(CKR_OK, S()->UnwrapKey(&pkcs, Obj(hPriv), wrapped.data(), &wlen, t, &n, &h));
  CK_MECHANISM ecb = {CKM_DES3_ECB, nullptr, 0};
  ASSERT_EQ(CKR_OK, S()->EncryptInit(&ecb, Obj(h)));
  Bytes plain = RandomBytes(8), out(8);
  CK_ULONG in = 8, len = 8;
  ASSERT_EQ(CKR_OK, S()->Encrypt(plain.data(), &in, out.data(), &len));
  EXPECT_EQ(OsslDes3(false, false, true, value, {}, plain), out);
  // The flag starts at 1, so a read that wrote nothing could not pass. It must come back 0 because
  // the key was brought in from outside and not generated here.
  CK_BBOOL local = 1;
  ASSERT_EQ(CKR_OK, ReadKeyAttr(Obj(h), CKA_LOCAL, &local, 1));
  EXPECT_EQ(0, local);
  // A key that came wrapped has been extractable and outside the token: never always sensitive
  // nor never extractable, whatever its template makes it now.
  CK_ATTRIBUTE locked[] = {Attr(CKA_CLASS, &kSecretClass, 4), Attr(CKA_KEY_TYPE, &kDes3, 4),
                           Attr(CKA_ENCRYPT, &kTrue, 1), Attr(CKA_SENSITIVE, &kTrue, 1),
                           Attr(CKA_EXTRACTABLE, &kFalse, 1)};
  CK_ULONG nLocked = 5;
  CK_OBJECT_HANDLE hLocked = 0;
  ASSERT_EQ(CKR_OK, S()->UnwrapKey(&pkcs, Obj(hPriv), wrapped.data(), &wlen, locked, &nLocked, &hLocked));
  for (CK_ATTRIBUTE_TYPE type : {CKA_ALWAYS_SENSITIVE, CKA_NEVER_EXTRACTABLE}) {
    // Starting from 1 again makes the expected 0 something the object has to write.
    CK_BBOOL flag = 1;
    ASSERT_EQ(CKR_OK, ReadKeyAttr(Obj(hLocked), type, &flag, 1)) << type;
    EXPECT_EQ(0, flag) << type;
  }
  // The current state is the opposite of the history: the key is sensitive now, as the template
  // asked, although it was not always so.
  CK_BBOOL sensitive = 0;
  ASSERT_EQ(CKR_OK, ReadKeyAttr(Obj(hLocked), CKA_SENSITIVE, &sensitive, 1));
  EXPECT_EQ(1, sensitive);
  // Raw RSA: the value is the block's last bytes, as many as the key type or CKA_VALUE_LEN says,
  // behind zeros.
  CK_MECHANISM x509 = {CKM_RSA_X_509, nullptr, 0};
  Bytes raw = OsslRsaEncrypt(key.pkey, Cat({Bytes(104, 0), value}), RSA_NO_PADDING);
  // The array has the length attribute last, so a count of three leaves it out and a count of four
  // includes it.
  const CK_ULONG len24 = 24;
  CK_ATTRIBUTE withLen[] = {Attr(CKA_CLASS, &kSecretClass, 4), Attr(CKA_KEY_TYPE, &kDes3, 4),
                            Attr(CKA_ENCRYPT, &kTrue, 1), Attr(CKA_VALUE_LEN, &len24, 4)};
  // With three attributes the length comes from the DES3 key type, with four from CKA_VALUE_LEN.
  // Both give 24, so both must recover the same key from the same block.
  for (CK_ULONG count : {3u, 4u}) {
    CK_OBJECT_HANDLE hRaw = 0;
    ASSERT_EQ(CKR_OK, S()->UnwrapKey(&x509, Obj(hPriv), raw.data(), &wlen, withLen, &count, &hRaw)) << count;
    ASSERT_EQ(CKR_OK, S()->EncryptInit(&ecb, Obj(hRaw)));
    in = 8;
    len = 8;
    ASSERT_EQ(CKR_OK, S()->Encrypt(plain.data(), &in, out.data(), &len));
    EXPECT_EQ(OsslDes3(false, false, true, value, {}, plain), out) << count;
  }
  // The block is 103 zero bytes, a single 01 and the 24-byte value, 128 in all. The nonzero byte
  // just ahead of the value must cause a refusal; merely taking the last 24 bytes would accept it.
  Bytes dirty = OsslRsaEncrypt(key.pkey, Cat({Bytes(103, 0), Bytes(1, 1), value}), RSA_NO_PADDING);
  CK_ULONG three = 3;
  EXPECT_EQ(CKR_WRAPPED_KEY_INVALID, S()->UnwrapKey(&x509, Obj(hPriv), dirty.data(), &wlen, withLen, &three, &h));
  // A damaged wrapping, and a key without the decrypt flag.
  wrapped[60] ^= 1;
  // One flipped ciphertext bit changes the decrypted block throughout, so the padding is lost. The
  // test asks only for a failure and does not fix the code.
  EXPECT_NE(CKR_OK, S()->UnwrapKey(&pkcs, Obj(hPriv), wrapped.data(), &wlen, t, &n, &h));
  const CK_ULONG bits = 1024;
  CK_OBJECT_HANDLE hPub2 = 0, hPriv2 = 0;
  std::vector<CK_ATTRIBUTE> pub = PubTemplate(&bits, "nodecrypt");
  // Index 4 is CKA_ENCRYPT in the public template. It has to be switched off together with the
  // private decrypt flag, or the pair would be refused as inconsistent and there would be no key
  // to test.
  pub[4] = Attr(CKA_ENCRYPT, &kFalse, 1);
  ASSERT_EQ(CKR_OK, GenPair(hSession, pub, PrivTemplate("nodecrypt", &kFalse), &hPub2, &hPriv2));
  // The private key still has the unwrap flag, so that flag alone is not enough. The wrapping is
  // the damaged one by now, and the expected code shows that the permission is checked before the
  // content counts.
  EXPECT_EQ(CKR_KEY_FUNCTION_NOT_PERMITTED, S()->UnwrapKey(&pkcs, Obj(hPriv2), wrapped.data(), &wlen, t, &n, &h));
}

// ---- SSL 3.0 derivations --------------------------------------------------------------------------

// The derivations of RFC 6101 written out with OpenSSL's digests.
Bytes OsslSsl3Block(const Bytes& secret, const Bytes& first, const Bytes& second, size_t rounds) {
  Bytes out;
  for (size_t i = 0; i < rounds; ++i) {
    // The salt is one letter repeated: A in the first round, BB in the second, CCC in the third.
    // Each round adds the 16 bytes of an MD5 digest, so three rounds give the 48-byte master
    // secret, and the alphabet ends after 26.
    const Bytes salt(i + 1, static_cast<uint8_t>('A' + i));
    const Bytes inner = OsslDigest("SHA1", Cat({salt, secret, first, second}));
    // The secret goes into both digests, but the salt and the randoms only into the inner SHA-1.
    // The order of the two randoms is left to the caller because the two derivations use opposite
    // orders.
    const Bytes round = OsslDigest("MD5", Cat({secret, inner}));
    out.insert(out.end(), round.begin(), round.end());
  }
  return out;
}

// Calls the two derivations directly with a hash object on a simulated device, so no session,
// login or key object takes part.
TEST(SessionSsl3, MasterSecretAndKeyBlockEqualTheirDefinition) {
  tokentest::Card card;
  std::unique_ptr<tokentest::SimDevice> dev(card.NewDevice());
  const stdAlgID sha1 = CV_ALGID_SHA1;
  IHash* h = nullptr;
  ASSERT_EQ(CVR_OK, IHash::CreateIHash(dev.get(), &sha1, &h));
  Bytes pre = RandomBytes(48), client = RandomBytes(32), server = RandomBytes(32);
  CK_SSL3_RANDOM_DATA r = {client.data(), 32, server.data(), 32};
  Bytes master(48);
  ASSERT_EQ(CKR_OK, CSession::Ssl3MasterSecret(h, pre.data(), &r, master.data()));
  EXPECT_EQ(OsslSsl3Block(pre, client, server, 3), master);
  // A second run with the same hash object must give the same secret, which shows that the first
  // run left no digest state behind.
  Bytes again(48);
  ASSERT_EQ(CKR_OK, CSession::Ssl3MasterSecret(h, pre.data(), &r, again.data()));
  EXPECT_EQ(master, again);
  // 26 rounds of 16 bytes are 416, the longest key block the salts allow.
  Bytes block(26 * 16);
  ASSERT_EQ(CKR_OK, CSession::Ssl3KeyBlock(h, master.data(), &r, block.data(), 26 * 16));
  // The key block hashes the server random before the client random, the reverse of the master
  // secret. Swapping them would still give a block of the right length, so only this comparison
  // catches it.
  EXPECT_EQ(OsslSsl3Block(master, server, client, 26), block);
  // No 27th salt, and no randoms.
  Bytes longer(27 * 16);
  // 432 bytes would need a 27th round and a letter after Z. The request must be refused whole and
  // not shortened to what fits.
  EXPECT_EQ(CKR_ARGUMENTS_BAD, CSession::Ssl3KeyBlock(h, master.data(), &r, longer.data(), 27 * 16));
  CK_SSL3_RANDOM_DATA none = {nullptr, 32, server.data(), 32};
  EXPECT_EQ(CKR_ARGUMENTS_BAD, CSession::Ssl3MasterSecret(h, pre.data(), &none, master.data()));
  h->Release();
}

// A secret-key object that keeps the template it was created with, standing in for the object
// class of generic secrets, which the system does not make.
class RecordingSecret : public GenericSecretObject {
 public:
  explicit RecordingSecret(IDevice* pDevice) : GenericSecretObject(pDevice, Bytes(24, 0)) {}
  CK_RV Create(const CK_ATTRIBUTE* pTemplate, const CK_ULONG* pulCount) override {
    for (CK_ULONG i = 0; i < *pulCount; ++i) {
      // The bytes are copied because the template and the values it points at belong to the caller
      // and need not outlive Create. The recorded CKA_VALUE is what the tests later read as the
      // derived secret.
      const CK_BYTE* pb = static_cast<const CK_BYTE*>(pTemplate[i].pValue);
      attrs[pTemplate[i].type] = Bytes(pb, pb + pTemplate[i].ulValueLen);
    }
    return CKR_OK;
  }
  CK_RV GetAttributeValue(CK_ATTRIBUTE* pTemplate, const CK_ULONG* pulCount) override {
    for (CK_ULONG i = 0; i < *pulCount; ++i) {
      auto it = attrs.find(pTemplate[i].type);
      // A type that the template did not carry is answered by the base class.
      if (it == attrs.end()) return GenericSecretObject::GetAttributeValue(pTemplate + i, CV_ONE());
      // The room is checked before the copy, so a short buffer is left untouched. On success the
      // length is set to the recorded size, which ReadValue uses to trim its result.
      if (pTemplate[i].ulValueLen < it->second.size()) return CKR_BUFFER_TOO_SMALL;
      std::memcpy(pTemplate[i].pValue, it->second.data(), it->second.size());
      pTemplate[i].ulValueLen = static_cast<CK_ULONG>(it->second.size());
    }
    return CKR_OK;
  }
  // The count is passed by address, so asking for one attribute needs a one that lives somewhere.
  static const CK_ULONG* CV_ONE() {
    static const CK_ULONG one = 1;
    return &one;
  }
  // A plain static function, so that its address can be registered as the maker for secret-key
  // objects.
  static IObject* Make(IDevice* pDevice) { return new RecordingSecret(pDevice); }
  std::map<CK_ATTRIBUTE_TYPE, Bytes> attrs;
};

class SessionDeriveTest : public SessionCryptoTest {
 protected:
  void SetUp() override {
    SessionCryptoTest::SetUp();
    client = RandomBytes(32);
    server = RandomBytes(32);
  }
  // The registered maker outlives a single test, so it has to be put back or later tests would be
  // given recording objects. A null prev means that Record was not called and there is nothing to
  // restore.
  void TearDown() override {
    if (prev) SetObjectMaker(CV_OBJ_SECRET_KEY, prev);
    SessionCryptoTest::TearDown();
  }
  // Must run before the derivation, since the maker is used when the new object is created. Call
  // it once per test: a second call would keep the recording maker as the previous one, and
  // TearDown would then restore the wrong maker.
  void Record() { prev = SetObjectMaker(CV_OBJ_SECRET_KEY, &RecordingSecret::Make); }
  Bytes Value(CK_OBJECT_HANDLE h) { return ReadValue(Obj(h), CKA_VALUE); }
  // Takes the base key as an object and not as a handle, so a generic secret can be passed in
  // directly.
  CK_RV Derive(CK_MECHANISM_TYPE type, void* pParam, CK_ULONG ulParamLen, IObject* pBase,
               std::vector<CK_ATTRIBUTE> tmpl, CK_OBJECT_HANDLE* ph) {
    CK_MECHANISM m = {type, pParam, ulParamLen};
    CK_ULONG n = static_cast<CK_ULONG>(tmpl.size());
    return S()->DeriveKey(&m, pBase, tmpl.data(), &n, ph);
  }
  // The length stays behind a pointer to the caller's variable, so that variable has to live until
  // Derive returns.
  std::vector<CK_ATTRIBUTE> MasterTemplate(const CK_ULONG* pLen) {
    return {Attr(CKA_CLASS, &kSecretClass, 4), Attr(CKA_KEY_TYPE, &kGeneric, 4), Attr(CKA_VALUE_LEN, pLen, 4)};
  }
  Bytes client, server;
  PFN_CV_OBJECT_MAKER prev = nullptr;
};

// The PKCS#11 numbers of the SSL 3.0 master key derivation and of the key and MAC derivation.
const CK_MECHANISM_TYPE kMasterDerive = 0x371, kKeyAndMacDerive = 0x372;

// Each call changes one thing in an otherwise complete derivation, so the code returned belongs to
// that change. No recording maker is installed, which is why even the complete call fails in the
// end, at the object.
TEST_F(SessionDeriveTest, MasterSecretRefusals) {
  const Bytes pre = RandomBytes(48);
  GenericSecretObject* base = GenericSecret(pre);
  // One byte short of the 48 bytes an SSL 3.0 premaster secret has.
  GenericSecretObject* shortBase = GenericSecret(RandomBytes(47));
  GenericSecretObject* noDerive = GenericSecret(pre);
  noDerive->bDerive = 0;
  CK_SSL3_MASTER_KEY_DERIVE_PARAMS params = {{client.data(), 32, server.data(), 32}, nullptr};
  CK_SSL3_MASTER_KEY_DERIVE_PARAMS noRandom = {{nullptr, 32, server.data(), 32}, nullptr};
  // The pointer is good but the length is far beyond its 32 bytes, so the refusal has to come
  // before the random is hashed.
  CK_SSL3_MASTER_KEY_DERIVE_PARAMS hugeRandom = {{client.data(), 0x7FFFFFFF, server.data(), 32}, nullptr};
  const CK_ULONG len48 = 48, len47 = 47;
  CK_OBJECT_HANDLE h = 0;
  // A base key of the wrong length and one without the derive flag give the same general code, so
  // a caller cannot tell them apart.
  EXPECT_EQ(CKR_FUNCTION_FAILED, Derive(kMasterDerive, &params, sizeof(params), shortBase, MasterTemplate(&len48), &h));
  EXPECT_EQ(CKR_FUNCTION_FAILED, Derive(kMasterDerive, &params, sizeof(params), noDerive, MasterTemplate(&len48), &h));
  // A missing value length and a wrong one are told apart: leaving it out gives this code, and 47
  // instead of 48 makes the template inconsistent.
  EXPECT_EQ(CKR_ATTRIBUTE_TYPE_INVALID,
            Derive(kMasterDerive, &params, sizeof(params), base,
                   {Attr(CKA_CLASS, &kSecretClass, 4), Attr(CKA_KEY_TYPE, &kGeneric, 4)}, &h));
  EXPECT_EQ(CKR_TEMPLATE_INCONSISTENT,
            Derive(kMasterDerive, &params, sizeof(params), base, MasterTemplate(&len47), &h));
  // The parameter length must match the structure, so one byte less is refused although the
  // pointer leads to a complete one.
  EXPECT_EQ(CKR_MECHANISM_PARAM_INVALID,
            Derive(kMasterDerive, &params, sizeof(params) - 1, base, MasterTemplate(&len48), &h));
  EXPECT_EQ(CKR_MECHANISM_PARAM_INVALID,
            Derive(kMasterDerive, nullptr, sizeof(params), base, MasterTemplate(&len48), &h));
  EXPECT_EQ(CKR_MECHANISM_PARAM_INVALID,
            Derive(kMasterDerive, &noRandom, sizeof(params), base, MasterTemplate(&len48), &h));
  EXPECT_EQ(CKR_MECHANISM_PARAM_INVALID,
            Derive(kMasterDerive, &hugeRandom, sizeof(params), base, MasterTemplate(&len48), &h));
  EXPECT_EQ(CKR_MECHANISM_INVALID, Derive(0x999, &params, sizeof(params), base, MasterTemplate(&len48), &h));
  // The system's secret-key objects take no generic secret: the derivation ends at the object.
  EXPECT_NE(CKR_OK, Derive(kMasterDerive, &params, sizeof(params), base, MasterTemplate(&len48), &h));
  EXPECT_EQ(0u, h);
  CK_ULONG zero = 0;
  CK_MECHANISM m = {kMasterDerive, &params, sizeof(params)};
  std::vector<CK_ATTRIBUTE> t = MasterTemplate(&len48);
  EXPECT_EQ(CKR_ARGUMENTS_BAD, S()->DeriveKey(&m, base, t.data(), &zero, &h));
  EXPECT_EQ(CKR_ARGUMENTS_BAD, S()->DeriveKey(&m, base, t.data(), nullptr, &h));
}

TEST_F(SessionDeriveTest, MasterSecretObjectHoldsTheSsl3Value) {
  Record();
  const Bytes pre = RandomBytes(48);
  GenericSecretObject* base = GenericSecret(pre);
  CK_SSL3_MASTER_KEY_DERIVE_PARAMS params = {{client.data(), 32, server.data(), 32}, nullptr};
  const CK_ULONG len48 = 48;
  CK_OBJECT_HANDLE h = 0;
  ASSERT_EQ(CKR_OK, Derive(kMasterDerive, &params, sizeof(params), base, MasterTemplate(&len48), &h));
  // The client random comes first for the master secret, and three rounds give its 48 bytes.
  EXPECT_EQ(OsslSsl3Block(pre, client, server, 3), Value(h));
}

// One derivation yields four keys and two initialization vectors. The keys come back as handles
// and the vectors as bytes in the caller's buffers, all through the output structure that the
// parameters point to.
TEST_F(SessionDeriveTest, KeyAndMacSecretsSplitTheKeyBlock) {
  Record();
  const Bytes master = RandomBytes(48);
  GenericSecretObject* base = GenericSecret(master);
  for (bool bExport : {false, true}) {
    CK_SSL3_KEY_MAT_OUT out = {};
    CK_BYTE ivClient[8] = {}, ivServer[8] = {};
    out.pIVClient = ivClient;
    out.pIVServer = ivServer;
    CK_SSL3_KEY_MAT_PARAMS params = {};
    // The sizes are given in bits: 160, 128 and 64 are 20, 16 and 8 bytes, and each is needed
    // twice, for the client and for the server.
    params.ulMacSizeInBits = 160;
    params.ulKeySizeInBits = 128;
    params.ulIVSizeInBits = 64;
    params.bIsExport = bExport;
    params.RandomInfo = {client.data(), 32, server.data(), 32};
    params.pReturnedKeyMaterial = &out;
    // DeriveKey requires a handle argument, but the results of this mechanism are read from the
    // output structure.
    CK_OBJECT_HANDLE unused = 0;
    ASSERT_EQ(CKR_OK, Derive(kKeyAndMacDerive, &params, sizeof(params), base,
                             {Attr(CKA_CLASS, &kSecretClass, 4), Attr(CKA_KEY_TYPE, &kGeneric, 4)}, &unused))
        << bExport;
    // 2x20 + 2x16 + 2x8 = 88 bytes in six rounds; with the export flag 72 bytes in five.
    const Bytes block = OsslSsl3Block(master, server, client, bExport ? 5 : 6);
    // Cuts a range out of the expected block. The order is fixed: both MAC secrets, both keys,
    // then both vectors, with the client's part first each time.
    auto part = [&](size_t off, size_t n) { return Bytes(block.begin() + off, block.begin() + off + n); };
    EXPECT_EQ(part(0, 20), Value(out.hClientMacSecret));
    EXPECT_EQ(part(20, 20), Value(out.hServerMacSecret));
    if (!bExport) {
      EXPECT_EQ(part(40, 16), Value(out.hClientKey));
      EXPECT_EQ(part(56, 16), Value(out.hServerKey));
      EXPECT_EQ(part(72, 8), Bytes(ivClient, ivClient + 8));
      EXPECT_EQ(part(80, 8), Bytes(ivServer, ivServer + 8));
    } else {
      // With the export flag the 16 block bytes are not the key yet; they are hashed once more
      // with the randoms. The client key takes the client random first and the server key the
      // server random first.
      EXPECT_EQ(OsslDigest("MD5", Cat({part(40, 16), client, server})), Value(out.hClientKey));
      EXPECT_EQ(OsslDigest("MD5", Cat({part(56, 16), server, client})), Value(out.hServerKey));
      // The export vector comes from the randoms alone and takes no bytes from the key block,
      // which is why that block is 16 bytes shorter. The first 8 of the 16 digest bytes are used.
      const Bytes iv = OsslDigest("MD5", Cat({client, server}));
      EXPECT_EQ(Bytes(iv.begin(), iv.begin() + 8), Bytes(ivClient, ivClient + 8));
    }
    // The MAC secrets sign, the keys encrypt.
    CK_BBOOL sign = 0, encrypt = 1;
    ASSERT_EQ(CKR_OK, ReadKeyAttr(Obj(out.hServerMacSecret), CKA_SIGN, &sign, 1));
    ASSERT_EQ(CKR_OK, ReadKeyAttr(Obj(out.hServerMacSecret), CKA_ENCRYPT, &encrypt, 1));
    EXPECT_EQ(1, sign);
    EXPECT_EQ(0, encrypt);
    // encrypt holds 0 from the MAC secret by now, so the 1 expected next has to come from the
    // client key.
    ASSERT_EQ(CKR_OK, ReadKeyAttr(Obj(out.hClientKey), CKA_ENCRYPT, &encrypt, 1));
    EXPECT_EQ(1, encrypt);
  }
}

// These refusals are expected before an object is made, so the recording maker is not installed.
TEST_F(SessionDeriveTest, KeyAndMacSizesAreBounded) {
  GenericSecretObject* base = GenericSecret(RandomBytes(48));
  CK_SSL3_KEY_MAT_OUT out = {};
  // The sizes near the top of the range matter because each is counted twice: in 32 bits, twice
  // 0x80000000 wraps to 0, and a total checked only after adding could look small. The export rows
  // are bounded by the 16-byte MD5 digest: a 192-bit vector needs 24 bytes and a 256-bit key 32.
  struct Case {
    CK_ULONG mac, key, iv;
    CK_BYTE bExport;
    CK_SSL3_KEY_MAT_OUT* pOut;
    CK_RV rv;
  } cases[] = {
      {160, 128, 192, 1, &out, CKR_MECHANISM_PARAM_INVALID},  // an export IV above 128 bits
      {0xFFFFFFF8, 128, 64, 0, &out, CKR_MECHANISM_PARAM_INVALID},
      {160, 0x80000000, 64, 0, &out, CKR_MECHANISM_PARAM_INVALID},
      {160, 128, 0xFFFFFFFF, 0, &out, CKR_MECHANISM_PARAM_INVALID},
      {160, 256, 64, 1, &out, CKR_MECHANISM_PARAM_INVALID},  // an export key longer than MD5
      {160, 128, 64, 0, nullptr, CKR_MECHANISM_PARAM_INVALID},
  };
  for (const Case& c : cases) {
    CK_SSL3_KEY_MAT_PARAMS params = {};
    params.ulMacSizeInBits = c.mac;
    params.ulKeySizeInBits = c.key;
    params.ulIVSizeInBits = c.iv;
    params.bIsExport = c.bExport;
    params.RandomInfo = {client.data(), 32, server.data(), 32};
    params.pReturnedKeyMaterial = c.pOut;
    CK_OBJECT_HANDLE h = 0;
    // The base key and the randoms are good in every row, so only the sizes or the missing output
    // structure can cause the refusal.
    EXPECT_EQ(c.rv, Derive(kKeyAndMacDerive, &params, sizeof(params), base, {Attr(CKA_CLASS, &kSecretClass, 4)}, &h))
        << c.mac << " " << c.key << " " << c.iv;
  }
}

}  // namespace

// A session's cryptographic operations over a simulated card, through the test front end: digests,
// RSA signatures, verification and recovery, RSA and triple-DES encryption and decryption, the
// dual-function updates and the MACs, every result against OpenSSL; the length rules, the contexts'
// lifecycle and the access rules of the keys.
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <cstring>

#include "CVCrypto/IHash.h"
#include "CVKeyMgr/Device/IDevice.h"
#include "SessionCryptoSupport.h"
#include "ZUZudaRudiri/Object/MechanismTable.h"
#include "ZUZudaRudiri/Token/CToken.h"

namespace {

using namespace sesscryptotest;

// Needs n to be no larger than b.size(). Used to take the data off the end of a padded RSA block.
Bytes Tail(const Bytes& b, size_t n) { return Bytes(b.end() - static_cast<long>(n), b.end()); }
Bytes Ascii(const char* s) { return Bytes(s, s + std::strlen(s)); }
Bytes Rep(uint8_t b, size_t n) { return Bytes(n, b); }
// Takes two digits at a time, so "3031" gives the bytes 0x30 and 0x31. A single digit left at the
// end is dropped, and a pair that does not start with a hex digit makes stoi throw.
Bytes FromHex(const char* hex) {
  Bytes b;
  for (size_t i = 0; hex[i] && hex[i + 1]; i += 2)
    b.push_back(static_cast<uint8_t>(std::stoi(std::string(hex + i, 2), nullptr, 16)));
  return b;
}

// Pairs the session's mechanism with the name under which OpenSSL fetches the same digest.
struct DigestCase {
  CK_MECHANISM_TYPE mech;
  const char* name;
};
const DigestCase kDigests[] = {{CKM_MD5, "MD5"}, {CKM_SHA_1, "SHA1"}, {CKM_SHA256, "SHA256"}, {CKM_CV_SM3, "SM3"}};

// ---- Digesting ------------------------------------------------------------------------------------

TEST_F(SessionCryptoTest, DigestsEqualOpenSslOneShotSplitAndAfterALengthQuery) {
  // One session runs all four digests in turn, so a digest that failed to end its operation would
  // make the next DigestInit fail.
  CSession* s = S();
  const Bytes data = RandomBytes(300);
  for (const DigestCase& c : kDigests) {
    const Bytes want = OsslDigest(c.name, data);
    CK_MECHANISM m = {c.mech, nullptr, 0};
    ASSERT_EQ(CKR_OK, s->DigestInit(&m)) << c.name;
    // The refused second start does not disturb the first operation, which goes on to give the
    // right digest below.
    EXPECT_EQ(CVR_OPERATION_ACTIVE, s->DigestInit(&m));
    // A length query, then a short buffer, then the digest: the data is fed once.
    CK_ULONG len = 0;
    ASSERT_EQ(CKR_OK, s->Digest(const_cast<CK_BYTE*>(data.data()), 300, nullptr, &len));
    EXPECT_EQ(want.size(), len);
    Bytes out(want.size());
    // One byte short, the nearest failing size. The call writes the needed size back into len,
    // which the next call then uses as its buffer size.
    len = static_cast<CK_ULONG>(want.size() - 1);
    EXPECT_EQ(CVR_BUFFER_TOO_SMALL, s->Digest(const_cast<CK_BYTE*>(data.data()), 300, out.data(), &len));
    EXPECT_EQ(want.size(), len);
    ASSERT_EQ(CKR_OK, s->Digest(const_cast<CK_BYTE*>(data.data()), 300, out.data(), &len));
    EXPECT_EQ(want, out) << c.name;
    // Delivering the digest ended the operation, unlike the query and the short buffer before it.
    EXPECT_EQ(CKR_OPERATION_NOT_INITIALIZED, s->Digest(out.data(), 1, out.data(), &len));
    // Two updates and the final step give the digest of the whole.
    ASSERT_EQ(CKR_OK, s->DigestInit(&m));
    ASSERT_EQ(CKR_OK, s->DigestUpdate(const_cast<CK_BYTE*>(data.data()), 100));
    // Once data has gone in through an update, the single-part call is refused even as a length
    // query. The operation goes on, as the second update shows.
    EXPECT_EQ(CKR_OPERATION_ACTIVE, s->Digest(const_cast<CK_BYTE*>(data.data()), 1, nullptr, &len));
    ASSERT_EQ(CKR_OK, s->DigestUpdate(const_cast<CK_BYTE*>(data.data()) + 100, 200));
    // Shorter than all four digests, the smallest being MD5 with 16 bytes. The refusal keeps the
    // operation and puts the real size into len for the retry.
    len = 4;
    EXPECT_EQ(CVR_BUFFER_TOO_SMALL, s->DigestFinal(out.data(), &len));
    // The buffer still holds the same digest from the single-part call, so without clearing it a
    // final step that wrote nothing would pass.
    std::fill(out.begin(), out.end(), 0);
    ASSERT_EQ(CKR_OK, s->DigestFinal(out.data(), &len));
    EXPECT_EQ(want, out) << c.name;
  }
}

TEST_F(SessionCryptoTest, DigestRefusalsAndTheirEffectOnTheOperation) {
  CSession* s = S();
  // Three mechanisms for three answers: a digest that is not supported, a MAC that is no digest,
  // and one that works.
  CK_MECHANISM md2 = {CKM_MD2, nullptr, 0}, mac = {CKM_SSL3_MD5_MAC, nullptr, 0}, sha = {CKM_SHA_1, nullptr, 0};
  EXPECT_EQ(CVR_MECHANISM_NOT_SUPPORTED, s->DigestInit(&md2));
  EXPECT_EQ(CKR_MECHANISM_PARAM_INVALID, s->DigestInit(&mac));
  EXPECT_EQ(CKR_ARGUMENTS_BAD, s->DigestInit(nullptr));
  CK_ULONG len = 20;
  CK_BYTE out[20];
  // None of the refused starts above left an operation behind.
  EXPECT_EQ(CKR_OPERATION_NOT_INITIALIZED, s->DigestFinal(out, &len));
  // A final step without a buffer ends the operation; so does an empty update.
  ASSERT_EQ(CKR_OK, s->DigestInit(&sha));
  // Here a null buffer is an error that ends the operation, whereas in the single-part Digest it
  // is a length query.
  EXPECT_EQ(CVR_INVALID_PARAMETER, s->DigestFinal(nullptr, &len));
  EXPECT_EQ(CKR_OPERATION_NOT_INITIALIZED, s->DigestUpdate(out, 1));
  ASSERT_EQ(CKR_OK, s->DigestInit(&sha));
  EXPECT_EQ(CVR_INVALID_PARAMETER, s->DigestUpdate(out, 0));
  EXPECT_EQ(CKR_OPERATION_NOT_INITIALIZED, s->DigestFinal(out, &len));
  // A removed device ends it.
  ASSERT_EQ(CKR_OK, s->DigestInit(&sha));
  // Sets the session's device error by hand, so the removal can be tried and undone without
  // touching the simulated card.
  s->SetDeviceError(1);
  EXPECT_EQ(CVR_NO_DEVICE, s->DigestUpdate(out, 1));
  s->SetDeviceError(0);
  // Clearing the error does not bring the digest back: the failed update had already ended it.
  EXPECT_EQ(CKR_OPERATION_NOT_INITIALIZED, s->DigestUpdate(out, 1));
}

TEST_F(SessionCryptoTest, DigestKeyHashesASecretValueAndRefusesOtherClasses) {
  CSession* s = S();
  // The value of a secret key whose key object lets it be exported.
  GenericSecretObject* key = GenericSecret(kDes3Value);
  CK_OBJECT_HANDLE hPub = 0, hPriv = 0;
  // The pair is there for its public half, whose refusal is tried in the middle of a running
  // digest.
  RsaPair(TestKey(1024), "dk", &hPub, &hPriv);
  CK_MECHANISM sha = {CKM_SHA_1, nullptr, 0};
  ASSERT_EQ(CKR_OK, s->DigestInit(&sha));
  const Bytes prefix = Ascii("prefix");
  ASSERT_EQ(CKR_OK, s->DigestUpdate(const_cast<CK_BYTE*>(prefix.data()), 6));
  // A public key has no value to digest: the operation goes on.
  EXPECT_EQ(CKR_KEY_INDIGESTIBLE, s->DigestKey(Obj(hPub)));
  // The key goes in after the 6 bytes of the prefix and after the refused public key, so the
  // digest covers 6 + 24 = 30 bytes and nothing of the public key.
  ASSERT_EQ(CKR_OK, s->DigestKey(key));
  Bytes out(20);
  CK_ULONG len = 20;
  ASSERT_EQ(CKR_OK, s->DigestFinal(out.data(), &len));
  Bytes whole = prefix;
  whole.insert(whole.end(), kDes3Value.begin(), kDes3Value.end());
  EXPECT_EQ(OsslDigest("SHA1", whole), out);
  // A key imported into a secret-key object cannot be exported: the digest ends with that code.
  const CK_OBJECT_HANDLE hKey = Des3Key();
  ASSERT_EQ(CKR_OK, s->DigestInit(&sha));
  // The exact code is left open; the next line checks the part that matters to a caller, that the
  // operation is over.
  EXPECT_NE(CKR_OK, s->DigestKey(Obj(hKey)));
  EXPECT_EQ(CKR_OPERATION_NOT_INITIALIZED, s->DigestFinal(out.data(), &len));
}

// ---- RSA signatures -------------------------------------------------------------------------------

struct SignCase {
  // For a hash-and-sign mechanism, md names the digest for OpenSSL's side of the check.
  CK_MECHANISM_TYPE mech;
  const char* md;  // the hash of a hash-and-sign mechanism; NULL for CKM_RSA_PKCS over a DigestInfo
};

TEST_F(SessionCryptoTest, RsaSignaturesVerifyWithOpenSslForEveryMechanismAndKeySize) {
  CSession* s = S();
  const SignCase cases[] = {{CKM_MD5_RSA_PKCS, "MD5"}, {CKM_SHA1_RSA_PKCS, "SHA1"}, {CKM_SHA256_RSA_PKCS, "SHA256"}};
  // Both sizes run on the same token, so each pair gets a label of its own.
  for (uint32_t bits : {1024u, 2048u}) {
    const RsaTestKey& key = TestKey(bits);
    CK_OBJECT_HANDLE hPub = 0, hPriv = 0;
    RsaPair(key, bits == 1024 ? "s1" : "s2", &hPub, &hPriv);
    // An RSA signature is as long as the modulus: 128 bytes for 1024 bits, 256 for 2048.
    const CK_ULONG k = bits / 8;
    const Bytes data = RandomBytes(77);
    for (const SignCase& c : cases) {
      CK_MECHANISM m = {c.mech, nullptr, 0};
      ASSERT_EQ(CKR_OK, s->SignInit(&m, Obj(hPriv))) << c.md;
      // The length query and a short buffer answer before anything is hashed or sent to the card.
      card.ClearLog();
      CK_ULONG len = 0;
      ASSERT_EQ(CKR_OK, s->Sign(const_cast<CK_BYTE*>(data.data()), 77, nullptr, &len));
      EXPECT_EQ(k, len);
      Bytes sig(k);
      // One byte short. The refusal sets len back to k, and the real Sign below relies on that.
      len = k - 1;
      EXPECT_EQ(CVR_BUFFER_TOO_SMALL, s->Sign(const_cast<CK_BYTE*>(data.data()), 77, sig.data(), &len));
      EXPECT_EQ(k, len);
      // No command starting with 80CA has reached the card yet, so the query and the short buffer
      // cost no private-key operation.
      EXPECT_EQ(0u, Count("80CA"));
      ASSERT_EQ(CKR_OK, s->Sign(const_cast<CK_BYTE*>(data.data()), 77, sig.data(), &len)) << c.md;
      // OpenSSL checks the signature with its own digest of the data, so an error in the session's
      // hash would show up here too.
      EXPECT_TRUE(OpenSslVerifyPkcs1(key.pkey, c.md, OsslDigest(c.md, data), sig)) << c.md << " " << bits;
      // Multi-part signing gives the same (deterministic) signature.
      ASSERT_EQ(CKR_OK, s->SignInit(&m, Obj(hPriv)));
      // The split 30 + 47 covers the same 77 bytes as the single call, which makes the two
      // signatures comparable.
      ASSERT_EQ(CKR_OK, s->SignUpdate(const_cast<CK_BYTE*>(data.data()), 30));
      ASSERT_EQ(CKR_OK, s->SignUpdate(const_cast<CK_BYTE*>(data.data()) + 30, 47));
      Bytes sig2(k);
      len = k;
      ASSERT_EQ(CKR_OK, s->SignFinal(sig2.data(), &len));
      EXPECT_EQ(sig, sig2);
      // Verification, single and multi-part, and a changed signature.
      ASSERT_EQ(CKR_OK, s->VerifyInit(&m, Obj(hPub)));
      EXPECT_EQ(CKR_OK, s->Verify(const_cast<CK_BYTE*>(data.data()), 77, sig.data(), k));
      ASSERT_EQ(CKR_OK, s->VerifyInit(&m, Obj(hPub)));
      ASSERT_EQ(CKR_OK, s->VerifyUpdate(const_cast<CK_BYTE*>(data.data()), 77));
      EXPECT_EQ(CKR_OK, s->VerifyFinal(sig.data(), k));
      // One flipped bit must be enough for a refusal. The comparison with sig2 is already done, so
      // sig can be spoiled.
      sig[5] ^= 1;
      ASSERT_EQ(CKR_OK, s->VerifyInit(&m, Obj(hPub)));
      EXPECT_EQ(CVR_SIGNATURE_INVALID, s->Verify(const_cast<CK_BYTE*>(data.data()), 77, sig.data(), k));
    }
    // CKM_RSA_PKCS signs the data as given: a DigestInfo made by the caller equals OpenSSL's signature.
    const Bytes digest = OsslDigest("SHA256", data);
    // The DER header for SHA-256 has 19 bytes and the 32-byte digest follows it, so 51 bytes go
    // into Sign.
    Bytes info = FromHex("3031300d060960864801650304020105000420");
    info.insert(info.end(), digest.begin(), digest.end());
    CK_MECHANISM raw = {CKM_RSA_PKCS, nullptr, 0};
    ASSERT_EQ(CKR_OK, s->SignInit(&raw, Obj(hPriv)));
    Bytes sig(k);
    CK_ULONG len = k;
    ASSERT_EQ(CKR_OK, s->Sign(info.data(), static_cast<CK_ULONG>(info.size()), sig.data(), &len));
    // PKCS#1 v1.5 signature padding has no random part, so the two signatures can be compared byte
    // for byte.
    EXPECT_EQ(OpenSslSignPkcs1(key.pkey, "SHA256", digest), sig);
  }
}

TEST_F(SessionCryptoTest, SignRetriesAfterAShortBufferAndEndsOnOtherFailures) {
  CSession* s = S();
  CK_OBJECT_HANDLE hPub = 0, hPriv = 0;
  RsaPair(TestKey(1024), "sr", &hPub, &hPriv);
  CK_MECHANISM sha = {CKM_SHA1_RSA_PKCS, nullptr, 0}, raw = {CKM_RSA_PKCS, nullptr, 0};
  CK_BYTE data[4] = {1, 2, 3, 4}, sig[128];
  CK_ULONG len = 128;
  // The final step refuses a missing buffer and ends the operation.
  ASSERT_EQ(CKR_OK, s->SignInit(&sha, Obj(hPriv)));
  ASSERT_EQ(CKR_OK, s->SignUpdate(data, 4));
  // Mixing in the single-part call is refused, but the multi-part operation survives it and
  // reaches SignFinal.
  EXPECT_EQ(CVR_OPERATION_ACTIVE, s->Sign(data, 4, sig, &len));
  // A short buffer leaves the operation open, so the null buffer on the next line still meets an
  // active one and ends it.
  len = 10;
  EXPECT_EQ(CVR_BUFFER_TOO_SMALL, s->SignFinal(sig, &len));
  EXPECT_EQ(CVR_INVALID_PARAMETER, s->SignFinal(nullptr, &len));
  EXPECT_EQ(CKR_OPERATION_NOT_INITIALIZED, s->SignFinal(sig, &len));
  // CKM_RSA_PKCS has no multi-part form.
  ASSERT_EQ(CKR_OK, s->SignInit(&raw, Obj(hPriv)));
  EXPECT_EQ(CKR_MECHANISM_INVALID, s->SignUpdate(data, 4));
  // The refused update ended the operation too, so the single-part call can no longer use it.
  EXPECT_EQ(CKR_OPERATION_NOT_INITIALIZED, s->Sign(data, 4, sig, &len));
  // The recover form takes only the recover call, and the plain form refuses it.
  ASSERT_EQ(CKR_OK, s->SignRecoverInit(&raw, Obj(hPriv)));
  // These two wrong calls do not cancel the recover operation: SignRecover succeeds right after
  // them.
  EXPECT_EQ(CKR_OPERATION_NOT_INITIALIZED, s->Sign(data, 4, sig, &len));
  EXPECT_EQ(CKR_OPERATION_NOT_INITIALIZED, s->SignUpdate(data, 4));
  len = 128;
  ASSERT_EQ(CKR_OK, s->SignRecover(data, 4, sig, &len));
  ASSERT_EQ(CKR_OK, s->SignInit(&raw, Obj(hPriv)));
  // The reverse case: an operation started with SignInit is invisible to SignRecover.
  EXPECT_EQ(CKR_OPERATION_NOT_INITIALIZED, s->SignRecover(data, 4, sig, &len));
}

TEST_F(SessionCryptoTest, VerifyRecoverOpensTheSignatureAndRefusesAForgedOne) {
  CSession* s = S();
  const RsaTestKey& key = TestKey(2048);
  CK_OBJECT_HANDLE hPub = 0, hPriv = 0;
  RsaPair(key, "vr", &hPub, &hPriv);
  {
    CK_MECHANISM m = {CKM_RSA_PKCS, nullptr, 0};
    const Bytes data = RandomBytes(40);
    ASSERT_EQ(CKR_OK, s->SignRecoverInit(&m, Obj(hPriv)));
    Bytes sig(256);
    CK_ULONG len = 256;
    ASSERT_EQ(CKR_OK, s->SignRecover(const_cast<CK_BYTE*>(data.data()), 40, sig.data(), &len));
    // OpenSSL's raw public operation gives the whole 256-byte block with its padding, and the
    // signed data are its last 40 bytes.
    EXPECT_EQ(data, Tail(OpenSslRawPublic(key.pkey, sig), 40));
    ASSERT_EQ(CKR_OK, s->VerifyRecoverInit(&m, Obj(hPub)));
    // The plain call is refused without ending the recover operation, which the following query
    // still finds.
    EXPECT_EQ(CKR_OPERATION_NOT_INITIALIZED, s->Verify(const_cast<CK_BYTE*>(data.data()), 40, sig.data(), 256));
    CK_ULONG outLen = 0;
    // The length is the exact 40 bytes of the data and not the 256 of the key, so the padding has
    // been taken into account by the time the query answers.
    ASSERT_EQ(CKR_OK, s->VerifyRecover(sig.data(), 256, nullptr, &outLen));
    EXPECT_EQ(40u, outLen);
    Bytes out(40);
    ASSERT_EQ(CKR_OK, s->VerifyRecover(sig.data(), 256, out.data(), &outLen));
    EXPECT_EQ(data, out);
    // Any signature does not verify: a changed one and one of random bytes.
    for (int forged = 0; forged < 2; ++forged) {
      // Round 0 spoils the good signature, round 1 uses random bytes, so both a near miss and
      // plain noise are tried.
      Bytes bad = forged ? RandomBytes(256) : sig;
      // A zero top byte keeps the number below the 2048-bit modulus, so the refusal does not come
      // from a value that is out of range.
      bad[0] = 0;
      if (!forged) bad[100] ^= 0x40;
      ASSERT_EQ(CKR_OK, s->VerifyRecoverInit(&m, Obj(hPub)));
      EXPECT_EQ(CVR_SIGNATURE_INVALID, s->VerifyRecover(bad.data(), 256, out.data(), &outLen));
      // Even the good signature is refused now, because the failed recovery ended the operation.
      EXPECT_EQ(CKR_OPERATION_NOT_INITIALIZED, s->VerifyRecover(sig.data(), 256, out.data(), &outLen));
    }
  }
}

// CKM_RSA_X_509 is raw RSA: the signature is the private operation on the data as one block (a
// shorter input right-aligned with zeros in front), verification and recovery the public one.
TEST_F(SessionCryptoTest, X509SignaturesAreRawRsa) {
  CSession* s = S();
  const RsaTestKey& key = TestKey(1024);
  CK_OBJECT_HANDLE hPub = 0, hPriv = 0;
  RsaPair(key, "x5", &hPub, &hPriv);
  CK_MECHANISM m = {CKM_RSA_X_509, nullptr, 0};
  Bytes full = RandomBytes(128);
  // Raw RSA needs a number below the modulus. A zero first byte guarantees it for a modulus of the
  // full 1024 bits.
  full[0] = 0;
  const Bytes shortData = RandomBytes(40);
  // 88 zeros and 40 data bytes make the 128-byte block that the short input should turn into.
  Bytes padded(88, 0);
  padded.insert(padded.end(), shortData.begin(), shortData.end());
  // The casts give both pointers one type, without which the list would have no common element
  // type: full is not const, shortData is.
  for (const Bytes* data : {static_cast<const Bytes*>(&full), static_cast<const Bytes*>(&shortData)}) {
    const Bytes block = data == &full ? full : padded;
    // The expected signature is made from the padded block, while the session gets the data
    // unpadded and has to place the zeros itself.
    const Bytes want = OpenSslRawPrivate(key.pkey, block);
    ASSERT_EQ(CKR_OK, s->SignInit(&m, Obj(hPriv)));
    CK_ULONG len = 0, n = static_cast<CK_ULONG>(data->size());
    ASSERT_EQ(CKR_OK, s->Sign(const_cast<CK_BYTE*>(data->data()), n, nullptr, &len));
    EXPECT_EQ(128u, len);
    Bytes sig(128);
    ASSERT_EQ(CKR_OK, s->Sign(const_cast<CK_BYTE*>(data->data()), n, sig.data(), &len)) << n;
    EXPECT_EQ(want, sig) << n;
    ASSERT_EQ(CKR_OK, s->SignRecoverInit(&m, Obj(hPriv)));
    Bytes sig2(128);
    len = 128;
    ASSERT_EQ(CKR_OK, s->SignRecover(const_cast<CK_BYTE*>(data->data()), n, sig2.data(), &len));
    EXPECT_EQ(want, sig2);
    ASSERT_EQ(CKR_OK, s->VerifyInit(&m, Obj(hPub)));
    EXPECT_EQ(CKR_OK, s->Verify(const_cast<CK_BYTE*>(data->data()), n, sig.data(), 128)) << n;
    // sig2 has already been compared, so it serves as the damaged copy while sig stays whole for
    // the recovery below.
    sig2[127] ^= 1;
    ASSERT_EQ(CKR_OK, s->VerifyInit(&m, Obj(hPub)));
    EXPECT_EQ(CVR_SIGNATURE_INVALID, s->Verify(const_cast<CK_BYTE*>(data->data()), n, sig2.data(), 128));
    ASSERT_EQ(CKR_OK, s->VerifyRecoverInit(&m, Obj(hPub)));
    Bytes out(128);
    len = 128;
    ASSERT_EQ(CKR_OK, s->VerifyRecover(sig.data(), 128, out.data(), &len));
    // Recovery gives back the whole block. For the 40-byte input that includes the 88 zeros, as
    // nothing in raw RSA marks where the data begin.
    EXPECT_EQ(block, out);
  }
}

// ---- Access to keys -------------------------------------------------------------------------------

TEST_F(SessionCryptoTest, KeysNeedTheirUsageAndPrivateKeysTheUser) {
  CSession* s = S();
  CK_OBJECT_HANDLE hPub = 0, hPriv = 0;
  RsaPair(TestKey(1024), "ac", &hPub, &hPriv);
  // The object is made with signing allowed, and the flag is cleared afterwards through its public
  // field. The session then reads the new value when an operation starts.
  GenericSecretObject* noSign = GenericSecret(kDes3Value);
  noSign->bSign = 0;
  CK_MECHANISM sha = {CKM_SHA1_RSA_PKCS, nullptr, 0}, ecb = {CKM_DES3_ECB, nullptr, 0};
  // The usage flag of the operation, also for the recover form.
  EXPECT_EQ(CKR_KEY_FUNCTION_NOT_PERMITTED, s->SignInit(&sha, Obj(hPub)));
  // The public key was created without a sign attribute, so both ways of starting a signature
  // refuse it.
  EXPECT_EQ(CKR_KEY_FUNCTION_NOT_PERMITTED, s->SignRecoverInit(&sha, Obj(hPub)));
  CK_MECHANISM hmac = {CKM_SHA_1_HMAC, nullptr, 0};
  EXPECT_EQ(CKR_KEY_FUNCTION_NOT_PERMITTED, s->SignInit(&hmac, noSign));
  // A triple-DES mechanism with an RSA key fails because the types do not fit, even though this
  // key does allow verifying.
  EXPECT_EQ(CKR_KEY_TYPE_INCONSISTENT, s->VerifyInit(&ecb, Obj(hPub)));
  EXPECT_EQ(CKR_ARGUMENTS_BAD, s->SignInit(&sha, nullptr));
  // A signature begun by the user ends when the user logs out, and no session may start one.
  CSession* other = SecondSession();
  // Started only after the second session exists, because SecondSession logs the user out and
  // would end it.
  ASSERT_EQ(CKR_OK, s->SignInit(&sha, Obj(hPriv)));
  CK_MECHANISM raw = {CKM_RSA_PKCS, nullptr, 0};
  ASSERT_EQ(CKR_OK, other->DecryptInit(&raw, Obj(hPriv)));
  // The login belongs to the token, so logging out through one session also ends the decryption
  // that the other one started.
  ASSERT_EQ(CKR_OK, Facade::Logout(hSession));
  CK_BYTE data[4] = {1, 2, 3, 4}, sig[128];
  CK_ULONG len = 128;
  EXPECT_EQ(CKR_OPERATION_NOT_INITIALIZED, s->Sign(data, 4, sig, &len));
  CK_ULONG in = 128;
  EXPECT_EQ(CKR_OPERATION_NOT_INITIALIZED, other->Decrypt(sig, &in, sig, &len));
  // The operations above were lost; starting new ones fails with a different code that tells the
  // caller to log in.
  EXPECT_EQ(CKR_USER_NOT_LOGGED_IN, s->SignInit(&sha, Obj(hPriv)));
  EXPECT_EQ(CKR_USER_NOT_LOGGED_IN, other->DecryptInit(&raw, Obj(hPriv)));
  // Public keys stay usable.
  EXPECT_EQ(CKR_OK, s->VerifyInit(&sha, Obj(hPub)));
}

// ---- RSA encryption -------------------------------------------------------------------------------

TEST_F(SessionCryptoTest, RsaEncryptionAndDecryptionMeetOpenSsl) {
  CSession* s = S();
  const RsaTestKey& key = TestKey(1024);
  CK_OBJECT_HANDLE hPub = 0, hPriv = 0;
  RsaPair(key, "en", &hPub, &hPriv);
  CK_MECHANISM pkcs = {CKM_RSA_PKCS, nullptr, 0}, x509 = {CKM_RSA_X_509, nullptr, 0};
  Bytes plain = RandomBytes(50);
  // PKCS#1 v1.5: ours to OpenSSL and OpenSSL's to ours, each after a length query.
  ASSERT_EQ(CKR_OK, s->EncryptInit(&pkcs, Obj(hPub)));
  // The input length is passed by pointer, and the same variable serves for the query and the real
  // call.
  CK_ULONG in = 50, len = 0;
  ASSERT_EQ(CKR_OK, s->Encrypt(plain.data(), &in, nullptr, &len));
  EXPECT_EQ(128u, len);
  Bytes cipher(128);
  ASSERT_EQ(CKR_OK, s->Encrypt(plain.data(), &in, cipher.data(), &len));
  // Opening the block without removing its padding lets the test look at the padding as well as
  // the data.
  const Bytes raw = OpenSslRawPrivate(key.pkey, cipher);
  // PKCS#1 encryption blocks begin with 00 02; a signature block would have 01 in this place.
  EXPECT_EQ(0x02, raw[1]);
  EXPECT_EQ(plain, Tail(raw, 50));
  // The encryption ended with its result. The code for a missing operation differs here from the
  // one Decrypt gives.
  EXPECT_EQ(CVR_KEY_OPERATION_NOT_INITIALIZED, s->Encrypt(plain.data(), &in, cipher.data(), &len));

  // Encryption padding is random, so two ciphertexts of the same data differ and cannot be
  // compared. Each side therefore decrypts what the other one made.
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key.pkey, nullptr);
  EVP_PKEY_encrypt_init(ctx);
  EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING);
  size_t n = cipher.size();
  ASSERT_EQ(1, EVP_PKEY_encrypt(ctx, cipher.data(), &n, plain.data(), plain.size()));
  EVP_PKEY_CTX_free(ctx);
  ASSERT_EQ(CKR_OK, s->DecryptInit(&pkcs, Obj(hPriv)));
  in = 128;
  len = 0;
  // The length from a query may be larger than the plaintext, so the result is cut to the length
  // of the second call before comparing.
  ASSERT_EQ(CKR_OK, s->Decrypt(cipher.data(), &in, nullptr, &len));
  Bytes back(len);
  ASSERT_EQ(CKR_OK, s->Decrypt(cipher.data(), &in, back.data(), &len));
  back.resize(len);
  EXPECT_EQ(plain, back);
  // Raw RSA on 128 bytes of data.
  Bytes block = RandomBytes(128);
  // Keeps the block below the modulus, as raw RSA requires.
  block[0] = 0;
  ASSERT_EQ(CKR_OK, s->EncryptInit(&x509, Obj(hPub)));
  in = 128;
  len = 128;
  ASSERT_EQ(CKR_OK, s->Encrypt(block.data(), &in, cipher.data(), &len));
  // With no padding there is no randomness, so here the ciphertexts themselves must be equal.
  EXPECT_EQ(OpenSslRawPublic(key.pkey, block), cipher);
  // RSA has no multi-part encryption.
  ASSERT_EQ(CKR_OK, s->EncryptInit(&pkcs, Obj(hPub)));
  in = 10;
  EXPECT_EQ(CVR_NOT_SUPPORTED, s->EncryptUpdate(plain.data(), &in, cipher.data(), &len));
}

// ---- Triple DES -----------------------------------------------------------------------------------

struct Des3Case {
  // The flags describe the mechanism to OpenSSL and tell the test whether to pass an IV and which
  // data length to use.
  CK_MECHANISM_TYPE mech;
  bool bCbc, bPad;
};
const Des3Case kDes3Cases[] = {
    {CKM_DES3_ECB, false, false}, {CKM_DES3_CBC, true, false}, {CKM_DES3_CBC_PAD, true, true}};

TEST_F(SessionCryptoTest, TripleDesSingleAndMultiPartEqualOpenSsl) {
  CSession* s = S();
  // One key serves all three modes in turn, so nothing of one mode's chain or padding may remain
  // for the next.
  const CK_OBJECT_HANDLE hKey = Des3Key();
  Bytes iv = RandomBytes(8);
  for (const Des3Case& c : kDes3Cases) {
    // 45 bytes test the padding, which adds 3 to reach 48. The modes without padding need a
    // multiple of 8 from the start, so they get 48.
    const Bytes plain = RandomBytes(c.bPad ? 45 : 48);
    const Bytes want = OsslDes3(c.bCbc, c.bPad, true, kDes3Value, c.bCbc ? iv : Bytes(), plain);
    // ECB takes no parameter; the CBC modes take the 8-byte IV.
    CK_MECHANISM m = {c.mech, c.bCbc ? iv.data() : nullptr, c.bCbc ? 8u : 0u};
    ASSERT_EQ(CKR_OK, s->EncryptInit(&m, Obj(hKey))) << c.mech;
    CK_ULONG in = static_cast<CK_ULONG>(plain.size()), len = 0;
    ASSERT_EQ(CKR_OK, s->Encrypt(const_cast<CK_BYTE*>(plain.data()), &in, nullptr, &len));
    EXPECT_EQ(want.size(), len);
    Bytes out(len);
    ASSERT_EQ(CKR_OK, s->Encrypt(const_cast<CK_BYTE*>(plain.data()), &in, out.data(), &len));
    EXPECT_EQ(want, out) << c.mech;
    // Multi-part in pieces of 16, then the final step.
    ASSERT_EQ(CKR_OK, s->DecryptInit(&m, Obj(hKey)));
    Bytes back;
    // The 48 bytes of ciphertext go in as three pieces of 16.
    for (size_t off = 0; off < want.size(); off += 16) {
      CK_ULONG piece = static_cast<CK_ULONG>(std::min<size_t>(16, want.size() - off)), outLen = 32;
      Bytes part(32);
      ASSERT_EQ(CKR_OK, s->DecryptUpdate(const_cast<CK_BYTE*>(want.data()) + off, &piece, part.data(), &outLen));
      // Only the bytes reported in outLen are kept, since with padding an update may hold a block
      // back and give less than it was fed.
      back.insert(back.end(), part.begin(), part.begin() + outLen);
    }
    CK_ULONG outLen = 16;
    Bytes last(16);
    // With padding, the final step gives what was held back, less the padding; appending it must
    // complete the plaintext.
    ASSERT_EQ(CKR_OK, s->DecryptFinal(last.data(), &outLen));
    back.insert(back.end(), last.begin(), last.begin() + outLen);
    EXPECT_EQ(plain, back) << c.mech;
  }
}

// A length query leaves the operation as it was, for the single-part calls and the final steps
// alike: the call with a buffer then gives the result of the same data.
TEST_F(SessionCryptoTest, TripleDesLengthQueriesKeepTheOperation) {
  CSession* s = S();
  const CK_OBJECT_HANDLE hKey = Des3Key();
  // 21 bytes are two full blocks and 5 bytes over, so the padded ciphertext has 24 bytes.
  const Bytes iv = RandomBytes(8), plain = RandomBytes(21);
  const Bytes cipher = OsslDes3(true, true, true, kDes3Value, iv, plain);
  CK_MECHANISM m = {CKM_DES3_CBC_PAD, const_cast<CK_BYTE*>(iv.data()), 8};
  // Single-part decryption.
  ASSERT_EQ(CKR_OK, s->DecryptInit(&m, Obj(hKey)));
  CK_ULONG in = static_cast<CK_ULONG>(cipher.size()), len = 0;
  ASSERT_EQ(CKR_OK, s->Decrypt(const_cast<CK_BYTE*>(cipher.data()), &in, nullptr, &len));
  // The query may report more than the 21 bytes, for instance the full 24, because the padding
  // counts only once it is removed. The test therefore asks for enough room and cuts the result
  // later.
  ASSERT_GE(len, plain.size());
  Bytes out(len);
  ASSERT_EQ(CKR_OK, s->Decrypt(const_cast<CK_BYTE*>(cipher.data()), &in, out.data(), &len));
  out.resize(len);
  EXPECT_EQ(plain, out);
  // Multi-part encryption and decryption with a query at the final step.
  for (bool bEncrypt : {true, false}) {
    const Bytes& src = bEncrypt ? plain : cipher;
    const Bytes& want = bEncrypt ? cipher : plain;
    ASSERT_EQ(CKR_OK, bEncrypt ? s->EncryptInit(&m, Obj(hKey)) : s->DecryptInit(&m, Obj(hKey)));
    Bytes got(64);
    in = static_cast<CK_ULONG>(src.size());
    len = 64;
    CK_BYTE* pbIn = const_cast<CK_BYTE*>(src.data());
    // All the data go in with one update. Encrypting 21 bytes can give at most 16 here, since the
    // last block still needs its padding.
    ASSERT_EQ(CKR_OK,
              bEncrypt ? s->EncryptUpdate(pbIn, &in, got.data(), &len) : s->DecryptUpdate(pbIn, &in, got.data(), &len));
    got.resize(len);
    CK_ULONG last = 0;
    // The size asked for here must fit the data held back; the buffer is made from it.
    ASSERT_EQ(CKR_OK, bEncrypt ? s->EncryptFinal(nullptr, &last) : s->DecryptFinal(nullptr, &last)) << bEncrypt;
    Bytes tail(last);
    // A short buffer keeps the operation too.
    CK_ULONG one = 1;
    // The short call gets its own variable, so last keeps the queried size for the real call.
    ASSERT_EQ(CVR_BUFFER_TOO_SMALL, bEncrypt ? s->EncryptFinal(tail.data(), &one) : s->DecryptFinal(tail.data(), &one));
    ASSERT_EQ(CKR_OK, bEncrypt ? s->EncryptFinal(tail.data(), &last) : s->DecryptFinal(tail.data(), &last)) << bEncrypt;
    got.insert(got.end(), tail.begin(), tail.begin() + last);
    // A query or short buffer that had already used up the held data would leave the tail missing
    // here.
    EXPECT_EQ(want, got) << bEncrypt;
  }
}

TEST_F(SessionCryptoTest, EncryptionAndDecryptionWithOneKeyAtOnceDoNotMix) {
  CSession* s = S();
  // A token object this time, so that the second session works on the very same key.
  const CK_OBJECT_HANDLE hKey = Des3Key({Attr(CKA_TOKEN, &kTrue, 1)});
  const Bytes iv1 = RandomBytes(8), iv2 = RandomBytes(8);
  const Bytes plainA = RandomBytes(32), plainB = RandomBytes(32);
  // Made by OpenSSL, so decryption is checked without relying on the session's own encryption.
  const Bytes cipherB = OsslDes3(true, false, true, kDes3Value, iv2, plainB);
  // The two directions have different IVs, so a chain shared between them would show in the
  // output.
  CK_MECHANISM enc = {CKM_DES3_CBC, const_cast<CK_BYTE*>(iv1.data()), 8};
  CK_MECHANISM dec = {CKM_DES3_CBC, const_cast<CK_BYTE*>(iv2.data()), 8};
  // A second session on the same token decrypts with the same key while this one encrypts.
  CSession* other = SecondSession();
  ASSERT_EQ(CKR_OK, s->EncryptInit(&enc, Obj(hKey)));
  ASSERT_EQ(CKR_OK, s->DecryptInit(&dec, Obj(hKey)));
  ASSERT_EQ(CKR_OK, other->DecryptInit(&dec, Obj(hKey)));
  Bytes outA, outB, outC;
  // The three operations take turns after every 8-byte block. In CBC a block depends on the
  // ciphertext block before it, so shared state would already spoil the second round.
  for (size_t off = 0; off < 32; off += 8) {
    CK_BYTE a[8], b[8], c[8];
    CK_ULONG in = 8, la = 8, lb = 8, lc = 8;
    ASSERT_EQ(CKR_OK, s->EncryptUpdate(const_cast<CK_BYTE*>(plainA.data()) + off, &in, a, &la));
    ASSERT_EQ(CKR_OK, s->DecryptUpdate(const_cast<CK_BYTE*>(cipherB.data()) + off, &in, b, &lb));
    ASSERT_EQ(CKR_OK, other->DecryptUpdate(const_cast<CK_BYTE*>(cipherB.data()) + off, &in, c, &lc));
    outA.insert(outA.end(), a, a + la);
    outB.insert(outB.end(), b, b + lb);
    outC.insert(outC.end(), c, c + lc);
  }
  EXPECT_EQ(OsslDes3(true, false, true, kDes3Value, iv1, plainA), outA);
  EXPECT_EQ(plainB, outB);
  EXPECT_EQ(plainB, outC);
}

TEST_F(SessionCryptoTest, CipherContextsAnswerByTheirState) {
  CSession* s = S();
  const CK_OBJECT_HANDLE hKey = Des3Key();
  CK_MECHANISM ecb = {CKM_DES3_ECB, nullptr, 0};
  CK_BYTE buf[16] = {};
  CK_ULONG in = 8, len = 16;
  // With nothing started, the two directions answer with different codes, and callers can tell
  // them apart.
  EXPECT_EQ(CVR_KEY_OPERATION_NOT_INITIALIZED, s->Encrypt(buf, &in, buf, &len));
  EXPECT_EQ(CKR_OPERATION_NOT_INITIALIZED, s->Decrypt(buf, &in, buf, &len));
  ASSERT_EQ(CKR_OK, s->EncryptInit(&ecb, Obj(hKey)));
  // The refusal leaves the first encryption active, and the final step below still finds it.
  EXPECT_EQ(CKR_OPERATION_ACTIVE, s->EncryptInit(&ecb, Obj(hKey)));
  // The final step without any update refuses and ends the operation.
  EXPECT_EQ(CKR_DATA_INVALID, s->EncryptFinal(buf, &len));
  EXPECT_EQ(CKR_OPERATION_NOT_INITIALIZED, s->EncryptFinal(buf, &len));
  ASSERT_EQ(CKR_OK, s->EncryptInit(&ecb, Obj(hKey)));
  // Input and output are the same buffer, so encrypting in place is covered as well.
  ASSERT_EQ(CKR_OK, s->EncryptUpdate(buf, &in, buf, &len));
  // The encryption stays active from here on. Decryption can still be started on the next line,
  // since the session keeps the two directions apart.
  EXPECT_EQ(CVR_OPERATION_ACTIVE, s->Encrypt(buf, &in, buf, &len));
  ASSERT_EQ(CKR_OK, s->DecryptInit(&ecb, Obj(hKey)));
  in = 0;
  // An input length of zero is an error that ends the decryption, as the next call with 8 bytes
  // shows.
  EXPECT_EQ(CKR_ARGUMENTS_BAD, s->Decrypt(buf, &in, buf, &len));
  in = 8;
  EXPECT_EQ(CKR_OPERATION_NOT_INITIALIZED, s->Decrypt(buf, &in, buf, &len));
  // A parameter that is not an IV of the key's block is never read as one.
  CK_BYTE shortIv[4] = {};
  CK_MECHANISM cbc = {CKM_DES3_CBC, shortIv, 4};
  // The IV must have 8 bytes; with 4 the start is refused and no operation begins.
  EXPECT_EQ(CKR_MECHANISM_PARAM_INVALID, s->DecryptInit(&cbc, Obj(hKey)));
  CK_MECHANISM unknown = {0x12345, nullptr, 0};
  EXPECT_EQ(CKR_MECHANISM_PARAM_INVALID, s->DecryptInit(&unknown, Obj(hKey)));
  s->SetDeviceError(1);
  // Starting a cipher with the device gone gives another code than the digest update in the same
  // state.
  EXPECT_EQ(CKR_DEVICE_REMOVED, s->DecryptInit(&ecb, Obj(hKey)));
}

TEST_F(SessionCryptoTest, DualFunctionUpdatesPassThePlaintextOn) {
  CSession* s = S();
  const CK_OBJECT_HANDLE hKey = Des3Key();
  const Bytes iv = RandomBytes(8);
  CK_MECHANISM pad = {CKM_DES3_CBC_PAD, const_cast<CK_BYTE*>(iv.data()), 8}, sha = {CKM_SHA_1, nullptr, 0};
  // 20 bytes become 24 with padding, so decryption below takes three updates of 8.
  const Bytes plain = RandomBytes(20);
  const Bytes cipher = OsslDes3(true, true, true, kDes3Value, iv, plain);
  // Encrypting and digesting the plaintext.
  ASSERT_EQ(CKR_OK, s->EncryptInit(&pad, Obj(hKey)));
  ASSERT_EQ(CKR_OK, s->DigestInit(&sha));
  CK_ULONG in = 20, len = 0;
  // The query must not feed the digest. If it did, the data would be counted twice and the digest
  // below would be wrong.
  ASSERT_EQ(CKR_OK, s->DigestEncryptUpdate(const_cast<CK_BYTE*>(plain.data()), &in, nullptr, &len));
  Bytes out(32);
  len = 32;
  ASSERT_EQ(CKR_OK, s->DigestEncryptUpdate(const_cast<CK_BYTE*>(plain.data()), &in, out.data(), &len));
  Bytes digest(20);
  CK_ULONG dlen = 20;
  // The digest can be finished while the encryption is still open; the two operations only share
  // the update.
  ASSERT_EQ(CKR_OK, s->DigestFinal(digest.data(), &dlen));
  EXPECT_EQ(OsslDigest("SHA1", plain), digest);
  // Decrypting with padding: the first block is kept back, which gives nothing to digest yet.
  ASSERT_EQ(CKR_OK, s->DecryptInit(&pad, Obj(hKey)));
  ASSERT_EQ(CKR_OK, s->DigestInit(&sha));
  Bytes back;
  for (size_t off = 0; off < cipher.size(); off += 8) {
    CK_BYTE part[16];
    in = 8;
    len = 16;
    ASSERT_EQ(CKR_OK, s->DecryptDigestUpdate(const_cast<CK_BYTE*>(cipher.data()) + off, &in, part, &len)) << off;
    if (off == 0) {
      EXPECT_EQ(0u, len);
    }
    // The updates give 0, 8 and 8 bytes, and the final step the last 4 of the 20.
    back.insert(back.end(), part, part + len);
  }
  CK_BYTE last[16];
  len = 16;
  ASSERT_EQ(CKR_OK, s->DecryptFinal(last, &len));
  // DecryptFinal does not pass its bytes to the digest, so the test adds them itself; otherwise
  // the digest would cover only the first 16 bytes.
  ASSERT_EQ(CKR_OK, s->DigestUpdate(last, len));
  back.insert(back.end(), last, last + len);
  EXPECT_EQ(plain, back);
  ASSERT_EQ(CKR_OK, s->DigestFinal(digest.data(), &dlen));
  EXPECT_EQ(OsslDigest("SHA1", plain), digest);
}

// ---- MACs -----------------------------------------------------------------------------------------

struct MacVector {
  // One published case: the digest to use, the inputs and the expected MAC in full length.
  stdAlgID alg;
  Bytes key, data, mac;
};

// RFC 2202 (HMAC-MD5, HMAC-SHA-1) and RFC 4231 (HMAC-SHA-256) cases 1, 2, 3 and the 80- or 131-byte key.
TEST(SessionMac, HmacVectors) {
  // The keys of 80 and 131 bytes are longer than the 64-byte block of these digests, so HMAC must
  // hash them first. The short keys are filled up with zeros instead.
  const MacVector v[] = {
      {CV_ALGID_MD5, Rep(0x0b, 16), Ascii("Hi There"), FromHex("9294727a3638bb1c13f48ef8158bfc9d")},
      {CV_ALGID_MD5, Ascii("Jefe"), Ascii("what do ya want for nothing?"), FromHex("750c783e6ab0b503eaa86e310a5db738")},
      {CV_ALGID_MD5, Rep(0xaa, 80), Ascii("Test Using Larger Than Block-Size Key - Hash Key First"),
       FromHex("6b1ab7fe4bd7bf8f0b62e6ce61b9d0cd")},
      {CV_ALGID_SHA1, Rep(0x0b, 20), Ascii("Hi There"), FromHex("b617318655057264e28bc0b6fb378c8ef146be00")},
      {CV_ALGID_SHA1, Rep(0xaa, 20), Rep(0xdd, 50), FromHex("125d7342b9ac11cd91a39af48aa17b4f63f175d3")},
      {CV_ALGID_SHA1, Rep(0xaa, 80), Ascii("Test Using Larger Than Block-Size Key - Hash Key First"),
       FromHex("aa4ae5e15272d00e95705637ce8a3b55ed402112")},
      {CV_ALGID_SHA256, Rep(0x0b, 20), Ascii("Hi There"),
       FromHex("b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7")},
      {CV_ALGID_SHA256, Ascii("Jefe"), Ascii("what do ya want for nothing?"),
       FromHex("5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843")},
      {CV_ALGID_SHA256, Rep(0xaa, 131), Ascii("Test Using Larger Than Block-Size Key - Hash Key First"),
       FromHex("60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54")},
  };
  // These tests use no fixture: the MAC functions are static and need only a hash object, so a
  // bare card and device do without token, session or login.
  tokentest::Card card;
  // Declared after the card, so the device is destroyed before it.
  std::unique_ptr<tokentest::SimDevice> dev(card.NewDevice());
  for (const MacVector& t : v) {
    IHash* h = nullptr;
    ASSERT_EQ(CVR_OK, IHash::CreateIHash(dev.get(), &t.alg, &h));
    // 32 bytes hold the longest result here, SHA-256; the shorter ones are cut to their length
    // before comparing.
    Bytes mac(32);
    CK_ULONG len = 32;
    // The digest is named by its number and passed as an object too, so both must come from the
    // same vector.
    ASSERT_EQ(CKR_OK, CSession::_HmacCompute(h, t.alg, t.key.data(), static_cast<CK_ULONG>(t.key.size()), t.data.data(),
                                             static_cast<CK_ULONG>(t.data.size()), mac.data(), &len));
    mac.resize(len);
    EXPECT_EQ(t.mac, mac) << std::hex << t.alg << " key " << t.key.size();
    h->Release();
  }
}

// The MAC of SSL 3.0 composed from OpenSSL's digests: hash(K, pad2, hash(K, pad1, data)).
TEST(SessionMac, Ssl3MacEqualsItsDefinition) {
  tokentest::Card card;
  std::unique_ptr<tokentest::SimDevice> dev(card.NewDevice());
  const Bytes key = RandomBytes(20), data = RandomBytes(100);
  for (stdAlgID alg : {CV_ALGID_MD5, CV_ALGID_SHA1}) {
    const char* name = alg == CV_ALGID_MD5 ? "MD5" : "SHA1";
    // SSL 3.0 repeats its pad byte 48 times for MD5 and 40 times for SHA-1, unlike HMAC, which
    // fills the whole block.
    const size_t padLen = alg == CV_ALGID_MD5 ? 48 : 40;
    // For SHA-1 the inner input has 20 + 40 + 100 = 160 bytes and the outer one 20 + 40 + 20 = 80.
    Bytes inner = key;
    Bytes pad1 = Rep(0x36, padLen), pad2 = Rep(0x5c, padLen);
    inner.insert(inner.end(), pad1.begin(), pad1.end());
    inner.insert(inner.end(), data.begin(), data.end());
    Bytes outer = key;
    outer.insert(outer.end(), pad2.begin(), pad2.end());
    const Bytes innerDigest = OsslDigest(name, inner);
    outer.insert(outer.end(), innerDigest.begin(), innerDigest.end());
    IHash* h = nullptr;
    ASSERT_EQ(CVR_OK, IHash::CreateIHash(dev.get(), &alg, &h));
    Bytes mac(32);
    CK_ULONG len = 32;
    // The hash object is new in each round and starts without data; the function runs both hash
    // passes on it.
    ASSERT_EQ(CKR_OK, CSession::_Ssl3MacCompute(h, alg, key.data(), 20, data.data(), 100, mac.data(), &len));
    mac.resize(len);
    EXPECT_EQ(OsslDigest(name, outer), mac) << name;
    h->Release();
  }
}

TEST_F(SessionCryptoTest, MacsThroughTheSessionSignTruncateAndVerify) {
  CSession* s = S();
  // The 24-byte value makes this a real device key, so the session has to export it to compute the
  // MAC.
  GenericSecretObject* key = GenericSecret(kDes3Value);
  const Bytes data = Ascii("abc");
  const Bytes want = OsslHmac("SHA1", kDes3Value, data);
  // The fixed-length HMAC, after a length query.
  CK_MECHANISM hmac = {CKM_SHA_1_HMAC, nullptr, 0};
  ASSERT_EQ(CKR_OK, s->SignInit(&hmac, key));
  CK_ULONG len = 0;
  ASSERT_EQ(CKR_OK, s->Sign(const_cast<CK_BYTE*>(data.data()), 3, nullptr, &len));
  // The full SHA-1 length. The next call uses the queried len as its buffer size.
  EXPECT_EQ(20u, len);
  Bytes mac(20);
  ASSERT_EQ(CKR_OK, s->Sign(const_cast<CK_BYTE*>(data.data()), 3, mac.data(), &len));
  EXPECT_EQ(want, mac);
  // HMAC has no multi-part form.
  ASSERT_EQ(CKR_OK, s->SignInit(&hmac, key));
  // As with CKM_RSA_PKCS, the update is refused and ends the operation, which lets the next
  // SignInit succeed.
  EXPECT_EQ(CKR_MECHANISM_INVALID, s->SignUpdate(const_cast<CK_BYTE*>(data.data()), 3));
  // The general-length form signs its parameter's length; verifying wants exactly that many bytes.
  CK_ULONG ten = 10;
  // The parameter is the MAC length, here 10, passed as a 4-byte number.
  CK_MECHANISM general = {CKM_SHA_1_HMAC_GENERAL, &ten, 4};
  ASSERT_EQ(CKR_OK, s->SignInit(&general, key));
  // There is room for 20 bytes, so the 10 that come back are due to the parameter and not to the
  // buffer.
  len = 20;
  ASSERT_EQ(CKR_OK, s->Sign(const_cast<CK_BYTE*>(data.data()), 3, mac.data(), &len));
  EXPECT_EQ(10u, len);
  // Truncation keeps the leftmost bytes of the full MAC.
  EXPECT_EQ(Bytes(want.begin(), want.begin() + 10), Bytes(mac.begin(), mac.begin() + 10));
  ASSERT_EQ(CKR_OK, s->VerifyInit(&general, key));
  EXPECT_EQ(CKR_OK, s->Verify(const_cast<CK_BYTE*>(data.data()), 3, const_cast<CK_BYTE*>(want.data()), 10));
  ASSERT_EQ(CKR_OK, s->VerifyInit(&general, key));
  // All 20 bytes are a correct full HMAC, yet they are refused because the length differs from the
  // agreed 10.
  EXPECT_EQ(CVR_SIGNATURE_INVALID,
            s->Verify(const_cast<CK_BYTE*>(data.data()), 3, const_cast<CK_BYTE*>(want.data()), 20));
  // SHA-256 and SM3 MACs are their digests' HMACs.
  for (CK_MECHANISM_TYPE type : {CKM_SHA256_HMAC, CKM_CV_SM3_MAC}) {
    CK_MECHANISM m = {type, nullptr, 0};
    ASSERT_EQ(CKR_OK, s->SignInit(&m, key));
    Bytes out(32);
    len = 32;
    ASSERT_EQ(CKR_OK, s->Sign(const_cast<CK_BYTE*>(data.data()), 3, out.data(), &len));
    EXPECT_EQ(OsslHmac(type == CKM_SHA256_HMAC ? "SHA256" : "SM3", kDes3Value, data), out) << std::hex << type;
  }
  // The SSL 3.0 MACs are not among the session's mechanisms.
  CK_ULONG eight = 8;
  CK_MECHANISM ssl = {CKM_SSL3_SHA1_MAC, &eight, 4};
  EXPECT_EQ(CKR_MECHANISM_PARAM_INVALID, s->SignInit(&ssl, key));
}

}  // namespace

// Each operation on a token-cipher key runs on a copy of its key object, imported into a card slot
// of its own: the copy's slot is freed when the operation ends, so operations one after another
// never run out of the card's three slots, and three at once on one key each keep their own chain.
TEST_F(SessionCryptoTest, TokenCipherOperationsFreeTheirCardSlots) {
  CSession* s = S();
  // This key type takes a 16-byte value, and the 32 bytes of plaintext below are two of the
  // 16-byte blocks used later.
  const Bytes value = RandomBytes(16);
  const CK_ULONG kType = CKK_CV_TOKEN_CIPHER3, kClass = CKO_SECRET_KEY;
  std::vector<CK_ATTRIBUTE> t = {Attr(CKA_CLASS, &kClass, 4),       Attr(CKA_KEY_TYPE, &kType, 4),
                                 Attr(CKA_VALUE, value.data(), 16), Attr(CKA_ENCRYPT, &kTrue, 1),
                                 Attr(CKA_DECRYPT, &kTrue, 1),      Attr(CKA_TOKEN, &kTrue, 1)};
  CK_OBJECT_HANDLE h = 0;
  ASSERT_EQ(CKR_OK, Facade::CreateObject(hSession, t, &h));
  CK_MECHANISM ecb = {0x80000002, nullptr, 0};
  const Bytes plain = RandomBytes(32);
  // Creating the object may already talk to the card, so counting starts only now.
  card.ClearLog();
  Bytes cipher;
  // Eight rounds are well over the three slots: if an operation kept its slot, the fourth or an
  // earlier one would find none free.
  for (int i = 0; i < 8; ++i) {
    ASSERT_EQ(CKR_OK, s->EncryptInit(&ecb, Obj(h))) << i;
    CK_ULONG in = 32, len = 64;
    Bytes out(64);
    ASSERT_EQ(CKR_OK, s->Encrypt(const_cast<CK_BYTE*>(plain.data()), &in, out.data(), &len)) << i;
    out.resize(len);
    // The first result is the reference. ECB has no IV, so the same data must give the same
    // ciphertext in all later rounds.
    if (i == 0) cipher = out;
    EXPECT_EQ(cipher, out) << i;
  }
  // One import command for each of the eight operations, and on the next line as many of the
  // freeing command, so no slot stays in use.
  EXPECT_EQ(8u, Count("80A00100"));
  EXPECT_EQ(Count("80A00100"), Count("80A08000"));
  // An encryption and two decryptions at once, in two sessions, block by block.
  CSession* other = SecondSession();
  // Three open operations need all three slots together, which works only because the eight rounds
  // gave theirs back.
  ASSERT_EQ(CKR_OK, s->EncryptInit(&ecb, Obj(h)));
  ASSERT_EQ(CKR_OK, s->DecryptInit(&ecb, Obj(h)));
  ASSERT_EQ(CKR_OK, other->DecryptInit(&ecb, Obj(h)));
  Bytes enc, dec1, dec2;
  // Two rounds of 16 bytes, with the three operations taking turns, so a copy that used another
  // one's slot would give the wrong direction or data.
  for (size_t off = 0; off < 32; off += 16) {
    CK_BYTE a[16], b[16], c[16];
    CK_ULONG in = 16, la = 16, lb = 16, lc = 16;
    ASSERT_EQ(CKR_OK, s->EncryptUpdate(const_cast<CK_BYTE*>(plain.data()) + off, &in, a, &la)) << off;
    ASSERT_EQ(CKR_OK, s->DecryptUpdate(cipher.data() + off, &in, b, &lb)) << off;
    ASSERT_EQ(CKR_OK, other->DecryptUpdate(cipher.data() + off, &in, c, &lc)) << off;
    enc.insert(enc.end(), a, a + la);
    dec1.insert(dec1.end(), b, b + lb);
    dec2.insert(dec2.end(), c, c + lc);
  }
  // Only the 32 bytes that the two updates covered are compared, whatever length the single-part
  // call reported.
  EXPECT_EQ(Bytes(cipher.begin(), cipher.begin() + 32), enc);
  EXPECT_EQ(plain, dec1);
  EXPECT_EQ(plain, dec2);
}

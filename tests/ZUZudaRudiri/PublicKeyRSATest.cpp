// RSA public-key objects on a simulated card, OpenSSL keys as the oracle: the record and key file a
// token key writes (new container, existing container, a slot that is taken), the stored key a key
// without a label binds to, the new UUID container, the loader's rebuild with the exponent from the
// key file, generation by the card with a signature that OpenSSL verifies, updates, copies with
// storage of their own, destroy, the validation table and GetIKey.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "CVCrypto/KeyBlob.h"
#include "CVKeyMgr/Device/CardLayout.h"
#include "CVKeyMgr/Device/DeviceDefs.h"
#include "CVKeyMgr/Device/IDevice.h"
#include "CVPlatform/Rpc.h"
#include "RsaKeyObjectSupport.h"
#include "ZUZudaRudiri/ContainerBase/IContainer.h"
#include "ZUZudaRudiri/KeySession/IKey.h"
#include "ZUZudaRudiri/Object/ObjKeyPubRSA.h"
#include "support/RsaOracle.h"

namespace {

using namespace rsakeytest;

// Stands in for the UUID generator so that the name of a generated container is known in advance.
// Every call returns the same value, so a test can make only one such container with it.
RPC_STATUS FixedUuid(UUID* pUuid) {
  *pUuid = UUID{0x0badf00d, 0x1234, 0x4567, {0x89, 0xab, 0xcd, 0xef, 0x01, 0x23, 0x45, 0x67}};
  return RPC_S_OK;
}
// The text form of the value above; the two must be changed together.
constexpr char kFixedUuidText[] = "0badf00d-1234-4567-89ab-cdef01234567";

// Lets a unique_ptr hold an IKey, which is given up through Release and not through delete.
struct KeyRelease {
  void operator()(IKey* p) const { p->Release(); }
};

// Shared helpers for tests that create public keys from OpenSSL keys and then look at the card's
// files directly. Key k of record i has its public-key file at 0xEF21 + 2 * i + k: key 0 of record
// 2 is 0xEF25, key 1 of record 3 is 0xEF28. Key 0 takes keys that encrypt, key 1 those that only
// verify.
class PublicKeyRSATest : public RsaKeyObjectTest {
 protected:
  // A token public key of an OpenSSL key with the given label (none when NULL) and flags.
  CK_RV MakePublic(const RsaTestKey& key, const char* label, CK_BBOOL bEncrypt, CK_BBOOL bVerify, IObject** pp,
                   std::vector<CK_ATTRIBUTE> extra = {}) {
    // The exponent sent is 65537 whatever key.e holds, so a TestKey(bits, 3) passed here only
    // serves as a second, different modulus. The attributes hold pointers: the key, the label and
    // the data behind `extra` must live until Make returns.
    std::vector<CK_ATTRIBUTE> t = {A(CKA_CLASS, &kClassPublic, 4),
                                   A(CKA_KEY_TYPE, &kKeyRsa, 4),
                                   A(CKA_TOKEN, &kTrue, 1),
                                   A(CKA_ENCRYPT, bEncrypt ? &kTrue : &kFalse, 1),
                                   A(CKA_VERIFY, bVerify ? &kTrue : &kFalse, 1),
                                   A(CKA_MODULUS, key.n.data(), static_cast<CK_ULONG>(key.n.size())),
                                   A(CKA_PUBLIC_EXPONENT, kE65537.data(), 3)};
    // The label goes without its terminating zero. Without a label the attribute is left out
    // altogether, which is a different case from an empty one.
    if (label) t.push_back(A(CKA_LABEL, label, static_cast<CK_ULONG>(std::strlen(label))));
    t.insert(t.end(), extra.begin(), extra.end());
    return Make(t, pp);
  }
  // The public-key file as the card's own format: 'n' of bits/8 and 'e' of 4 bytes, zeros after.
  static Bytes PubFile(const RsaTestKey& key) {
    Bytes f(2 + key.n.size());
    f[0] = 'n';
    // The length has a single byte: 1024 bits give 0x80, while 2048 bits give 256, which is stored
    // as 0x00.
    f[1] = static_cast<uint8_t>((key.bits / 8) & 0xFF);
    std::copy(key.n.begin(), key.n.end(), f.begin() + 2);
    f.push_back('e');
    f.push_back(4);
    // Relies on key.e being 4 bytes long, to agree with the length byte just written.
    f.insert(f.end(), key.e.begin(), key.e.end());
    return f;
  }
  // p must be an RSA public key, otherwise the cast yields null. A key without a card file answers
  // 0.
  WORD Fid(IObject* p) { return dynamic_cast<CPublicKeyRSA*>(p)->GetObjectFID(); }
};

// The parameter is the modulus length in bits.
class PublicKeyRSABits : public PublicKeyRSATest, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(PublicKeyRSABits, LabelledKeyMakesItsContainerRecordAndKeyFile) {
  const RsaTestKey& key = TestKey(GetParam());
  // The algorithm byte the record must hold for this key length.
  const BYTE alg = GetParam() == 1024 ? 0xA1 : 0xA2;
  IObject* p = nullptr;
  const Bytes id = {1, 2, 3};
  ASSERT_EQ(CKR_OK, MakePublic(key, "K1", 1, 1, &p,
                               {A(CKA_ID, id.data(), 3), A(CKA_SUBJECT, "CN=x", 4), A(CKA_WRAP, &kFalse, 1)}));
  EXPECT_EQ(0xEF21, Fid(p));
  const ContainerRecord r = Record(0);
  EXPECT_STREQ("K1", r.name);
  EXPECT_EQ(1, r.bState);
  EXPECT_EQ(1, r.bKeyFamily);
  EXPECT_EQ(alg, r.bCardAlg[0]);
  // Usage 3 belongs to a key that both encrypts and verifies; the key below that only verifies
  // gets 2. In bKeyFlags, 0x01 marks the public key; the private half, 0x10, is absent because
  // only a public key was stored.
  EXPECT_EQ(3, r.bUsage[0]);
  EXPECT_EQ(0x01, r.bKeyFlags[0]);
  EXPECT_EQ(0, r.bKeyFlags[1]);
  EXPECT_STREQ("CN=x", r.keyInfo[0].subject);
  // The first byte is the length of the ID, the ID itself follows.
  EXPECT_EQ((Bytes{3, 1, 2, 3}), Bytes(r.keyInfo[0].id, r.keyInfo[0].id + 4));
  // The template does not mention CKA_DERIVE, so this is its default. CKA_WRAP was given as false,
  // and the 0 below shows that the template wins over a default.
  EXPECT_EQ(1, r.keyInfo[0].bDerive);
  EXPECT_EQ(0, r.keyInfo[0].bWrap);
  EXPECT_EQ(1, r.keyInfo[0].bEncrypt);
  EXPECT_EQ(1, r.keyInfo[0].bVerify);
  EXPECT_EQ(0, r.keyInfo[0].bSign);
  const Bytes file = card.File(0xEF21);
  // The file is created at 1024 bytes for both key lengths, though the key fills only 136 (2 + 128
  // + 2 + 4) or 264 of them.
  ASSERT_EQ(1024u, file.size());
  const Bytes expect = PubFile(key);
  EXPECT_EQ(GetParam() == 1024 ? 136u : 264u, expect.size());
  EXPECT_EQ(Hex(expect), Hex(Bytes(file.begin(), file.begin() + expect.size())));
  EXPECT_EQ(Bytes(file.size() - expect.size(), 0), Bytes(file.begin() + expect.size(), file.end()));
  EXPECT_EQ(key.n, Read(p, CKA_MODULUS));
  // Deleting the object gives up memory only. The container stays on the card, which is why the
  // next key can join it.
  delete p;

  // CKA_ENCRYPT 0 takes the signature key of the same container, with usage 2.
  ASSERT_EQ(CKR_OK, MakePublic(TestKey(GetParam(), 3), "K1", 0, 1, &p));
  EXPECT_EQ(0xEF22, Fid(p));
  const ContainerRecord r2 = Record(0);
  EXPECT_EQ(2, r2.bUsage[1]);
  EXPECT_EQ(0x01, r2.bKeyFlags[1]);
  // The second key must leave the flags of the first one alone.
  EXPECT_EQ(0x01, r2.bKeyFlags[0]);
  delete p;
}

INSTANTIATE_TEST_SUITE_P(Bits, PublicKeyRSABits, ::testing::Values(1024u, 2048u));

TEST_F(PublicKeyRSATest, ATakenSlotIsNeverOverwritten) {
  IObject* p = nullptr;
  ASSERT_EQ(CKR_OK, MakePublic(TestKey(1024), "K1", 1, 1, &p));
  delete p;
  // Both the key file and the records are kept, since a refusal that came too late could have
  // changed either of them.
  const Bytes before = card.File(0xEF21), recordBefore = card.File(FID_CONTAINERINFO);
  // Same label and CKA_ENCRYPT set again, so this key would go to key 0 of "K1", which already has
  // its public key.
  EXPECT_EQ(CKR_DEVICE_MEMORY, MakePublic(TestKey(1024, 3), "K1", 1, 0, &p));
  EXPECT_EQ(before, card.File(0xEF21));
  EXPECT_EQ(recordBefore, card.File(FID_CONTAINERINFO));
}

TEST_F(PublicKeyRSATest, ContainerMadeByNameButEmptyTakesTheKey) {
  // A container made by name holds nothing yet: its record names it in state 0.
  DWORD first = 99, box = 99;
  // "other" occupies record 0 so that "box" lands in record 1. A key wrongly written to the first
  // record would then be noticed.
  ASSERT_EQ(CVR_OK, IContainer::CreateIContainer(device.get(), "other", &first));
  ASSERT_EQ(CVR_OK, IContainer::CreateIContainer(device.get(), "box", &box));
  ASSERT_EQ(1u, box);
  IObject* p = nullptr;
  ASSERT_EQ(CKR_OK, MakePublic(TestKey(1024), "box", 1, 1, &p));
  // Record 1, key 0: 0xEF21 + 2.
  EXPECT_EQ(0xEF23, Fid(p));
  EXPECT_STREQ("box", Record(1).name);
  EXPECT_EQ(1, Record(1).bState);
  // The key went into the existing container; no second one was made for it.
  EXPECT_TRUE(ContainerRecordIsFree(Record(2)));
  delete p;
}

TEST_F(PublicKeyRSATest, ALabelNamesItsContainerExactly) {
  IObject* p = nullptr;
  ASSERT_EQ(CKR_OK, MakePublic(TestKey(1024), "ABC", 1, 1, &p));
  delete p;
  const Bytes before = card.File(FID_CONTAINERINFO);
  // "AB" is not the container "ABC": the key does not join it (and the container layer will not
  // make an "AB" beside it).
  EXPECT_NE(CKR_OK, MakePublic(TestKey(1024, 3), "AB", 0, 1, &p));
  EXPECT_EQ(before, card.File(FID_CONTAINERINFO));
  // The exact name takes the key.
  ASSERT_EQ(CKR_OK, MakePublic(TestKey(1024, 3), "ABC", 0, 1, &p));
  EXPECT_EQ(0xEF22, Fid(p));
  delete p;
}

TEST_F(PublicKeyRSATest, TemplateChecksOfCreation) {
  const RsaTestKey& key = TestKey(1024);
  // e4 is 65537 with a leading zero byte, which is accepted, while the exponent 3 is refused for a
  // key created from a template.
  const Bytes e3 = {3}, e4 = {0, 1, 0, 1}, e257(257, 1);
  const Bytes n125(key.n.begin(), key.n.begin() + 125);
  const CK_ULONG bits = 1024;
  // One byte more than a token key can store; 23 bytes are still accepted.
  const Bytes longId(24, 7);
  // A null modulus or exponent leaves that attribute out of the template. `extra` is appended
  // last. In the final row the bytes 21 EF are the file number 0xEF21 in little-endian order: an
  // application may not choose the card file itself.
  struct Case {
    const char* what;
    std::vector<CK_ATTRIBUTE> extra;
    const Bytes* modulus;
    const Bytes* exponent;
    CK_RV rv;
  } cases[] = {
      {"exponent 03", {}, &key.n, &e3, CKR_TEMPLATE_INCONSISTENT},
      {"exponent 00 01 00 01", {}, &key.n, &e4, CKR_OK},
      {"exponent of 257 bytes", {}, &key.n, &e257, CKR_ATTRIBUTE_VALUE_INVALID},
      {"125-byte modulus", {}, &n125, &kE65537, CKR_ATTRIBUTE_VALUE_INVALID},
      {"no exponent", {}, &key.n, nullptr, CKR_TEMPLATE_INCOMPLETE},
      {"no modulus", {}, nullptr, &kE65537, CKR_TEMPLATE_INCOMPLETE},
      {"modulus bits", {A(CKA_MODULUS_BITS, &bits, 4)}, &key.n, &kE65537, CKR_TEMPLATE_INCONSISTENT},
      {"verify recover without verify",
       {A(CKA_VERIFY, &kFalse, 1), A(CKA_VERIFY_RECOVER, &kTrue, 1)},
       &key.n,
       &kE65537,
       CKR_TEMPLATE_INCONSISTENT},
      {"trusted", {A(CKA_TRUSTED, &kTrue, 1)}, &key.n, &kE65537, CKR_TEMPLATE_INCONSISTENT},
      {"ID of 24 bytes on a token key", {A(CKA_ID, longId.data(), 24)}, &key.n, &kE65537, CKR_ATTRIBUTE_VALUE_INVALID},
      {"card file from an application",
       {A(CKA_CV_OBJECT_FID, "\x21\xEF", 2)},
       &key.n,
       &kE65537,
       CKR_ATTRIBUTE_TYPE_INVALID},
  };
  for (const Case& c : cases) {
    // Built here instead of with MakePublic, because that helper always adds the modulus, the
    // exponent and the two usage flags.
    std::vector<CK_ATTRIBUTE> t = {A(CKA_CLASS, &kClassPublic, 4), A(CKA_KEY_TYPE, &kKeyRsa, 4),
                                   A(CKA_TOKEN, &kTrue, 1), A(CKA_LABEL, "T", 1)};
    if (c.modulus) t.push_back(A(CKA_MODULUS, c.modulus->data(), static_cast<CK_ULONG>(c.modulus->size())));
    if (c.exponent) t.push_back(A(CKA_PUBLIC_EXPONENT, c.exponent->data(), static_cast<CK_ULONG>(c.exponent->size())));
    t.insert(t.end(), c.extra.begin(), c.extra.end());
    IObject* p = nullptr;
    EXPECT_EQ(c.rv, Make(t, &p)) << c.what;
    // Destroy and not delete, since deleting would leave the container on the card. The tests do
    // not delete an object after Destroy.
    if (p) p->Destroy();  // the one success frees its slot again
  }
  // Besides the freed success, this proves that no refused template left a container behind.
  EXPECT_TRUE(ContainerRecordIsFree(Record(0)));
}

TEST_F(PublicKeyRSATest, SessionKeyReadsItsNumbersAndHasNoCardKey) {
  const RsaTestKey& key = TestKey(2048);
  IObject* p = nullptr;
  card.ClearLog();
  // Without CKA_TOKEN the key is a session object, and creating it must not send a single command
  // to the card.
  ASSERT_EQ(CKR_OK, Make({A(CKA_CLASS, &kClassPublic, 4), A(CKA_KEY_TYPE, &kKeyRsa, 4),
                          A(CKA_MODULUS, key.n.data(), 256), A(CKA_PUBLIC_EXPONENT, kE65537.data(), 3)},
                         &p));
  EXPECT_TRUE(card.Commands().empty());
  CK_ULONG bits = 0;
  // CKA_MODULUS_BITS was not in the template; the object derives it from the modulus of 256 bytes.
  const Bytes b = Read(p, CKA_MODULUS_BITS);
  ASSERT_EQ(4u, b.size());
  std::memcpy(&bits, b.data(), 4);
  EXPECT_EQ(2048u, bits);
  const Bytes e = Read(p, CKA_PUBLIC_EXPONENT);
  // The exponent is kept right-aligned in a field as long as the modulus: 253 zeros, then 01 00
  // 01. Readers therefore take its tail.
  ASSERT_EQ(256u, e.size());
  EXPECT_EQ(kE65537, Tail(e, 3));
  EXPECT_EQ(Bytes(253, 0), Bytes(e.begin(), e.begin() + 253));
  IKey* k = nullptr;
  EXPECT_EQ(CKR_FUNCTION_NOT_SUPPORTED, p->GetIKey(&k));
  CK_ULONG size = 0;
  EXPECT_EQ(CKR_OK, p->GetObjectSize(&size));
  EXPECT_EQ(516u, size);
  // Matching: the exponent as a number, the modulus whole.
  const Bytes e4 = {0, 1, 0, 1}, e1 = {1};
  CK_ATTRIBUTE m1[] = {A(CKA_PUBLIC_EXPONENT, kE65537.data(), 3), A(CKA_MODULUS, key.n.data(), 256)};
  CK_ATTRIBUTE m2[] = {A(CKA_PUBLIC_EXPONENT, e4.data(), 4)};
  // The single byte 1 equals the last byte of 65537. It must not match, so comparing only as many
  // bytes as were given would be wrong.
  CK_ATTRIBUTE m3[] = {A(CKA_PUBLIC_EXPONENT, e1.data(), 1)};
  // 255 of 256 bytes: a prefix of the modulus is no match.
  CK_ATTRIBUTE m4[] = {A(CKA_MODULUS, key.n.data(), 255)};
  const CK_ULONG one = 1, two = 2;
  EXPECT_TRUE(p->Match(m1, &two));
  EXPECT_TRUE(p->Match(m2, &one));
  EXPECT_FALSE(p->Match(m3, &one));
  EXPECT_FALSE(p->Match(m4, &one));
  delete p;
}

TEST_F(PublicKeyRSATest, UnlabelledKeyBindsToTheStoredKeyOrMakesAUuidContainer) {
  const RsaTestKey& key = TestKey(1024);
  // A key stored by another program as key 0 of record 2.
  NewContainer("first");
  NewContainer("second");
  const DWORD i = NewContainer("third");
  ASSERT_EQ(2u, i);
  ContainerRecord r = Record(2);
  r.bCardAlg[0] = 0xA1;
  // 0x11 stands for public key and private half together. Binding must keep both bits.
  r.bKeyFlags[0] = 0x11;
  PutRecord(2, r);
  PutFile(0xEF25, PubFile(key));
  IObject* p = nullptr;
  card.ClearLog();
  // Without a label the key is looked up by its modulus. It is found in record 2, so no container
  // is made and only the subject from the template is written.
  ASSERT_EQ(CKR_OK, MakePublic(key, nullptr, 1, 1, &p, {A(CKA_SUBJECT, "bound", 5)}));
  EXPECT_EQ(0xEF25, Fid(p));
  // The key file stays; of the record only the key-information block changes.
  EXPECT_EQ(PubFile(key), Head(card.File(0xEF25), 136));
  EXPECT_STREQ("bound", Record(2).keyInfo[0].subject);
  EXPECT_EQ(0x11, Record(2).bKeyFlags[0]);
  delete p;

  // An unknown modulus: a new container under a UUID name.
  const PFN_CV_UUID_GENERATOR prev = CVSetUuidGenerator(&FixedUuid);
  // EXPECT rather than ASSERT: a failure must not leave the test before the previous generator is
  // put back.
  EXPECT_EQ(CKR_OK, MakePublic(TestKey(1024, 3), nullptr, 0, 1, &p));
  CVSetUuidGenerator(prev);
  // Record 3 is the first free one, and CKA_ENCRYPT 0 selects key 1: 0xEF21 + 6 + 1.
  EXPECT_EQ(0xEF28, Fid(p));
  const ContainerRecord u = Record(3);
  EXPECT_STREQ(kFixedUuidText, u.name);
  EXPECT_EQ(0x01, u.bKeyFlags[1]);
  EXPECT_EQ(2, u.bUsage[1]);
  delete p;
}

TEST_F(PublicKeyRSATest, LoaderRebuildsTheKeyWithTheExponentOfItsFile) {
  // A key imported by the provider with the exponent 3.
  const RsaTestKey& key = TestKey(2048, 3);
  // The record is filled in by hand for key 1, the signature key, whose file in record 0 is
  // 0xEF22.
  const DWORD i = NewContainer("imported");
  ContainerRecord r = Record(i);
  r.bCardAlg[1] = 0xA2;
  r.bKeyFlags[1] = 0x11;
  r.bUsage[1] = 2;
  std::strcpy(r.keyInfo[1].subject, "subject text");
  // Length byte first: an ID of two bytes, AB CD.
  r.keyInfo[1].id[0] = 2;
  r.keyInfo[1].id[1] = 0xAB;
  r.keyInfo[1].id[2] = 0xCD;
  r.keyInfo[1].bVerify = 1;
  r.keyInfo[1].bWrap = 1;
  PutRecord(i, r);
  PutFile(0xEF22, PubFile(key));
  IObject* p = nullptr;
  ASSERT_EQ(CKR_OK, Load(CKO_PUBLIC_KEY, 0xEF22, 0xA2, &p));
  EXPECT_EQ(key.n, Read(p, CKA_MODULUS));
  const Bytes e = Read(p, CKA_PUBLIC_EXPONENT);
  // 3 and not the usual 65537, so the value was read from the key file and not assumed.
  EXPECT_EQ((Bytes{0, 0, 0, 3}), Tail(e, 4));
  // A loaded key may be trusted, whereas an application's template that asks for it is refused.
  EXPECT_EQ((Bytes{1}), Read(p, CKA_TRUSTED));
  EXPECT_EQ((Bytes{0xAB, 0xCD}), Read(p, CKA_ID));
  EXPECT_EQ(std::string("subject text"), std::string(reinterpret_cast<const char*>(Read(p, CKA_SUBJECT).data()), 12));
  // The record has bEncrypt at 0 and bVerify at 1, and the object repeats them.
  EXPECT_EQ((Bytes{0}), Read(p, CKA_ENCRYPT));
  EXPECT_EQ((Bytes{1}), Read(p, CKA_VERIFY));
  // The key object of a key that verifies only is a signature key.
  IKey* raw = nullptr;
  ASSERT_EQ(CKR_OK, p->GetIKey(&raw));
  std::unique_ptr<IKey, KeyRelease> k(raw);
  // 2 is AT_SIGNATURE. The key object is still held when p is deleted below and is released only
  // at the end of the test.
  EXPECT_EQ(2u, k->GetKeySpec());
  delete p;

  // A card file outside the public-key files is refused.
  EXPECT_EQ(CKR_ATTRIBUTE_VALUE_INVALID, Load(CKO_PUBLIC_KEY, 0xEF12, 0xA2, &p));
  EXPECT_EQ(CKR_ATTRIBUTE_VALUE_INVALID, Load(CKO_PUBLIC_KEY, 0xEF2D, 0xA2, &p));
}

TEST_F(PublicKeyRSATest, CreatedKeyComesBackFromTheCardAsItWasGiven) {
  const RsaTestKey& key = TestKey(2048);
  // 23 bytes is the longest ID a token key takes; it has to come back uncut.
  const Bytes id(23, 0x5A);
  const std::string subject(70, 's');  // the record keeps 64 bytes of it
  IObject* p = nullptr;
  ASSERT_EQ(CKR_OK, MakePublic(key, "round", 0, 1, &p,
                               {A(CKA_ID, id.data(), 23), A(CKA_SUBJECT, subject.data(), 70), A(CKA_DERIVE, &kFalse, 1),
                                A(CKA_WRAP, &kFalse, 1)}));
  // Read before the object is deleted, since the loader needs it to find the key again.
  const WORD fid = Fid(p);
  delete p;
  // A new object built from the card alone. What is read below comes from the record and the key
  // file and not from the template.
  ASSERT_EQ(CKR_OK, Load(CKO_PUBLIC_KEY, fid, 0xA2, &p));
  EXPECT_EQ(id, Read(p, CKA_ID));
  // The subject is cut to 64 bytes without an error, unlike an ID that is too long.
  EXPECT_EQ(subject.substr(0, 64), std::string(reinterpret_cast<const char*>(Read(p, CKA_SUBJECT).data()), 64));
  EXPECT_EQ(64u, Read(p, CKA_SUBJECT).size());
  EXPECT_EQ(key.n, Read(p, CKA_MODULUS));
  EXPECT_EQ((Bytes{0}), Read(p, CKA_DERIVE));
  EXPECT_EQ((Bytes{0}), Read(p, CKA_WRAP));
  EXPECT_EQ((Bytes{0}), Read(p, CKA_ENCRYPT));
  EXPECT_EQ((Bytes{1}), Read(p, CKA_VERIFY));
  // Both attributes must match together, the modulus from the key file and the ID from the record.
  CK_ATTRIBUTE m[] = {A(CKA_MODULUS, key.n.data(), 256), A(CKA_ID, id.data(), 23)};
  const CK_ULONG two = 2;
  EXPECT_TRUE(p->Match(m, &two));
  delete p;
}

TEST_F(PublicKeyRSATest, GeneratedPairIsSignedOnTheCardAndVerifiedByOpenSSL) {
  const CK_ULONG bits = 1024;
  // Creates the object and then generates with the same template, which names a length in bits and
  // no modulus. When generation fails the object is deleted and *pp is left as it was.
  auto generate = [&](const char* label, const CK_ULONG* pBits, CK_BBOOL token, IObject** pp) {
    std::vector<CK_ATTRIBUTE> t = {A(CKA_CLASS, &kClassPublic, 4), A(CKA_KEY_TYPE, &kKeyRsa, 4),
                                   A(CKA_TOKEN, token ? &kTrue : &kFalse, 1), A(CKA_MODULUS_BITS, pBits, 4),
                                   A(CKA_PUBLIC_EXPONENT, kE65537.data(), 3)};
    if (label) t.push_back(A(CKA_LABEL, label, static_cast<CK_ULONG>(std::strlen(label))));
    IObject* pObject = nullptr;
    CK_ULONG n = t.size();
    EXPECT_EQ(CKR_OK, IObject::CreateIObject(device.get(), t.data(), &n, &pObject));
    const CK_RV rv = pObject->Generate(t.data(), &n);
    if (rv != CKR_OK)
      delete pObject;
    else
      *pp = pObject;
    return rv;
  };
  IObject* p = nullptr;
  const CK_ULONG b1536 = 1536;
  // Only token keys can be generated, and 1536 bits is not an accepted length.
  EXPECT_EQ(CKR_FUNCTION_NOT_SUPPORTED, generate("G", &bits, 0, &p));
  EXPECT_EQ(CKR_ATTRIBUTE_VALUE_INVALID, generate("G", &b1536, 1, &p));
  card.ClearLog();
  // Without a label this generation fails, and the two counts below show that the card was neither
  // written to nor asked to generate a pair.
  EXPECT_EQ(CKR_DEVICE_ERROR, generate(nullptr, &bits, 1, &p));
  EXPECT_EQ(0u, card.CountCommands("00D6"));
  EXPECT_EQ(0u, card.CountCommands("80CE"));

  ASSERT_EQ(CKR_OK, generate("G", &bits, 1, &p));
  EXPECT_EQ(0xEF21, Fid(p));
  const ContainerRecord r = Record(0);
  EXPECT_STREQ("G", r.name);
  // A generated pair sets both bits, private half and public key, where a stored public key alone
  // has 0x01.
  EXPECT_EQ(0x11, r.bKeyFlags[0]);
  EXPECT_EQ(0xA1, r.bCardAlg[0]);
  const Bytes n = Read(p, CKA_MODULUS), e = Read(p, CKA_PUBLIC_EXPONENT);
  ASSERT_EQ(128u, n.size());
  const Bytes pubFile = card.File(0xEF21);
  ASSERT_GE(pubFile.size(), 130u);
  // The modulus starts after the two bytes 'n' and length. The object must show the same number
  // the card wrote to its file.
  EXPECT_EQ(Bytes(pubFile.begin() + 2, pubFile.begin() + 130), n);
  testsupport::Pkey pkey = testsupport::RsaPublicKey(n, Tail(e, 4));
  ASSERT_TRUE(pkey);
  // The card signs with the pair's private half; OpenSSL checks it with the object's numbers.
  IKey* raw = nullptr;
  ASSERT_EQ(CVR_OK, IKey::CreateIKey(device.get(), CV_ALGID_RSA1024, 0, 0, 3, &raw));
  std::unique_ptr<IKey, KeyRelease> k(raw);
  const Bytes digest = RandomBytes(32);
  const stdAlgID sha = CV_ALGID_SHA256;
  // Room for the longest prefix that names a hash algorithm, followed by the 32 bytes of the
  // SHA-256 digest.
  Bytes info(DIGESTINFO_MAX_PREFIX + 32);
  uint32_t hl = 32, il = 0;
  // Puts the hash algorithm's prefix before the digest and sets il to the total length, which is
  // what the card is given to sign.
  ASSERT_EQ(CVR_OK, AddDigestInfo(&sha, digest.data(), &hl, info.data(), &il));
  Bytes sig(256);
  // The buffer size goes in and the signature length comes out. The vector is cut to that length
  // before OpenSSL sees it.
  uint32_t sl = 256;
  ASSERT_EQ(CVR_OK, k->Sign(info.data(), &il, sig.data(), &sl));
  sig.resize(sl);
  EXPECT_TRUE(testsupport::OpenSSLVerifies(pkey.get(), digest, sig));

  // A second pair under the same label and flags would take the same slot: refused before the card
  // generates anything.
  card.ClearLog();
  IObject* p2 = nullptr;
  EXPECT_EQ(CKR_DEVICE_MEMORY, generate("G", &bits, 1, &p2));
  EXPECT_EQ(0u, card.CountCommands("80CE"));
  // Nor into a slot whose certificate was left behind by a destroyed key.
  ContainerRecord withCert = Record(0);
  // Neither half of a key is flagged any more, only the certificate. The slot still counts as
  // taken, because a new key in it would not belong to that certificate.
  withCert.bKeyFlags[0] = 0;
  withCert.bCert[0] = 1;
  PutRecord(0, withCert);
  EXPECT_EQ(CKR_DEVICE_MEMORY, generate("G", &bits, 1, &p2));
  EXPECT_EQ(0u, card.CountCommands("80CE"));
  delete p;
}

TEST_F(PublicKeyRSATest, AFlagChangeKeepsTheStoredKeysIdentity) {
  // A key stored by another program with its subject and id; an object without a label binds to it
  // with a template that changes only CKA_WRAP, then SET changes CKA_DERIVE.
  const RsaTestKey& key = TestKey(1024);
  const DWORD i = NewContainer("stored");
  ContainerRecord r = Record(i);
  r.bCardAlg[0] = 0xA1;
  r.bKeyFlags[0] = 0x11;
  // Subject and ID are set on the card only. No template in this test mentions them, so they can
  // survive only if the update takes them over from the record.
  std::strcpy(r.keyInfo[0].subject, "stored subject");
  r.keyInfo[0].id[0] = 2;
  r.keyInfo[0].id[1] = 0x5A;
  r.keyInfo[0].id[2] = 0xA5;
  PutRecord(i, r);
  PutFile(0xEF21, PubFile(key));
  IObject* p = nullptr;
  // Binds by the modulus, as there is no label. The object's key information goes to the card with
  // bWrap changed.
  ASSERT_EQ(CKR_OK, MakePublic(key, nullptr, 1, 1, &p, {A(CKA_WRAP, &kFalse, 1)}));
  EXPECT_EQ(0xEF21, Fid(p));
  EXPECT_EQ(0, Record(i).keyInfo[0].bWrap);
  CK_ATTRIBUTE derive[] = {A(CKA_DERIVE, &kFalse, 1)};
  const CK_ULONG one = 1;
  ASSERT_EQ(CKR_OK, p->SetAttributeValue(derive, &one));
  // Read from the card again after the second update, which must not have cleared the subject or
  // the ID either.
  const ContainerRecord after = Record(i);
  EXPECT_EQ(0, after.keyInfo[0].bDerive);
  EXPECT_STREQ("stored subject", after.keyInfo[0].subject);
  EXPECT_EQ((Bytes{2, 0x5A, 0xA5}), Bytes(after.keyInfo[0].id, after.keyInfo[0].id + 3));
  delete p;
}

TEST_F(PublicKeyRSATest, UpdatesReachTheCardOnlyForTheKeyInformation) {
  IObject* p = nullptr;
  ASSERT_EQ(CKR_OK, MakePublic(TestKey(1024), "U", 1, 1, &p));
  // Clears away the commands of the creation, so that the empty log below speaks for the label
  // change alone.
  card.ClearLog();
  // The label exists in the object only. Changing it does not rename the container.
  CK_ATTRIBUTE label[] = {A(CKA_LABEL, "other", 5)};
  const CK_ULONG one = 1;
  EXPECT_EQ(CKR_OK, p->SetAttributeValue(label, &one));
  EXPECT_TRUE(card.Commands().empty());
  CK_ATTRIBUTE subject[] = {A(CKA_SUBJECT, "new subject", 11)};
  EXPECT_EQ(CKR_OK, p->SetAttributeValue(subject, &one));
  EXPECT_STREQ("new subject", Record(0).keyInfo[0].subject);
  const CK_ULONG bits = 2048;
  CK_ATTRIBUTE ro[] = {A(CKA_MODULUS_BITS, &bits, 4)};
  // The key's numbers are fixed once it exists; the attribute is refused for its type, whatever
  // the value.
  EXPECT_EQ(CKR_ATTRIBUTE_READ_ONLY, p->SetAttributeValue(ro, &one));
  const Bytes longId(24, 1);
  CK_ATTRIBUTE id[] = {A(CKA_ID, longId.data(), 24)};
  // The limit of 23 bytes holds for changes as well as for creation.
  EXPECT_EQ(CKR_ATTRIBUTE_VALUE_INVALID, p->SetAttributeValue(id, &one));
  delete p;
}

TEST_F(PublicKeyRSATest, CopiesHaveCardKeysOfTheirOwn) {
  IObject* src = nullptr;
  ASSERT_EQ(CKR_OK, MakePublic(TestKey(1024), "src", 1, 1, &src));
  const CK_ULONG one = 1;
  // A session copy has no card key.
  CK_ATTRIBUTE toSession[] = {A(CKA_TOKEN, &kFalse, 1)};
  IObject* sess = nullptr;
  ASSERT_EQ(CKR_OK, src->Copy(toSession, &one, &sess));
  // 0 means no card file, and without one the copy cannot hand out a key object.
  EXPECT_EQ(0, Fid(sess));
  IKey* k = nullptr;
  EXPECT_EQ(CKR_FUNCTION_NOT_SUPPORTED, sess->GetIKey(&k));
  // A token copy, labelled for the signature slot, writes a container of its own.
  const PFN_CV_UUID_GENERATOR prev = CVSetUuidGenerator(&FixedUuid);
  CK_ATTRIBUTE toToken[] = {A(CKA_LABEL, "my rsakey2", 10)};
  IObject* copy = nullptr;
  ASSERT_EQ(CKR_OK, src->Copy(toToken, &one, &copy));
  CVSetUuidGenerator(prev);
  // Record 1, key 1. The container carries the UUID name and not the label, which only decided
  // between the two keys.
  EXPECT_EQ(0xEF24, Fid(copy));
  EXPECT_STREQ(kFixedUuidText, Record(1).name);
  // 136 bytes are the whole content of a 1024-bit key file, so modulus and exponent were both
  // copied.
  EXPECT_EQ(Head(card.File(0xEF21), 136), Head(card.File(0xEF24), 136));
  // Destroying the copy leaves the source's key.
  copy->Destroy();
  // The copy was the only key in record 1, so that record becomes free while record 0 is
  // untouched.
  EXPECT_EQ(0x01, Record(0).bKeyFlags[0]);
  EXPECT_TRUE(ContainerRecordIsFree(Record(1)));
  // A session object copied into a token object is stored as well.
  CK_ATTRIBUTE back[] = {A(CKA_TOKEN, &kTrue, 1)};
  IObject* again = nullptr;
  // The session copy still has all of the key's numbers, which is enough to store it on the card
  // again.
  ASSERT_EQ(CKR_OK, sess->Copy(back, &one, &again));
  EXPECT_NE(0, Fid(again));
  delete again;
  delete sess;
  delete src;
}

TEST_F(PublicKeyRSATest, DestroyKeepsTheContainerWhileAnythingIsLeft) {
  // flags0 and flags1 are the record's key flags before the destroy, cert0 the certificate mark of
  // key 0, after0 the flags expected for key 0. Destroying the public key takes away only bit
  // 0x01: 0x11 becomes 0x10. The record is freed when no flag and no certificate remains for
  // either key.
  struct Case {
    BYTE flags0, flags1, cert0;
    BYTE after0;
    bool freed;
  } cases[] = {
      {0x11, 0x00, 0, 0x10, false},  // the private half stays
      {0x01, 0x00, 0, 0x00, true},   // nothing left
      {0x01, 0x01, 0, 0x00, false},  // the other public key stays
      {0x01, 0x00, 1, 0x00, false},  // a certificate stays
  };
  const RsaTestKey& key = TestKey(1024);
  for (const Case& c : cases) {
    const DWORD i = NewContainer("D");
    ContainerRecord r = Record(i);
    r.bCardAlg[0] = 0xA1;
    r.bKeyFlags[0] = c.flags0;
    r.bKeyFlags[1] = c.flags1;
    r.bCert[0] = c.cert0;
    PutRecord(i, r);
    PutFile(0xEF21, PubFile(key));
    IObject* p = nullptr;
    // Loaded from the hand-made record, so the flag combinations do not depend on how keys are
    // created.
    ASSERT_EQ(CKR_OK, Load(CKO_PUBLIC_KEY, 0xEF21, 0xA1, &p));
    p->Destroy();
    const ContainerRecord after = Record(i);
    EXPECT_EQ(c.freed, ContainerRecordIsFree(after)) << int(c.flags0) << "/" << int(c.flags1);
    // A freed record has no flags worth comparing. In the others the second key's flags must be
    // exactly as before.
    if (!c.freed) {
      EXPECT_EQ(c.after0, after.bKeyFlags[0]);
      EXPECT_EQ(c.flags1, after.bKeyFlags[1]);
      EXPECT_EQ(1, after.bState);
    }
    EXPECT_EQ(PubFile(key), Head(card.File(0xEF21), 136));  // the file stays
    ContainerRecord zero;
    std::memset(&zero, 0, sizeof(zero));
    // Clears the record for the next round, which makes "D" again and counts on record 0, since
    // the file number 0xEF21 is fixed.
    PutRecord(i, zero);
  }
}

TEST_F(PublicKeyRSATest, ValidationTable) {
  IObject* p = nullptr;
  ASSERT_EQ(CKR_OK, MakePublic(TestKey(1024), nullptr, 1, 1, &p));
  // IsValidateAttribute is called on the concrete class, so the interface pointer is cast first.
  auto* pub = dynamic_cast<CPublicKeyRSA*>(p);
  const CK_ULONG bits = 1024;
  // The codes are those of PKCS #11: 0 is CKR_OK, 0x10 CKR_ATTRIBUTE_READ_ONLY and 0xD1
  // CKR_TEMPLATE_INCONSISTENT. Column mode - 1 belongs to the mode, so CKA_MODULUS_BITS passes in
  // mode 3 only. Modulus and modulus bits exclude each other: in modes 2 and 3 one is accepted
  // where the other is inconsistent.
  const struct {
    CK_ATTRIBUTE_TYPE type;
    CK_RV rv[5];  // modes 1 to 5
  } rows[] = {
      {CKA_MODULUS, {0x10, 0, 0xD1, 0x10, 0xD1}},
      {CKA_MODULUS_BITS, {0x10, 0xD1, 0, 0x10, 0xD1}},
      {CKA_PUBLIC_EXPONENT, {0x10, 0, 0, 0x10, 0xD1}},
  };
  for (const auto& row : rows) {
    for (CK_ULONG mode = 1; mode <= 5; ++mode) {
      // The same four bytes serve every row, even for the modulus, so the result depends on the
      // type and the mode and not on the value.
      CK_ATTRIBUTE a = A(row.type, &bits, 4);
      const CK_ULONG one = 1;
      // Mode 5 ends in the public-key level for every attribute it passes on.
      EXPECT_EQ(row.rv[mode - 1], pub->IsValidateAttribute(&mode, &a, &one)) << std::hex << row.type << " " << mode;
    }
  }
  // 6 is the first value past the known modes. It is an error of the caller and not of the
  // attribute, hence the different code.
  const CK_ULONG bad = 6, one = 1;
  CK_ATTRIBUTE a = A(CKA_MODULUS, &bits, 4);
  EXPECT_EQ(CKR_ARGUMENTS_BAD, pub->IsValidateAttribute(&bad, &a, &one));
  delete p;
}

}  // namespace

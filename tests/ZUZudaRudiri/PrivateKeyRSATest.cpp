// RSA private-key objects on a simulated card, OpenSSL keys as the oracle: the secure-messaging
// write of the private-key file and the record, signatures the card makes with the written key
// (equal to OpenSSL's, PKCS#1 v1.5 being deterministic), the private numbers wiped after the write,
// the sensitivity rules, a public then a private key without labels ending in one key pair, slots
// of other keys refused, the loader's rebuild, generated pairs keeping their usage, copies, destroy,
// and the provider's container layer reading what the objects wrote and the reverse.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "CVCrypto/KeyBlob.h"
#include "CVKeyMgr/Device/CardLayout.h"
#include "CVKeyMgr/Device/DeviceDefs.h"
#include "CVKeyMgr/Device/IDevice.h"
#include "CVPlatform/Rpc.h"
#include "CVPlatform/WinBase.h"
#include "CVPlatform/WinCrypt.h"
#include "RsaKeyObjectSupport.h"
#include "ZUZudaRudiri/Container/CContainer.h"
#include "ZUZudaRudiri/ContainerBase/IContainer.h"
#include "ZUZudaRudiri/KeySession/IKey.h"
#include "ZUZudaRudiri/Object/ObjKeyPriRSA.h"
#include "ZUZudaRudiri/Object/ObjKeyPubRSA.h"
#include "support/RsaOracle.h"

namespace {

using namespace rsakeytest;

struct KeyRelease {
  void operator()(IKey* p) const { p->Release(); }
};
using KeyPtr = std::unique_ptr<IKey, KeyRelease>;

RPC_STATUS FixedUuid(UUID* pUuid) {
  *pUuid = UUID{0xfeedface, 0x0001, 0x4002, {0x83, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a}};
  return RPC_S_OK;
}
constexpr char kFixedUuidText[] = "feedface-0001-4002-8304-05060708090a";

Bytes Sha256Info(const Bytes& digest) {
  const stdAlgID sha = CV_ALGID_SHA256;
  Bytes info(DIGESTINFO_MAX_PREFIX + digest.size());
  uint32_t hl = static_cast<uint32_t>(digest.size()), il = 0;
  EXPECT_EQ(CVR_OK, AddDigestInfo(&sha, digest.data(), &hl, info.data(), &il));
  info.resize(il);
  return info;
}

// The card key's PKCS#1 v1.5 SHA-256 signature of a digest.
Bytes CardSign(IKey* k, const Bytes& digest) {
  const Bytes info = Sha256Info(digest);
  Bytes sig(256);
  uint32_t il = static_cast<uint32_t>(info.size()), sl = 256;
  EXPECT_EQ(CVR_OK, k->Sign(info.data(), &il, sig.data(), &sl));
  sig.resize(sl);
  return sig;
}

class PrivateKeyRSATest : public RsaKeyObjectTest {
 protected:
  std::vector<CK_ATTRIBUTE> PrivateTemplate(const RsaTestKey& key, CK_BBOOL bToken, const char* label) {
    std::vector<CK_ATTRIBUTE> t = {A(CKA_CLASS, &kClassPrivate, 4),
                                   A(CKA_KEY_TYPE, &kKeyRsa, 4),
                                   A(CKA_TOKEN, bToken ? &kTrue : &kFalse, 1),
                                   A(CKA_MODULUS, key.n.data(), static_cast<CK_ULONG>(key.n.size())),
                                   A(CKA_PUBLIC_EXPONENT, kE65537.data(), 3),
                                   A(CKA_PRIVATE_EXPONENT, key.d.data(), static_cast<CK_ULONG>(key.d.size())),
                                   A(CKA_PRIME_1, key.p.data(), static_cast<CK_ULONG>(key.p.size())),
                                   A(CKA_PRIME_2, key.q.data(), static_cast<CK_ULONG>(key.q.size())),
                                   A(CKA_EXPONENT_1, key.dp.data(), static_cast<CK_ULONG>(key.dp.size())),
                                   A(CKA_EXPONENT_2, key.dq.data(), static_cast<CK_ULONG>(key.dq.size())),
                                   A(CKA_COEFFICIENT, key.qinv.data(), static_cast<CK_ULONG>(key.qinv.size()))};
    if (label) t.push_back(A(CKA_LABEL, label, static_cast<CK_ULONG>(std::strlen(label))));
    return t;
  }
  CK_RV MakePrivate(const RsaTestKey& key, const char* label, std::vector<CK_ATTRIBUTE> extra, IObject** pp,
                    CK_BBOOL bToken = 1) {
    std::vector<CK_ATTRIBUTE> t = PrivateTemplate(key, bToken, label);
    t.insert(t.end(), extra.begin(), extra.end());
    return Make(t, pp);
  }
  CK_RV MakePublic(const RsaTestKey& key, const char* label, IObject** pp) {
    std::vector<CK_ATTRIBUTE> t = {
        A(CKA_CLASS, &kClassPublic, 4), A(CKA_KEY_TYPE, &kKeyRsa, 4), A(CKA_TOKEN, &kTrue, 1),
        A(CKA_MODULUS, key.n.data(), static_cast<CK_ULONG>(key.n.size())), A(CKA_PUBLIC_EXPONENT, kE65537.data(), 3)};
    if (label) t.push_back(A(CKA_LABEL, label, static_cast<CK_ULONG>(std::strlen(label))));
    return Make(t, pp);
  }
  static WORD Fid(IObject* p) { return dynamic_cast<CStorage*>(p)->GetObjectFID(); }
  // The card key of an object signs; OpenSSL's signature with the key is the same.
  void ExpectSignsAs(IObject* p, const RsaTestKey& key) {
    IKey* raw = nullptr;
    ASSERT_EQ(CKR_OK, p->GetIKey(&raw));
    KeyPtr k(raw);
    const Bytes digest = RandomBytes(32);
    EXPECT_EQ(Hex(OpenSslSignPkcs1(key.pkey, "SHA256", digest)), Hex(CardSign(k.get(), digest)));
  }
  // The provider's container of that name, with the user PIN given.
  IContainer* OpenCsp(const char* name) {
    DWORD flags = 0;
    IContainer* c = nullptr;
    EXPECT_EQ(CVR_OK, token->OpenContainer(name, &flags, &c)) << name;
    if (c) {
      const char* pin = tokentest::kUserPIN;
      EXPECT_EQ(CVR_OK, c->SetProvParam(PP_KEYEXCHANGE_PIN, reinterpret_cast<const BYTE*>(pin), 0));
    }
    return c;
  }
};

TEST_F(PrivateKeyRSATest, LabelledKeyIsWrittenUnderSecureMessagingAndSignsOnTheCard) {
  const RsaTestKey& key = TestKey(1024);
  const DWORD i = NewContainer("existing");
  IObject* p = nullptr;
  card.ClearLog();
  ASSERT_EQ(CKR_OK, MakePrivate(key, "existing", {A(CKA_DECRYPT, &kTrue, 1), A(CKA_SIGN, &kFalse, 1)}, &p));
  EXPECT_EQ(0xEF11 + 2 * i, Fid(p));
  const ContainerRecord r = Record(i);
  EXPECT_EQ(1, r.bUsage[0]);
  EXPECT_EQ(0x10, r.bKeyFlags[0]);
  EXPECT_EQ(0xA1, r.bCardAlg[0]);
  EXPECT_EQ(1, r.keyInfo[0].bDecrypt);
  EXPECT_EQ(0, r.keyInfo[0].bSign);
  // 466 bytes in 128-byte chunks under secure messaging: three of Lc 0x8C, the last of Lc 0x5C.
  const std::vector<std::string> sent = card.Commands();
  std::vector<std::string> sm;
  for (const std::string& c : sent)
    if (c.compare(0, 4, "04D6") == 0) sm.push_back(c.substr(0, 10));
  EXPECT_EQ((std::vector<std::string>{"04D600008C", "04D600808C", "04D601008C", "04D601805C"}), sm);
  // A protected file still reports its size; its contents are not readable in plain.
  EXPECT_EQ(CVR_OK, card.Raw("00A4000002EF11"));
  Bytes info;
  ASSERT_EQ(CVR_OK, card.Raw("803401000A", &info));
  ASSERT_GE(info.size(), 4u);
  EXPECT_EQ(0x0400, info[2] << 8 | info[3]);
  EXPECT_NE(CVR_OK, card.Raw("00B0000010"));
  // The public-key file of the slot holds the key's numbers, though the slot has no public key.
  EXPECT_EQ(key.n, Tail(Head(card.File(0xEF21), 130), 128));
  // The private numbers are no longer in memory; the key is sensitive now.
  const R_RSA_PRIVATE_KEY& mem = dynamic_cast<CPrivateKeyRSA*>(p)->GetKey();
  EXPECT_EQ(Bytes(sizeof(mem.prime), 0), Bytes(mem.prime[0], mem.prime[0] + sizeof(mem.prime)));
  EXPECT_EQ(Bytes(sizeof(mem.exponent), 0), Bytes(mem.exponent, mem.exponent + sizeof(mem.exponent)));
  CK_RV rv = 0;
  Read(p, CKA_PRIME_1, &rv);
  EXPECT_EQ(CKR_ATTRIBUTE_SENSITIVE, rv);
  EXPECT_EQ(key.n, Read(p, CKA_MODULUS));
  ExpectSignsAs(p, key);
  delete p;
}

TEST_F(PrivateKeyRSATest, TwoThousandFortyEightBitKeyWritesItsChunksAndSigns) {
  const RsaTestKey& key = TestKey(2048);
  IObject* p = nullptr;
  card.ClearLog();
  ASSERT_EQ(CKR_OK, MakePrivate(key, "big", {}, &p));
  EXPECT_EQ(8u, card.CountCommands("04D6"));
  EXPECT_EQ(1u, card.CountCommands("04D603801C"));
  EXPECT_EQ(3, Record(0).bUsage[0]);
  EXPECT_EQ(0xA2, Record(0).bCardAlg[0]);
  ExpectSignsAs(p, key);
  delete p;
}

TEST_F(PrivateKeyRSATest, TemplateChecksOfCreation) {
  const RsaTestKey& key = TestKey(1024);
  const Bytes e3 = {3}, n96(96, 0xC5), p129(129, 1);
  const CK_ULONG bits = 1024;
  const CK_ATTRIBUTE_TYPE kNone = 0xFFFFFFFF;
  struct Case {
    const char* what;
    CK_ATTRIBUTE_TYPE drop;  // removed from the template (kNone: none)
    std::vector<CK_ATTRIBUTE> replace;
    CK_RV rv;
  } cases[] = {
      {"no coefficient", CKA_COEFFICIENT, {}, CKR_TEMPLATE_INCOMPLETE},
      {"no private exponent", CKA_PRIVATE_EXPONENT, {}, CKR_TEMPLATE_INCOMPLETE},
      {"96-byte modulus", CKA_MODULUS, {A(CKA_MODULUS, n96.data(), 96)}, CKR_TEMPLATE_INCONSISTENT},
      {"exponent 03", CKA_PUBLIC_EXPONENT, {A(CKA_PUBLIC_EXPONENT, e3.data(), 1)}, CKR_TEMPLATE_INCONSISTENT},
      {"prime of 129 bytes", CKA_PRIME_1, {A(CKA_PRIME_1, p129.data(), 129)}, CKR_ATTRIBUTE_VALUE_INVALID},
      {"modulus bits", kNone, {A(CKA_MODULUS_BITS, &bits, 4)}, CKR_ATTRIBUTE_TYPE_INVALID},
      {"wrap", kNone, {A(CKA_WRAP, &kTrue, 1)}, CKR_ATTRIBUTE_TYPE_INVALID},
      {"no public exponent", CKA_PUBLIC_EXPONENT, {}, CKR_OK},
  };
  for (const Case& c : cases) {
    std::vector<CK_ATTRIBUTE> t;
    for (const CK_ATTRIBUTE& a : PrivateTemplate(key, 0, nullptr))
      if (a.type != c.drop) t.push_back(a);
    t.insert(t.end(), c.replace.begin(), c.replace.end());
    IObject* p = nullptr;
    EXPECT_EQ(c.rv, Make(t, &p)) << c.what;
    delete p;
  }
}

TEST_F(PrivateKeyRSATest, SensitivityRules) {
  const RsaTestKey& key = TestKey(1024);
  IObject* p = nullptr;
  // A session key that is not sensitive gives its numbers.
  ASSERT_EQ(CKR_OK, MakePrivate(key, nullptr, {A(CKA_SENSITIVE, &kFalse, 1)}, &p, 0));
  EXPECT_EQ(key.p, Read(p, CKA_PRIME_1));
  EXPECT_EQ(64u, Read(p, CKA_PRIME_1).size());
  EXPECT_EQ(key.d, Read(p, CKA_PRIVATE_EXPONENT));
  EXPECT_EQ(key.qinv, Read(p, CKA_COEFFICIENT));
  CK_ATTRIBUTE match[] = {A(CKA_PUBLIC_EXPONENT, kE65537.data(), 3)};
  const CK_ULONG one = 1;
  EXPECT_TRUE(p->Match(match, &one));
  // It may become sensitive, never the reverse.
  CK_ATTRIBUTE sens[] = {A(CKA_SENSITIVE, &kTrue, 1)};
  ASSERT_EQ(CKR_OK, p->SetAttributeValue(sens, &one));
  Bytes buf(64);
  CK_ATTRIBUTE q = A(CKA_PRIME_1, buf.data(), 64);
  EXPECT_EQ(CKR_ATTRIBUTE_SENSITIVE, p->GetAttributeValue(&q, &one));
  EXPECT_EQ(CK_UNAVAILABLE_INFORMATION, q.ulValueLen);
  EXPECT_EQ(Bytes(64, 0), buf);
  EXPECT_EQ((Bytes{0}), Read(p, CKA_ALWAYS_SENSITIVE));  // it was readable before
  CK_ATTRIBUTE unsens[] = {A(CKA_SENSITIVE, &kFalse, 1)};
  EXPECT_EQ(CKR_ATTRIBUTE_READ_ONLY, p->SetAttributeValue(unsens, &one));
  delete p;
  // Created unextractable: never extractable, and it cannot become extractable.
  ASSERT_EQ(CKR_OK, MakePrivate(key, nullptr, {A(CKA_EXTRACTABLE, &kFalse, 1)}, &p, 0));
  EXPECT_EQ((Bytes{1}), Read(p, CKA_NEVER_EXTRACTABLE));
  CK_ATTRIBUTE relabel[] = {A(CKA_LABEL, "y", 1)};
  ASSERT_EQ(CKR_OK, p->SetAttributeValue(relabel, &one));
  EXPECT_EQ((Bytes{1}), Read(p, CKA_NEVER_EXTRACTABLE));
  CK_ATTRIBUTE extr[] = {A(CKA_EXTRACTABLE, &kTrue, 1)};
  EXPECT_EQ(CKR_ATTRIBUTE_READ_ONLY, p->SetAttributeValue(extr, &one));
  IKey* k = nullptr;
  EXPECT_EQ(CKR_FUNCTION_NOT_SUPPORTED, p->GetIKey(&k));
  CK_ULONG size = 0;
  EXPECT_EQ(CKR_OK, p->GetObjectSize(&size));
  EXPECT_EQ(1412u, size);
  delete p;
}

TEST_F(PrivateKeyRSATest, PublicThenPrivateKeyWithoutLabelsMakeOneKeyPair) {
  const RsaTestKey& key = TestKey(1024);
  const PFN_CV_UUID_GENERATOR prev = CVSetUuidGenerator(&FixedUuid);
  IObject* pub = nullptr;
  IObject* pri = nullptr;
  ASSERT_EQ(CKR_OK, MakePublic(key, nullptr, &pub));
  ASSERT_EQ(CKR_OK, MakePrivate(key, nullptr, {}, &pri));
  CVSetUuidGenerator(prev);
  EXPECT_EQ(0xEF21, Fid(pub));
  EXPECT_EQ(0xEF11, Fid(pri));
  const ContainerRecord r = Record(0);
  EXPECT_STREQ(kFixedUuidText, r.name);
  EXPECT_EQ(0x11, r.bKeyFlags[0]);
  EXPECT_TRUE(ContainerRecordIsFree(Record(1)));
  ExpectSignsAs(pri, key);

  // The provider takes it as the container's exchange key pair.
  IContainer* c = OpenCsp(kFixedUuidText);
  ASSERT_NE(nullptr, c);
  DWORD keyKind = AT_KEYEXCHANGE;
  IKey* raw = nullptr;
  ASSERT_EQ(CVR_OK, c->GetUserKey(&keyKind, &raw));
  const Bytes digest = RandomBytes(32);
  EXPECT_EQ(Hex(OpenSslSignPkcs1(key.pkey, "SHA256", digest)), Hex(CardSign(raw, digest)));
  c->DestroyKey(raw);
  token->CloseContainer(c);

  // After a reload both halves come back.
  delete pub;
  delete pri;
  ASSERT_EQ(CKR_OK, Load(CKO_PRIVATE_KEY, 0xEF11, 0xA1, &pri));
  EXPECT_EQ(key.n, Read(pri, CKA_MODULUS));
  EXPECT_EQ((Bytes{1}), Read(pri, CKA_SENSITIVE));
  EXPECT_EQ((Bytes{0}), Read(pri, CKA_EXTRACTABLE));
  CK_RV rv = 0;
  Read(pri, CKA_PRIVATE_EXPONENT, &rv);
  EXPECT_EQ(CKR_ATTRIBUTE_SENSITIVE, rv);
  delete pri;
}

TEST_F(PrivateKeyRSATest, PrivateThenPublicKeyWithoutLabelsMakeOneKeyPair) {
  const RsaTestKey& key = TestKey(1024);
  IObject* pri = nullptr;
  IObject* pub = nullptr;
  ASSERT_EQ(CKR_OK, MakePrivate(key, nullptr, {A(CKA_DECRYPT, &kFalse, 1)}, &pri));
  EXPECT_EQ(0xEF12, Fid(pri));
  ASSERT_EQ(CKR_OK, MakePublic(key, nullptr, &pub));
  EXPECT_EQ(0xEF22, Fid(pub));
  EXPECT_EQ(0x11, Record(0).bKeyFlags[1]);
  EXPECT_EQ(0, Record(0).bKeyFlags[0]);
  EXPECT_TRUE(ContainerRecordIsFree(Record(1)));
  // Another key's public half does not join that private key.
  delete pub;
  IObject* other = nullptr;
  ASSERT_EQ(CKR_OK, MakePrivate(TestKey(1024, 3), "alone", {}, &other));
  IObject* wrong = nullptr;
  std::vector<CK_ATTRIBUTE> t = {A(CKA_CLASS, &kClassPublic, 4),    A(CKA_KEY_TYPE, &kKeyRsa, 4),
                                 A(CKA_TOKEN, &kTrue, 1),           A(CKA_LABEL, "alone", 5),
                                 A(CKA_MODULUS, key.n.data(), 128), A(CKA_PUBLIC_EXPONENT, kE65537.data(), 3)};
  EXPECT_EQ(CKR_DEVICE_MEMORY, Make(t, &wrong));
  EXPECT_EQ(0x10, Record(1).bKeyFlags[0]);
  delete other;
  delete pri;
}

TEST_F(PrivateKeyRSATest, SlotsOfOtherKeysAreRefused) {
  const RsaTestKey& key = TestKey(1024);
  IObject* p = nullptr;
  ASSERT_EQ(CKR_OK, MakePrivate(key, "taken", {}, &p));
  delete p;
  // Another private key for the same slot.
  EXPECT_EQ(CKR_DEVICE_MEMORY, MakePrivate(TestKey(1024, 3), "taken", {}, &p));
  // A slot whose public key has another modulus.
  IObject* pub = nullptr;
  ASSERT_EQ(CKR_OK, MakePublic(TestKey(1024, 3), "pubonly", &pub));
  delete pub;
  EXPECT_EQ(CKR_DEVICE_MEMORY, MakePrivate(key, "pubonly", {}, &p));
  EXPECT_EQ(0x01, Record(1).bKeyFlags[0]);
  EXPECT_EQ(0x10, Record(0).bKeyFlags[0]);
}

TEST_F(PrivateKeyRSATest, GeneratedPairKeepsSignAndDecryptAcrossAReload) {
  const CK_ULONG bits = 1024;
  std::vector<CK_ATTRIBUTE> tp = {A(CKA_CLASS, &kClassPublic, 4), A(CKA_KEY_TYPE, &kKeyRsa, 4),
                                  A(CKA_TOKEN, &kTrue, 1),        A(CKA_LABEL, "gen", 3),
                                  A(CKA_MODULUS_BITS, &bits, 4),  A(CKA_PUBLIC_EXPONENT, kE65537.data(), 3)};
  IObject* pub = nullptr;
  CK_ULONG n = tp.size();
  ASSERT_EQ(CKR_OK, IObject::CreateIObject(device.get(), tp.data(), &n, &pub));
  ASSERT_EQ(CKR_OK, pub->Generate(tp.data(), &n));
  // The session's half: the private key of the same slot, only its usage in the template.
  const WORD fid = static_cast<WORD>(Fid(pub) - 0x10);
  const BYTE alg = 0xA1;
  std::vector<CK_ATTRIBUTE> tq = {A(CKA_CLASS, &kClassPrivate, 4), A(CKA_KEY_TYPE, &kKeyRsa, 4),
                                  A(CKA_TOKEN, &kTrue, 1),         A(CKA_SIGN, &kTrue, 1),
                                  A(CKA_DECRYPT, &kTrue, 1),       A(CKA_CV_OBJECT_FID, &fid, 2),
                                  A(CKA_CV_CARD_ALGID, &alg, 1)};
  IObject* pri = nullptr;
  n = tq.size();
  ASSERT_EQ(CKR_OK, IObject::CreateIObject(device.get(), tq.data(), &n, &pri));
  ASSERT_EQ(CKR_OK,
            dynamic_cast<QPD310::CObject*>(pri)->FillFromInternalTemplate(SAFE_OBJ_ATTR_GENERATE, tq.data(), &n));
  EXPECT_EQ(Read(pub, CKA_MODULUS), Read(pri, CKA_MODULUS));
  EXPECT_EQ((Bytes{1}), Read(pri, CKA_ALWAYS_SENSITIVE));
  const ContainerRecord r = Record(0);
  EXPECT_EQ(0x11, r.bKeyFlags[0]);
  EXPECT_EQ(1, r.keyInfo[0].bSign);
  EXPECT_EQ(1, r.keyInfo[0].bDecrypt);
  // The card's signature verifies under the public object's numbers.
  testsupport::Pkey pkey = testsupport::RsaPublicKey(Read(pub, CKA_MODULUS), Tail(Read(pub, CKA_PUBLIC_EXPONENT), 4));
  IKey* raw = nullptr;
  ASSERT_EQ(CKR_OK, pri->GetIKey(&raw));
  KeyPtr k(raw);
  EXPECT_EQ(3u, k->GetKeySpec());
  const Bytes digest = RandomBytes(32);
  EXPECT_TRUE(testsupport::OpenSSLVerifies(pkey.get(), digest, CardSign(k.get(), digest)));
  delete pri;
  delete pub;
  ASSERT_EQ(CKR_OK, Load(CKO_PRIVATE_KEY, fid, alg, &pri));
  EXPECT_EQ((Bytes{1}), Read(pri, CKA_SIGN));
  EXPECT_EQ((Bytes{1}), Read(pri, CKA_DECRYPT));
  delete pri;
}

TEST_F(PrivateKeyRSATest, GeneratedPrivateHalfKeepsThePublicHalfsIdentity) {
  // The application gives CKA_ID and CKA_SUBJECT in the public template only (each half's identity
  // is shared in the slot's key information); the private half must not clear them.
  const CK_ULONG bits = 1024;
  const Bytes id = {7, 8, 9};
  std::vector<CK_ATTRIBUTE> tp = {A(CKA_CLASS, &kClassPublic, 4), A(CKA_KEY_TYPE, &kKeyRsa, 4),
                                  A(CKA_TOKEN, &kTrue, 1),        A(CKA_LABEL, "gen", 3),
                                  A(CKA_MODULUS_BITS, &bits, 4),  A(CKA_PUBLIC_EXPONENT, kE65537.data(), 3),
                                  A(CKA_ID, id.data(), 3),        A(CKA_SUBJECT, "CN=pair", 7)};
  IObject* pub = nullptr;
  CK_ULONG n = tp.size();
  ASSERT_EQ(CKR_OK, IObject::CreateIObject(device.get(), tp.data(), &n, &pub));
  ASSERT_EQ(CKR_OK, pub->Generate(tp.data(), &n));
  const WORD fid = static_cast<WORD>(Fid(pub) - 0x10);
  const BYTE alg = 0xA1;
  // The private half with DERIVE, which the key information takes as well.
  std::vector<CK_ATTRIBUTE> tq = {A(CKA_CLASS, &kClassPrivate, 4), A(CKA_KEY_TYPE, &kKeyRsa, 4),
                                  A(CKA_TOKEN, &kTrue, 1),         A(CKA_SIGN, &kTrue, 1),
                                  A(CKA_DERIVE, &kFalse, 1),       A(CKA_CV_OBJECT_FID, &fid, 2),
                                  A(CKA_CV_CARD_ALGID, &alg, 1)};
  IObject* pri = nullptr;
  n = tq.size();
  ASSERT_EQ(CKR_OK, IObject::CreateIObject(device.get(), tq.data(), &n, &pri));
  ASSERT_EQ(CKR_OK,
            dynamic_cast<QPD310::CObject*>(pri)->FillFromInternalTemplate(SAFE_OBJ_ATTR_GENERATE, tq.data(), &n));
  const DWORD k = static_cast<DWORD>(fid - 0xEF11) % 2;
  const ContainerRecord r = Record(0);
  EXPECT_STREQ("CN=pair", r.keyInfo[k].subject);
  EXPECT_EQ((Bytes{3, 7, 8, 9}), Bytes(r.keyInfo[k].id, r.keyInfo[k].id + 4));
  EXPECT_EQ(0, r.keyInfo[k].bDerive);
  EXPECT_EQ(1, r.keyInfo[k].bSign);
  // Both halves read the identity back from the card.
  delete pri;
  delete pub;
  ASSERT_EQ(CKR_OK, Load(CKO_PRIVATE_KEY, fid, alg, &pri));
  EXPECT_EQ(id, Read(pri, CKA_ID));
  delete pri;
}

TEST_F(PrivateKeyRSATest, AFlagChangeKeepsThePublicHalfsIdentity) {
  // The public half is stored with an id; the private half joins its slot by the label, and SET
  // then changes its CKA_DERIVE.
  const RsaTestKey& key = TestKey(1024);
  const Bytes id = {4, 5};
  IObject* pub = nullptr;
  std::vector<CK_ATTRIBUTE> tp = {A(CKA_CLASS, &kClassPublic, 4),
                                  A(CKA_KEY_TYPE, &kKeyRsa, 4),
                                  A(CKA_TOKEN, &kTrue, 1),
                                  A(CKA_MODULUS, key.n.data(), static_cast<CK_ULONG>(key.n.size())),
                                  A(CKA_PUBLIC_EXPONENT, kE65537.data(), 3),
                                  A(CKA_LABEL, "pair", 4),
                                  A(CKA_ID, id.data(), 2)};
  ASSERT_EQ(CKR_OK, Make(tp, &pub));
  IObject* pri = nullptr;
  ASSERT_EQ(CKR_OK, MakePrivate(key, "pair", {}, &pri));
  EXPECT_EQ(Fid(pub) - 0x10, Fid(pri));
  const DWORD k = static_cast<DWORD>(Fid(pri) - 0xEF11) % 2;
  CK_ATTRIBUTE derive[] = {A(CKA_DERIVE, &kFalse, 1)};
  const CK_ULONG one = 1;
  ASSERT_EQ(CKR_OK, pri->SetAttributeValue(derive, &one));
  const ContainerRecord r = Record(0);
  EXPECT_EQ(0, r.keyInfo[k].bDerive);
  EXPECT_EQ((Bytes{2, 4, 5}), Bytes(r.keyInfo[k].id, r.keyInfo[k].id + 3));
  delete pri;
  delete pub;
}

TEST_F(PrivateKeyRSATest, CopiesWriteCardKeysOfTheirOwnOrAreRefused) {
  const RsaTestKey& key = TestKey(1024);
  const CK_ULONG one = 1;
  IObject* tok = nullptr;
  ASSERT_EQ(CKR_OK, MakePrivate(key, "tok", {}, &tok));
  CK_ATTRIBUTE toSession[] = {A(CKA_TOKEN, &kFalse, 1)};
  CK_ATTRIBUTE label[] = {A(CKA_LABEL, "x", 1)};
  IObject* copy = nullptr;
  EXPECT_EQ(CKR_FUNCTION_NOT_SUPPORTED, tok->Copy(toSession, &one, &copy));
  EXPECT_EQ(nullptr, copy);
  // Its numbers are only on the card: no card key of its own can be written.
  EXPECT_EQ(CKR_FUNCTION_NOT_SUPPORTED, tok->Copy(label, &one, &copy));
  // A session key copied into a token object, labelled for the signature slot, is stored anew.
  IObject* sess = nullptr;
  ASSERT_EQ(CKR_OK, MakePrivate(key, nullptr, {}, &sess, 0));
  const PFN_CV_UUID_GENERATOR prev = CVSetUuidGenerator(&FixedUuid);
  CK_ATTRIBUTE toToken[] = {A(CKA_TOKEN, &kTrue, 1), A(CKA_LABEL, "RSAKEY2 copy", 12)};
  const CK_ULONG two = 2;
  ASSERT_EQ(CKR_OK, sess->Copy(toToken, &two, &copy));
  CVSetUuidGenerator(prev);
  EXPECT_EQ(0xEF14, Fid(copy));
  const ContainerRecord r = Record(1);
  EXPECT_STREQ(kFixedUuidText, r.name);
  EXPECT_EQ(2, r.bUsage[1]);
  EXPECT_EQ(0x10, r.bKeyFlags[1]);
  ExpectSignsAs(copy, key);
  // Destroying the copy leaves the source's key.
  copy->Destroy();
  EXPECT_EQ(0x10, Record(0).bKeyFlags[0]);
  EXPECT_TRUE(ContainerRecordIsFree(Record(1)));
  delete sess;
  delete tok;
}

// Destroy returns nothing: the card's answer to the record's update is left as the last error,
// a success included (whatever an earlier call left there), so that the caller can tell a key the
// card still holds from one that is gone.
TEST_F(PrivateKeyRSATest, DestroyLeavesTheCardsAnswerAsTheLastError) {
  const RsaTestKey& key = TestKey(1024);
  for (bool bRefused : {true, false}) {
    const DWORD i = NewContainer(bRefused ? "R" : "S");
    IObject* p = nullptr;
    ASSERT_EQ(CKR_OK, MakePrivate(key, bRefused ? "R" : "S", {}, &p));
    if (bRefused) {
      tokensim::Fault f;
      f.match = {0x00, 0xA4, 0x00, 0x00, 0x02, 0xEF, 0x02};
      f.sw = 0x6A82;
      card.engine->AddFault(f);
    }
    SetLastError(bRefused ? ERROR_SUCCESS : 0xE2000002);
    p->Destroy();
    EXPECT_EQ(bRefused ? CVR_CARD_STATUS(0x6A, 0x82) : ERROR_SUCCESS, GetLastError()) << bRefused;
    card.engine->ClearFaults();
    EXPECT_EQ(!bRefused, ContainerRecordIsFree(Record(i))) << bRefused;
    ContainerRecord zero;
    std::memset(&zero, 0, sizeof(zero));
    PutRecord(i, zero);
  }
}

TEST_F(PrivateKeyRSATest, DestroyKeepsTheContainerWhileAnythingIsLeft) {
  const RsaTestKey& key = TestKey(1024);
  struct Case {
    BYTE flags0, flags1;
    BYTE after0;
    bool freed;
  } cases[] = {
      {0x11, 0x00, 0x01, false},  // the public half stays
      {0x10, 0x00, 0x00, true},
      {0x10, 0x10, 0x00, false},
  };
  for (const Case& c : cases) {
    const DWORD i = NewContainer("D");
    IObject* p = nullptr;
    ASSERT_EQ(CKR_OK, MakePrivate(key, "D", {}, &p));
    ContainerRecord rec = Record(i);
    rec.bKeyFlags[0] = c.flags0;
    rec.bKeyFlags[1] = c.flags1;
    PutRecord(i, rec);
    p->Destroy();
    const ContainerRecord after = Record(i);
    EXPECT_EQ(c.freed, ContainerRecordIsFree(after)) << int(c.flags0) << "/" << int(c.flags1);
    if (!c.freed) {
      EXPECT_EQ(c.after0, after.bKeyFlags[0]);
      EXPECT_EQ(1, after.bState);
    }
    ContainerRecord zero;
    std::memset(&zero, 0, sizeof(zero));
    PutRecord(i, zero);
  }
}

TEST_F(PrivateKeyRSATest, ProviderImportIsReadByTheObjects) {
  // The provider imports a pair with the exponent 3 into its container.
  const RsaTestKey& key = TestKey(1024, 3);
  DWORD flags = CV_CRYPT_NEWKEYSET;
  IContainer* c = nullptr;
  ASSERT_EQ(CVR_OK, token->CreateContainer("csp", &flags, &c));
  const char* pin = tokentest::kUserPIN;
  ASSERT_EQ(CVR_OK, c->SetProvParam(PP_KEYEXCHANGE_PIN, reinterpret_cast<const BYTE*>(pin), 0));
  uint32_t blobLen = static_cast<uint32_t>(key.msblobPrivate.size()), priLen = 1024, pubLen = 1024;
  Bytes priFile(priLen), pubFile(pubLen);
  ASSERT_EQ(CVR_OK, CapiKeyBlobToTLV(key.msblobPrivate.data(), &blobLen, priFile.data(), &priLen));
  ASSERT_EQ(CVR_OK, PrivateBlobToPublicTLV(key.msblobPrivate.data(), &blobLen, pubFile.data(), &pubLen));
  DWORD alg = CV_ALGID_RSA1024, keyKind = AT_SIGNATURE;
  IKey* k = nullptr;
  ASSERT_EQ(CVR_OK, c->ImportKeyPair(&alg, &keyKind, priFile.data(), priLen, pubFile.data(), pubLen, &k));
  c->DestroyKey(k);
  token->CloseContainer(c);

  IObject* pub = nullptr;
  IObject* pri = nullptr;
  ASSERT_EQ(CKR_OK, Load(CKO_PUBLIC_KEY, 0xEF22, 0xA1, &pub));
  ASSERT_EQ(CKR_OK, Load(CKO_PRIVATE_KEY, 0xEF12, 0xA1, &pri));
  EXPECT_EQ(key.n, Read(pub, CKA_MODULUS));
  EXPECT_EQ(key.n, Read(pri, CKA_MODULUS));
  EXPECT_EQ((Bytes{0, 0, 0, 3}), Tail(Read(pub, CKA_PUBLIC_EXPONENT), 4));
  EXPECT_EQ((Bytes{0, 0, 0, 3}), Tail(Read(pri, CKA_PUBLIC_EXPONENT), 4));
  EXPECT_EQ((Bytes{1}), Read(pri, CKA_SIGN));
  ExpectSignsAs(pri, key);
  delete pri;
  delete pub;
}

TEST_F(PrivateKeyRSATest, ObjectsKeyPairIsTheProvidersByteForByte) {
  const RsaTestKey& key = TestKey(1024);
  IObject* pub = nullptr;
  IObject* pri = nullptr;
  ASSERT_EQ(CKR_OK, MakePublic(key, "objs", &pub));
  ASSERT_EQ(CKR_OK, MakePrivate(key, "objs", {}, &pri));
  const Bytes objPub = Head(card.File(0xEF21), 136);
  // The provider's files of the same key.
  uint32_t blobLen = static_cast<uint32_t>(key.msblobPrivate.size()), pubLen = 1024;
  Bytes pubFile(pubLen);
  ASSERT_EQ(CVR_OK, PrivateBlobToPublicTLV(key.msblobPrivate.data(), &blobLen, pubFile.data(), &pubLen));
  pubFile.resize(pubLen);
  EXPECT_EQ(Hex(pubFile), Hex(objPub));
  // The provider signs with the objects' pair.
  IContainer* c = OpenCsp("objs");
  ASSERT_NE(nullptr, c);
  DWORD keyKind = AT_KEYEXCHANGE;
  IKey* raw = nullptr;
  ASSERT_EQ(CVR_OK, c->GetUserKey(&keyKind, &raw));
  const Bytes digest = RandomBytes(32);
  EXPECT_EQ(Hex(OpenSslSignPkcs1(key.pkey, "SHA256", digest)), Hex(CardSign(raw, digest)));
  c->DestroyKey(raw);
  token->CloseContainer(c);
  delete pri;
  delete pub;
}

}  // namespace

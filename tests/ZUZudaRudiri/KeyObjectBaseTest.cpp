// The key levels of the object tree through two small classes built on them the way the RSA keys
// are: validation by level and mode, the fresh values, reading and matching; the card ID bound of
// token keys; the search of the container table for a key by its modulus, and the card key files
// made from RSA key records, written to a simulated card and used there (OpenSSL checks the
// private-key operation).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "CVCrypto/KeyBlob.h"
#include "CVCrypto/RsaTestKeys.h"
#include "CVKeyMgr/Device/CardLayout.h"
#include "CVKeyMgr/Device/DeviceDefs.h"
#include "TokenTestSupport.h"
#include "ZUZudaRudiri/ContainerBase/IContainer.h"
#include "ZUZudaRudiri/KeySession/IKey.h"
#include "ZUZudaRudiri/Object/CPrivateKey.h"
#include "ZUZudaRudiri/Object/CPublicKey.h"

namespace {

// Not a device: a non-null address for key objects whose tests stay in memory. It must never be
// dereferenced, so tests that reach the card build their keys on the fixture's device instead.
IDevice* const kOwner = reinterpret_cast<IDevice*>(0x1000);

// Builds an attribute for input templates and output buffers alike, which is why the const is cast
// away. The attribute borrows the pointer, so the value has to outlive the call that uses it.
CK_ATTRIBUTE A(CK_ATTRIBUTE_TYPE type, const void* pv, CK_ULONG len) {
  return CK_ATTRIBUTE{type, const_cast<void*>(pv), len};
}

// Named objects rather than literals because an attribute carries the address of its value. The
// templates give these a length of 4, so the tests count on a four-byte CK_ULONG.
const CK_ULONG kPub = CKO_PUBLIC_KEY, kPriv = CKO_PRIVATE_KEY, kRsa = CKK_RSA;
const CK_BBOOL kTrue = 1;
const CK_ULONG kOne = 1;

// A public key that stores what its levels read from a template.
class TestPublicKey : public CPublicKey {
 public:
  explicit TestPublicKey(IDevice* pOwner) : CPublicKey(pOwner) {}
  // Works on copies of the current values and stores them after the last check has passed, so a
  // refused template changes nothing in the key. TokenKeyIdsMustFitTheContainerRecord relies on
  // this when it reads an empty ID after a refusal.
  CK_RV SetAttrValue(const CK_ULONG*, const CK_ATTRIBUTE* pTemplate, const CK_ULONG* pulCount) override {
    CAttributeMap map;
    CK_RV rv = map.Insert(pTemplate, *pulCount);
    // Starting from the current values lets attributes that the template leaves out keep theirs: a
    // key created without CKA_WRAP still has its default of 1.
    CV_STORAGE_VALUES storage = GetStorageValues();
    CV_KEY_VALUES key = GetKeyValues();
    CV_PUBLIC_KEY_VALUES pub = GetPublicKeyValues();
    if (rv == CKR_OK) rv = ReadStorageValues(map, &storage, 2);
    if (rv == CKR_OK) rv = ReadKeyValues(map, &key);
    if (rv == CKR_OK) rv = ReadPublicKeyValues(map, &pub);
    // Comes after the reads because the bound depends on the token flag and the ID together, and
    // the template may give them in either order or leave one out.
    if (rv == CKR_OK) rv = CheckCardKeyID(storage.bToken, key);
    if (rv != CKR_OK) return rv;
    SetStorageValues(storage);
    SetKeyValues(key);
    SetPublicKeyValues(pub);
    return CKR_OK;
  }
  using CObjKey::SetCardAlgID;
  using CPublicKey::SetTrusted;
};

class TestPrivateKey : public CPrivateKey {
 public:
  explicit TestPrivateKey(IDevice* pOwner) : CPrivateKey(pOwner) {}
  // The same all-or-nothing update as in the public key, with the private level in place of the
  // public one and without the card ID bound.
  CK_RV SetAttrValue(const CK_ULONG*, const CK_ATTRIBUTE* pTemplate, const CK_ULONG* pulCount) override {
    CAttributeMap map;
    CK_RV rv = map.Insert(pTemplate, *pulCount);
    CV_STORAGE_VALUES storage = GetStorageValues();
    CV_KEY_VALUES key = GetKeyValues();
    CV_PRIVATE_KEY_VALUES priv = GetPrivateKeyValues();
    if (rv == CKR_OK) rv = ReadStorageValues(map, &storage, 2);
    if (rv == CKR_OK) rv = ReadKeyValues(map, &key);
    if (rv == CKR_OK) rv = ReadPrivateKeyValues(map, &priv);
    if (rv != CKR_OK) return rv;
    SetStorageValues(storage);
    SetKeyValues(key);
    SetPrivateKeyValues(priv);
    return CKR_OK;
  }
};

// Reads one attribute; its code, and the value in *pOut.
CK_RV Read(IObject* p, CK_ATTRIBUTE_TYPE type, std::string* pOut = nullptr) {
  // Large enough for the longest value read here, a private key's subject of 128 characters with
  // its terminator, 129 bytes.
  char buf[300] = {};
  CK_ATTRIBUTE a = A(type, buf, sizeof(buf));
  const CK_RV rv = p->GetAttributeValue(&a, &kOne);
  // The call replaces ulValueLen with the real length, so the string keeps embedded and trailing
  // zero bytes. After a failure the string is empty, not left as it was.
  if (pOut) *pOut = rv == CKR_OK ? std::string(buf, a.ulValueLen) : std::string();
  return rv;
}
CK_BYTE ReadByte(IObject* p, CK_ATTRIBUTE_TYPE type) {
  std::string s;
  EXPECT_EQ(CKR_OK, Read(p, type, &s));
  EXPECT_EQ(1u, s.size()) << std::hex << type;
  // 0xEE is a value that no caller expects, so a failed read also fails the caller's comparison
  // instead of passing as a flag of 0.
  return s.empty() ? 0xEE : static_cast<CK_BYTE>(s[0]);
}

// ---------------------------------------------------------------------------------------------
// Validation: level x mode x attribute -> code.

struct ValidateCase {
  // Selects the key that is asked: the private one when true, the public one when false.
  bool bPrivate;
  // One of the five SAFE_OBJ_ATTR modes, or 0 or 6 to test the values just outside their range.
  CK_ULONG ulMode;
  CK_ATTRIBUTE_TYPE type;
  CK_ULONG ulLen;  // the value's length (a four-byte value of 1 is given, or its first bytes)
  CK_RV rv;
};

class KeyBaseValidate : public ::testing::TestWithParam<ValidateCase> {};

TEST_P(KeyBaseValidate, LevelsAnswerByModeAndAttribute) {
  const ValidateCase& c = GetParam();
  TestPublicKey pub(kOwner);
  TestPrivateKey priv(kOwner);
  // Both keys are called through their common base, so each case enters at the virtual function
  // and runs down the levels of the chosen class.
  QPD310::CObject* p = c.bPrivate ? static_cast<QPD310::CObject*>(&priv) : static_cast<QPD310::CObject*>(&pub);
  const CK_ULONG value = 1;
  // A length of 0 goes with a null pointer, the form of an attribute without a value. With a
  // length of 1 the key sees the first byte of the value, which is 1 on a little-endian machine.
  CK_ATTRIBUTE attr = A(c.type, c.ulLen ? &value : nullptr, c.ulLen);
  EXPECT_EQ(c.rv, p->IsValidateAttribute(&c.ulMode, &attr, &kOne));
}

constexpr CK_ULONG SET = SAFE_OBJ_ATTR_SET, CREATE = SAFE_OBJ_ATTR_CREATE, GENERATE = SAFE_OBJ_ATTR_GENERATE,
                   COPY = SAFE_OBJ_ATTR_COPY, NOVALUE = SAFE_OBJ_ATTR_NOVALUE;

// The code depends on the mode as much as on the attribute. CKA_TRUSTED is read-only for SET and
// COPY but inconsistent for CREATE and GENERATE. NOVALUE separates the two classes: the public key
// answers CKR_ARGUMENTS_BAD even for CKA_LABEL, while the private key accepts CKA_SUBJECT.
// CKA_WRAP and CKA_SIGN each belong to one class and are an invalid type for the other.
INSTANTIATE_TEST_SUITE_P(
    Table, KeyBaseValidate,
    ::testing::Values(
        // The key level, through either key.
        ValidateCase{false, SET, CKA_KEY_TYPE, 4, CKR_TEMPLATE_INCONSISTENT},
        ValidateCase{true, COPY, CKA_KEY_TYPE, 4, CKR_TEMPLATE_INCONSISTENT},
        ValidateCase{false, CREATE, CKA_KEY_TYPE, 4, CKR_OK}, ValidateCase{true, NOVALUE, CKA_KEY_TYPE, 4, CKR_OK},
        ValidateCase{false, CREATE, CKA_KEY_TYPE, 0, CKR_ATTRIBUTE_VALUE_INVALID},
        ValidateCase{true, GENERATE, CKA_KEY_TYPE, 0, CKR_ATTRIBUTE_VALUE_INVALID},
        ValidateCase{false, SET, CKA_LOCAL, 1, CKR_TEMPLATE_INCONSISTENT},
        ValidateCase{true, CREATE, CKA_LOCAL, 1, CKR_TEMPLATE_INCONSISTENT},
        ValidateCase{false, SET, CKA_ID, 3, CKR_OK}, ValidateCase{true, COPY, CKA_DERIVE, 1, CKR_OK},
        ValidateCase{false, CREATE, CKA_START_DATE, 4, CKR_OK}, ValidateCase{true, NOVALUE, CKA_END_DATE, 4, CKR_OK},
        ValidateCase{false, GENERATE, CKA_CV_CARD_ALGID, 1, CKR_OK},
        // Below the key level: the storage level and the class.
        ValidateCase{false, SET, CKA_TOKEN, 1, CKR_ATTRIBUTE_READ_ONLY},
        ValidateCase{true, SET, CKA_CLASS, 4, CKR_ATTRIBUTE_READ_ONLY},
        ValidateCase{false, CREATE, CKA_LABEL, 1, CKR_OK},
        // The public level.
        ValidateCase{false, SET, CKA_TRUSTED, 1, CKR_ATTRIBUTE_READ_ONLY},
        ValidateCase{false, COPY, CKA_TRUSTED, 1, CKR_ATTRIBUTE_READ_ONLY},
        ValidateCase{false, CREATE, CKA_TRUSTED, 1, CKR_TEMPLATE_INCONSISTENT},
        ValidateCase{false, GENERATE, CKA_TRUSTED, 1, CKR_TEMPLATE_INCONSISTENT},
        ValidateCase{false, SET, CKA_VERIFY_RECOVER, 1, CKR_OK}, ValidateCase{false, CREATE, CKA_WRAP, 1, CKR_OK},
        ValidateCase{false, NOVALUE, CKA_SUBJECT, 1, CKR_ARGUMENTS_BAD},
        ValidateCase{false, NOVALUE, CKA_LABEL, 1, CKR_ARGUMENTS_BAD},
        ValidateCase{false, CREATE, CKA_SIGN, 1, CKR_ATTRIBUTE_TYPE_INVALID},
        // The private level.
        ValidateCase{true, SET, CKA_SECONDARY_AUTH, 1, CKR_ATTRIBUTE_READ_ONLY},
        ValidateCase{true, CREATE, CKA_SECONDARY_AUTH, 1, CKR_OK},
        ValidateCase{true, CREATE, CKA_AUTH_PIN_FLAGS, 4, CKR_TEMPLATE_INCONSISTENT},
        ValidateCase{true, COPY, CKA_AUTH_PIN_FLAGS, 4, CKR_ATTRIBUTE_READ_ONLY},
        ValidateCase{true, SET, CKA_NEVER_EXTRACTABLE, 1, CKR_ATTRIBUTE_READ_ONLY},
        ValidateCase{true, NOVALUE, CKA_ALWAYS_SENSITIVE, 1, CKR_TEMPLATE_INCONSISTENT},
        ValidateCase{true, SET, CKA_SENSITIVE, 1, CKR_OK}, ValidateCase{true, NOVALUE, CKA_SUBJECT, 1, CKR_OK},
        ValidateCase{true, CREATE, CKA_WRAP, 1, CKR_ATTRIBUTE_TYPE_INVALID},
        ValidateCase{true, SET, CKA_WRAP, 1, CKR_ATTRIBUTE_TYPE_INVALID},
        // A mode outside 1 to 5 at every level.
        ValidateCase{false, 0, CKA_ID, 1, CKR_ARGUMENTS_BAD}, ValidateCase{true, 6, CKA_ID, 1, CKR_ARGUMENTS_BAD},
        ValidateCase{true, 6, CKA_TOKEN, 1, CKR_ARGUMENTS_BAD}));

TEST(KeyBase, ValidationStopsAtTheFirstFailureAndRefusesEmptyTemplates) {
  TestPrivateKey priv(kOwner);
  const CK_ULONG mode = SAFE_OBJ_ATTR_CREATE, zero = 0, two = 2;
  // Both attributes are bad but with different codes, so the code returned tells which was met
  // first. Swapping them must swap the answer.
  CK_ATTRIBUTE t[] = {A(CKA_LOCAL, &kTrue, 1), A(CKA_WRAP, &kTrue, 1)};
  EXPECT_EQ(CKR_TEMPLATE_INCONSISTENT, priv.IsValidateAttribute(&mode, t, &two));
  std::swap(t[0], t[1]);
  EXPECT_EQ(CKR_ATTRIBUTE_TYPE_INVALID, priv.IsValidateAttribute(&mode, t, &two));
  EXPECT_EQ(CKR_ARGUMENTS_BAD, priv.IsValidateAttribute(&mode, nullptr, &two));
  EXPECT_EQ(CKR_ARGUMENTS_BAD, priv.IsValidateAttribute(&mode, t, &zero));
  // The card algorithm byte comes only from the system's own templates.
  const CK_BYTE alg = 0xA1;
  CK_ATTRIBUTE app[] = {A(CKA_CLASS, &kPriv, 4), A(CKA_KEY_TYPE, &kRsa, 4), A(CKA_CV_CARD_ALGID, &alg, 1)};
  const CK_ULONG three = 3;
  // Create refuses the template because of its third attribute; the class and key type before it
  // are valid.
  EXPECT_EQ(CKR_ATTRIBUTE_TYPE_INVALID, priv.Create(app, &three));
  // The same template on the same object now succeeds, so the refusal above must not have left the
  // key half filled or marked as created.
  EXPECT_EQ(CKR_OK, priv.FillFromInternalTemplate(SAFE_OBJ_ATTR_CREATE, app, &three));
  EXPECT_EQ(0xA1, ReadByte(&priv, CKA_CV_CARD_ALGID));
}

// ---------------------------------------------------------------------------------------------
// Values, reading and matching.

TEST(KeyBase, FreshKeysReadTheirDefaults) {
  TestPublicKey pub(kOwner);
  TestPrivateKey priv(kOwner);
  const struct {
    IObject* p;
    CK_ATTRIBUTE_TYPE type;
    CK_BYTE value;
  } flags[] = {{&pub, CKA_ENCRYPT, 1},
               {&pub, CKA_VERIFY, 1},
               {&pub, CKA_VERIFY_RECOVER, 0},
               {&pub, CKA_WRAP, 1},
               {&pub, CKA_TRUSTED, 0},
               {&pub, CKA_DERIVE, 1},
               {&pub, CKA_LOCAL, 0},
               {&pub, CKA_CV_CARD_ALGID, 0},
               {&priv, CKA_SENSITIVE, 0},
               {&priv, CKA_DECRYPT, 1},
               {&priv, CKA_SIGN, 1},
               {&priv, CKA_UNWRAP, 0},
               {&priv, CKA_EXTRACTABLE, 1},
               {&priv, CKA_ALWAYS_SENSITIVE, 0},
               {&priv, CKA_NEVER_EXTRACTABLE, 0},
               {&priv, CKA_SIGN_RECOVER, 0},
               {&priv, CKA_SECONDARY_AUTH, 0},
               {&priv, CKA_DERIVE, 1}};
  for (const auto& f : flags) EXPECT_EQ(f.value, ReadByte(f.p, f.type)) << std::hex << f.type;
  std::string s;
  EXPECT_EQ(CKR_OK, Read(&pub, CKA_KEY_TYPE, &s));
  // A key type that was never set reads as four 0xFF bytes. Zero could not mean unset, since
  // CKK_RSA is 0.
  EXPECT_EQ(std::string(4, '\xFF'), s);
  EXPECT_EQ(CKR_OK, Read(&priv, CKA_ID, &s));
  EXPECT_EQ("", s);
  EXPECT_EQ(CKR_OK, Read(&priv, CKA_START_DATE, &s));
  // An unset date is not empty: it reads at its full width of eight bytes, each zero.
  EXPECT_EQ(std::string(8, '\0'), s);
  EXPECT_EQ(CKR_OK, Read(&priv, CKA_AUTH_PIN_FLAGS, &s));
  EXPECT_EQ(std::string(4, '\0'), s);
  EXPECT_EQ(CKR_OK, Read(&pub, CKA_SUBJECT, &s));
  EXPECT_EQ("", s);
  EXPECT_EQ(CKR_OK, Read(&priv, CKA_SUBJECT, &s));
  // The private level counts the terminator, so its empty subject has a length of 1 where the
  // public key's has 0.
  EXPECT_EQ(std::string(1, '\0'), s);
  // An attribute of another class is refused at the bottom level.
  EXPECT_EQ(CKR_ATTRIBUTE_TYPE_INVALID, Read(&pub, CKA_SENSITIVE));
  EXPECT_EQ(CKR_ATTRIBUTE_TYPE_INVALID, Read(&priv, CKA_WRAP));
}

TEST(KeyBase, SubjectReadsWithoutTerminatorOnPublicAndWithItOnPrivateKeys) {
  const struct {
    std::string subject;
    // The lengths expected from each class. The private one is one larger for the terminator, and
    // 128 characters is the longest subject accepted, giving 128 and 129.
    CK_ULONG pubLen, privLen;
  } cases[] = {{"abc", 3, 4}, {std::string(127, 's'), 127, 128}, {std::string(128, 's'), 128, 129}};
  for (const auto& c : cases) {
    TestPublicKey pub(kOwner);
    TestPrivateKey priv(kOwner);
    CK_ATTRIBUTE pubT[] = {A(CKA_CLASS, &kPub, 4), A(CKA_KEY_TYPE, &kRsa, 4),
                           A(CKA_SUBJECT, c.subject.data(), c.subject.size())};
    CK_ATTRIBUTE privT[] = {A(CKA_CLASS, &kPriv, 4), A(CKA_KEY_TYPE, &kRsa, 4),
                            A(CKA_SUBJECT, c.subject.data(), c.subject.size())};
    const CK_ULONG three = 3;
    ASSERT_EQ(CKR_OK, pub.Create(pubT, &three));
    ASSERT_EQ(CKR_OK, priv.Create(privT, &three));
    // A NULL value pointer reports the length.
    CK_ATTRIBUTE q = A(CKA_SUBJECT, nullptr, 0);
    EXPECT_EQ(CKR_OK, pub.GetAttributeValue(&q, &kOne));
    EXPECT_EQ(c.pubLen, q.ulValueLen);
    // Set up again because the query before it wrote its answer into ulValueLen.
    q = A(CKA_SUBJECT, nullptr, 0);
    EXPECT_EQ(CKR_OK, priv.GetAttributeValue(&q, &kOne));
    EXPECT_EQ(c.privLen, q.ulValueLen);
    std::string s;
    EXPECT_EQ(CKR_OK, Read(&pub, CKA_SUBJECT, &s));
    EXPECT_EQ(c.subject, s);
    EXPECT_EQ(CKR_OK, Read(&priv, CKA_SUBJECT, &s));
    EXPECT_EQ(c.subject + std::string(1, '\0'), s);
  }
  // A subject longer than the field is refused.
  TestPublicKey pub(kOwner);
  // One character more than the longest subject accepted in the cases above.
  const std::string tooLong(129, 's');
  CK_ATTRIBUTE t[] = {A(CKA_CLASS, &kPub, 4), A(CKA_KEY_TYPE, &kRsa, 4), A(CKA_SUBJECT, tooLong.data(), 129)};
  const CK_ULONG three = 3;
  EXPECT_EQ(CKR_BUFFER_TOO_SMALL, pub.Create(t, &three));
}

TEST(KeyBase, ReadingGoesThroughEveryAttributeAndKeepsTheFirstFailure) {
  TestPrivateKey priv(kOwner);
  const CK_BYTE id[] = {1, 2, 3};
  CK_ATTRIBUTE t[] = {A(CKA_CLASS, &kPriv, 4), A(CKA_KEY_TYPE, &kRsa, 4), A(CKA_ID, id, 3)};
  const CK_ULONG three = 3;
  ASSERT_EQ(CKR_OK, priv.Create(t, &three));
  CK_BYTE small[2] = {0xAA, 0xAA}, sign = 0xEE;
  CK_ULONG type = 0;
  // Two failures come first, a buffer of two bytes for a three-byte ID and a type that no level
  // knows, followed by two attributes that can be read. This shows that the loop goes on after a
  // failure and that the second failure does not replace the code of the first.
  CK_ATTRIBUTE q[] = {A(CKA_ID, small, 2), A(CKA_LABEL + 0x1000, nullptr, 0), A(CKA_SIGN, &sign, 1),
                      A(CKA_KEY_TYPE, &type, 4)};
  const CK_ULONG four = 4;
  EXPECT_EQ(CKR_BUFFER_TOO_SMALL, priv.GetAttributeValue(q, &four));
  // A failed attribute is marked through its length, which lets a caller tell the failed ones from
  // the good ones when the call as a whole returns an error. The short buffer keeps its 0xAA
  // bytes: no part of the ID is copied.
  EXPECT_EQ(CK_UNAVAILABLE_INFORMATION, q[0].ulValueLen);
  EXPECT_EQ(0xAA, small[0]);
  EXPECT_EQ(CK_UNAVAILABLE_INFORMATION, q[1].ulValueLen);
  // Filled although two attributes before it failed.
  EXPECT_EQ(1, sign);
  EXPECT_EQ(CKK_RSA, type);
}

TEST(KeyBase, MatchingComparesEachLevelAtItsWidth) {
  TestPublicKey pub(kOwner);
  const CK_BYTE id[] = {1, 2, 3};
  const CK_BYTE date[] = {'2', '0', '2', '6', '1', '2', '2', '7'};
  CK_ATTRIBUTE t[] = {A(CKA_CLASS, &kPub, 4), A(CKA_KEY_TYPE, &kRsa, 4), A(CKA_ID, id, 3), A(CKA_SUBJECT, "abc", 3),
                      A(CKA_START_DATE, date, 8)};
  const CK_ULONG five = 5;
  ASSERT_EQ(CKR_OK, pub.Create(t, &five));
  // Neither value can come from an application's template, since Create refuses both attributes.
  // The setters that the test class makes public put them there directly.
  pub.SetCardAlgID(0xA1);
  pub.SetTrusted(1);
  const CK_BYTE b0 = 0, b1 = 1, a1 = 0xA1;
  const CK_ULONG dsa = 1;  // CKK_DSA
  // The rule differs by attribute. The ID must be equal in length and content, while the subject
  // matches on the characters given, so "ab" finds "abc" and an empty subject matches too.
  // Fixed-width values must have their exact width: CKK_RSA is 0, so its first byte alone would
  // compare equal, and the one-byte case fails on length.
  const struct {
    CK_ATTRIBUTE attr;
    bool bMatch;
  } cases[] = {
      {A(CKA_ID, id, 3), true},
      {A(CKA_ID, id, 2), false},  // the whole ID, not a prefix
      {A(CKA_SUBJECT, "ab", 2), true},
      {A(CKA_SUBJECT, "abd", 3), false},
      {A(CKA_SUBJECT, "", 0), true},
      {A(CKA_KEY_TYPE, &kRsa, 4), true},
      {A(CKA_KEY_TYPE, &dsa, 4), false},
      {A(CKA_KEY_TYPE, &kRsa, 1), false},
      {A(CKA_START_DATE, date, 8), true},
      {A(CKA_END_DATE, date, 8), false},
      {A(CKA_CV_CARD_ALGID, &a1, 1), true},
      {A(CKA_TRUSTED, &b1, 1), true},
      {A(CKA_VERIFY_RECOVER, &b0, 1), true},
      {A(CKA_WRAP, &b0, 1), false},
      {A(CKA_LOCAL, &b0, 1), true},
      {A(CKA_CLASS, &kPub, 4), true},
      {A(CKA_CLASS, &kPriv, 4), false},
      {A(CKA_SIGN, &b1, 1), false},  // no level of a public key owns it
  };
  for (const auto& c : cases) EXPECT_EQ(c.bMatch, pub.Match(&c.attr, &kOne)) << std::hex << c.attr.type;

  TestPrivateKey priv(kOwner);
  CK_ATTRIBUTE pt[] = {A(CKA_CLASS, &kPriv, 4), A(CKA_KEY_TYPE, &kRsa, 4), A(CKA_SUBJECT, "abc", 3),
                       A(CKA_SENSITIVE, &b1, 1)};
  const CK_ULONG four = 4;
  ASSERT_EQ(CKR_OK, priv.Create(pt, &four));
  const CK_ULONG zero = 0;
  // The same rules on the private key. The one-byte CKA_AUTH_PIN_FLAGS again holds the right byte,
  // 0, and is refused for its width.
  const struct {
    CK_ATTRIBUTE attr;
    bool bMatch;
  } privCases[] = {
      {A(CKA_SUBJECT, "ab", 2), true},
      {A(CKA_SENSITIVE, &b1, 1), true},
      {A(CKA_EXTRACTABLE, &b1, 1), true},
      {A(CKA_NEVER_EXTRACTABLE, &b1, 1), false},
      {A(CKA_AUTH_PIN_FLAGS, &zero, 4), true},
      {A(CKA_AUTH_PIN_FLAGS, &zero, 1), false},
      {A(CKA_WRAP, &b1, 1), false},
  };
  for (const auto& c : privCases) EXPECT_EQ(c.bMatch, priv.Match(&c.attr, &kOne)) << std::hex << c.attr.type;
  // The subject matches as a prefix, but CKA_SIGN has its default of 1 and not 0. One attribute
  // that differs is enough to reject the key.
  CK_ATTRIBUTE both[] = {A(CKA_SUBJECT, "ab", 2), A(CKA_SIGN, &b0, 1)};
  const CK_ULONG two = 2;
  EXPECT_FALSE(priv.Match(both, &two));
}

TEST(KeyBase, TokenKeyIdsMustFitTheContainerRecord) {
  const std::string id23(23, 'i'), id24(24, 'i'), id127(127, 'i'), id128(128, 'i');
  const CK_BBOOL bSession = 0;
  // Two bounds meet here. A token key's ID may have 23 bytes and is refused at 24, because it has
  // to fit the container record. A session key's ID is limited by the field in memory, 127 bytes,
  // and one byte more gives the buffer code instead.
  const struct {
    const std::string* id;
    const CK_BBOOL* token;
    CK_RV rv;
  } cases[] = {{&id23, &kTrue, CKR_OK},
               {&id24, &kTrue, CKR_ATTRIBUTE_VALUE_INVALID},
               {&id24, &bSession, CKR_OK},
               {&id127, &bSession, CKR_OK},
               {&id128, &bSession, CKR_BUFFER_TOO_SMALL}};
  for (const auto& c : cases) {
    TestPublicKey pub(kOwner);
    CK_ATTRIBUTE t[] = {A(CKA_CLASS, &kPub, 4), A(CKA_KEY_TYPE, &kRsa, 4), A(CKA_TOKEN, c.token, 1),
                        A(CKA_ID, c.id->data(), c.id->size())};
    const CK_ULONG four = 4;
    EXPECT_EQ(c.rv, pub.Create(t, &four)) << c.id->size();
    std::string s;
    EXPECT_EQ(CKR_OK, Read(&pub, CKA_ID, &s));
    // After a refusal the ID must still be empty, which shows that the key kept its old values.
    EXPECT_EQ(c.rv == CKR_OK ? *c.id : std::string(), s);
  }
}

// ---------------------------------------------------------------------------------------------
// The card: key files from RSA records, and the search by modulus.

R_RSA_PUBLIC_KEY PublicRecord(const RsaTestKey& key) {
  // Numbers are big-endian and right-aligned in fixed fields, with zeros in front: an exponent of
  // 65537 ends its field with the bytes 01 00 01. The copy starts at the field's end less the
  // number's size, so a number longer than its field would be written in front of it.
  R_RSA_PUBLIC_KEY r = {};
  r.bits = key.bits;
  std::memcpy(r.modulus + sizeof(r.modulus) - key.n.size(), key.n.data(), key.n.size());
  std::memcpy(r.exponent + sizeof(r.exponent) - key.e.size(), key.e.data(), key.e.size());
  return r;
}

R_RSA_PRIVATE_KEY PrivateRecord(const RsaTestKey& key) {
  R_RSA_PRIVATE_KEY r = {};
  r.bits = key.bits;
  // Right-aligns one number in a field of cb bytes; v must not be longer than cb.
  auto put = [](BYTE* field, size_t cb, const Bytes& v) { std::memcpy(field + cb - v.size(), v.data(), v.size()); };
  put(r.modulus, sizeof(r.modulus), key.n);
  put(r.publicExponent, sizeof(r.publicExponent), key.e);
  put(r.exponent, sizeof(r.exponent), key.d);
  // Index 0 belongs to p and index 1 to q, here and in primeExponent. The coefficient is the
  // inverse of q modulo p, so exchanging the primes would make the record inconsistent.
  put(r.prime[0], MAX_RSA_PRIME_LEN, key.p);
  put(r.prime[1], MAX_RSA_PRIME_LEN, key.q);
  put(r.primeExponent[0], MAX_RSA_PRIME_LEN, key.dp);
  put(r.primeExponent[1], MAX_RSA_PRIME_LEN, key.dq);
  put(r.coefficient, MAX_RSA_PRIME_LEN, key.qinv);
  return r;
}

// Joins byte strings, so that an expected key file can be spelled out below as a sequence of tag,
// length and value.
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(KeyBaseConverters, CardKeyFilesOfRsaRecords) {
  for (uint32_t bits : {1024u, 2048u}) {
    const RsaTestKey& key = TestKey(bits);
    const R_RSA_PUBLIC_KEY pubRec = PublicRecord(key);
    const R_RSA_PRIVATE_KEY privRec = PrivateRecord(key);
    // The length bytes of the modulus and of the five half-size numbers. For 1024 bits they are
    // 128 and 64. For 2048 bits the modulus has 256 bytes, which wraps to 0 in a byte, so a 0
    // stands for 256 in the file; the halves have 128.
    const BYTE b = static_cast<BYTE>(bits / 8), h = static_cast<BYTE>(bits / 16);

    // The 0xCC filling shows whether the converter writes past the length it reports, which the
    // check of pub[len] looks for.
    Bytes pub(1024, 0xCC);
    CK_ULONG len = 0;
    // A null output asks for the length. The modulus takes 2 + 128 bytes and the exponent 2 + 4,
    // together 136; with a 256-byte modulus it is 264.
    EXPECT_EQ(CVR_OK, CObjKey::_RRSAPPublicKeyToStdPubBLOB(&pubRec, nullptr, &len));
    EXPECT_EQ(bits == 1024 ? 136u : 264u, len);
    len = static_cast<CK_ULONG>(pub.size());
    ASSERT_EQ(CVR_OK, CObjKey::_RRSAPPublicKeyToStdPubBLOB(&pubRec, pub.data(), &len));
    ASSERT_EQ(bits == 1024 ? 136u : 264u, len);
    // The exponent is written in four bytes with a leading zero, 00 01 00 01, whatever its
    // shortest form is.
    EXPECT_EQ(Cat({{'n', b}, key.n, {'e', 4, 0, 1, 0, 1}}), Bytes(pub.begin(), pub.begin() + len));
    EXPECT_EQ(0xCC, pub[len]);

    Bytes priv(1500, 0xCC);
    len = static_cast<CK_ULONG>(priv.size());
    ASSERT_EQ(CVR_OK, CObjKey::_RRSAPPrivateKeyToStdPrivBLOB(&privRec, priv.data(), &len));
    // Five numbers of half size with two bytes in front of each, then the modulus and the exponent
    // as in the public file: 5 * 66 + 130 + 6 = 466 for 1024 bits, and 5 * 130 + 258 + 6 = 914 for
    // 2048.
    ASSERT_EQ(bits == 1024 ? 466u : 914u, len);
    // The order of the parts is fixed: the primes, their exponents, the coefficient, then the
    // public half. The private exponent of the record is not in the file, which holds the five CRT
    // numbers instead.
    EXPECT_EQ(Cat({{'p', h},
                   key.p,
                   {'q', h},
                   key.q,
                   {'P', h},
                   key.dp,
                   {'Q', h},
                   key.dq,
                   {'I', h},
                   key.qinv,
                   {'n', b},
                   key.n,
                   {'e', 4, 0, 1, 0, 1}}),
              Bytes(priv.begin(), priv.begin() + len));
    EXPECT_EQ(0xCC, priv[len]);

    // A short buffer gets the length and stays untouched.
    Bytes shortBuf(10, 0xCC);
    len = static_cast<CK_ULONG>(shortBuf.size());
    EXPECT_EQ(CVR_BUFFER_TOO_SMALL, CObjKey::_RRSAPPrivateKeyToStdPrivBLOB(&privRec, shortBuf.data(), &len));
    EXPECT_EQ(bits == 1024 ? 466u : 914u, len);
    EXPECT_EQ(Bytes(10, 0xCC), shortBuf);
  }
  CK_ULONG len = 1024;
  BYTE out[1024];
  // Without a record the call fails, though buffer and length are valid.
  EXPECT_EQ(CVR_INVALID_PARAMETER, CObjKey::_RRSAPPublicKeyToStdPubBLOB(nullptr, out, &len));
  EXPECT_EQ(CVR_INVALID_PARAMETER, CObjKey::_RRSAPPrivateKeyToStdPrivBLOB(nullptr, out, &len));
  // A record larger than its fields would be read past them.
  R_RSA_PUBLIC_KEY big = {};
  big.bits = 4096;
  EXPECT_EQ(CVR_INVALID_PARAMETER, CObjKey::_RRSAPPublicKeyToStdPubBLOB(&big, out, &len));
}

// A simulated card with the application selected and the user PIN verified. StoreKey puts a key on
// it, and the tests then search for that key through key objects built on the same device.
class KeyBaseCard : public ::testing::Test {
 protected:
  void SetUp() override {
    // The cached state of this serial is dropped before it is prepared again, so a test does not
    // start from what an earlier one left. TearDown drops it once more for the tests that follow.
    tokentest::ForgetSerial(tokentest::kSerial);
    tokentest::PrepareDevCache(tokentest::kSerial);
    device.reset(card.NewDevice());
    // The order matters: the application is selected first, and the PIN is verified within it
    // before any test writes files.
    ASSERT_EQ(CVR_OK, device->SelectFile(FID_SAFEAPP));
    ASSERT_EQ(CVR_OK, device->VerifyPIN(tokentest::kUserPIN, CV_PIN_TYPE_USER));
  }
  void TearDown() override { tokentest::ForgetSerial(tokentest::kSerial); }

  // Key k of record i made from an OpenSSL key: its files written from the RSA records, and the
  // record (state 1, the card algorithm, the given flags) written into the container table.
  void StoreKey(const RsaTestKey& key, BYTE i, BYTE k, BYTE bFlags) {
    // Has to succeed for a container that already has its files too, since one test stores a
    // 1024-bit key and then a 2048-bit key in the same place.
    ASSERT_EQ(CVR_OK, device->CreateContainerFiles(i, 0));
    const R_RSA_PUBLIC_KEY pubRec = PublicRecord(key);
    const R_RSA_PRIVATE_KEY privRec = PrivateRecord(key);
    BYTE pub[1024], priv[1500];
    CK_ULONG pubLen = sizeof(pub), privLen = sizeof(priv);
    ASSERT_EQ(CVR_OK, CObjKey::_RRSAPPublicKeyToStdPubBLOB(&pubRec, pub, &pubLen));
    ASSERT_EQ(CVR_OK, CObjKey::_RRSAPPrivateKeyToStdPrivBLOB(&privRec, priv, &privLen));
    // Each container owns two neighbouring file IDs in each range, one for each key slot: record
    // 3, slot 1 lies 2 * 3 + 1 = 7 above the base.
    ASSERT_EQ(CVR_OK,
              device->WriteFile(static_cast<WORD>(FID_PUBKEY_BASE + 2 * i + k), 0, pub, pubLen, CV_FILE_MODE_PLAIN));
    ASSERT_EQ(CVR_OK,
              device->WriteFile(static_cast<WORD>(FID_PRIKEY_BASE + 2 * i + k), 0, priv, privLen, CV_FILE_MODE_SM));
    // The table starts empty on each call and replaces the whole one on the card, so after a
    // second call the card lists the last key stored and no other.
    table = {};
    ContainerRecord& r = table.records[i];
    std::snprintf(r.name, sizeof(r.name), "box%u", i);
    r.bState = CV_CONTAINER_STATE_CREATED;
    r.bKeyFamily = CV_CONTAINER_FAMILY_PROVIDER;
    // The byte that a search compares with the key object's own: 0xA1 for 1024 bits, 0xA2 for
    // 2048.
    r.bCardAlg[k] = key.bits == 1024 ? 0xA1 : 0xA2;
    r.bKeyFlags[k] = bFlags;
    ASSERT_EQ(CVR_OK, device->WriteFile(FID_CONTAINERINFO, 0, reinterpret_cast<const BYTE*>(&table), sizeof(table),
                                        CV_FILE_MODE_PLAIN));
  }

  // Declared before the device because members are destroyed in reverse order, so the device goes
  // before the card it was made from.
  tokentest::Card card;
  std::unique_ptr<tokentest::SimDevice> device;
  // The table as StoreKey last wrote it. Tests change copies of it and pass those to the search.
  ContainerFile table = {};
};

TEST_F(KeyBaseCard, KeyFilesFromRsaRecordsAreFoundByModulusAndUsedByTheCard) {
  for (uint32_t bits : {1024u, 2048u}) {
    const RsaTestKey& key = TestKey(bits);
    StoreKey(key, 3, 1, CV_CONTAINER_KEY_PUBLIC | CV_CONTAINER_KEY_PRIVATE);
    TestPrivateKey obj(device.get());
    const CK_BYTE alg = bits == 1024 ? 0xA1 : 0xA2;
    CK_ATTRIBUTE t[] = {A(CKA_CLASS, &kPriv, 4), A(CKA_KEY_TYPE, &kRsa, 4), A(CKA_CV_CARD_ALGID, &alg, 1)};
    const CK_ULONG three = 3;
    // The internal path is needed because Create refuses the card algorithm, and without that byte
    // the search would not consider the stored record.
    ASSERT_EQ(CKR_OK, obj.FillFromInternalTemplate(SAFE_OBJ_ATTR_CREATE, t, &three));

    // The table read from the card.
    CK_ULONG record = 9, k = 9, len = static_cast<CK_ULONG>(key.n.size());
    BYTE flags = 0;
    ASSERT_EQ(CVR_OK, obj.FindContainerByModulus(nullptr, key.n.data(), &len, &record, &k, &flags)) << bits;
    EXPECT_EQ(3u, record);
    EXPECT_EQ(1u, k);
    // The public bit 0x01 and the private bit 0x10 together, as StoreKey was given them.
    EXPECT_EQ(0x11, flags);
    // A match also gives the object its file: the private-key file of record 3, slot 1, seven
    // above 0xEF11.
    EXPECT_EQ(0xEF18, obj.GetObjectFID());

    // The card computes with the private-key file made from the record: OpenSSL agrees.
    Bytes in = RandomBytes(key.n.size());
    // A leading zero byte keeps the input below the modulus, whose first byte is not zero. A raw
    // RSA operation is defined just for numbers in that range.
    in[0] = 0;
    Bytes out(key.n.size());
    DWORD outLen = static_cast<DWORD>(out.size());
    ASSERT_EQ(CVR_OK, device->RSAPrivateOp(0xEF18, in.data(), static_cast<DWORD>(in.size()), out.data(), &outLen));
    out.resize(outLen);
    EXPECT_EQ(OpenSslRawPrivate(key.pkey, in), out) << bits;
  }
}

TEST_F(KeyBaseCard, KeysThatAreNotStoredOrDifferDoNotMatch) {
  const RsaTestKey& key = TestKey(1024);
  StoreKey(key, 3, 1, CV_CONTAINER_KEY_PUBLIC);
  // The right length and all bytes equal but the last, so a comparison that stopped early would
  // take it for the stored modulus.
  const Bytes other = [&] {
    Bytes n = key.n;
    n.back() ^= 1;
    return n;
  }();
  struct Case {
    const char* name;
    // Applied to a copy of the table, so the cases do not affect each other and the card keeps its
    // own.
    std::function<void(ContainerFile&)> change;
    CK_BYTE alg;
    // Points to one of the two moduli above, which outlive the table of cases.
    const Bytes* modulus;
    bool bExportFails;
  };
  const Case cases[] = {
      {"as stored", [](ContainerFile&) {}, 0xA1, &key.n, false},
      {"empty table", [](ContainerFile& f) { f = {}; }, 0xA1, &key.n, false},
      {"record free", [](ContainerFile& f) { f.records[3].bState = 0; }, 0xA1, &key.n, false},
      {"private key only", [](ContainerFile& f) { f.records[3].bKeyFlags[1] = 0x10; }, 0xA1, &key.n, false},
      {"other card algorithm", [](ContainerFile&) {}, 0xA2, &key.n, false},
      {"other slot",
       [](ContainerFile& f) {
         // Moves the entry to slot 0 while the key stays in the file of slot 1. The search then
         // looks at slot 0, where no key was written, and must not find the modulus by trying the
         // other file.
         ContainerRecord& r = f.records[3];
         r.bKeyFlags[0] = r.bKeyFlags[1];
         r.bCardAlg[0] = r.bCardAlg[1];
         r.bKeyFlags[1] = 0;
       },
       0xA1, &key.n, false},
      {"other modulus", [](ContainerFile&) {}, 0xA1, &other, false},
      {"export fails", [](ContainerFile&) {}, 0xA1, &key.n, true},
  };
  for (const Case& c : cases) {
    ContainerFile t = table;
    c.change(t);
    TestPublicKey obj(device.get());
    obj.SetCardAlgID(c.alg);
    if (c.bExportFails) {
      tokensim::Fault f;
      // Matches the SELECT command for file 0xEF28, the public-key file of record 3, slot 1, and
      // answers 6A82, file not found. The table still lists the key, but its modulus cannot be
      // read for the comparison.
      f.match = {0x00, 0xA4, 0x00, 0x00, 0x02, 0xEF, 0x28};
      f.sw = 0x6A82;
      card.engine->AddFault(f);
    }
    CK_ULONG record = 9, k = 9, len = static_cast<CK_ULONG>(c.modulus->size());
    // The table is passed in, so the changed copy is searched and not the one on the card. The
    // public keys it lists are still read from the card.
    const CVRV rv = obj.FindContainerByModulus(t.records, c.modulus->data(), &len, &record, &k);
    // Removed before the results are checked, so the fault cannot reach the next case.
    card.engine->ClearFaults();
    // The unchanged case must succeed; it proves that the others fail because of their one change
    // and not because of the setup.
    if (std::string(c.name) == "as stored") {
      EXPECT_EQ(CVR_OK, rv);
      EXPECT_EQ(0xEF18, obj.GetObjectFID());
      continue;
    }
    EXPECT_EQ(CVR_CONTAINER_NOT_FOUND, rv) << c.name;
    // A failed search leaves the caller's outputs as they were and gives the object no file.
    EXPECT_EQ(9u, record) << c.name;
    EXPECT_EQ(0, obj.GetObjectFID()) << c.name;
  }
  // The table unreadable on the card: nothing matches.
  TestPublicKey obj(device.get());
  obj.SetCardAlgID(0xA1);
  tokensim::Fault f;
  // The SELECT of file 0xEF02, the container table itself, which the search reads when it is given
  // no table.
  f.match = {0x00, 0xA4, 0x00, 0x00, 0x02, 0xEF, 0x02};
  f.sw = 0x6A82;
  card.engine->AddFault(f);
  CK_ULONG record = 9, k = 9, len = static_cast<CK_ULONG>(key.n.size());
  EXPECT_EQ(CVR_CONTAINER_NOT_FOUND, obj.FindContainerByModulus(nullptr, key.n.data(), &len, &record, &k));
  card.engine->ClearFaults();
  // The same object succeeds once the card answers again, so the earlier failure was not
  // remembered.
  EXPECT_EQ(CVR_OK, obj.FindContainerByModulus(nullptr, key.n.data(), &len, &record, &k));
  // An empty modulus matches nothing.
  len = 0;
  EXPECT_EQ(CVR_CONTAINER_NOT_FOUND, obj.FindContainerByModulus(table.records, key.n.data(), &len, &record, &k));
}

TEST_F(KeyBaseCard, AShortTableOfTheDefaultLayoutIsSearchedInTheRecordsItHolds) {
  const RsaTestKey& key = TestKey(1024);
  StoreKey(key, 3, 0, CV_CONTAINER_KEY_PUBLIC | CV_CONTAINER_KEY_PRIVATE);
  // The table file is replaced by one of the default size, which holds fewer bytes than the
  // ContainerFile structure. Deleting comes first because the new file takes the same ID.
  ASSERT_EQ(CVR_OK, device->DeleteFile(FID_CONTAINERINFO));
  ASSERT_EQ(CVR_OK, device->CreateBinaryFile(FID_CONTAINERINFO, CV_CONTAINERINFO_SIZE_DEFAULT));
  // Writes just the leading part of the table, as much as the file can hold. Record 3 has to lie
  // within it for the search below to succeed.
  ASSERT_EQ(CVR_OK, device->WriteFile(FID_CONTAINERINFO, 0, reinterpret_cast<const BYTE*>(&table),
                                      CV_CONTAINERINFO_SIZE_DEFAULT, CV_FILE_MODE_PLAIN));
  TestPublicKey obj(device.get());
  obj.SetCardAlgID(0xA1);
  CK_ULONG record = 9, k = 9, len = static_cast<CK_ULONG>(key.n.size());
  ASSERT_EQ(CVR_OK, obj.FindContainerByModulus(nullptr, key.n.data(), &len, &record, &k));
  EXPECT_EQ(3u, record);
  EXPECT_EQ(0u, k);
  // Slot 0 of record 3 is six above 0xEF11, one below the file of slot 1.
  EXPECT_EQ(0xEF17, obj.GetObjectFID());
}

TEST_F(KeyBaseCard, KeysTheProviderGeneratesAreFoundByTheirModulus) {
  // The token works on the same simulated card as the fixture's device, so what it writes can be
  // searched through that device.
  CToken* token = tokentest::MakeToken(card);
  DWORD flags = CV_CRYPT_NEWKEYSET;
  IContainer* container = nullptr;
  // Takes the first free record, 0, so the container that gets the key lands in record 1 and the
  // search has to go past an entry without keys.
  ASSERT_EQ(CVR_OK, token->CreateContainer("first", &flags, &container));
  // Set again because the flags are passed by pointer, and the second call should not depend on
  // what the first left there.
  flags = CV_CRYPT_NEWKEYSET;
  IContainer* second = nullptr;
  ASSERT_EQ(CVR_OK, token->CreateContainer("second", &flags, &second));
  // The PIN is given to the container that generates the key, before it is asked to.
  ASSERT_EQ(CVR_OK, second->SetProvParam(PP_KEYEXCHANGE_PIN, reinterpret_cast<const BYTE*>(tokentest::kUserPIN), 0));
  // The key specification decides the slot: a signature key is stored in slot 1, which the search
  // has to report as k.
  DWORD alg = CV_ALGID_RSA2048, keySpec = AT_SIGNATURE;
  IKey* pKey = nullptr;
  ASSERT_EQ(CVR_OK, second->GenKeyPair(&alg, &keySpec, &pKey));
  const uint32_t type = STD_KEY_TYPE_PUB;
  Bytes blob(512);
  uint32_t blobLen = static_cast<uint32_t>(blob.size());
  ASSERT_EQ(CVR_OK, pKey->Export(&type, blob.data(), &blobLen));
  ASSERT_EQ(266u, blobLen);
  // The modulus starts after three bytes in front and fills 256 of the 266 exported; the last
  // seven bytes are not part of it.
  const Bytes modulus(blob.begin() + 3, blob.begin() + 3 + 256);

  TestPublicKey obj(device.get());
  obj.SetCardAlgID(0xA2);
  CK_ULONG record = 9, k = 9, len = 256;
  ASSERT_EQ(CVR_OK, obj.FindContainerByModulus(nullptr, modulus.data(), &len, &record, &k));
  EXPECT_EQ(1u, record);
  EXPECT_EQ(1u, k);
  // Record 1, slot 1: 0xEF11 + 2 * 1 + 1 = 0xEF14.
  EXPECT_EQ(0xEF14, obj.GetObjectFID());
  // The same key as a 1024-bit one is not looked at.
  obj.SetCardAlgID(0xA1);
  EXPECT_EQ(CVR_CONTAINER_NOT_FOUND, obj.FindContainerByModulus(nullptr, modulus.data(), &len, &record, &k));
  // Both containers are closed before the token that handed them out is released.
  token->CloseContainer(second);
  token->CloseContainer(container);
  token->Release();
}

}  // namespace

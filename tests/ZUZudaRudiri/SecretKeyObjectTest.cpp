// Secret-key objects on the in-process simulated card: the key types and value lengths, validation
// by mode, the usage and sensitivity rules with the derived flags, reading and matching, keys
// imported from a value and generated from the card's random numbers (software triple DES and the
// token's own cipher on the card), copies that share the key object. OpenSSL tells what each key
// must encrypt.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "CVCache/CacheData.h"
#include "CVCache/ICache.h"
#include "CVCrypto/SymmTestSupport.h"
#include "CardOracle.h"
#include "ZUZudaRudiri/KeySession/IKey.h"
#include "ZUZudaRudiri/Object/ObjSecretKey.h"
#include "support/TestEnvironment.h"

namespace {

using symmtest::Bytes;

// Only the pointer is stored, so the value must outlive every call that uses the attribute. The
// const is cast away because CK_ATTRIBUTE has a single pointer type for both input and output.
CK_ATTRIBUTE A(CK_ATTRIBUTE_TYPE type, const void* pv, CK_ULONG len) {
  return CK_ATTRIBUTE{type, const_cast<void*>(pv), len};
}

const CK_ULONG kSecret = CKO_SECRET_KEY;
const CK_BBOOL kTrue = 1, kFalse = 0;
const CK_ULONG kOne = 1;
// These 32 bytes serve every import: a test takes as many from the front as its key type needs,
// for example 8 for DES, 16 for SM4 and 24 for triple DES.
const Bytes kValue = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef, 0xfe, 0xdc, 0xba, 0x98, 0x76, 0x54, 0x32, 0x10,
                      0x0f, 0x1e, 0x2d, 0x3c, 0x4b, 0x5a, 0x69, 0x78, 0x87, 0x96, 0xa5, 0xb4, 0xc3, 0xd2, 0xe1, 0xf0};

struct ObjectDeleter {
  void operator()(IObject* p) const { delete p; }
};
using ObjectPtr = std::unique_ptr<IObject, ObjectDeleter>;

CK_BYTE ReadByte(IObject* p, CK_ATTRIBUTE_TYPE type) {
  // The start value is neither 0 nor 1, so a flag that the object reports as read but never writes
  // cannot pass for a real one.
  CK_BYTE b = 0xEE;
  CK_ATTRIBUTE a = A(type, &b, 1);
  EXPECT_EQ(CKR_OK, p->GetAttributeValue(&a, &kOne)) << std::hex << type;
  return b;
}
CK_ULONG ReadU32(IObject* p, CK_ATTRIBUTE_TYPE type) {
  CK_ULONG v = 0xEEEEEEEE;
  CK_ATTRIBUTE a = A(type, &v, 4);
  EXPECT_EQ(CKR_OK, p->GetAttributeValue(&a, &kOne)) << std::hex << type;
  return v;
}

class SecretKey : public ::testing::Test {
 protected:
  // The session-key cache is opened by name and may hold entries from an earlier test, so it is
  // emptied before a key is made. The reference taken here is released at once, as only the
  // clearing is needed.
  void SetUp() override {
    ASSERT_FALSE(testsupport::NamePrefix().empty());
    ASSERT_EQ(CVR_OK, card.createResult);
    uint32_t kind = CV_CACHE_KIND_SESSIONKEY;
    ICache* cache = ICache::CreateCache(CV_CACHE_NAME_SESSIONKEY, &kind);
    ASSERT_NE(nullptr, cache);
    ASSERT_EQ(CVR_OK, cache->Clear());
    cache->Release();
  }
  // The pointer is borrowed: the card member owns the device, so objects made on it must be gone
  // before the fixture is.
  IDevice* dev() { return card.device.get(); }

  // A secret key made by the factory and filled in the mode (Create or Generate); *pRv the result.
  ObjectPtr Make(CK_KEY_TYPE keyType, std::vector<CK_ATTRIBUTE> extra, CK_RV* pRv,
                 CK_ULONG mode = SAFE_OBJ_ATTR_CREATE) {
    CK_KEY_TYPE type = keyType;
    // Class and key type come first and the caller's attributes follow. The template only points
    // at the local type, which is enough because it is used within this call alone.
    std::vector<CK_ATTRIBUTE> t = {A(CKA_CLASS, &kSecret, 4), A(CKA_KEY_TYPE, &type, 4)};
    t.insert(t.end(), extra.begin(), extra.end());
    CK_ULONG n = static_cast<CK_ULONG>(t.size());
    IObject* p = nullptr;
    *pRv = IObject::CreateIObject(dev(), t.data(), &n, &p);
    // A refusal by the factory returns null. A refusal by Create or Generate still returns the
    // object, so a test can check what state the failure left it in.
    if (*pRv != CKR_OK) return nullptr;
    ObjectPtr obj(p);
    EXPECT_NE(nullptr, dynamic_cast<CSecretKeyObj*>(p));
    *pRv = mode == SAFE_OBJ_ATTR_CREATE ? p->Create(t.data(), &n) : p->Generate(t.data(), &n);
    return obj;
  }
  // Failure is recorded without stopping the test and gives null, which is why callers assert the
  // pointer before using it.
  ObjectPtr MustMake(CK_KEY_TYPE keyType, std::vector<CK_ATTRIBUTE> extra, CK_ULONG mode = SAFE_OBJ_ATTR_CREATE) {
    CK_RV rv = 0;
    ObjectPtr p = Make(keyType, std::move(extra), &rv, mode);
    EXPECT_EQ(CKR_OK, rv);
    return rv == CKR_OK ? std::move(p) : nullptr;
  }
  static CK_RV Set(IObject* p, std::vector<CK_ATTRIBUTE> t) {
    CK_ULONG n = static_cast<CK_ULONG>(t.size());
    return p->SetAttributeValue(t.data(), &n);
  }
  // pCopy starts as null, so a refused copy that hands out nothing leaves *pOut empty. Whatever
  // *pOut held before is deleted by the reset.
  static CK_RV Copy(IObject* p, std::vector<CK_ATTRIBUTE> t, ObjectPtr* pOut) {
    CK_ULONG n = static_cast<CK_ULONG>(t.size());
    IObject* pCopy = nullptr;
    const CK_RV rv = p->Copy(t.data(), &n, &pCopy);
    pOut->reset(pCopy);
    return rv;
  }
  // What the object's key object makes of the plaintext: CBC, PKCS#5 padding, zero IV.
  static Bytes Encrypt(IObject* p, const Bytes& plain) {
    IKey* pKey = nullptr;
    EXPECT_EQ(CKR_OK, p->GetIKey(&pKey));
    // An empty result cannot equal the padded ciphertext a caller compares it with, so a missing
    // key object shows up as a mismatch instead of a crash.
    if (pKey == nullptr) return {};
    EXPECT_EQ(CVR_OK, pKey->EncryptInit(0));
    // Padding adds between one byte and one block, so 16 spare bytes are enough for 8-byte and
    // 16-byte blocks. With 37 bytes of plaintext, DES gives 40 and SM4 gives 48, both within the
    // 53 reserved.
    Bytes out(plain.size() + 16);
    uint32_t in = static_cast<uint32_t>(plain.size()), len = static_cast<uint32_t>(out.size());
    EXPECT_EQ(CVR_OK, pKey->EncryptFinal(plain.data(), &in, out.data(), &len, 0));
    out.resize(len);
    return out;
  }
  // The expected ciphertext is worked out independently of the key object, with an IV of zeros as
  // long as the algorithm's block, to match what Encrypt asks for.
  static Bytes Want(stdAlgID alg, const Bytes& key, const Bytes& plain) {
    return symmtest::Oracle(alg, CV_MODE_CBC, true, true, key, Bytes(StdAlgBlockLen(alg), 0), plain);
  }
  // Counts the commands sent so far that begin with the given hex bytes. The sent list keeps
  // growing, so a test clears it before the step it wants to measure. Commands shorter than the
  // prefix are skipped before the comparison, which would otherwise read past their end.
  size_t Count(const char* head) {
    const Bytes h = devtest::Hex(head);
    size_t n = 0;
    for (const auto& c : card.device->sent)
      if (c.size() >= h.size() && std::equal(h.begin(), h.end(), c.begin())) ++n;
    return n;
  }

  devtest::PersonalisedCard card;
};

// ---------------------------------------------------------------------------------------------

TEST_F(SecretKey, KeyTypesTakeTheirValueLengthsAndCardBytes) {
  // The cardAlg column is compared only in rows that expect CKR_OK; in the refused rows its value
  // has no effect.
  const struct {
    CK_KEY_TYPE type;
    CK_ULONG len;
    CK_RV rv;
    CK_BYTE cardAlg;
  } cases[] = {
      {CKK_DES, 8, CKR_OK, 0x00},
      {CKK_DES, 16, CKR_ATTRIBUTE_VALUE_INVALID, 0},
      {CKK_DES3, 24, CKR_OK, 0x02},
      {CKK_DES3, 16, CKR_ATTRIBUTE_VALUE_INVALID, 0x02},
      {CKK_CV_TOKEN_CIPHER3, 16, CKR_OK, 0x03},
      {CKK_CV_TOKEN_CIPHER3, 24, CKR_ATTRIBUTE_VALUE_INVALID, 0x03},
      {CKK_CV_TOKEN_CIPHER5, 16, CKR_OK, 0x05},
      {CKK_CV_SM4, 16, CKR_OK, 0x06},
      {0x201, 16, CKR_OK, 0x03},  // the factory makes it a token cipher key
      {CKK_AES, 16, CKR_MECHANISM_INVALID, 0},
      {CKK_GENERIC_SECRET, 20, CKR_MECHANISM_INVALID, 0},
      {CKK_RC4, 5, CKR_MECHANISM_INVALID, 0},
  };
  for (const auto& c : cases) {
    CK_RV rv = 0;
    ObjectPtr p = Make(c.type, {A(CKA_VALUE, kValue.data(), c.len)}, &rv);
    // Even AES, RC4 and generic secrets must get past the factory here, so their
    // CKR_MECHANISM_INVALID has to come from Create and not from the choice of object class.
    ASSERT_NE(nullptr, p);
    EXPECT_EQ(c.rv, rv) << std::hex << c.type << " " << c.len;
    IKey* pKey = nullptr;
    if (c.rv == CKR_OK) {
      EXPECT_EQ(c.cardAlg, ReadByte(p.get(), CKA_CV_CARD_ALGID)) << std::hex << c.type;
      EXPECT_EQ(c.len, ReadU32(p.get(), CKA_VALUE_LEN));
      CK_ULONG size = 0;
      EXPECT_EQ(CKR_OK, p->GetObjectSize(&size));
      // The object size is the bare value length, without any addition for the other attributes:
      // 24 for a triple DES key.
      EXPECT_EQ(c.len, size);
      EXPECT_EQ(CKR_OK, p->GetIKey(&pKey));
      EXPECT_NE(nullptr, pKey);
    } else {
      // A refused import must leave no key object behind, not even one of the right type with no
      // value in it.
      EXPECT_EQ(CKR_OPERATION_NOT_INITIALIZED, p->GetIKey(&pKey)) << std::hex << c.type;
    }
  }
  // The types the factory refuses have no value length either.
  EXPECT_EQ(nullptr, FindSecretKeyType(CKK_RSA));
  for (CK_KEY_TYPE t : {CKK_DES2, CKK_CV_TOKEN_CIPHER5B}) {
    // The object is built directly to get round the factory. Its own length check must then refuse
    // the 16-byte value for these types, since no length is valid for them.
    CSecretKeyObj direct(dev());
    const CK_KEY_TYPE type = t;
    CK_ATTRIBUTE tmpl[] = {A(CKA_CLASS, &kSecret, 4), A(CKA_KEY_TYPE, &type, 4), A(CKA_VALUE, kValue.data(), 16)};
    const CK_ULONG three = 3;
    EXPECT_EQ(CKR_ATTRIBUTE_VALUE_INVALID, direct.Create(tmpl, &three)) << std::hex << t;
  }
  // Without a value, and without a key type.
  CK_RV rv = 0;
  // A missing value is reported like one of the wrong length, whereas a missing key type below
  // makes the template incomplete.
  ObjectPtr p = Make(CKK_DES, {A(CKA_LABEL, "k", 1)}, &rv);
  EXPECT_EQ(CKR_ATTRIBUTE_VALUE_INVALID, rv);
  CSecretKeyObj noType(dev());
  CK_ATTRIBUTE t[] = {A(CKA_CLASS, &kSecret, 4), A(CKA_VALUE, kValue.data(), 8)};
  const CK_ULONG two = 2;
  EXPECT_EQ(CKR_TEMPLATE_INCOMPLETE, noType.Create(t, &two));
}

// One row of the validation table: a single attribute offered in one mode, and the code expected
// back. The value is kept as one byte and widened when the attribute is a length.
struct ValidateCase {
  CK_ULONG mode;
  CK_ATTRIBUTE_TYPE type;
  CK_BYTE value;
  bool bSensitiveKey;  // the key is sensitive and unextractable
  CK_RV rv;
};

class SecretKeyValidate : public ::testing::TestWithParam<ValidateCase> {};

TEST_P(SecretKeyValidate, ByModeAttributeAndValue) {
  const ValidateCase& c = GetParam();
  // The device address is made up and must never be dereferenced. The test therefore holds only
  // while construction, CreateWithoutValue and IsValidateAttribute leave the device alone.
  CSecretKeyObj key(reinterpret_cast<IDevice*>(0x1000));
  if (c.bSensitiveKey) {
    const CK_KEY_TYPE des = CKK_DES;
    CK_ATTRIBUTE t[] = {A(CKA_CLASS, &kSecret, 4), A(CKA_KEY_TYPE, &des, 4), A(CKA_SENSITIVE, &kTrue, 1),
                        A(CKA_EXTRACTABLE, &kFalse, 1)};
    const CK_ULONG four = 4;
    // The key gets its attributes without a value, so no key object and no card are needed. Both
    // flags are set from the start, which is what lets the two derived flags be 1.
    ASSERT_EQ(CKR_OK, key.CreateWithoutValue(t, &four));
  }
  const CK_ULONG v32 = c.value;
  // CKA_VALUE_LEN is passed as a 4-byte number and everything else as one byte, so a row is judged
  // by its rule and not refused for a wrong attribute size.
  CK_ATTRIBUTE attr =
      A(c.type, c.type == CKA_VALUE_LEN ? static_cast<const void*>(&v32) : &c.value, c.type == CKA_VALUE_LEN ? 4 : 1);
  EXPECT_EQ(c.rv, key.IsValidateAttribute(&c.mode, &attr, &kOne));
}

constexpr CK_ULONG SET = SAFE_OBJ_ATTR_SET, CREATE = SAFE_OBJ_ATTR_CREATE, GENERATE = SAFE_OBJ_ATTR_GENERATE,
                   COPY = SAFE_OBJ_ATTR_COPY, NOVALUE = SAFE_OBJ_ATTR_NOVALUE;
constexpr CK_RV OK = CKR_OK, RO = CKR_ATTRIBUTE_READ_ONLY, TI = CKR_TEMPLATE_INCONSISTENT;

// CKA_VALUE is accepted only in CREATE and CKA_VALUE_LEN only in GENERATE, so a key is either
// given or made to a length. For the derived flags, 1 is accepted by SET only on the key that is
// already sensitive and unextractable, while COPY and NOVALUE accept 0. The last row offers
// CKA_WRAP, which SET accepts, so the mode alone causes its refusal.
INSTANTIATE_TEST_SUITE_P(
    Table, SecretKeyValidate,
    ::testing::Values(
        ValidateCase{SET, CKA_VALUE, 1, false, RO}, ValidateCase{CREATE, CKA_VALUE, 1, false, OK},
        ValidateCase{GENERATE, CKA_VALUE, 1, false, TI}, ValidateCase{COPY, CKA_VALUE, 1, false, RO},
        ValidateCase{NOVALUE, CKA_VALUE, 1, false, RO}, ValidateCase{SET, CKA_VALUE_LEN, 8, false, RO},
        ValidateCase{CREATE, CKA_VALUE_LEN, 8, false, TI}, ValidateCase{GENERATE, CKA_VALUE_LEN, 8, false, OK},
        ValidateCase{COPY, CKA_VALUE_LEN, 8, false, RO},
        // Sensitivity may grow by SET and on a copy, never drop.
        ValidateCase{SET, CKA_SENSITIVE, 0, false, RO}, ValidateCase{SET, CKA_SENSITIVE, 1, false, OK},
        ValidateCase{SET, CKA_EXTRACTABLE, 1, false, RO}, ValidateCase{SET, CKA_EXTRACTABLE, 0, false, OK},
        ValidateCase{COPY, CKA_SENSITIVE, 1, false, OK}, ValidateCase{COPY, CKA_EXTRACTABLE, 0, false, OK},
        ValidateCase{NOVALUE, CKA_SENSITIVE, 1, false, OK}, ValidateCase{CREATE, CKA_SENSITIVE, 1, false, OK},
        ValidateCase{GENERATE, CKA_EXTRACTABLE, 0, false, OK},
        // The derived flags.
        ValidateCase{SET, CKA_NEVER_EXTRACTABLE, 1, false, RO}, ValidateCase{SET, CKA_NEVER_EXTRACTABLE, 1, true, OK},
        ValidateCase{SET, CKA_ALWAYS_SENSITIVE, 1, false, RO}, ValidateCase{SET, CKA_ALWAYS_SENSITIVE, 1, true, OK},
        ValidateCase{CREATE, CKA_NEVER_EXTRACTABLE, 0, false, TI},
        ValidateCase{GENERATE, CKA_ALWAYS_SENSITIVE, 0, false, TI},
        ValidateCase{COPY, CKA_NEVER_EXTRACTABLE, 1, false, RO},
        ValidateCase{COPY, CKA_NEVER_EXTRACTABLE, 0, false, OK},
        ValidateCase{NOVALUE, CKA_ALWAYS_SENSITIVE, 1, false, RO},
        ValidateCase{NOVALUE, CKA_ALWAYS_SENSITIVE, 0, false, OK},
        // Usage flags in every mode; the rest goes to the key level.
        ValidateCase{SET, CKA_WRAP, 0, false, OK}, ValidateCase{COPY, CKA_VERIFY, 0, false, OK},
        ValidateCase{SET, CKA_KEY_TYPE, 0, false, TI}, ValidateCase{CREATE, CKA_LOCAL, 0, false, TI},
        ValidateCase{CREATE, CKA_SUBJECT, 0, false, CKR_ATTRIBUTE_TYPE_INVALID},
        ValidateCase{6, CKA_WRAP, 0, false, CKR_ARGUMENTS_BAD}));

TEST_F(SecretKey, UsageMustBeConsistent) {
  // Wrapping needs encryption and unwrapping needs decryption. Besides that, encrypt, verify and
  // wrap may not all be off, nor may decrypt, sign and unwrap. In the fifth row encrypt and wrap
  // are off but verify is not mentioned and keeps its default, so one use remains and the key is
  // accepted.
  const struct {
    std::vector<CK_ATTRIBUTE> t;
    CK_RV rv;
  } cases[] = {
      {{A(CKA_WRAP, &kTrue, 1), A(CKA_ENCRYPT, &kFalse, 1)}, CKR_TEMPLATE_INCONSISTENT},
      {{A(CKA_UNWRAP, &kTrue, 1), A(CKA_DECRYPT, &kFalse, 1)}, CKR_TEMPLATE_INCONSISTENT},
      {{A(CKA_ENCRYPT, &kFalse, 1), A(CKA_VERIFY, &kFalse, 1), A(CKA_WRAP, &kFalse, 1)}, CKR_TEMPLATE_INCONSISTENT},
      {{A(CKA_DECRYPT, &kFalse, 1), A(CKA_SIGN, &kFalse, 1), A(CKA_UNWRAP, &kFalse, 1)}, CKR_TEMPLATE_INCONSISTENT},
      {{A(CKA_ENCRYPT, &kFalse, 1), A(CKA_WRAP, &kFalse, 1)}, CKR_OK},
      {{A(CKA_DECRYPT, &kFalse, 1), A(CKA_UNWRAP, &kFalse, 1)}, CKR_OK},
  };
  for (const auto& c : cases) {
    std::vector<CK_ATTRIBUTE> t = c.t;
    // A valid 8-byte value is added to every row, so the result depends on the usage flags alone.
    t.push_back(A(CKA_VALUE, kValue.data(), 8));
    CK_RV rv = 0;
    ObjectPtr p = Make(CKK_DES, t, &rv);
    EXPECT_EQ(c.rv, rv);
  }
  // A SET is checked against the key's other values.
  ObjectPtr p = MustMake(CKK_DES, {A(CKA_VALUE, kValue.data(), 8), A(CKA_VERIFY, &kFalse, 1)});
  ASSERT_NE(nullptr, p);
  // The template names only CKA_ENCRYPT, yet the result depends on the stored flags too. The
  // refused SET must change nothing, so the flag still reads 1 afterwards.
  EXPECT_EQ(CKR_TEMPLATE_INCONSISTENT, Set(p.get(), {A(CKA_ENCRYPT, &kFalse, 1)}));
  EXPECT_EQ(1, ReadByte(p.get(), CKA_ENCRYPT));
}

TEST_F(SecretKey, SensitivityOnlyGrowsAndTheDerivedFlagsKeepTheHistory) {
  // Made unextractable: never extractable; a SET cannot make it extractable.
  ObjectPtr a = MustMake(CKK_DES, {A(CKA_VALUE, kValue.data(), 8), A(CKA_EXTRACTABLE, &kFalse, 1)});
  ASSERT_NE(nullptr, a);
  // The two histories are separate: being unextractable from the start sets CKA_NEVER_EXTRACTABLE
  // but says nothing about sensitivity, so CKA_ALWAYS_SENSITIVE stays 0.
  EXPECT_EQ(1, ReadByte(a.get(), CKA_NEVER_EXTRACTABLE));
  EXPECT_EQ(0, ReadByte(a.get(), CKA_ALWAYS_SENSITIVE));
  EXPECT_EQ(CKR_ATTRIBUTE_READ_ONLY, Set(a.get(), {A(CKA_EXTRACTABLE, &kTrue, 1)}));
  EXPECT_EQ(0, ReadByte(a.get(), CKA_EXTRACTABLE));

  // Made sensitive: always sensitive; SET cannot clear it.
  ObjectPtr b = MustMake(CKK_DES, {A(CKA_VALUE, kValue.data(), 8), A(CKA_SENSITIVE, &kTrue, 1)});
  ASSERT_NE(nullptr, b);
  EXPECT_EQ(1, ReadByte(b.get(), CKA_ALWAYS_SENSITIVE));
  EXPECT_EQ(CKR_ATTRIBUTE_READ_ONLY, Set(b.get(), {A(CKA_SENSITIVE, &kFalse, 1)}));

  // A key that was not sensitive becomes sensitive, but was not always so; likewise extractable.
  ObjectPtr c = MustMake(CKK_DES, {A(CKA_VALUE, kValue.data(), 8)});
  ASSERT_NE(nullptr, c);
  // Both current flags change in one call, but the derived pair stays 0 because the key once had a
  // readable state. Working the derived flags out from the current ones would lose that.
  EXPECT_EQ(CKR_OK, Set(c.get(), {A(CKA_SENSITIVE, &kTrue, 1), A(CKA_EXTRACTABLE, &kFalse, 1)}));
  EXPECT_EQ(1, ReadByte(c.get(), CKA_SENSITIVE));
  EXPECT_EQ(0, ReadByte(c.get(), CKA_EXTRACTABLE));
  EXPECT_EQ(0, ReadByte(c.get(), CKA_ALWAYS_SENSITIVE));
  EXPECT_EQ(0, ReadByte(c.get(), CKA_NEVER_EXTRACTABLE));

  // A copy may become sensitive and unextractable; the source stays as it was.
  ObjectPtr d = MustMake(CKK_DES, {A(CKA_VALUE, kValue.data(), 8)});
  ASSERT_NE(nullptr, d);
  ObjectPtr copy;
  ASSERT_EQ(CKR_OK, Copy(d.get(), {A(CKA_SENSITIVE, &kTrue, 1), A(CKA_EXTRACTABLE, &kFalse, 1)}, &copy));
  EXPECT_EQ(1, ReadByte(copy.get(), CKA_SENSITIVE));
  EXPECT_EQ(0, ReadByte(copy.get(), CKA_EXTRACTABLE));
  // The copy inherits the history of its source, which was extractable, so making the copy
  // unextractable does not make it never extractable.
  EXPECT_EQ(0, ReadByte(copy.get(), CKA_NEVER_EXTRACTABLE));
  EXPECT_EQ(0, ReadByte(d.get(), CKA_SENSITIVE));
  EXPECT_EQ(1, ReadByte(d.get(), CKA_EXTRACTABLE));
  // ... never the reverse.
  ObjectPtr back;
  // The one-way rule compares with the object being copied, so a flag tightened on a first copy
  // cannot be loosened on a second. No object comes out of the refusal.
  EXPECT_EQ(CKR_ATTRIBUTE_READ_ONLY, Copy(copy.get(), {A(CKA_SENSITIVE, &kFalse, 1)}, &back));
  EXPECT_EQ(nullptr, back);
  EXPECT_EQ(CKR_ATTRIBUTE_READ_ONLY, Copy(copy.get(), {A(CKA_EXTRACTABLE, &kTrue, 1)}, &back));
  EXPECT_EQ(CKR_ATTRIBUTE_READ_ONLY, Copy(b.get(), {A(CKA_SENSITIVE, &kFalse, 1)}, &back));

  // SET of the label alone leaves the rest; an unmodifiable key takes no SET.
  const CK_BYTE id[] = {7, 7};
  ObjectPtr e = MustMake(CKK_DES, {A(CKA_VALUE, kValue.data(), 8), A(CKA_ID, id, 2), A(CKA_MODIFIABLE, &kFalse, 1)});
  ASSERT_NE(nullptr, e);
  // The label is otherwise free to change, as the next key shows, so the refusal here comes from
  // CKA_MODIFIABLE alone.
  EXPECT_EQ(CKR_ATTRIBUTE_READ_ONLY, Set(e.get(), {A(CKA_LABEL, "x", 1)}));
  ObjectPtr f = MustMake(CKK_DES, {A(CKA_VALUE, kValue.data(), 8), A(CKA_ID, id, 2)});
  ASSERT_NE(nullptr, f);
  EXPECT_EQ(CKR_OK, Set(f.get(), {A(CKA_LABEL, "new", 3)}));
  char buf[8] = {};
  // Both attributes share one buffer: the ID starts at 0 and the label at 2. The ID is offered 8
  // bytes but fills 2, so the three label bytes follow directly and the first five bytes can be
  // compared at once.
  CK_ATTRIBUTE q[] = {A(CKA_ID, buf, 8), A(CKA_LABEL, buf + 2, 6)};
  const CK_ULONG two = 2;
  EXPECT_EQ(CKR_OK, f->GetAttributeValue(q, &two));
  EXPECT_EQ(2u, q[0].ulValueLen);
  EXPECT_EQ(std::string("\x07\x07new", 5), std::string(buf, 5));
  EXPECT_EQ(8u, ReadU32(f.get(), CKA_VALUE_LEN));
}

TEST_F(SecretKey, ValueOfASensitiveOrImportedKeyIsNeverReturned) {
  ObjectPtr sensitive = MustMake(CKK_DES3, {A(CKA_VALUE, kValue.data(), 24), A(CKA_SENSITIVE, &kTrue, 1)});
  ObjectPtr unextractable = MustMake(CKK_DES3, {A(CKA_VALUE, kValue.data(), 24), A(CKA_EXTRACTABLE, &kFalse, 1)});
  // This key is neither sensitive nor unextractable. Its value is still withheld because it was
  // supplied from outside; the generated keys in a later test do give theirs back.
  ObjectPtr imported = MustMake(CKK_DES3, {A(CKA_VALUE, kValue.data(), 24)});
  ASSERT_TRUE(sensitive && unextractable && imported);
  for (IObject* p : {sensitive.get(), unextractable.get(), imported.get()}) {
    // A length query, a buffer too small for 24 bytes and an ample one must all give the same
    // answer. A separate code for the small buffer, or a written length, would reveal something
    // about the value.
    for (CK_ULONG size : {0u, 8u, 300u}) {
      Bytes buf(300, 0xAA);
      CK_ATTRIBUTE a = A(CKA_VALUE, size ? buf.data() : nullptr, size);
      EXPECT_EQ(CKR_ATTRIBUTE_SENSITIVE, p->GetAttributeValue(&a, &kOne));
      EXPECT_EQ(CK_UNAVAILABLE_INFORMATION, a.ulValueLen);
      EXPECT_EQ(Bytes(300, 0xAA), buf);
    }
  }
  // The other attributes of the same call are still read.
  CK_BYTE sens = 0;
  Bytes buf(32);
  // The refused value comes first on purpose for this check: the call reports the error but must
  // still go on to the flag after it.
  CK_ATTRIBUTE q[] = {A(CKA_VALUE, buf.data(), 32), A(CKA_SENSITIVE, &sens, 1)};
  const CK_ULONG two = 2;
  EXPECT_EQ(CKR_ATTRIBUTE_SENSITIVE, sensitive->GetAttributeValue(q, &two));
  EXPECT_EQ(1, sens);
}

TEST_F(SecretKey, ImportedKeysEncryptAsOpenSslDoesWithTheValue) {
  // 37 is a multiple of neither 8 nor 16, so the last block is partly padding for each cipher in
  // the table.
  const Bytes plain = symmtest::Random(37);
  const struct {
    CK_KEY_TYPE type;
    stdAlgID alg;
    CK_ULONG len;
  } cases[] = {{CKK_DES3, CV_ALGID_3DES, 24},
               {CKK_DES, CV_ALGID_DES, 8},
               {CKK_CV_TOKEN_CIPHER3, CV_ALGID_TOKEN_CIPHER3, 16},
               {CKK_CV_SM4, CV_ALGID_SM4, 16}};
  for (const auto& c : cases) {
    // Commands of the previous row are dropped, or a card key imported there would be counted for
    // a software key here.
    card.device->sent.clear();
    ObjectPtr p = MustMake(c.type, {A(CKA_VALUE, kValue.data(), c.len)});
    ASSERT_NE(nullptr, p);
    const Bytes key(kValue.begin(), kValue.begin() + c.len);
    EXPECT_EQ(Want(c.alg, key, plain), Encrypt(p.get(), plain)) << std::hex << c.type;
    // Software keys stay off the card; the token's ciphers take the key into the card.
    const bool bCard = c.alg == CV_ALGID_TOKEN_CIPHER3 || c.alg == CV_ALGID_SM4;
    // The count is taken after both import and encryption, so a software key must not have sent
    // this command at either point.
    EXPECT_EQ(bCard, Count("80A00100") > 0) << std::hex << c.type;
  }
  // A key object that cannot take the value: a device error, and no key object.
  devtest::TestDevice noCard;
  // The device is declared before the object that points to it and so is destroyed after it. The
  // type and the length of 8 are valid, which leaves the device as the cause of the failure.
  CSecretKeyObj unbound(&noCard);
  const CK_KEY_TYPE des = CKK_DES;
  CK_ATTRIBUTE t[] = {A(CKA_CLASS, &kSecret, 4), A(CKA_KEY_TYPE, &des, 4), A(CKA_VALUE, kValue.data(), 8)};
  const CK_ULONG three = 3;
  EXPECT_EQ(CKR_DEVICE_ERROR, unbound.Create(t, &three));
  IKey* pKey = nullptr;
  EXPECT_EQ(CKR_OPERATION_NOT_INITIALIZED, unbound.GetIKey(&pKey));
}

TEST_F(SecretKey, GeneratedKeysComeFromTheCardAndReadBack) {
  CK_RV rv = 0;
  const CK_ULONG len16 = 16, len24 = 24, len8 = 8;
  Make(CKK_DES3, {A(CKA_VALUE_LEN, &len16, 4)}, &rv, SAFE_OBJ_ATTR_GENERATE);
  EXPECT_EQ(CKR_ATTRIBUTE_VALUE_INVALID, rv);
  // For AES a bad length of 8 is reported as such, while the valid 16 below gets as far as the
  // unsupported mechanism. The length is therefore checked first.
  Make(CKK_AES, {A(CKA_VALUE_LEN, &len8, 4)}, &rv, SAFE_OBJ_ATTR_GENERATE);
  EXPECT_EQ(CKR_ATTRIBUTE_VALUE_INVALID, rv);
  Make(CKK_AES, {A(CKA_VALUE_LEN, &len16, 4)}, &rv, SAFE_OBJ_ATTR_GENERATE);
  EXPECT_EQ(CKR_MECHANISM_INVALID, rv);
  Make(CKK_DES3, {A(CKA_VALUE, kValue.data(), 24)}, &rv, SAFE_OBJ_ATTR_GENERATE);
  EXPECT_EQ(CKR_TEMPLATE_INCONSISTENT, rv);

  const Bytes plain = symmtest::Random(21);
  // The first two rows differ only in naming the length: without CKA_VALUE_LEN the key type
  // decides it, and both must give 24 bytes.
  const struct {
    CK_KEY_TYPE type;
    stdAlgID alg;
    std::vector<CK_ATTRIBUTE> extra;
    CK_ULONG len;
  } cases[] = {{CKK_DES3, CV_ALGID_3DES, {}, 24},
               {CKK_DES3, CV_ALGID_3DES, {A(CKA_VALUE_LEN, &len24, 4)}, 24},
               {CKK_CV_TOKEN_CIPHER3, CV_ALGID_TOKEN_CIPHER3, {}, 16},
               {CKK_CV_TOKEN_CIPHER5, CV_ALGID_TOKEN_CIPHER5, {A(CKA_VALUE_LEN, &len16, 4)}, 16}};
  // Empty at first, so the first comparison passes by itself; from the second row on, it catches a
  // key equal to the one generated just before.
  Bytes previous;
  for (const auto& c : cases) {
    card.device->sent.clear();
    ObjectPtr p = MustMake(c.type, c.extra, SAFE_OBJ_ATTR_GENERATE);
    ASSERT_NE(nullptr, p);
    // The last byte of the command, 0x18, is 24. One request of that size is expected for each
    // key, including the 16-byte ones, which need only part of it.
    EXPECT_EQ(1u, Count("0084000018")) << "the key bytes are the card's random numbers";
    EXPECT_EQ(c.len, ReadU32(p.get(), CKA_VALUE_LEN));
    // With a null pointer the call only reports the length. The attribute is built anew before
    // each read because the call overwrites its length, for example with
    // CK_UNAVAILABLE_INFORMATION after the 8-byte buffer.
    CK_ATTRIBUTE q = A(CKA_VALUE, nullptr, 0);
    EXPECT_EQ(CKR_OK, p->GetAttributeValue(&q, &kOne));
    EXPECT_EQ(c.len, q.ulValueLen);
    Bytes value(64, 0xAA);
    q = A(CKA_VALUE, value.data(), 8);
    EXPECT_EQ(CKR_BUFFER_TOO_SMALL, p->GetAttributeValue(&q, &kOne));
    EXPECT_EQ(CK_UNAVAILABLE_INFORMATION, q.ulValueLen);
    q = A(CKA_VALUE, value.data(), 64);
    ASSERT_EQ(CKR_OK, p->GetAttributeValue(&q, &kOne));
    ASSERT_EQ(c.len, q.ulValueLen);
    // The unused rest of the 64-byte buffer is cut off, as the exact key is needed below.
    value.resize(c.len);
    EXPECT_NE(value, previous);
    previous = value;
    // The value that was read back is used as the key for the expected ciphertext. Agreement shows
    // that the returned bytes are the ones the key object really works with.
    EXPECT_EQ(Want(c.alg, value, plain), Encrypt(p.get(), plain)) << std::hex << c.type;
    // Once sensitive, the value is gone for good.
    EXPECT_EQ(CKR_OK, Set(p.get(), {A(CKA_SENSITIVE, &kTrue, 1)}));
    q = A(CKA_VALUE, value.data(), 64);
    // The same 64-byte room was enough a moment ago, so the refusal is due to the new flag and not
    // to the buffer.
    EXPECT_EQ(CKR_ATTRIBUTE_SENSITIVE, p->GetAttributeValue(&q, &kOne));
  }
}

TEST_F(SecretKey, MatchingComparesTheFlagsAndTheLengthButNeverTheValue) {
  ObjectPtr p = MustMake(CKK_DES, {A(CKA_VALUE, kValue.data(), 8), A(CKA_SIGN, &kFalse, 1)});
  ASSERT_NE(nullptr, p);
  const CK_ULONG len8 = 8, len16 = 16, des = CKK_DES;
  const CK_BYTE b0 = 0, b1 = 1;
  // Each row is matched on its own. A length attribute of 8 matches when given as 4 bytes but not
  // as 1 byte, so the size must agree as well as the number. The true key value does not match
  // either, so a search cannot be used to test guesses.
  const struct {
    CK_ATTRIBUTE attr;
    bool bMatch;
  } cases[] = {
      {A(CKA_SIGN, &b0, 1), true},         {A(CKA_SIGN, &b1, 1), false},
      {A(CKA_ENCRYPT, &b1, 1), true},      {A(CKA_NEVER_EXTRACTABLE, &b0, 1), true},
      {A(CKA_VALUE_LEN, &len8, 4), true},  {A(CKA_VALUE_LEN, &len16, 4), false},
      {A(CKA_VALUE_LEN, &len8, 1), false}, {A(CKA_KEY_TYPE, &des, 4), true},
      {A(CKA_CLASS, &kSecret, 4), true},   {A(CKA_VALUE, kValue.data(), 8), false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.bMatch, p->Match(&c.attr, &kOne)) << std::hex << c.attr.type;
}

TEST_F(SecretKey, GetIKeyWithoutAKeyObjectLogsAndRefuses) {
  devtest::ReadLog();
  CSecretKeyObj fresh(dev());
  IKey* pKey = nullptr;
  // Construction alone makes no key object. The output pointer stays null, and a null output
  // argument below is told apart by its own code and message.
  EXPECT_EQ(CKR_OPERATION_NOT_INITIALIZED, fresh.GetIKey(&pKey));
  EXPECT_EQ(nullptr, pKey);
  EXPECT_NE(std::string::npos, devtest::ReadLog().find("m_pIKey is NULL!"));
  EXPECT_EQ(CKR_ARGUMENTS_BAD, fresh.GetIKey(nullptr));
  EXPECT_NE(std::string::npos, devtest::ReadLog().find("ppIKey is NULL!"));
}

TEST_F(SecretKey, CopiesShareTheKeyObjectUntilTheLastLetsGo) {
  const Bytes plain = symmtest::Random(16);
  // One type is computed in software and the other on the card, so sharing is checked for both
  // kinds of key object.
  for (CK_KEY_TYPE type : {CKK_DES3, CKK_CV_TOKEN_CIPHER3}) {
    const CK_ULONG len = type == CKK_DES3 ? 24 : 16;
    const stdAlgID alg = type == CKK_DES3 ? CV_ALGID_3DES : CV_ALGID_TOKEN_CIPHER3;
    const Bytes key(kValue.begin(), kValue.begin() + len);
    ObjectPtr source = MustMake(type, {A(CKA_VALUE, kValue.data(), len)});
    ASSERT_NE(nullptr, source);
    ObjectPtr copy;
    ASSERT_EQ(CKR_OK, Copy(source.get(), {A(CKA_LABEL, "copy", 4)}, &copy));
    IKey* a = nullptr;
    IKey* b = nullptr;
    ASSERT_EQ(CKR_OK, source->GetIKey(&a));
    ASSERT_EQ(CKR_OK, copy->GetIKey(&b));
    // Equal pointers show that the copy holds the very same key object and not a second import,
    // while the handles still differ because each object has its own identity.
    EXPECT_EQ(a, b);
    EXPECT_EQ(len, ReadU32(copy.get(), CKA_VALUE_LEN));
    EXPECT_NE(source->GetHandle(), copy->GetHandle());

    // The source takes a new key: the copy keeps the old one.
    auto* pSource = dynamic_cast<CSecretKeyObj*>(source.get());
    ASSERT_NE(nullptr, pSource);
    // The second key is the end of kValue read backwards, starting 0xf0, 0xe1, so it has the right
    // length and differs from the first.
    Bytes other(kValue.rbegin(), kValue.rbegin() + len);
    const CK_KEY_TYPE t = type;
    CK_ATTRIBUTE reimport[] = {A(CKA_CLASS, &kSecret, 4), A(CKA_KEY_TYPE, &t, 4), A(CKA_VALUE, other.data(), len)};
    const CK_ULONG three = 3;
    const CK_ULONG mode = SAFE_OBJ_ATTR_CREATE;
    // SetAttrValue takes the mode from the caller, so CREATE can be used to import a value into a
    // finished object; in SET mode CKA_VALUE is read-only.
    ASSERT_EQ(CKR_OK, pSource->SetAttrValue(&mode, reimport, &three));
    EXPECT_EQ(Want(alg, other, plain), Encrypt(source.get(), plain));
    // The source has to switch to another key object. Loading the new value into the shared one
    // would change the copy's key as well, and this comparison would fail.
    EXPECT_EQ(Want(alg, key, plain), Encrypt(copy.get(), plain));

    // The copy outlives its source.
    source->Destroy();
    // release() gives up the pointer without running the deleter, so the object is neither deleted
    // nor used by the test after Destroy. The copy must then still encrypt with the first key.
    source.release();
    EXPECT_EQ(Want(alg, key, plain), Encrypt(copy.get(), plain)) << std::hex << type;
  }
}

}  // namespace

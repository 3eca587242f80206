// The object base through two small classes built on it the way the concrete classes are: a data
// object with a value on the storage level, and a certificate with an issuer field on the
// certificate level. The factory, the fill sequence, reading, matching, validation by level, Copy,
// the handles, and the DER and value helpers.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "ZUZudaRudiri/Object/CObjCert.h"
#include "ZUZudaRudiri/Object/CStorage.h"
#include "ZUZudaRudiri/Object/ObjectHelpers.h"
#include "ZUZudaRudiri/TokenMgr/CTokenMgr.h"

namespace {

// A made-up address that the tests only pass on and compare, so nothing run here may call through
// it. It has to be non-null because CreateIObject refuses a null owner with CKR_ARGUMENTS_BAD.
IDevice* const kOwner = reinterpret_cast<IDevice*>(0x1000);
// Written by TestData::Clone. When Copy refuses a template it hands back no object, so this handle
// is the one trace by which a test can look up what became of the clone.
CK_OBJECT_HANDLE g_lastCloneHandle = 0;

// Stores the pointer, not a copy, so the value must outlive the attribute. The const is cast away
// because the same struct also serves as an output buffer and as a template the factory may
// rewrite; a pointer to a real constant may only go where the callee just reads.
CK_ATTRIBUTE A(CK_ATTRIBUTE_TYPE type, const void* pv, CK_ULONG len) {
  return CK_ATTRIBUTE{type, const_cast<void*>(pv), len};
}

// Templates need addresses, so these values are named objects. The tests give 4 as the length of
// the CK_ULONG ones, which fits platforms where that type is four bytes wide.
const CK_ULONG kData = CKO_DATA, kCert = CKO_CERTIFICATE, kX509 = CKC_X_509;
const CK_BBOOL kTrue = 1, kFalse = 0;

// A data object: CKA_VALUE on its own level, accepted in modes 1, 2 and 4.
class TestData : public CStorage {
 public:
  explicit TestData(IDevice* pOwner) : CStorage(pOwner) {}
  static IObject* Make(IDevice* pOwner) { return new TestData(pOwner); }

  // Approves CKA_VALUE itself and hands each other attribute to CStorage singly, with a count of
  // one, so the base never sees the type it does not own. The first refusal ends the check and is
  // the result.
  CK_RV IsValidateAttribute(const CK_ULONG* pulMode, const CK_ATTRIBUTE* pTemplate, const CK_ULONG* pulCount) override {
    if (pulMode == nullptr || pTemplate == nullptr || pulCount == nullptr || *pulCount == 0) return CKR_ARGUMENTS_BAD;
    // This stands before the loop because CKA_VALUE is not passed to CStorage: without it the
    // value of an unmodifiable object could still be set.
    if (*pulMode == SAFE_OBJ_ATTR_SET && !IsModifiable()) return CKR_ATTRIBUTE_READ_ONLY;
    for (CK_ULONG i = 0; i < *pulCount; ++i) {
      CK_RV rv = CKR_OK;
      if (pTemplate[i].type != CKA_VALUE)
        rv = CStorage::IsValidateAttribute(pulMode, &pTemplate[i], CV_ONE_ATTRIBUTE());
      if (rv != CKR_OK) return rv;
    }
    return CKR_OK;
  }
  // Works on local copies and commits only after all checks have passed, so a refused template
  // leaves the object as it was. The mode is ignored, since validation by mode is the job of
  // IsValidateAttribute.
  CK_RV SetAttrValue(const CK_ULONG*, const CK_ATTRIBUTE* pTemplate, const CK_ULONG* pulCount) override {
    CAttributeMap map;
    CK_RV rv = map.Insert(pTemplate, *pulCount);
    // Starting from the current values lets a partial template work: setting just CKA_LABEL keeps
    // the class and the flags already stored.
    CV_STORAGE_VALUES values = GetStorageValues();
    if (rv == CKR_OK) rv = ReadStorageValues(map, &values, 2);
    CK_ATTRIBUTE value = {CKA_VALUE, nullptr, 0};
    // Tells a template without CKA_VALUE, which leaves m_value alone, from one that carries it.
    const bool bValue = rv == CKR_OK && map.GetAttr(&value) == CKR_OK;
    // The first fill must bring CKA_CLASS. On later fills the class is already in the values taken
    // from the object, so the template may omit it.
    if (rv == CKR_OK && values.ulClass == CKO_INVALID) rv = CKR_TEMPLATE_INCOMPLETE;
    if (rv == CKR_OK) {
      SetStorageValues(values);
      if (bValue)
        m_value.assign(static_cast<CK_BYTE*>(value.pValue), static_cast<CK_BYTE*>(value.pValue) + value.ulValueLen);
    }
    // Reached on success and failure alike, also when GetAttr was never called and the pointer is
    // still null. It must come after the assign above, which reads from this buffer.
    FreeAttrValue(value.pValue);
    return rv;
  }
  // Serves CKA_VALUE from m_value and asks CStorage for the rest, one attribute at a time. A
  // failure does not stop the loop, so later attributes still get their values and lengths.
  CK_RV GetAttributeValue(CK_ATTRIBUTE* pTemplate, const CK_ULONG* pulCount) override {
    if (pTemplate == nullptr || pulCount == nullptr || *pulCount == 0) return CKR_ARGUMENTS_BAD;
    CK_RV rvFirst = CKR_OK;
    for (CK_ULONG i = 0; i < *pulCount; ++i) {
      CK_RV rv;
      if (pTemplate[i].type == CKA_VALUE) {
        const CK_ULONG ulLen = static_cast<CK_ULONG>(m_value.size());
        rv = CopyAttrValue(&pTemplate[i], m_value.data(), &ulLen);
      } else {
        rv = CStorage::GetAttributeValue(&pTemplate[i], CV_ONE_ATTRIBUTE());
      }
      // Keeps the earliest failure: with results OK, too small, type invalid, the caller gets too
      // small.
      if (rvFirst == CKR_OK) rvFirst = rv;
    }
    return rvFirst;
  }
  // Builds a second object for the same owner, with a handle of its own, then copies the storage
  // level and the value separately because CopyStorageFrom knows nothing of m_value. A field added
  // to this class must be copied here too. The receiver of the pointer deletes the object.
  CK_RV Clone(IObject** ppObject) override {
    TestData* p = new TestData(GetOwnerDevice());
    p->CopyStorageFrom(*this);
    p->m_value = m_value;
    // Noted before returning, while the clone surely exists; Copy may delete it straight
    // afterwards.
    g_lastCloneHandle = p->GetHandle();
    *ppObject = p;
    return CKR_OK;
  }

  std::vector<CK_BYTE> m_value;
};

// A certificate: its issuer as one DER element in a 128-byte field.
class TestCert : public CObjCert {
 public:
  explicit TestCert(IDevice* pOwner) : CObjCert(pOwner) {}
  static IObject* Make(IDevice* pOwner) { return new TestCert(pOwner); }

  // Lets CKA_ISSUER pass in any mode and leaves other types to CObjCert one by one. The count and
  // the template are read at once, so both must be non-null.
  CK_RV IsValidateAttribute(const CK_ULONG* pulMode, const CK_ATTRIBUTE* pTemplate, const CK_ULONG* pulCount) override {
    for (CK_ULONG i = 0; i < *pulCount; ++i) {
      CK_RV rv = CKR_OK;
      if (pTemplate[i].type != CKA_ISSUER)
        rv = CObjCert::IsValidateAttribute(pulMode, &pTemplate[i], CV_ONE_ATTRIBUTE());
      if (rv != CKR_OK) return rv;
    }
    return CKR_OK;
  }
  // Follows the same pattern as the data object: read everything into locals, leave on the first
  // error, then store. The certificate type is read beside the storage values because it belongs
  // to the level above them.
  CK_RV SetAttrValue(const CK_ULONG*, const CK_ATTRIBUTE* pTemplate, const CK_ULONG* pulCount) override {
    CAttributeMap map;
    CK_RV rv = map.Insert(pTemplate, *pulCount);
    CV_STORAGE_VALUES values = GetStorageValues();
    CK_CERTIFICATE_TYPE ulType = GetCertificateType();
    if (rv == CKR_OK) rv = ReadStorageValues(map, &values, 4);
    if (rv == CKR_OK) rv = ReadCertificateType(map, &ulType);
    CK_ATTRIBUTE issuer = {CKA_ISSUER, nullptr, 0};
    // Zeroed first, so a short issuer is followed by zeros: a 5-byte element leaves 123 zero bytes
    // behind it.
    CK_BYTE field[128] = {};
    if (rv == CKR_OK && map.GetAttr(&issuer) == CKR_OK)
      rv = CopyDerElement(field, sizeof(field), static_cast<CK_BYTE*>(issuer.pValue), issuer.ulValueLen);
    // Freed before the early return so that the error path releases it too. The bytes needed have
    // already been copied into the local field.
    FreeAttrValue(issuer.pValue);
    // Nothing has been written to the object up to here; a setter moved above this line would
    // leave a half-changed certificate after an error.
    if (rv != CKR_OK) return rv;
    SetStorageValues(values);
    SetCertificateType(ulType);
    std::memcpy(m_issuer, field, sizeof(field));
    return CKR_OK;
  }
  // Fails on purpose and leaves the output pointer alone, so a null result seen after Copy must
  // have been written by Copy itself.
  CK_RV Clone(IObject**) override { return CKR_HOST_MEMORY; }

  CK_BYTE m_issuer[128] = {};
};

// Swaps the two test classes into the factory's maker table for each test. The table is shared by
// the whole process, so what was registered before is kept and put back, or later tests would
// build these classes.
class ObjectBase : public ::testing::Test {
 protected:
  void SetUp() override {
    m_prevData = SetObjectMaker(CV_OBJ_DATA, &TestData::Make);
    m_prevCert = SetObjectMaker(CV_OBJ_CERT_X509, &TestCert::Make);
  }
  void TearDown() override {
    SetObjectMaker(CV_OBJ_DATA, m_prevData);
    SetObjectMaker(CV_OBJ_CERT_X509, m_prevCert);
  }

  // A data object made by the factory and filled with Create.
  TestData* NewData(std::vector<CK_ATTRIBUTE> t, CK_RV* pRv = nullptr) {
    // The template goes to the factory, which picks the maker, and then to Create, which fills the
    // object. Passing pRv means a failing Create is expected; the object is returned even then,
    // and the caller deletes it.
    CK_ULONG n = static_cast<CK_ULONG>(t.size());
    IObject* p = nullptr;
    // An ASSERT macro cannot be used here, since it returns without a value and this function has
    // a result.
    EXPECT_EQ(CKR_OK, IObject::CreateIObject(kOwner, t.data(), &n, &p));
    const CK_RV rv = p->Create(t.data(), &n);
    if (pRv) {
      *pRv = rv;
    } else {
      EXPECT_EQ(CKR_OK, rv);
    }
    // The cast holds only for templates whose class is CKO_DATA, because that kind is the one
    // registered with TestData::Make.
    return static_cast<TestData*>(p);
  }

  PFN_CV_OBJECT_MAKER m_prevData = nullptr, m_prevCert = nullptr;
};

TEST_F(ObjectBase, FactoryPicksTheClass) {
  const CK_ULONG kPub = CKO_PUBLIC_KEY, kPriv = CKO_PRIVATE_KEY, kSecret = CKO_SECRET_KEY, kFive = 5;
  const CK_ULONG kRsa = CKK_RSA, kOne = 1, kTwo = 2, kDes2 = CKK_DES2, kAes = CKK_AES, kGeneric = CKK_GENERIC_SECRET;
  // Zero is also the number of CKO_DATA and CKK_RSA, so a refusal of this value can only be due to
  // its two-byte length.
  const WORD wShort = 0;
  struct Case {
    const char* name;
    std::vector<CK_ATTRIBUTE> t;
    CK_RV rv;
    // Compared only for rows that expect CKR_OK; in the failing rows CV_OBJ_DATA is a filler.
    CV_OBJECT_KIND kind;
  } cases[] = {
      {"no class", {A(CKA_LABEL, "x", 1)}, CKR_ATTRIBUTE_VALUE_INVALID, CV_OBJ_DATA},
      {"class without value", {A(CKA_CLASS, nullptr, 4)}, CKR_ATTRIBUTE_VALUE_INVALID, CV_OBJ_DATA},
      {"class of two bytes", {A(CKA_CLASS, &wShort, 2)}, CKR_ATTRIBUTE_VALUE_INVALID, CV_OBJ_DATA},
      {"class of eight bytes", {A(CKA_CLASS, "\0\0\0\0\0\0\0\0", 8)}, CKR_ATTRIBUTE_VALUE_INVALID, CV_OBJ_DATA},
      {"data", {A(CKA_CLASS, &kData, 4)}, CKR_OK, CV_OBJ_DATA},
      // Values the class rules do not read are left to the class.
      {"data with a short key type", {A(CKA_CLASS, &kData, 4), A(CKA_KEY_TYPE, &wShort, 2)}, CKR_OK, CV_OBJ_DATA},
      {"the last class counts",
       {A(CKA_CLASS, &kData, 4), A(CKA_CLASS, &kCert, 4)},
       CKR_ATTRIBUTE_TYPE_INVALID,
       CV_OBJ_DATA},
      {"a bad last class counts",
       {A(CKA_CLASS, &kData, 4), A(CKA_CLASS, nullptr, 0)},
       CKR_ATTRIBUTE_VALUE_INVALID,
       CV_OBJ_DATA},
      {"certificate without type", {A(CKA_CLASS, &kCert, 4)}, CKR_ATTRIBUTE_TYPE_INVALID, CV_OBJ_DATA},
      {"X.509", {A(CKA_CERTIFICATE_TYPE, &kX509, 4), A(CKA_CLASS, &kCert, 4)}, CKR_OK, CV_OBJ_CERT_X509},
      {"attribute certificate", {A(CKA_CLASS, &kCert, 4), A(CKA_CERTIFICATE_TYPE, &kOne, 4)}, CKR_OK, CV_OBJ_CERT_ATTR},
      {"other certificate",
       {A(CKA_CLASS, &kCert, 4), A(CKA_CERTIFICATE_TYPE, &kTwo, 4)},
       CKR_ATTRIBUTE_TYPE_INVALID,
       CV_OBJ_DATA},
      {"certificate type without value",
       {A(CKA_CLASS, &kCert, 4), A(CKA_CERTIFICATE_TYPE, nullptr, 4)},
       CKR_ATTRIBUTE_VALUE_INVALID,
       CV_OBJ_DATA},
      {"public key without type", {A(CKA_CLASS, &kPub, 4)}, CKR_TEMPLATE_INCOMPLETE, CV_OBJ_DATA},
      {"public RSA", {A(CKA_CLASS, &kPub, 4), A(CKA_KEY_TYPE, &kRsa, 4)}, CKR_OK, CV_OBJ_PUBLIC_KEY_RSA},
      {"public of type 1",
       {A(CKA_CLASS, &kPub, 4), A(CKA_KEY_TYPE, &kOne, 4)},
       CKR_ATTRIBUTE_VALUE_INVALID,
       CV_OBJ_DATA},
      {"private RSA", {A(CKA_CLASS, &kPriv, 4), A(CKA_KEY_TYPE, &kRsa, 4)}, CKR_OK, CV_OBJ_PRIVATE_KEY_RSA},
      {"private without type", {A(CKA_CLASS, &kPriv, 4)}, CKR_TEMPLATE_INCOMPLETE, CV_OBJ_DATA},
      {"secret without type", {A(CKA_CLASS, &kSecret, 4)}, CKR_TEMPLATE_INCOMPLETE, CV_OBJ_DATA},
      {"secret DES2",
       {A(CKA_CLASS, &kSecret, 4), A(CKA_KEY_TYPE, &kDes2, 4)},
       CKR_ATTRIBUTE_VALUE_INVALID,
       CV_OBJ_DATA},
      {"secret AES", {A(CKA_CLASS, &kSecret, 4), A(CKA_KEY_TYPE, &kAes, 4)}, CKR_OK, CV_OBJ_SECRET_KEY},
      {"secret generic", {A(CKA_CLASS, &kSecret, 4), A(CKA_KEY_TYPE, &kGeneric, 4)}, CKR_OK, CV_OBJ_SECRET_KEY},
      {"secret type of two bytes",
       {A(CKA_CLASS, &kSecret, 4), A(CKA_KEY_TYPE, &wShort, 2)},
       CKR_ATTRIBUTE_VALUE_INVALID,
       CV_OBJ_DATA},
      {"class 5", {A(CKA_CLASS, &kFive, 4)}, CKR_ATTRIBUTE_TYPE_INVALID, CV_OBJ_DATA},
  };
  // The reference is not const because SelectObjectKind takes a writable template: it may replace
  // a key type in place, as the loop further down shows.
  for (Case& c : cases) {
    CV_OBJECT_KIND kind = CV_OBJ_DATA;
    EXPECT_EQ(c.rv, SelectObjectKind(c.t.data(), static_cast<CK_ULONG>(c.t.size()), &kind)) << c.name;
    if (c.rv == CKR_OK) {
      EXPECT_EQ(c.kind, kind) << c.name;
    }
  }

  // The token-cipher types 0x201 and 0x202 become 0x80000001 in the caller's template.
  for (CK_ULONG ulType : {0x201u, 0x202u}) {
    // The attribute points at the loop variable itself, so the replacement made by
    // SelectObjectKind shows up in ulType.
    CK_ATTRIBUTE t[] = {A(CKA_CLASS, &kSecret, 4), A(CKA_KEY_TYPE, &ulType, 4)};
    CV_OBJECT_KIND kind = CV_OBJ_DATA;
    EXPECT_EQ(CKR_OK, SelectObjectKind(t, 2, &kind));
    EXPECT_EQ(CV_OBJ_SECRET_KEY, kind);
    EXPECT_EQ(CKK_CV_TOKEN_CIPHER3, ulType);
  }
  // A short value is neither read past nor written past (the sanitizer build sees a stray access).
  CK_BYTE shortType[3] = {0x01, 0x02, 0x00};
  // In little-endian order the bytes 01 02 00 spell 0x201 with the top byte missing, so code that
  // ignored the length could take it for a token-cipher type and write four bytes back.
  CK_ATTRIBUTE t[] = {A(CKA_CLASS, &kSecret, 4), A(CKA_KEY_TYPE, shortType, 3)};
  CV_OBJECT_KIND kind;
  EXPECT_EQ(CKR_ATTRIBUTE_VALUE_INVALID, SelectObjectKind(t, 2, &kind));
  EXPECT_EQ(0, std::memcmp(shortType, "\x01\x02\x00", 3));
}

TEST_F(ObjectBase, FactoryArgumentsAndConstruction) {
  CK_ATTRIBUTE t[] = {A(CKA_CLASS, &kData, 4)};
  CK_ULONG n = 1, zero = 0;
  // The non-null start value makes the null check below meaningful: the output is cleared even
  // when the arguments are refused.
  IObject* p = reinterpret_cast<IObject*>(0x1);
  EXPECT_EQ(CKR_ARGUMENTS_BAD, IObject::CreateIObject(kOwner, t, &zero, &p));
  EXPECT_EQ(nullptr, p);
  EXPECT_EQ(CKR_ARGUMENTS_BAD, IObject::CreateIObject(kOwner, nullptr, &n, &p));
  EXPECT_EQ(CKR_ARGUMENTS_BAD, IObject::CreateIObject(nullptr, t, &n, &p));
  EXPECT_EQ(CKR_ARGUMENTS_BAD, IObject::CreateIObject(kOwner, t, &n, nullptr));

  // A class nobody registered yet is refused, not made.
  const CK_ULONG kPub = CKO_PUBLIC_KEY, kRsa = CKK_RSA;
  CK_ATTRIBUTE pub[] = {A(CKA_CLASS, &kPub, 4), A(CKA_KEY_TYPE, &kRsa, 4)};
  // TearDown restores just the data and X.509 makers, so this test must keep and put back the RSA
  // one itself.
  PFN_CV_OBJECT_MAKER prev = SetObjectMaker(CV_OBJ_PUBLIC_KEY_RSA, nullptr);
  // Both attributes must count. With the class alone the rules would already answer
  // CKR_TEMPLATE_INCOMPLETE and the empty maker entry would never be reached.
  n = 2;
  EXPECT_EQ(CKR_FUNCTION_NOT_SUPPORTED, IObject::CreateIObject(kOwner, pub, &n, &p));
  SetObjectMaker(CV_OBJ_PUBLIC_KEY_RSA, prev);

  // The object is made with its owner, no class yet and a handle of the token manager's map.
  n = 1;
  ASSERT_EQ(CKR_OK, IObject::CreateIObject(kOwner, t, &n, &p));
  TestData* pData = static_cast<TestData*>(p);
  EXPECT_EQ(kOwner, pData->GetOwnerDevice());
  // The factory reads CKA_CLASS just to choose a maker; the object learns its class when Create
  // stores the template.
  EXPECT_EQ(CKO_INVALID, pData->GetObjectClass());
  // Taken before the delete, as the object cannot be asked for it afterwards. The last check then
  // shows that destruction removes the entry from the map.
  const CK_OBJECT_HANDLE h = p->GetHandle();
  ASSERT_NE(0u, h);
  EXPECT_EQ(p, CTokenMgr::GetInstance()->GetObject(h));
  delete p;
  EXPECT_EQ(nullptr, CTokenMgr::GetInstance()->GetObject(h));
}

TEST_F(ObjectBase, CreateFillsAndRefuses) {
  TestData* p =
      NewData({A(CKA_CLASS, &kData, 4), A(CKA_TOKEN, &kTrue, 1), A(CKA_LABEL, "abc", 3), A(CKA_VALUE, "v1", 2)});
  EXPECT_EQ(CKO_DATA, p->GetObjectClass());
  EXPECT_EQ(1, p->IsTokenObject());
  EXPECT_EQ(1, p->IsModifiable());
  char label[8];
  p->GetLabelText(label, sizeof(label));
  EXPECT_STREQ("abc", label);
  delete p;

  // One byte above the limit of 260, the smallest label that must be refused.
  const std::string longLabel(261, 'L');
  struct Case {
    const char* name;
    std::vector<CK_ATTRIBUTE> t;
    CK_RV rv;
  } cases[] = {
      // The map's code comes before any code of the levels.
      {"class twice", {A(CKA_CLASS, &kData, 4), A(CKA_CLASS, &kData, 4)}, CKR_TEMPLATE_INCONSISTENT},
      {"unknown type before a read-only one", {A(CKA_CLASS, &kData, 4), A(0x13, "x", 1)}, CKR_ATTRIBUTE_TYPE_INVALID},
      {"type no level owns", {A(CKA_CLASS, &kData, 4), A(CKA_MODULUS, "m", 1)}, CKR_ATTRIBUTE_TYPE_INVALID},
      {"empty token value", {A(CKA_CLASS, &kData, 4), A(CKA_TOKEN, nullptr, 1)}, CKR_ATTRIBUTE_VALUE_INVALID},
      {"two-byte token value", {A(CKA_CLASS, &kData, 4), A(CKA_TOKEN, "\1\0", 2)}, CKR_BUFFER_TOO_SMALL},
      {"label over 260 bytes", {A(CKA_CLASS, &kData, 4), A(CKA_LABEL, longLabel.c_str(), 261)}, CKR_BUFFER_TOO_SMALL},
      // The card file of a token object is the system's to give, never an application's.
      {"card file id", {A(CKA_CLASS, &kData, 4), A(CKA_CV_OBJECT_FID, "\x02\xEF", 2)}, CKR_ATTRIBUTE_TYPE_INVALID},
      {"card algorithm byte", {A(CKA_CLASS, &kData, 4), A(CKA_CV_CARD_ALGID, "\xA1", 1)}, CKR_ATTRIBUTE_TYPE_INVALID},
  };
  for (Case& c : cases) {
    CK_RV rv = CKR_OK;
    // The factory reads the last class; Create checks the whole template.
    TestData* q = NewData(c.t, &rv);
    EXPECT_EQ(c.rv, rv) << c.name;
    // Zero means no card file was set. Had the refused bytes 02 EF got through, a little-endian
    // read would give 0xEF02 here.
    EXPECT_EQ(0, q->GetObjectFID()) << c.name;
    delete q;
  }
  // The same for the other application modes.
  TestData* q = NewData({A(CKA_CLASS, &kData, 4)});
  const CK_ATTRIBUTE fid[] = {A(CKA_CV_OBJECT_FID, "\x02\xEF", 2)};
  const CK_ULONG one = 1;
  // The object was made without CKA_MODIFIABLE and is therefore modifiable, so a read-only refusal
  // cannot hide the type code expected here.
  EXPECT_EQ(CKR_ATTRIBUTE_TYPE_INVALID, q->SetAttributeValue(fid, &one));
  EXPECT_EQ(CKR_ATTRIBUTE_TYPE_INVALID, q->Generate(fid, &one));
  EXPECT_EQ(CKR_ATTRIBUTE_TYPE_INVALID, q->CreateWithoutValue(fid, &one));
  IObject* pCopy = reinterpret_cast<IObject*>(0x1);
  EXPECT_EQ(CKR_ATTRIBUTE_TYPE_INVALID, q->Copy(fid, &one, &pCopy));
  EXPECT_EQ(nullptr, pCopy);
  EXPECT_EQ(0, q->GetObjectFID());
  EXPECT_EQ(CKR_ARGUMENTS_BAD, q->Create(nullptr, &one));
  delete q;
}

TEST_F(ObjectBase, InternalTemplatesGiveTheCardFile) {
  const WORD wFid = 0xEF61;
  const CK_ATTRIBUTE t[] = {A(CKA_CLASS, &kData, 4), A(CKA_TOKEN, &kTrue, 1), A(CKA_CV_OBJECT_FID, &wFid, 2)};
  const CK_ULONG n = 3;
  TestData obj(kOwner);
  // The object is built directly, without the factory, and filled by the path that accepts
  // CKA_CV_OBJECT_FID, which Create refuses in the test above.
  ASSERT_EQ(CKR_OK, obj.FillFromInternalTemplate(SAFE_OBJ_ATTR_CREATE, t, &n));
  EXPECT_EQ(0xEF61, obj.GetObjectFID());
  WORD w = 0;
  CK_ATTRIBUTE get[] = {A(CKA_CV_OBJECT_FID, &w, 2)};
  const CK_ULONG one = 1;
  EXPECT_EQ(CKR_OK, obj.GetAttributeValue(get, &one));
  EXPECT_EQ(0xEF61, w);
  // Uses the buffer that GetAttributeValue has just filled with 0xEF61, so what is read from an
  // object also finds it.
  EXPECT_TRUE(obj.Match(get, &one));
  // Repeated and unknown types are refused from internal templates too.
  const CK_ATTRIBUTE twice[] = {A(CKA_LABEL, "a", 1), A(CKA_LABEL, "b", 1)};
  const CK_ULONG two = 2;
  EXPECT_EQ(CKR_TEMPLATE_INCONSISTENT, obj.FillFromInternalTemplate(SAFE_OBJ_ATTR_SET, twice, &two));
}

TEST_F(ObjectBase, Reading) {
  TestData* p = NewData({A(CKA_CLASS, &kData, 4), A(CKA_LABEL, "label", 5), A(CKA_VALUE, "12345", 5)});
  const CK_ULONG one = 1, three = 3;
  // A NULL value asks for the length.
  CK_ATTRIBUTE cls = A(CKA_CLASS, nullptr, 0);
  EXPECT_EQ(CKR_OK, p->GetAttributeValue(&cls, &one));
  // The length of a CK_ULONG. Label and value would give 5, their byte count.
  EXPECT_EQ(4u, cls.ulValueLen);
  // A short buffer is not written and gets the unavailable length.
  CK_BYTE two[2] = {0x55, 0x55};
  cls = A(CKA_CLASS, two, 2);
  EXPECT_EQ(CKR_BUFFER_TOO_SMALL, p->GetAttributeValue(&cls, &one));
  EXPECT_EQ(CK_UNAVAILABLE_INFORMATION, cls.ulValueLen);
  EXPECT_EQ(0x55, two[0]);

  // Every attribute is processed; the first failure is the result.
  char label[16] = {}, value[2] = {};
  CK_BBOOL b = 9;
  // Three outcomes in one call: an unknown type, five value bytes for a two-byte buffer, and a
  // label that fits. The result must be the code of the first, while the third is still filled in.
  CK_ATTRIBUTE t[] = {A(0x80000005, nullptr, 0), A(CKA_VALUE, value, 2), A(CKA_LABEL, label, 16)};
  EXPECT_EQ(CKR_ATTRIBUTE_TYPE_INVALID, p->GetAttributeValue(t, &three));
  EXPECT_EQ(CK_UNAVAILABLE_INFORMATION, t[0].ulValueLen);
  EXPECT_EQ(CK_UNAVAILABLE_INFORMATION, t[1].ulValueLen);
  EXPECT_EQ(5u, t[2].ulValueLen);
  EXPECT_STREQ("label", label);
  // The two failures now stand in the other order, so the too-small code wins. This shows that
  // position decides, not the kind of error.
  CK_ATTRIBUTE u[] = {A(CKA_VALUE, value, 2), A(0x80000005, nullptr, 0), A(CKA_MODIFIABLE, &b, 1)};
  EXPECT_EQ(CKR_BUFFER_TOO_SMALL, p->GetAttributeValue(u, &three));
  EXPECT_EQ(1, b);
  CK_ULONG zero = 0;
  EXPECT_EQ(CKR_ARGUMENTS_BAD, p->GetAttributeValue(t, &zero));
  delete p;
}

TEST_F(ObjectBase, SetAttributeValueByLevel) {
  TestData* p = NewData({A(CKA_CLASS, &kData, 4), A(CKA_LABEL, "old", 3)});
  struct Case {
    // All rows run against the same object in order. The refused ones must change nothing, and the
    // accepted label is read back after the loop.
    CK_ATTRIBUTE attr;
    CK_RV rv;
  } cases[] = {
      {A(CKA_TOKEN, &kTrue, 1), CKR_ATTRIBUTE_READ_ONLY},
      {A(CKA_PRIVATE, &kTrue, 1), CKR_ATTRIBUTE_READ_ONLY},
      {A(CKA_MODIFIABLE, &kFalse, 1), CKR_ATTRIBUTE_READ_ONLY},
      {A(CKA_CLASS, &kData, 4), CKR_ATTRIBUTE_READ_ONLY},
      {A(CKA_SUBJECT, "s", 1), CKR_ATTRIBUTE_TYPE_INVALID},
      {A(CKA_LABEL, "new", 3), CKR_OK},
      {A(CKA_VALUE, "v", 1), CKR_OK},
  };
  const CK_ULONG one = 1;
  for (const Case& c : cases) EXPECT_EQ(c.rv, p->SetAttributeValue(&c.attr, &one)) << std::hex << c.attr.type;
  char label[8];
  p->GetLabelText(label, sizeof(label));
  EXPECT_STREQ("new", label);
  delete p;

  // Mode 5: the storage flags are inconsistent, and an object that is not modifiable refuses first.
  TestData* q = NewData({A(CKA_CLASS, &kData, 4), A(CKA_MODIFIABLE, &kFalse, 1)});
  const CK_ATTRIBUTE label5 = A(CKA_LABEL, "x", 1), token5 = A(CKA_TOKEN, &kTrue, 1);
  // The same label is accepted further down on a modifiable object. TestData checks modifiability
  // only for SAFE_OBJ_ATTR_SET, so this refusal does not come from its own check.
  EXPECT_EQ(CKR_ATTRIBUTE_READ_ONLY, q->CreateWithoutValue(&label5, &one));
  EXPECT_EQ(CKR_ATTRIBUTE_READ_ONLY, q->SetAttributeValue(&label5, &one));
  delete q;
  TestData* r = NewData({A(CKA_CLASS, &kData, 4)});
  EXPECT_EQ(CKR_TEMPLATE_INCONSISTENT, r->CreateWithoutValue(&token5, &one));
  EXPECT_EQ(CKR_OK, r->CreateWithoutValue(&label5, &one));
  delete r;
}

TEST_F(ObjectBase, Matching) {
  TestData* p = NewData({A(CKA_CLASS, &kData, 4), A(CKA_LABEL, "Cert01", 6), A(CKA_PRIVATE, &kTrue, 1)});
  const std::string longLabel(261, 'C');
  // The rows show two rules. A label matches as a prefix, so "Ce" finds "Cert01" but "Cert02" does
  // not; other values must agree in length too, so CKO_DATA given with two bytes fails. A type the
  // object does not have means no match, not an error.
  struct Case {
    std::vector<CK_ATTRIBUTE> t;
    bool match;
  } cases[] = {
      {{}, true},
      {{A(CKA_LABEL, "Ce", 2)}, true},
      {{A(CKA_LABEL, "Cert01", 6), A(CKA_CLASS, &kData, 4), A(CKA_PRIVATE, &kTrue, 1)}, true},
      {{A(CKA_LABEL, "Cert02", 6)}, false},
      {{A(CKA_LABEL, longLabel.c_str(), 261)}, false},
      {{A(CKA_CLASS, &kCert, 4)}, false},
      {{A(CKA_CLASS, &kData, 2)}, false},
      {{A(CKA_CLASS, nullptr, 4)}, false},
      {{A(CKA_TOKEN, &kTrue, 1)}, false},
      {{A(CKA_TOKEN, nullptr, 1)}, false},
      {{A(CKA_SUBJECT, "s", 1)}, false},
      {{A(CKA_CV_OBJECT_FID, "\0\0", 2)}, true},
  };
  for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
    // For the empty template the count is zero and data() may be null, so Match has to answer true
    // without looking at the pointer.
    const CK_ULONG n = static_cast<CK_ULONG>(cases[i].t.size());
    EXPECT_EQ(cases[i].match, p->Match(cases[i].t.data(), &n)) << i;
  }
  delete p;
}

TEST_F(ObjectBase, Copy) {
  TestData* p = NewData({A(CKA_CLASS, &kData, 4), A(CKA_LABEL, "src", 3), A(CKA_VALUE, "abc", 3)});
  const CK_ATTRIBUTE label = A(CKA_LABEL, "dst", 3);
  const CK_ULONG one = 1;
  IObject* pCopy = nullptr;
  ASSERT_EQ(CKR_OK, p->Copy(&label, &one, &pCopy));
  ASSERT_NE(nullptr, pCopy);
  // The storage level is copied without the handle; a shared one would make the two objects
  // indistinguishable in the map.
  EXPECT_NE(p->GetHandle(), pCopy->GetHandle());
  char text[8];
  static_cast<TestData*>(pCopy)->GetLabelText(text, sizeof(text));
  EXPECT_STREQ("dst", text);
  // The template names only the label, so these bytes must have come through Clone.
  EXPECT_EQ(std::vector<CK_BYTE>({'a', 'b', 'c'}), static_cast<TestData*>(pCopy)->m_value);
  p->GetLabelText(text, sizeof(text));
  EXPECT_STREQ("src", text);
  delete pCopy;

  // The storage flags may change in a copy.
  const CK_ATTRIBUTE token = A(CKA_TOKEN, &kTrue, 1);
  // The same attribute is read-only for SetAttributeValue, so Copy has to validate with a mode of
  // its own.
  ASSERT_EQ(CKR_OK, p->Copy(&token, &one, &pCopy));
  EXPECT_EQ(1, static_cast<TestData*>(pCopy)->IsTokenObject());
  EXPECT_EQ(0, p->IsTokenObject());
  delete pCopy;

  // A template the clone refuses: the code, no object, and the clone's handle given back.
  g_lastCloneHandle = 0;
  const CK_ATTRIBUTE cls = A(CKA_CLASS, &kData, 4);
  pCopy = reinterpret_cast<IObject*>(0x1);
  EXPECT_EQ(CKR_ATTRIBUTE_READ_ONLY, p->Copy(&cls, &one, &pCopy));
  EXPECT_EQ(nullptr, pCopy);
  // Non-zero proves that Clone ran and the refusal came after it. Without this the lookup below
  // would ask for handle 0 and prove nothing.
  ASSERT_NE(0u, g_lastCloneHandle);
  EXPECT_EQ(nullptr, CTokenMgr::GetInstance()->GetObject(g_lastCloneHandle));
  EXPECT_EQ(CKR_ARGUMENTS_BAD, p->Copy(&label, &one, nullptr));
  delete p;
}

TEST_F(ObjectBase, CertificateLevel) {
  // A sequence of three content bytes, holding the integer 5: two header bytes plus three make the
  // 5 bytes compared below.
  const CK_BYTE issuer[] = {0x30, 0x03, 0x02, 0x01, 0x05};
  CK_ATTRIBUTE t[] = {A(CKA_CLASS, &kCert, 4), A(CKA_CERTIFICATE_TYPE, &kX509, 4), A(CKA_ISSUER, issuer, 5)};
  CK_ULONG n = 3;
  IObject* p = nullptr;
  ASSERT_EQ(CKR_OK, IObject::CreateIObject(kOwner, t, &n, &p));
  ASSERT_EQ(CKR_OK, p->Create(t, &n));
  TestCert* pCert = static_cast<TestCert*>(p);
  EXPECT_EQ(CKC_X_509, pCert->GetCertificateType());
  EXPECT_EQ(0, std::memcmp(pCert->m_issuer, issuer, 5));

  // The sevens are neither valid answer here, so the checks show that both variables were really
  // written.
  CK_ULONG ulType = 7;
  CK_BBOOL bTrusted = 7;
  CK_ATTRIBUTE get[] = {A(CKA_CERTIFICATE_TYPE, &ulType, 4), A(CKA_TRUSTED, &bTrusted, 1), A(CKA_CLASS, nullptr, 0)};
  EXPECT_EQ(CKR_OK, p->GetAttributeValue(get, &n));
  EXPECT_EQ(CKC_X_509, ulType);
  EXPECT_EQ(0, bTrusted);
  EXPECT_EQ(4u, get[2].ulValueLen);
  // The assignment yields n itself, whose address is passed. The count of 2 leaves out CKA_ISSUER,
  // for which TestCert adds no matching of its own.
  EXPECT_TRUE(p->Match(t, &(n = 2)));

  struct Case {
    // IsValidateAttribute is called directly, so each mode can be tried without changing the
    // object. The generate and no-value modes are refused for a certificate even with a plain
    // label.
    CK_ULONG mode;
    CK_ATTRIBUTE attr;
    CK_RV rv;
  } cases[] = {
      {SAFE_OBJ_ATTR_SET, A(CKA_CERTIFICATE_TYPE, &kX509, 4), CKR_ATTRIBUTE_READ_ONLY},
      {SAFE_OBJ_ATTR_COPY, A(CKA_TRUSTED, &kTrue, 1), CKR_ATTRIBUTE_READ_ONLY},
      {SAFE_OBJ_ATTR_CREATE, A(CKA_TRUSTED, &kTrue, 1), CKR_TEMPLATE_INCONSISTENT},
      {SAFE_OBJ_ATTR_CREATE, A(CKA_CERTIFICATE_TYPE, &kX509, 4), CKR_OK},
      {SAFE_OBJ_ATTR_GENERATE, A(CKA_LABEL, "l", 1), CKR_ARGUMENTS_BAD},
      {SAFE_OBJ_ATTR_NOVALUE, A(CKA_LABEL, "l", 1), CKR_ARGUMENTS_BAD},
      {SAFE_OBJ_ATTR_SET, A(CKA_LABEL, "l", 1), CKR_OK},
      {SAFE_OBJ_ATTR_SET, A(CKA_TOKEN, &kTrue, 1), CKR_ATTRIBUTE_READ_ONLY},
      {0, A(CKA_LABEL, "l", 1), CKR_ARGUMENTS_BAD},
  };
  const CK_ULONG one = 1;
  for (const Case& c : cases)
    EXPECT_EQ(c.rv, pCert->IsValidateAttribute(&c.mode, &c.attr, &one)) << c.mode << " " << std::hex << c.attr.type;
  // A certificate whose Clone fails: Copy returns its code.
  IObject* pCopy = reinterpret_cast<IObject*>(0x1);
  const CK_ATTRIBUTE label = A(CKA_LABEL, "x", 1);
  EXPECT_EQ(CKR_HOST_MEMORY, p->Copy(&label, &one, &pCopy));
  EXPECT_EQ(nullptr, pCopy);

  // An issuer that claims more than the field holds is refused, the field untouched.
  std::vector<CK_BYTE> big = {0x30, 0x81, 0x80};
  // The header takes 3 bytes and announces 0x80 more, 131 in all, against a field of 128. The
  // source is complete, so only the size of the field can be the reason for the refusal.
  big.resize(3 + 0x80, 0x11);
  const CK_ATTRIBUTE bigIssuer[] = {A(CKA_ISSUER, big.data(), static_cast<CK_ULONG>(big.size()))};
  // Goes straight to SetAttrValue, past validation, to reach the copy. The first argument is a
  // mode the method ignores.
  EXPECT_EQ(CKR_ATTRIBUTE_VALUE_INVALID, pCert->SetAttrValue(&one, bigIssuer, &one));
  EXPECT_EQ(0, std::memcmp(pCert->m_issuer, issuer, 5));
  delete p;
}

TEST(ObjectHelpers, DerElementLength) {
  struct Case {
    std::vector<CK_BYTE> der;
    CK_ULONG avail;  // 0: the whole vector
    // Header plus content, or 0 if refused. 30 81 90 gives 3 + 0x90 = 0x93, and 30 82 01 00 gives
    // 4 + 0x100 = 0x104. A single octet 0x80 counts as a length of 128, giving 0x82, and more than
    // four length octets are refused.
    CK_ULONG len;
  } cases[] = {
      {{0x30, 0x00}, 0, 2},
      {{0x30, 0x7F}, 0x81, 0x81},
      {{0x30, 0x7F}, 0x80, 0},  // one byte missing
      {{0x30, 0x80}, 0x82, 0x82},
      {{0x30, 0x81, 0x90}, 0x93, 0x93},
      {{0x30, 0x82, 0x01, 0x00}, 0x104, 0x104},
      {{0x30, 0x82, 0x01, 0x00}, 0x103, 0},
      {{0x30, 0x82, 0x01}, 3, 0},  // length octets cut off
      {{0x30, 0x84, 0x00, 0x00, 0x00, 0x10}, 0x16, 0x16},
      {{0x30, 0x84, 0xFF, 0xFF, 0xFF, 0xFF}, 0xFFFFFFFF, 0},  // would wrap a 32-bit sum
      {{0x30, 0x85, 0x00, 0x00, 0x00, 0x00, 0x01}, 0x1000, 0},
      {{0x30, 0x8F, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01}, 0x1000, 0},
      {{0x30}, 0, 0},
  };
  for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
    std::vector<CK_BYTE> der = cases[i].der;
    const CK_ULONG avail = cases[i].avail ? cases[i].avail : static_cast<CK_ULONG>(der.size());
    // Grows the buffer to the length claimed, so a read within it stays in owned memory. The row
    // claiming 0xFFFFFFFF is left small; its sum 6 + 0xFFFFFFFF would wrap to 5 in 32 bits and
    // seem to fit.
    if (avail < 0x10000) der.resize(std::max<size_t>(der.size(), avail));
    // The cases beyond 64 KiB never read past the length octets.
    EXPECT_EQ(cases[i].len, DerElementLength(der.data(), avail)) << i;
  }
  EXPECT_EQ(0u, DerElementLength(nullptr, 10));
}

TEST(ObjectHelpers, CopyDerElement) {
  // The element is the first four bytes: tag, length 2, AB, CD. The trailing EE lies outside it,
  // so a destination of exactly four bytes is enough.
  const CK_BYTE der[] = {0x04, 0x02, 0xAB, 0xCD, 0xEE};
  CK_BYTE dest[4] = {};
  CK_ULONG copied = 0;
  EXPECT_EQ(CKR_OK, CopyDerElement(dest, 4, der, 5, &copied));
  EXPECT_EQ(4u, copied);
  EXPECT_EQ(0, std::memcmp(dest, der, 4));
  CK_BYTE small[3] = {0x77, 0x77, 0x77};
  EXPECT_EQ(CKR_ATTRIBUTE_VALUE_INVALID, CopyDerElement(small, 3, der, 5));
  EXPECT_EQ(0x77, small[0]);
  EXPECT_EQ(CKR_ATTRIBUTE_VALUE_INVALID, CopyDerElement(dest, 4, der, 3));  // source too short
  EXPECT_EQ(CVR_INVALID_PARAMETER, CopyDerElement(dest, 4, nullptr, 0));
  // A null source is an error only when there is a destination; with both absent there is nothing
  // to do, and the call succeeds.
  EXPECT_EQ(CKR_OK, CopyDerElement(nullptr, 0, nullptr, 0));
}

TEST(ObjectHelpers, CopyAttrValueAndRpcString) {
  const CK_ULONG four = 4, zero = 0;
  const CK_ULONG src = 0x11223344;
  CK_ATTRIBUTE a = A(CKA_CLASS, nullptr, 99);
  EXPECT_EQ(CKR_OK, CopyAttrValue(&a, &src, &four));
  EXPECT_EQ(4u, a.ulValueLen);
  a.ulValueLen = 99;
  EXPECT_EQ(CKR_OK, CopyAttrValue(&a, nullptr, &zero));  // nothing to report: the caller's length stays
  EXPECT_EQ(99u, a.ulValueLen);
  CK_ULONG out = 0;
  // The stated room is larger than the value, so the length must come back down from 8 to the 4
  // bytes written.
  a = A(CKA_CLASS, &out, 8);
  EXPECT_EQ(CKR_OK, CopyAttrValue(&a, &src, &four));
  EXPECT_EQ(src, out);
  EXPECT_EQ(4u, a.ulValueLen);

  char buf[8] = {};
  CK_ULONG len = 0;
  EXPECT_EQ(CKR_OK, CopyRpcString(nullptr, &len, std::string("abcdef")));
  EXPECT_EQ(6u, len);
  // One byte short. The call fails but still reports the 6 bytes needed, so a caller can enlarge
  // its buffer and try again.
  len = 5;
  EXPECT_EQ(CVR_BUFFER_TOO_SMALL, CopyRpcString(buf, &len, std::string("abcdef")));
  EXPECT_EQ(6u, len);
  len = 8;
  EXPECT_EQ(CKR_OK, CopyRpcString(buf, &len, std::string("abcdef")));
  EXPECT_EQ(6u, len);
  // The buffer started zeroed, so the comparison finds an end after six characters whether or not
  // the call writes a terminator.
  EXPECT_STREQ("abcdef", buf);
}

}  // namespace

// The token's object list on a simulated card: the templates the loader makes, in order (the
// classes other than data objects are recording stand-ins here), the data-file walk's bounds, real
// data objects loaded back, the list operations of the token and the change stamp between two
// tokens of one card, the holds that keep dropped objects alive, and the object lock.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "CVCache/CPKCSObjectChangeEventShareMemory.h"
#include "CVKeyMgr/Device/CardLayout.h"
#include "CVKeyMgr/Device/DeviceDefs.h"
#include "CVKeyMgr/Device/IDevice.h"
#include "TokenTestSupport.h"
#include "ZUZudaRudiri/ContainerBase/ContainerRecord.h"
#include "ZUZudaRudiri/ContainerBase/IContainer.h"
#include "ZUZudaRudiri/Object/CData.h"
#include "ZUZudaRudiri/Object/CObject.h"
#include "ZUZudaRudiri/Object/DataObjectRecord.h"
#include "ZUZudaRudiri/Object/TokenObjectLoader.h"
#include "ZUZudaRudiri/TokenMgr/CTokenMgr.h"

namespace {

using namespace tokentest;

// ---- Recording stand-ins for the classes the factory makes ------------------------------------

struct Recorded {
  // Types and values run in parallel: values[i] holds the bytes of types[i]. Equality compares
  // both in order, so the same attributes set in another order count as a different template.
  CV_OBJECT_KIND kind;
  std::vector<CK_ATTRIBUTE_TYPE> types;
  std::vector<Bytes> values;
  bool operator==(const Recorded& o) const { return kind == o.kind && types == o.types && values == o.values; }
};

std::vector<Recorded> g_recorded;
// The result each kind's SetAttrValue gives, indexed by kind. SetUp resets all of it to CKR_OK, so
// a failure set by one test does not reach the next.
CK_RV g_failRv[CV_OBJ_KIND_COUNT] = {};

// Takes any template without checking it and keeps deep copies of the bytes, so a test can compare
// them after the loader's own buffers are gone.
class RecordingObject : public QPD310::CObject {
 public:
  RecordingObject(IDevice* pOwner, CV_OBJECT_KIND kind) : CObject(pOwner) { m_rec.kind = kind; }
  CK_RV IsValidateAttribute(const CK_ULONG*, const CK_ATTRIBUTE*, const CK_ULONG*) override { return CKR_OK; }
  CK_RV SetAttrValue(const CK_ULONG*, const CK_ATTRIBUTE* pTemplate, const CK_ULONG* pulCount) override {
    for (CK_ULONG i = 0; i < *pulCount; ++i) {
      const BYTE* pb = static_cast<const BYTE*>(pTemplate[i].pValue);
      m_rec.types.push_back(pTemplate[i].type);
      // A null pointer is recorded as an empty value whatever length it declares; nothing is read
      // through it.
      m_rec.values.push_back(pb ? Bytes(pb, pb + pTemplate[i].ulValueLen) : Bytes());
    }
    // Recorded before the forced result is returned: this is how a test can tell an object that
    // was tried and failed from one that was never tried.
    g_recorded.push_back(m_rec);
    return g_failRv[m_rec.kind];
  }
  CK_RV GetAttributeValue(CK_ATTRIBUTE* pTemplate, const CK_ULONG* pulCount) override {
    // Answers from the recorded bytes. A type that was not recorded leaves the caller's entry
    // untouched and still gives CKR_OK; a buffer that is too small ends the call at once, with
    // earlier entries already filled.
    for (CK_ULONG i = 0; i < *pulCount; ++i)
      for (size_t j = 0; j < m_rec.types.size(); ++j)
        if (m_rec.types[j] == pTemplate[i].type) {
          if (pTemplate[i].ulValueLen < m_rec.values[j].size()) return CKR_BUFFER_TOO_SMALL;
          std::memcpy(pTemplate[i].pValue, m_rec.values[j].data(), m_rec.values[j].size());
          pTemplate[i].ulValueLen = static_cast<CK_ULONG>(m_rec.values[j].size());
        }
    return CKR_OK;
  }
  const Recorded& Rec() const { return m_rec; }

 private:
  Recorded m_rec;
};

// A maker receives only the owner, so the kind is a template argument; each kind thus gets its own
// plain function that fits the maker table.
template <CV_OBJECT_KIND K>
IObject* MakeRecording(IDevice* pOwner) {
  return new RecordingObject(pOwner, K);
}

// The expected template: attributes in order.
struct Expect {
  Recorded rec;
  explicit Expect(CV_OBJECT_KIND kind) { rec.kind = kind; }
  // Each setter returns the object itself, so a template is written as one chain. The order of the
  // calls is the order expected from the loader.
  Expect& Raw(CK_ATTRIBUTE_TYPE t, Bytes v) {
    rec.types.push_back(t);
    rec.values.push_back(std::move(v));
    return *this;
  }
  // Takes four bytes as they lie in memory: on a little-endian machine the value 3 becomes 03 00
  // 00 00.
  Expect& U32(CK_ATTRIBUTE_TYPE t, CK_ULONG v) {
    return Raw(t, Bytes(reinterpret_cast<BYTE*>(&v), reinterpret_cast<BYTE*>(&v) + 4));
  }
  Expect& B(CK_ATTRIBUTE_TYPE t, BYTE b) { return Raw(t, Bytes{b}); }
  // Low byte first, so 0xEF31 is expected as 31 EF.
  Expect& W(CK_ATTRIBUTE_TYPE t, WORD w) { return Raw(t, Bytes{static_cast<BYTE>(w), static_cast<BYTE>(w >> 8)}); }
  // Text with its terminating zero.
  Expect& Sz(CK_ATTRIBUTE_TYPE t, const std::string& s) {
    Bytes v(s.begin(), s.end());
    v.push_back(0);
    return Raw(t, v);
  }
};

// What the loader should set for a certificate. The file id is the only link to the content: the
// template carries no CKA_VALUE.
Recorded Cert(const std::string& label, WORD fid) {
  return Expect(CV_OBJ_CERT_X509)
      .U32(CKA_CLASS, CKO_CERTIFICATE)
      .U32(CKA_CERTIFICATE_TYPE, CKC_X_509)
      .B(CKA_MODIFIABLE, 1)
      .B(CKA_TOKEN, 1)
      .B(CKA_PRIVATE, 0)
      .Sz(CKA_LABEL, label)
      .W(CKA_CV_OBJECT_FID, fid)
      .rec;
}
// The card's algorithm byte and the two usage flags come from the container record, so they are
// parameters; the rest is fixed for a public key.
Recorded PubKey(const std::string& label, BYTE alg, WORD fid, BYTE verify, BYTE encrypt) {
  return Expect(CV_OBJ_PUBLIC_KEY_RSA)
      .U32(CKA_CLASS, CKO_PUBLIC_KEY)
      .U32(CKA_KEY_TYPE, CKK_RSA)
      .B(CKA_MODIFIABLE, 1)
      .B(CKA_TOKEN, 1)
      .B(CKA_PRIVATE, 0)
      .Sz(CKA_LABEL, label)
      .B(CKA_CV_CARD_ALGID, alg)
      .W(CKA_CV_OBJECT_FID, fid)
      .B(CKA_VERIFY, verify)
      .B(CKA_ENCRYPT, encrypt)
      .rec;
}
// Same layout as the public key's template, but private, and with sign and decrypt as the usage
// flags.
Recorded PriKey(const std::string& label, BYTE alg, WORD fid, BYTE sign, BYTE decrypt) {
  return Expect(CV_OBJ_PRIVATE_KEY_RSA)
      .U32(CKA_CLASS, CKO_PRIVATE_KEY)
      .U32(CKA_KEY_TYPE, CKK_RSA)
      .B(CKA_MODIFIABLE, 1)
      .B(CKA_TOKEN, 1)
      .B(CKA_PRIVATE, 1)
      .Sz(CKA_LABEL, label)
      .B(CKA_CV_CARD_ALGID, alg)
      .W(CKA_CV_OBJECT_FID, fid)
      .B(CKA_SIGN, sign)
      .B(CKA_DECRYPT, decrypt)
      .rec;
}
// For a container object the file id attribute carries the record's index plus one, so record 0
// gives 1 and record 2 gives 3. The value is the container's name with its terminator. The
// template test picks the file id and the value out by position (5 and 6), so a reordering here
// must be followed there.
Recorded ContainerObj(const std::string& name, WORD index1) {
  return Expect(CV_OBJ_DATA)
      .U32(CKA_CLASS, CKO_DATA)
      .B(CKA_MODIFIABLE, 1)
      .B(CKA_TOKEN, 1)
      .B(CKA_PRIVATE, 1)
      .Sz(CKA_LABEL, "CONTAINER")
      .W(CKA_CV_OBJECT_FID, index1)
      .Sz(CKA_VALUE, name)
      .Raw(CKA_APPLICATION, {})
      .Raw(CKA_OBJECT_ID, {})
      .rec;
}

// Text for failure messages: the kind, then each type in hex with its bytes. The buffer is enough
// for the longest piece, a space, eight hex digits, an equals sign and the terminator, 11
// characters.
std::string Describe(const Recorded& r) {
  std::string s = "kind " + std::to_string(r.kind) + ":";
  for (size_t i = 0; i < r.types.size(); ++i) {
    char buf[16];
    std::snprintf(buf, sizeof(buf), " %X=", r.types[i]);
    s += buf;
    for (BYTE b : r.values[i]) {
      std::snprintf(buf, sizeof(buf), "%02X", b);
      s += buf;
    }
  }
  return s;
}

// The layer's object part as the sessions layer forwards it, counting the loads.
class ObjectLayer : public FakeLayer {
 public:
  CVRV LoadObjects(IToken* pToken, std::list<IObject*>* pList) override {
    // Counted before the load runs, so a failed load counts too. With several tokens alive the
    // counter covers the loads of them all.
    ++loads;
    return LoadTokenObjects(pToken, pList);
  }
  void GetObjectLabel(IObject* pObject, char* szLabel, DWORD dwSize) override {
    GetTokenObjectLabel(pObject, szLabel, dwSize);
  }
  void DestroyObject(IObject* pObject, BOOL bRemoveStorage) override { DestroyTokenObject(pObject, bRemoveStorage); }
};

// A container record with everything but name, state and key family zero, so it has no keys or
// certificates until a test sets them.
ContainerRecord Record(const char* name, BYTE state) {
  ContainerRecord r = {};
  // strnlen stops at the field's size, so a name that fills the field is stored without a
  // terminator.
  std::memcpy(r.name, name, strnlen(name, sizeof(r.name)));
  r.bState = state;
  r.bKeyFamily = CV_CONTAINER_FAMILY_PROVIDER;
  return r;
}

// Gives each test a simulated card, a token on it and a separate device on the same card. Tests
// use the device to change the card without the token noticing, then look at what a load or a
// refresh makes of it.
class TokenObjectListTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ForgetSerial(kSerial);
    PrepareDevCache(kSerial);
    ASSERT_TRUE(CPKCSObjectChangeEventShareMemory::GetInstance()->Create());
    // Without an entry for the serial there is no change stamp, so the first refresh of a token
    // has to load.
    CPKCSObjectChangeEventShareMemory::GetInstance()->RemoveEntry(kSerial);
    token = MakeToken(card);
    device = card.NewDevice();
    // The maker table outlives the test, so the old makers are kept for TearDown. The data kind
    // keeps its real class here; the walk test swaps that one itself.
    prev[CV_OBJ_CERT_X509] = SetObjectMaker(CV_OBJ_CERT_X509, &MakeRecording<CV_OBJ_CERT_X509>);
    prev[CV_OBJ_PUBLIC_KEY_RSA] = SetObjectMaker(CV_OBJ_PUBLIC_KEY_RSA, &MakeRecording<CV_OBJ_PUBLIC_KEY_RSA>);
    prev[CV_OBJ_PRIVATE_KEY_RSA] = SetObjectMaker(CV_OBJ_PRIVATE_KEY_RSA, &MakeRecording<CV_OBJ_PRIVATE_KEY_RSA>);
    g_recorded.clear();
    std::fill(std::begin(g_failRv), std::end(g_failRv), CKR_OK);
  }
  void TearDown() override {
    token->Release();
    device->Release();
    // Only the three kinds SetUp replaced are put back; the other slots of prev were never filled.
    for (CV_OBJECT_KIND k : {CV_OBJ_CERT_X509, CV_OBJ_PUBLIC_KEY_RSA, CV_OBJ_PRIVATE_KEY_RSA})
      SetObjectMaker(k, prev[k]);
    CPKCSObjectChangeEventShareMemory::GetInstance()->RemoveEntry(kSerial);
    ForgetSerial(kSerial);
  }

  // A failed ASSERT in a helper returns from the helper only; the test that called it carries on
  // with a failure noted.
  void PutRecord(BYTE i, const ContainerRecord& r) {
    ASSERT_EQ(CVR_OK, IContainer::WriteContainerRecord(device, i, &r));
  }
  // A data file of the card with these bytes and its table byte set.
  void PutDataFile(DWORD i, const Bytes& content) {
    // File ids run on from the base: index 0 is 0xEF61 and index 3 is 0xEF64, as the expected
    // templates have it.
    const WORD fid = static_cast<WORD>(FID_DATAOBJ_BASE + i);
    // The result is ignored because the file may not exist yet. Deleting first lets a test reuse
    // an index with content of another size.
    device->DeleteFile(fid);
    ASSERT_EQ(CVR_OK, device->CreateBinaryFile2(fid, static_cast<DWORD>(content.size())));
    ASSERT_EQ(CVR_OK,
              device->WriteFile(fid, 0, content.data(), static_cast<DWORD>(content.size()), CV_FILE_MODE_PLAIN));
    // The data table has one byte per data file, at the offset of the file's index. Without this
    // byte set the loader would have no reason to look at the file.
    const BYTE used = 1;
    ASSERT_EQ(CVR_OK, device->WriteFile(FID_DATAINFO, static_cast<WORD>(i), &used, 1, CV_FILE_MODE_PLAIN));
  }
  // A real token data object written to the card.
  void CreateData(const char* label, const char* app, const char* value, CK_BBOOL bPrivate = 0) {
    // The template only points at these locals and at the arguments, so they must live until
    // Create has returned.
    const CK_ULONG cls = CKO_DATA;
    const CK_BBOOL yes = 1;
    std::vector<CK_ATTRIBUTE> t = {{CKA_CLASS, const_cast<CK_ULONG*>(&cls), 4},
                                   {CKA_TOKEN, const_cast<CK_BBOOL*>(&yes), 1},
                                   {CKA_PRIVATE, &bPrivate, 1},
                                   {CKA_LABEL, const_cast<char*>(label), static_cast<CK_ULONG>(std::strlen(label))},
                                   {CKA_APPLICATION, const_cast<char*>(app), static_cast<CK_ULONG>(std::strlen(app))},
                                   {CKA_OBJECT_ID, const_cast<char*>("\x06\x01\x2A"), 3},
                                   {CKA_VALUE, const_cast<char*>(value), static_cast<CK_ULONG>(std::strlen(value))}};
    // CreateIObject picks and makes the object from the template, Create writes it to the card.
    // Deleting the object then leaves the storage behind. No token is told, so a token with a
    // loaded list sees the new object only after a change of the stamp.
    CK_ULONG n = static_cast<CK_ULONG>(t.size());
    IObject* p = nullptr;
    ASSERT_EQ(CKR_OK, IObject::CreateIObject(device, t.data(), &n, &p));
    ASSERT_EQ(CKR_OK, p->Create(t.data(), &n));
    delete p;
  }
  // Calls the loader directly, past the token's own list and the layer's load counter. It appends
  // to the caller's list, which is why tests call Free between two loads.
  CVRV Load(std::list<IObject*>* pList) {
    g_recorded.clear();
    return LoadTokenObjects(token, pList);
  }
  static void Free(std::list<IObject*>* pList) {
    // FALSE keeps the storage on the card, so the next load finds the same objects again.
    for (IObject* p : *pList) DestroyTokenObject(p, FALSE);
    pList->clear();
  }
  // Reads one attribute into a fixed buffer of 512 bytes. A reported length above that, as PKCS#11
  // uses for an unavailable attribute, gives empty bytes instead of a read past the buffer.
  static Bytes Attr(IObject* p, CK_ATTRIBUTE_TYPE type) {
    BYTE buf[512] = {};
    CK_ATTRIBUTE a = {type, buf, sizeof(buf)};
    const CK_ULONG one = 1;
    EXPECT_EQ(CKR_OK, p->GetAttributeValue(&a, &one)) << std::hex << type;
    return Bytes(buf, buf + (a.ulValueLen <= sizeof(buf) ? a.ulValueLen : 0));
  }
  static std::string Label(IObject* p) {
    // Room for 64 characters and the terminator.
    char sz[65];
    GetTokenObjectLabel(p, sz, sizeof(sz));
    return sz;
  }
  // Zero stands for no entry, which is why tests check for a value other than zero after a
  // publish.
  uint32_t Stamp() {
    uint32_t s = 0;
    return CPKCSObjectChangeEventShareMemory::GetInstance()->GetChangeStamp(kSerial, &s) ? s : 0;
  }

  ObjectLayer layer;
  Card card;
  CToken* token = nullptr;
  IDevice* device = nullptr;
  PFN_CV_OBJECT_MAKER prev[CV_OBJ_KIND_COUNT] = {};
};

// ---- The loader's templates --------------------------------------------------------------------

TEST_F(TokenObjectListTest, ContainerObjectsComeInTheCardsOrderWithTheirTemplates) {
  // Record 0: certificate and both halves of the exchange key (the basic case).
  ContainerRecord r0 = Record("alpha", CV_CONTAINER_STATE_CERT);
  // Index 0 of the per-key arrays is the exchange key, index 1 the signature key. In the flags
  // 0x01 stands for the public half and 0x10 for the private one, so 0x11 lists both.
  r0.bCert[0] = 1;
  r0.bKeyFlags[0] = 0x11;
  r0.bCardAlg[0] = 0xA1;
  // Each pair of usage flags holds a one and a zero, so a loader that swapped verify with encrypt,
  // or sign with decrypt, would fail the comparison.
  r0.keyInfo[0].bEncrypt = 1;
  r0.keyInfo[0].bVerify = 0;
  r0.keyInfo[0].bSign = 1;
  r0.keyInfo[0].bDecrypt = 0;
  PutRecord(0, r0);
  // Record 2: a signature pair with its certificate byte set while the state is 1 (no certificate),
  // the data file byte (the Cert0 certificate), and a 64-character name without terminator.
  const std::string longName(64, 'N');
  ContainerRecord r2 = Record(longName.c_str(), CV_CONTAINER_STATE_CREATED);
  r2.bCert[1] = 1;
  r2.bKeyFlags[1] = 0x11;
  r2.bCardAlg[1] = 0xA2;
  r2.bDataFile = 1;
  // The last four values are expected back as verify 1, encrypt 1, sign 0 and decrypt 1.
  r2.keyInfo[1] = ContainerKeyInfo{{}, {}, 0, 0, 0, 1, 1, 0, 1};
  // Record 1 stays unused. The objects of record 2 must keep its own index in their file ids
  // rather than close the gap.
  PutRecord(2, r2);

  std::list<IObject*> list;
  EXPECT_EQ(CKR_OK, Load(&list));
  // Key file ids count two per record: record 2 with the signature key is 2 * 2 + 1 = 5, so its
  // public half is 0xEF21 + 5 = 0xEF26 and its private half 0xEF11 + 5 = 0xEF16. There is no entry
  // for the signature certificate of record 2, because its state rules it out.
  const std::vector<Recorded> expected = {
      ContainerObj("alpha", 1),
      Cert("alpha", 0xEF31),
      PubKey("alpha", 0xA1, 0xEF21, 0, 1),
      PriKey("alpha", 0xA1, 0xEF11, 1, 0),
      ContainerObj(longName, 3),
      Cert(longName + "Cert0", 0xEF43),
      PubKey(longName, 0xA2, 0xEF26, 1, 1),
      PriKey(longName, 0xA2, 0xEF16, 0, 1),
  };
  // The container objects are real data objects; the others are recorded by the stand-ins.
  ASSERT_EQ(expected.size(), list.size());
  size_t recorded = 0;
  auto it = list.begin();
  for (size_t i = 0; i < expected.size(); ++i, ++it) {
    if (expected[i].kind == CV_OBJ_DATA) {
      // A real data object keeps no record of its template, so it is compared attribute by
      // attribute through its own getter.
      CData* pData = dynamic_cast<CData*>(*it);
      ASSERT_NE(nullptr, pData) << i;
      EXPECT_TRUE(pData->IsContainerObject());
      EXPECT_EQ(expected[i].values[6], Attr(pData, CKA_VALUE)) << i;
      EXPECT_EQ(Bytes{1}, Attr(pData, CKA_PRIVATE));
      EXPECT_EQ(expected[i].values[5], Attr(pData, CKA_CV_OBJECT_FID));
      continue;
    }
    const RecordingObject* p = dynamic_cast<RecordingObject*>(*it);
    ASSERT_NE(nullptr, p) << i;
    EXPECT_EQ(expected[i], p->Rec()) << i << ": " << Describe(p->Rec());
    ++recorded;
  }
  EXPECT_EQ(recorded, g_recorded.size());
  Free(&list);
}

TEST_F(TokenObjectListTest, FailedObjectsAreSkippedAndNeverFailTheLoad) {
  // A key family other than the provider's: the key type is refused by the factory, so the keys
  // are skipped; the token stays usable (a failed load would keep every session off it).
  ContainerRecord r0 = Record("sm", CV_CONTAINER_STATE_CREATED);
  r0.bKeyFamily = 2;
  r0.bKeyFlags[0] = 0x11;
  PutRecord(0, r0);
  std::list<IObject*> list;
  EXPECT_EQ(CKR_OK, Load(&list));
  ASSERT_EQ(1u, list.size());
  EXPECT_EQ("CONTAINER", Label(list.front()));
  Free(&list);

  // A certificate that fails while the private key after it succeeds: the load succeeds without it.
  ContainerRecord r1 = Record("rsa", CV_CONTAINER_STATE_CERT);
  // Flag 0x10 alone: this key has a private half and no public one.
  r1.bCert[1] = 1;
  r1.bKeyFlags[1] = 0x10;
  PutRecord(1, r1);
  g_failRv[CV_OBJ_CERT_X509] = CKR_DEVICE_ERROR;
  EXPECT_EQ(CKR_OK, Load(&list));
  // Record 0 is still on the card, so the three are the two container objects and the private key.
  ASSERT_EQ(3u, list.size());
  EXPECT_EQ(2u, g_recorded.size()) << "the certificate was tried";
  EXPECT_EQ(CV_OBJ_PRIVATE_KEY_RSA, dynamic_cast<RecordingObject*>(list.back())->Rec().kind);
  Free(&list);

  // The same with the failing object last: still skipped, the load succeeds.
  g_failRv[CV_OBJ_CERT_X509] = CKR_OK;
  g_failRv[CV_OBJ_PRIVATE_KEY_RSA] = CKR_DEVICE_ERROR;
  EXPECT_EQ(CKR_OK, Load(&list));
  // This time the two container objects and the certificate remain.
  EXPECT_EQ(3u, list.size());
  Free(&list);

  // Memory exhaustion is the one creation failure that fails the load.
  g_failRv[CV_OBJ_PRIVATE_KEY_RSA] = CKR_HOST_MEMORY;
  EXPECT_EQ(CKR_HOST_MEMORY, Load(&list));
  // The failed load may have left objects in the list, and they belong to the caller just as after
  // a success.
  Free(&list);
}

TEST_F(TokenObjectListTest, AFailedContainerFileReadFailsTheLoadOnlyWithoutObjectsAfterIt) {
  CreateData("kept", "app", "v");
  // Data files are loaded before containers, so the stored object is already in the list when the
  // container file turns out to be missing.
  ASSERT_EQ(CVR_OK, device->DeleteFile(FID_CONTAINERINFO));
  std::list<IObject*> list;
  EXPECT_NE(CVR_OK, Load(&list));
  ASSERT_EQ(1u, list.size()) << "the data objects before it stay";
  EXPECT_EQ("kept", Label(list.front()));
  Free(&list);

  // A failed data-table read fails at once.
  ASSERT_EQ(CVR_OK, device->DeleteFile(FID_DATAINFO));
  EXPECT_NE(CVR_OK, Load(&list));
  EXPECT_TRUE(list.empty());
}

// ---- Data files --------------------------------------------------------------------------------

// Element and record bytes, built by appending (GCC 12 misreads inserts into short vectors).
void PutHeader(Bytes* p, BYTE tag, DWORD n) {
  p->push_back(tag);
  p->push_back(static_cast<BYTE>(n >> 8));
  p->push_back(static_cast<BYTE>(n));
}
// A declared length of zero or more replaces the real one in the header only. Elem(4, "short",
// 400) gives 04 01 90 followed by just five bytes.
Bytes Elem(BYTE tag, const Bytes& v, int declared = -1) {
  Bytes e;
  PutHeader(&e, tag, declared < 0 ? static_cast<DWORD>(v.size()) : static_cast<DWORD>(declared));
  for (BYTE b : v) e.push_back(b);
  return e;
}
// Wraps the elements in a record header whose length is their total size, headers included, unless
// a test declares another one.
Bytes RecordOf(const std::vector<Bytes>& elems, int declared = -1) {
  DWORD cb = 0;
  for (const Bytes& e : elems) cb += static_cast<DWORD>(e.size());
  Bytes r;
  PutHeader(&r, 0x01, declared < 0 ? cb : static_cast<DWORD>(declared));
  for (const Bytes& e : elems)
    for (BYTE b : e) r.push_back(b);
  r.resize(r.size() + 16);  // the spare bytes of the file
  return r;
}
Bytes Text(size_t n, char c) { return Bytes(n, static_cast<BYTE>(c)); }
// Without the terminator, as labels and values are stored on the card.
Bytes Str(const char* s) { return Bytes(s, s + std::strlen(s)); }

TEST_F(TokenObjectListTest, DataFileWalkTable) {
  PFN_CV_OBJECT_MAKER prevData = SetObjectMaker(CV_OBJ_DATA, &MakeRecording<CV_OBJ_DATA>);
  auto data = [](Bytes label, BYTE priv, WORD fid, Bytes value, Bytes app, Bytes oid) {
    // Label and application are expected with a terminator even when absent, so an absent one is a
    // single zero byte. Value and object id are expected bare.
    label.push_back(0);
    app.push_back(0);
    return Expect(CV_OBJ_DATA)
        .U32(CKA_CLASS, CKO_DATA)
        .B(CKA_MODIFIABLE, 1)
        .B(CKA_TOKEN, 1)
        .B(CKA_PRIVATE, priv)
        .Raw(CKA_LABEL, label)
        .W(CKA_CV_OBJECT_FID, fid)
        .Raw(CKA_VALUE, value)
        .Raw(CKA_APPLICATION, app)
        .Raw(CKA_OBJECT_ID, oid)
        .rec;
  };
  struct Case {
    const char* name;
    Bytes file;
    Recorded expected;
  };
  // Most limits can be checked by hand. A label of 200 is cut to 120 plus a terminator, 121 bytes,
  // while the value of 300 comes whole. In the case with declared length 5, the first element
  // takes 3 + 2 = 5 bytes, so the second lies outside the record though still in the file.
  const std::vector<Case> cases = {
      {"the writer's order",
       RecordOf({Elem(1, Str("lab")), Elem(2, Str("ap")), Elem(5, {0}), Elem(3, {6, 1, 42}), Elem(4, Str("val"))}),
       data(Str("lab"), 0, 0xEF61, Str("val"), Str("ap"), {6, 1, 42})},
      {"any order, unknown tags skipped, absent ones empty and private by default",
       RecordOf({Elem(9, Str("zz")), Elem(4, Str("v")), Elem(0x41, {}), Elem(1, Str("L"))}),
       data(Str("L"), 1, 0xEF61, Str("v"), {}, {})},
      {"long label, application and object id are cut, the terminators counted",
       RecordOf({Elem(1, Text(200, 'a')), Elem(2, Text(100, 'b')), Elem(3, Text(100, 'c')), Elem(4, Text(300, 'd'))}),
       data(Text(120, 'a'), 1, 0xEF61, Text(300, 'd'), Text(64, 'b'), Text(64, 'c'))},
      {"an element longer than the record ends the walk", RecordOf({Elem(1, Str("ok")), Elem(4, Str("short"), 400)}),
       data(Str("ok"), 1, 0xEF61, {}, {}, {})},
      {"the record's length bounds the walk, not the file", RecordOf({Elem(1, Str("in")), Elem(4, Str("out"))}, 5),
       data(Str("in"), 1, 0xEF61, {}, {}, {})},
      {"a private byte of another length is ignored", RecordOf({Elem(5, {0, 0})}), data({}, 1, 0xEF61, {}, {}, {})},
  };
  for (const Case& c : cases) {
    // Every case rewrites data file 0, which is why each expects the file id 0xEF61.
    PutDataFile(0, c.file);
    std::list<IObject*> list;
    EXPECT_EQ(CKR_OK, Load(&list)) << c.name;
    ASSERT_EQ(1u, g_recorded.size()) << c.name;
    EXPECT_EQ(c.expected, g_recorded[0]) << c.name << ": " << Describe(g_recorded[0]);
    EXPECT_EQ(1u, list.size()) << c.name;
    Free(&list);
  }

  // A record longer than its file (8 bytes, declaring 260): the card gives the 5 bytes it has,
  // and the walk covers those only.
  Bytes bad = RecordOf({Elem(1, Str("x"))});
  // The length was 00 04 and becomes 01 04, that is 260. After the cut to 8 bytes, 3 are the
  // header and 5 remain: the 4-byte element and one spare zero, too short to be another header.
  bad[1] = 0x01;
  bad.resize(8);
  PutDataFile(3, bad);
  std::list<IObject*> list;
  EXPECT_EQ(CVR_OK, Load(&list));
  // File 0 still holds the last case of the table, so it is recorded first and the short file
  // second.
  ASSERT_EQ(2u, g_recorded.size());
  EXPECT_EQ(data(Str("x"), 1, 0xEF64, {}, {}, {}), g_recorded[1]) << Describe(g_recorded[1]);
  Free(&list);
  SetObjectMaker(CV_OBJ_DATA, prevData);
}

TEST_F(TokenObjectListTest, RealDataObjectsLoadBackAndContainerObjectsGetFreshDefaults) {
  CreateData("first", "some app", "value one", 0);
  // Private and with an object id, and loaded right before the containers: values carried over
  // from it into a container object would show up below.
  CreateData("second", "", "2", 1);
  PutRecord(0, Record("c0", CV_CONTAINER_STATE_CREATED));
  PutRecord(1, Record("c1", CV_CONTAINER_STATE_CREATED));
  std::list<IObject*> list;
  ASSERT_EQ(CKR_OK, Load(&list));
  // Two data objects first, then one object for each container.
  ASSERT_EQ(4u, list.size());
  std::vector<IObject*> v(list.begin(), list.end());
  EXPECT_EQ("first", Label(v[0]));
  EXPECT_EQ(Str("value one"), Attr(v[0], CKA_VALUE));
  Bytes app = Str("some app");
  // The application comes back with its terminator although it was stored without one; the value
  // above does not.
  app.push_back(0);
  EXPECT_EQ(app, Attr(v[0], CKA_APPLICATION));
  EXPECT_EQ((Bytes{6, 1, 42}), Attr(v[0], CKA_OBJECT_ID));
  EXPECT_EQ(Bytes{0}, Attr(v[0], CKA_PRIVATE));
  EXPECT_EQ(Bytes{1}, Attr(v[0], CKA_TOKEN));
  WORD fid = FID_DATAOBJ_BASE;
  EXPECT_EQ(Bytes(reinterpret_cast<BYTE*>(&fid), reinterpret_cast<BYTE*>(&fid) + 2), Attr(v[0], CKA_CV_OBJECT_FID));
  EXPECT_EQ("second", Label(v[1]));
  EXPECT_EQ(Bytes{1}, Attr(v[1], CKA_PRIVATE));
  for (int i : {2, 3}) {
    EXPECT_EQ("CONTAINER", Label(v[i]));
    EXPECT_EQ(Bytes{1}, Attr(v[i], CKA_PRIVATE)) << i;
    EXPECT_TRUE(Attr(v[i], CKA_APPLICATION).empty()) << i;
    EXPECT_TRUE(Attr(v[i], CKA_OBJECT_ID).empty()) << i;
  }
  Free(&list);
}

// ---- The token's list --------------------------------------------------------------------------

TEST_F(TokenObjectListTest, DeletingAContainerObjectReloadsAndOtherObjectsOnlyGo) {
  CreateData("plain", "a", "v");
  DWORD index = 0;
  ASSERT_EQ(CVR_OK, IContainer::CreateIContainer(device, "box", &index));
  ContainerRecord r;
  // The record is read back before it is changed so that the name and whatever else the creation
  // wrote are kept.
  ASSERT_EQ(CVR_OK, IContainer::ReadContainerRecord(device, static_cast<BYTE>(index), &r));
  r.bState = CV_CONTAINER_STATE_CREATED;
  r.bKeyFamily = CV_CONTAINER_FAMILY_PROVIDER;
  r.bKeyFlags[0] = 0x11;
  PutRecord(static_cast<BYTE>(index), r);

  // The reference stays tied to the token's list, so it shows later reloads too. Object pointers
  // taken from it do not last: a reload frees the objects.
  std::list<IObject*>& list = token->GetObjectList(1);
  ASSERT_EQ(1, layer.loads) << "never loaded and no stamp: the refresh loads";
  ASSERT_EQ(4u, list.size());
  IObject* pPlain = list.front();
  IObject* pBox = *std::next(list.begin());
  const uint32_t s0 = Stamp();
  EXPECT_NE(0u, s0);

  // An object that is not in the list is left alone.
  RecordingObject stranger(device, CV_OBJ_DATA);
  // The stranger lives on the stack, so the token must find an object in its list before it frees
  // anything.
  token->DeleteObject(&stranger);
  EXPECT_EQ(4u, list.size());
  EXPECT_EQ(s0, Stamp());

  token->DeleteObject(pPlain);
  // Removing a plain object takes it out of the list in place, so pBox is still valid for the
  // second deletion.
  EXPECT_EQ(1, layer.loads);
  EXPECT_EQ(3u, list.size());
  EXPECT_NE(s0, Stamp());
  Bytes table(CV_DATAOBJ_FILE_COUNT);
  DWORD n = CV_DATAOBJ_FILE_COUNT;
  ASSERT_EQ(CVR_OK, device->ReadFile(FID_DATAINFO, 0, table.data(), &n, CV_FILE_MODE_PLAIN));
  EXPECT_EQ(0, table[0]) << "the data file is free again";

  const uint32_t s1 = Stamp();
  token->DeleteObject(pBox);
  EXPECT_EQ(2, layer.loads) << "a container object's deletion reloads";
  // The two key objects were separate list entries that nobody deleted by hand; only a fresh load
  // makes them disappear.
  EXPECT_TRUE(list.empty()) << "the container and its keys are gone";
  EXPECT_NE(s1, Stamp());
  EXPECT_EQ(CVR_CONTAINER_NOT_FOUND, token->FindContainer("box"));
}

TEST_F(TokenObjectListTest, ClearObjectsPublishesEvenWhenEmptyAndAddObjectPublishes) {
  // With 0 the list is returned as it is, without a refresh.
  EXPECT_TRUE(token->GetObjectList(0).empty());
  token->ClearObjects();
  const uint32_t s0 = Stamp();
  EXPECT_NE(0u, s0);
  token->ClearObjects();  // within the same millisecond as likely as not
  EXPECT_NE(s0, Stamp());

  // Allocated with new because the token takes it over and frees it. The handle is read now, since
  // the pointer is of no use after the clear.
  RecordingObject* p = new RecordingObject(device, CV_OBJ_DATA);
  const CK_OBJECT_HANDLE h = p->GetHandle();
  const uint32_t s1 = Stamp();
  token->AddObject(p);
  EXPECT_NE(s1, Stamp());
  EXPECT_EQ(1u, token->GetObjectList(0).size());
  token->ClearObjects();
  EXPECT_TRUE(token->GetObjectList(0).empty());
  EXPECT_EQ(nullptr, CTokenMgr::GetInstance()->GetObject(h)) << "freed by the clear";
}

TEST_F(TokenObjectListTest, AChangeOfAnotherTokenIsNotHiddenByALaterOwnChange) {
  // Two tokens on one card and one serial stand for two processes sharing the change block.
  CToken* other = MakeToken(card);
  // An empty list still counts as loaded: the token remembers the stamp, not whether it found
  // objects.
  ASSERT_TRUE(token->GetObjectList(1).empty());
  ASSERT_TRUE(other->GetObjectList(1).empty());
  EXPECT_EQ(2, layer.loads) << "the second token found the first one's stamp, not its own";

  // The other stores an object and publishes.
  CreateData("from other", "x", "1");
  other->NotifyObjectChanged();
  // This token changes something of its own before it refreshes.
  token->NotifyObjectChanged();
  // The token's own notification must not mark its list as up to date, or the other token's object
  // would stay unseen. The refresh after it has to load once more.
  const int loads = layer.loads;
  std::list<IObject*>& list = token->GetObjectList(1);
  EXPECT_EQ(loads + 1, layer.loads);
  ASSERT_EQ(1u, list.size());
  EXPECT_EQ("from other", Label(list.front()));
  // Once the list is up to date a refresh does nothing.
  token->GetObjectList(1);
  EXPECT_EQ(loads + 1, layer.loads);
  other->Release();
}

TEST_F(TokenObjectListTest, HoldsKeepDroppedObjectsAliveUntilTheLastRelease) {
  CreateData("a", "", "1");
  CreateData("b", "", "2");
  std::list<IObject*>& list = token->GetObjectList(1);
  ASSERT_EQ(2u, list.size());
  IObject* pA = list.front();
  IObject* pB = list.back();
  // Handles are taken before any reload, because later checks ask for objects that may be freed
  // and must not touch the pointers.
  const CK_OBJECT_HANDLE hA = pA->GetHandle(), hB = pB->GetHandle();
  ITokenMgr* mgr = CTokenMgr::GetInstance();

  // Holds are taken on listed objects of this token only.
  EXPECT_EQ(nullptr, AcquireTokenObject(token, 0xFFFFFF));
  CToken* other = MakeToken(card);
  EXPECT_EQ(nullptr, AcquireTokenObject(other, hA));
  EXPECT_EQ(pA, AcquireTokenObject(token, hA));
  EXPECT_EQ(pA, AcquireTokenObject(token, hA));
  EXPECT_EQ(2u, GetTokenObjectHolds(hA));

  // A reload lets both go: the held one lives on, the other is freed.
  CPKCSObjectChangeEventShareMemory::GetInstance()->SetChangeStamp(kSerial, Stamp() + 1);
  token->GetObjectList(1);
  ASSERT_EQ(2u, list.size());
  EXPECT_NE(hA, list.front()->GetHandle());
  EXPECT_EQ(nullptr, mgr->GetObject(hB));
  EXPECT_EQ(pA, mgr->GetObject(hA));
  EXPECT_EQ("a", Label(pA)) << "still usable";
  // The third hold, taken after the object has left the list: while a hold exists the handle can
  // be acquired again. It takes three releases to free it.
  EXPECT_EQ(pA, AcquireTokenObject(token, hA)) << "a held handle stays valid";
  ReleaseTokenObject(hA);
  ReleaseTokenObject(hA);
  EXPECT_EQ(pA, mgr->GetObject(hA));
  ReleaseTokenObject(hA);
  EXPECT_EQ(nullptr, mgr->GetObject(hA)) << "freed at the last release";
  EXPECT_EQ(0u, GetTokenObjectHolds(hA));
  ReleaseTokenObject(hA);  // nothing left to release

  // An application's destroy removes the storage and the object whatever the holds.
  IObject* pNewA = list.front();
  const CK_OBJECT_HANDLE hNewA = pNewA->GetHandle();
  ASSERT_EQ(pNewA, AcquireTokenObject(token, hNewA));
  // Unlike a reload, this frees the object at once and drops its hold count, so the release two
  // lines on finds nothing and does nothing.
  token->DeleteObject(pNewA);
  EXPECT_EQ(nullptr, mgr->GetObject(hNewA));
  EXPECT_EQ(0u, GetTokenObjectHolds(hNewA));
  ReleaseTokenObject(hNewA);
  EXPECT_EQ(nullptr, AcquireTokenObject(token, hNewA));
  ASSERT_EQ(1u, list.size());
  EXPECT_EQ("b", Label(list.front()));
  other->Release();
}

TEST_F(TokenObjectListTest, ARebuildWaitsForAWalkUnderTheObjectLock) {
  CreateData("a", "", "1");
  token->GetObjectList(1);
  std::atomic<bool> rebuilt{false};
  std::thread rebuild;
  {
    // The inner scope ends the lock before the join. Joining while it is held would never return,
    // since the other thread waits for it.
    CTokenObjectLock lock(token);
    std::list<IObject*>& list = token->GetObjectList(0);
    IObject* pFirst = list.front();
    // Without a new stamp the refresh in the other thread would find the list up to date and
    // return at once.
    CPKCSObjectChangeEventShareMemory::GetInstance()->SetChangeStamp(kSerial, Stamp() + 1);
    rebuild = std::thread([&] {
      token->GetObjectList(1);
      rebuilt = true;
    });
    // Time for the thread to reach the lock. If it starts late the check below still holds, so a
    // slow machine cannot make the test fail here.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(rebuilt.load());
    for (IObject* p : list) EXPECT_EQ(pFirst, p) << "the walk sees the list it started on";
  }
  rebuild.join();
  EXPECT_TRUE(rebuilt.load());
  // The first load and the rebuild. The walk itself used 0 and did not load.
  EXPECT_EQ(2, layer.loads);
}

}  // namespace

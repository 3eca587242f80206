/*
 * Gives each test a new token and a device with the user PIN verified, both on one simulated card,
 * and releases the token afterwards. Containers and files are written through that device, and
 * Record reads the container file back through the card object. Make and Load both start at the
 * object factory but fill the object differently, and on success each hands out a raw pointer that
 * the caller owns. SetUp must have succeeded first, because writing, making and loading all go
 * through its device.
 */
#include "RsaKeyObjectSupport.h"

#include <cstdio>
#include <cstring>

#include "CVKeyMgr/Device/CardLayout.h"
#include "CVKeyMgr/Device/DeviceDefs.h"
#include "CVKeyMgr/Device/IDevice.h"
#include "ZUZudaRudiri/ContainerBase/IContainer.h"

namespace rsakeytest {

const CK_ULONG kClassPublic = CKO_PUBLIC_KEY, kClassPrivate = CKO_PRIVATE_KEY, kKeyRsa = CKK_RSA;
const CK_BBOOL kTrue = 1, kFalse = 0;
const Bytes kE65537 = {0x01, 0x00, 0x01};

// A count larger than the buffer gives the whole buffer back, so the iterator arithmetic never
// leaves it.
Bytes Tail(const Bytes& b, size_t n) { return n <= b.size() ? Bytes(b.end() - n, b.end()) : b; }
Bytes Head(const Bytes& b, size_t n) { return n <= b.size() ? Bytes(b.begin(), b.begin() + n) : b; }

void RsaKeyObjectTest::SetUp() {
  // The serial is forgotten before the device cache is prepared and again in TearDown, so state
  // kept under it does not pass from test to test.
  tokentest::ForgetSerial(tokentest::kSerial);
  tokentest::PrepareDevCache(tokentest::kSerial);
  token = tokentest::MakeToken(card);
  device.reset(card.NewDevice());
  ASSERT_EQ(CVR_OK, device->VerifyPIN(tokentest::kUserPIN, CV_PIN_TYPE_USER));
}

void RsaKeyObjectTest::TearDown() {
  token->Release();
  tokentest::ForgetSerial(tokentest::kSerial);
}

ContainerRecord RsaKeyObjectTest::Record(DWORD i) {
  ContainerRecord record;
  std::memset(&record, 0, sizeof(record));
  const Bytes file = card.File(FID_CONTAINERINFO);
  EXPECT_GE(file.size(), (i + 1) * sizeof(record));
  // Records lie back to back, so record 2 starts at 2 * sizeof(record) and needs a file of at
  // least three. A shorter file fails the expectation and yields an all-zero record.
  if (file.size() >= (i + 1) * sizeof(record)) std::memcpy(&record, file.data() + i * sizeof(record), sizeof(record));
  return record;
}

void RsaKeyObjectTest::PutRecord(DWORD i, const ContainerRecord& record) {
  ASSERT_EQ(CVR_OK, IContainer::WriteContainerRecord(device.get(), static_cast<BYTE>(i), &record));
}

void RsaKeyObjectTest::PutFile(WORD fid, const Bytes& content) {
  // A file id that equals FID_PRIKEY_BASE - 1 once its low four bits are cleared is written in SM
  // mode, any other in plain mode.
  ASSERT_EQ(CVR_OK, device->WriteFile(fid, 0, content.data(), static_cast<DWORD>(content.size()),
                                      (fid & 0xFFF0) == FID_PRIKEY_BASE - 1 ? CV_FILE_MODE_SM : CV_FILE_MODE_PLAIN));
}

Bytes RsaKeyObjectTest::Read(IObject* p, CK_ATTRIBUTE_TYPE type, CK_RV* pRv) {
  Bytes buf(512);
  CK_ATTRIBUTE a = A(type, buf.data(), static_cast<CK_ULONG>(buf.size()));
  const CK_ULONG one = 1;
  const CK_RV rv = p->GetAttributeValue(&a, &one);
  if (pRv)
    *pRv = rv;
  else
    EXPECT_EQ(CKR_OK, rv) << std::hex << type;
  // A failed read returns an empty buffer, whatever length the object reported.
  buf.resize(rv == CKR_OK ? a.ulValueLen : 0);
  return buf;
}

CK_RV RsaKeyObjectTest::Make(std::vector<CK_ATTRIBUTE> tmpl, IObject** ppObject) {
  *ppObject = nullptr;
  IObject* pObject = nullptr;
  CK_ULONG n = tmpl.size();
  CK_RV rv = IObject::CreateIObject(device.get(), tmpl.data(), &n, &pObject);
  if (rv != CKR_OK) return rv;
  rv = pObject->Create(tmpl.data(), &n);
  if (rv != CKR_OK) {
    delete pObject;
    return rv;
  }
  *ppObject = pObject;
  return CKR_OK;
}

CK_RV RsaKeyObjectTest::Load(CK_OBJECT_CLASS cls, WORD fid, BYTE bCardAlg, IObject** ppObject) {
  *ppObject = nullptr;
  std::vector<CK_ATTRIBUTE> tmpl = {A(CKA_CLASS, &cls, 4), A(CKA_KEY_TYPE, &kKeyRsa, 4), A(CKA_TOKEN, &kTrue, 1),
                                    A(CKA_CV_OBJECT_FID, &fid, 2), A(CKA_CV_CARD_ALGID, &bCardAlg, 1)};
  IObject* pObject = nullptr;
  CK_ULONG n = tmpl.size();
  CK_RV rv = IObject::CreateIObject(device.get(), tmpl.data(), &n, &pObject);
  if (rv != CKR_OK) return rv;
  // Unlike Make, this never calls Create: the template carries the file id and the card's
  // algorithm byte instead of key material.
  rv = dynamic_cast<QPD310::CObject*>(pObject)->FillFromInternalTemplate(SAFE_OBJ_ATTR_CREATE, tmpl.data(), &n);
  if (rv != CKR_OK) {
    delete pObject;
    return rv;
  }
  *ppObject = pObject;
  return CKR_OK;
}

DWORD RsaKeyObjectTest::NewContainer(const char* name) {
  DWORD index = 99;
  EXPECT_EQ(CVR_OK, IContainer::CreateIContainer(device.get(), name, &index));
  ContainerRecord record;
  ContainerRecordInitNew(&record, name, static_cast<DWORD>(std::strlen(name)));
  PutRecord(index, record);
  return index;
}

}  // namespace rsakeytest

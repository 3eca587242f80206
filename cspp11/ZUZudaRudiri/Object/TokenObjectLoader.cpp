// The object loader: the token's objects rebuilt from the data files and the container-information
// file, each from a template of the system's own; and the label and destroy steps of the token.
#include "ZUZudaRudiri/Object/TokenObjectLoader.h"

#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include "CVCommon/CVLog.h"
#include "CVKeyMgr/Device/CardLayout.h"
#include "CVKeyMgr/Device/DeviceDefs.h"
#include "CVKeyMgr/Device/IDevice.h"
#include "ZUZudaRudiri/ContainerBase/ContainerRecord.h"
#include "ZUZudaRudiri/Object/CData.h"
#include "ZUZudaRudiri/Object/CObject.h"
#include "ZUZudaRudiri/Object/CStorage.h"
#include "ZUZudaRudiri/Object/DataObjectRecord.h"
#include "ZUZudaRudiri/Token/IToken.h"

// The loader makes data objects of its own (the container objects): a program that links the
// loader links the data-object class too, whose registration with the factory comes with it.
extern const PFN_CV_OBJECT_MAKER g_pfnLoaderDataMaker;
const PFN_CV_OBJECT_MAKER g_pfnLoaderDataMaker = &CData::Make;

namespace {

// What the loader copies of a data object's label, application and object identifier.
constexpr DWORD kMaxLabel = 120;
constexpr DWORD kMaxApplication = 64;
constexpr DWORD kMaxObjectId = 64;

constexpr char kContainerLabel[] = "CONTAINER";  // with its terminating zero: 10 bytes
constexpr CK_KEY_TYPE kOtherKeyFamily = CKK_CV_SM2;

// Files of a container's keys and certificates: base + 2i + k; the data file of record i.
constexpr WORD kPrivateKeyBase = 0xEF11;
constexpr WORD kPublicKeyBase = 0xEF21;
constexpr WORD kCertificateBase = 0xEF31;
constexpr WORD kContainerDataBase = 0xEF41;

const CK_BBOOL kTrue = 1;
const CK_BBOOL kFalse = 0;

// One template of the loader: the attributes in the order they are added, each value a copy the
// template owns.
class LoaderTemplate {
 public:
  void Add(CK_ATTRIBUTE_TYPE type, const void* pv, DWORD cb) {
    m_values.emplace_back(static_cast<const BYTE*>(pv), static_cast<const BYTE*>(pv) + cb);
    m_types.push_back(type);
  }
  void AddULong(CK_ATTRIBUTE_TYPE type, CK_ULONG ul) { Add(type, &ul, sizeof(ul)); }
  void AddBool(CK_ATTRIBUTE_TYPE type, CK_BBOOL b) { Add(type, &b, 1); }
  void AddWord(CK_ATTRIBUTE_TYPE type, WORD w) { Add(type, &w, sizeof(w)); }
  // Text of at most cbMax bytes followed by a terminating zero that the length includes.
  void AddText(CK_ATTRIBUTE_TYPE type, const void* pv, DWORD cb, DWORD cbMax) {
    const DWORD n = cb < cbMax ? cb : cbMax;
    std::vector<BYTE> v(n + 1, 0);
    if (n != 0) std::memcpy(v.data(), pv, n);
    m_values.push_back(std::move(v));
    m_types.push_back(type);
  }
  // The template; valid until the next Add.
  std::vector<CK_ATTRIBUTE> Build() {
    std::vector<CK_ATTRIBUTE> out;
    for (size_t i = 0; i < m_types.size(); ++i)
      out.push_back(CK_ATTRIBUTE{m_types[i], m_values[i].empty() ? nullptr : m_values[i].data(),
                                 static_cast<CK_ULONG>(m_values[i].size())});
    return out;
  }

 private:
  std::vector<CK_ATTRIBUTE_TYPE> m_types;
  std::vector<std::vector<BYTE>> m_values;
};

// Makes the object of a template and fills it; appended on success, deleted and skipped on failure.
// Only memory exhaustion is the caller's failure: an object the classes refuse (a key of a family
// the object classes do not build, a damaged file) must not keep every session off the token.
CK_RV MakeObject(IDevice* pDevice, LoaderTemplate* pTemplate, std::list<IObject*>* pList) {
  CK_RV rv;
  IObject* pObject = nullptr;
  try {
    std::vector<CK_ATTRIBUTE> tmpl = pTemplate->Build();
    CK_ULONG ulCount = static_cast<CK_ULONG>(tmpl.size());
    rv = IObject::CreateIObject(pDevice, tmpl.data(), &ulCount, &pObject);
    if (rv == CKR_OK) {
      QPD310::CObject* pFill = dynamic_cast<QPD310::CObject*>(pObject);
      rv = pFill ? pFill->FillFromInternalTemplate(SAFE_OBJ_ATTR_CREATE, tmpl.data(), &ulCount) : CKR_GENERAL_ERROR;
    }
    if (rv == CKR_OK) {
      pList->push_back(pObject);
      return CKR_OK;
    }
  } catch (const std::bad_alloc&) {
    rv = CKR_HOST_MEMORY;
  }
  CVLOG_ERR("LoadTokenObjects: an object could not be made. rv = 0x%08x", rv);
  delete pObject;
  return rv == CKR_HOST_MEMORY ? rv : CKR_OK;
}

// The data object of data file 0xEF61 + i; a failed read is the result, a failed creation is not.
CVRV LoadDataObject(IDevice* pDevice, DWORD i, std::list<IObject*>* pList) {
  const WORD wFID = static_cast<WORD>(FID_DATAOBJ_BASE + i);
  BYTE len[2] = {};
  DWORD dwLen = sizeof(len);
  CVRV rv = pDevice->ReadFile(wFID, 1, len, &dwLen, CV_FILE_MODE_PLAIN);
  if (rv != CVR_OK) return rv;
  if (dwLen != sizeof(len)) return CVR_GENERAL_FAILURE;
  DWORD n = static_cast<DWORD>(len[0]) << 8 | len[1];
  std::vector<BYTE> body;
  try {
    body.resize(n);
  } catch (const std::bad_alloc&) {
    return CKR_HOST_MEMORY;
  }
  if (n != 0) {
    rv = pDevice->ReadFile(wFID, 3, body.data(), &n, CV_FILE_MODE_PLAIN);
    if (rv != CVR_OK) return rv;
    if (n < body.size()) body.resize(n);  // the walk covers only the bytes the card gave
  }
  DataObjectParts parts;
  parts.bPrivate = 1;
  if (!WalkDataObjectElements(body.data(), static_cast<DWORD>(body.size()), &parts))
    CVLOG_ERR("LoadTokenObjects: data file 0x%04x ends inside an element; the elements before it count", wFID);

  try {
    LoaderTemplate t;
    t.AddULong(CKA_CLASS, CKO_DATA);
    t.AddBool(CKA_MODIFIABLE, kTrue);
    t.AddBool(CKA_TOKEN, kTrue);
    t.AddBool(CKA_PRIVATE, parts.bPrivate);
    t.AddText(CKA_LABEL, parts.label.pb, parts.label.cb, kMaxLabel);
    t.AddWord(CKA_CV_OBJECT_FID, wFID);
    t.Add(CKA_VALUE, parts.value.pb, parts.value.cb);
    t.AddText(CKA_APPLICATION, parts.application.pb, parts.application.cb, kMaxApplication);
    t.Add(CKA_OBJECT_ID, parts.objectId.pb, parts.objectId.cb < kMaxObjectId ? parts.objectId.cb : kMaxObjectId);
    MakeObject(pDevice, &t, pList);
  } catch (const std::bad_alloc&) {
    return CKR_HOST_MEMORY;
  }
  return CVR_OK;
}

// The objects of used container record i, in order; the result of the last creation.
CK_RV LoadContainerObjects(IDevice* pDevice, DWORD i, const ContainerRecord& record, std::list<IObject*>* pList) {
  const DWORD cbName = static_cast<DWORD>(strnlen(record.name, sizeof(record.name)));
  CK_RV rv;
  {
    LoaderTemplate t;
    t.AddULong(CKA_CLASS, CKO_DATA);
    t.AddBool(CKA_MODIFIABLE, kTrue);
    t.AddBool(CKA_TOKEN, kTrue);
    t.AddBool(CKA_PRIVATE, kTrue);
    t.Add(CKA_LABEL, kContainerLabel, sizeof(kContainerLabel));
    t.AddWord(CKA_CV_OBJECT_FID, static_cast<WORD>(i + 1));
    t.AddText(CKA_VALUE, record.name, cbName, cbName);
    t.Add(CKA_APPLICATION, nullptr, 0);
    t.Add(CKA_OBJECT_ID, nullptr, 0);
    rv = MakeObject(pDevice, &t, pList);
  }
  const CK_KEY_TYPE keyType = record.bKeyFamily == CV_CONTAINER_FAMILY_PROVIDER ? CKK_RSA : kOtherKeyFamily;

  if (record.bDataFile == 1) {
    char label[CV_CONTAINER_RECORD_NAME_LEN + 8] = {};
    std::snprintf(label, sizeof(label), "%.64sCert0", record.name);
    LoaderTemplate t;
    t.AddULong(CKA_CLASS, CKO_CERTIFICATE);
    t.AddULong(CKA_CERTIFICATE_TYPE, CKC_X_509);
    t.AddBool(CKA_MODIFIABLE, kTrue);
    t.AddBool(CKA_TOKEN, kTrue);
    t.AddBool(CKA_PRIVATE, kFalse);
    t.Add(CKA_LABEL, label, static_cast<DWORD>(std::strlen(label) + 1));
    t.AddWord(CKA_CV_OBJECT_FID, static_cast<WORD>(kContainerDataBase + i));
    rv = MakeObject(pDevice, &t, pList);
  }

  for (DWORD k = 0; k < 2; ++k) {
    const WORD f = static_cast<WORD>(2 * i + k);
    const ContainerKeyInfo& info = record.keyInfo[k];
    if (record.bCert[k] == 1 && record.bState == CV_CONTAINER_STATE_CERT) {
      LoaderTemplate t;
      t.AddULong(CKA_CLASS, CKO_CERTIFICATE);
      t.AddULong(CKA_CERTIFICATE_TYPE, CKC_X_509);
      t.AddBool(CKA_MODIFIABLE, kTrue);
      t.AddBool(CKA_TOKEN, kTrue);
      t.AddBool(CKA_PRIVATE, kFalse);
      t.AddText(CKA_LABEL, record.name, cbName, cbName);
      t.AddWord(CKA_CV_OBJECT_FID, static_cast<WORD>(kCertificateBase + f));
      rv = MakeObject(pDevice, &t, pList);
    }
    if (record.bKeyFlags[k] & CV_CONTAINER_KEY_PUBLIC) {
      LoaderTemplate t;
      t.AddULong(CKA_CLASS, CKO_PUBLIC_KEY);
      t.AddULong(CKA_KEY_TYPE, keyType);
      t.AddBool(CKA_MODIFIABLE, kTrue);
      t.AddBool(CKA_TOKEN, kTrue);
      t.AddBool(CKA_PRIVATE, kFalse);
      t.AddText(CKA_LABEL, record.name, cbName, cbName);
      t.Add(CKA_CV_CARD_ALGID, &record.bCardAlg[k], 1);
      t.AddWord(CKA_CV_OBJECT_FID, static_cast<WORD>(kPublicKeyBase + f));
      t.AddBool(CKA_VERIFY, info.bVerify);
      t.AddBool(CKA_ENCRYPT, info.bEncrypt);
      rv = MakeObject(pDevice, &t, pList);
    }
    if (record.bKeyFlags[k] & CV_CONTAINER_KEY_PRIVATE) {
      LoaderTemplate t;
      t.AddULong(CKA_CLASS, CKO_PRIVATE_KEY);
      t.AddULong(CKA_KEY_TYPE, keyType);
      t.AddBool(CKA_MODIFIABLE, kTrue);
      t.AddBool(CKA_TOKEN, kTrue);
      t.AddBool(CKA_PRIVATE, kTrue);
      t.AddText(CKA_LABEL, record.name, cbName, cbName);
      t.Add(CKA_CV_CARD_ALGID, &record.bCardAlg[k], 1);
      t.AddWord(CKA_CV_OBJECT_FID, static_cast<WORD>(kPrivateKeyBase + f));
      t.AddBool(CKA_SIGN, info.bSign);
      t.AddBool(CKA_DECRYPT, info.bDecrypt);
      rv = MakeObject(pDevice, &t, pList);
    }
  }
  return rv;
}

}  // namespace

CVRV LoadTokenObjects(IToken* pToken, std::list<IObject*>* pList) {
  if (pToken == nullptr || pList == nullptr) return CVR_INVALID_PARAMETER;
  IDevice* pDevice = pToken->GetDevice();
  if (pDevice == nullptr) return CVR_NO_DEVICE;

  BYTE table[CV_DATAOBJ_FILE_COUNT] = {};
  DWORD dwTable = sizeof(table);
  CVRV rv = pDevice->ReadFile(FID_DATAINFO, 0, table, &dwTable, CV_FILE_MODE_PLAIN);
  if (rv != CVR_OK) return rv;
  // Table bytes the card did not return name no data file.
  for (DWORD i = 0; i < dwTable && i < CV_DATAOBJ_FILE_COUNT; ++i) {
    if (table[i] == 0) continue;
    rv = LoadDataObject(pDevice, i, pList);
    if (rv != CVR_OK) return rv;
  }

  try {
    std::vector<BYTE> file(CV_CONTAINER_FILE_LEN, 0);
    DWORD dwFile = CV_CONTAINER_FILE_LEN;
    rv = pDevice->ReadFile(FID_CONTAINERINFO, 0, file.data(), &dwFile, CV_FILE_MODE_PLAIN);
    // A failed read leaves every record free; records the card did not return are free too.
    if (rv != CVR_OK) dwFile = 0;
    if (dwFile < CV_CONTAINER_FILE_LEN) std::memset(file.data() + dwFile, 0, CV_CONTAINER_FILE_LEN - dwFile);
    for (DWORD i = 0; i < CV_CONTAINER_RECORD_COUNT; ++i) {
      ContainerRecord record;
      std::memcpy(&record, file.data() + i * CV_CONTAINER_RECORD_LEN, sizeof(record));
      if (record.bState == CV_CONTAINER_STATE_FREE) continue;
      rv = LoadContainerObjects(pDevice, i, record, pList);
    }
  } catch (const std::bad_alloc&) {
    return CKR_HOST_MEMORY;
  }
  return rv;
}

void GetTokenObjectLabel(IObject* pObject, char* szLabel, DWORD dwSize) {
  if (szLabel == nullptr || dwSize == 0) return;
  szLabel[0] = '\0';
  if (pObject == nullptr) return;
  CK_BYTE label[CV_OBJECT_LABEL_LEN + 1] = {};
  CK_ATTRIBUTE attr = {CKA_LABEL, label, CV_OBJECT_LABEL_LEN};
  const CK_ULONG ulOne = 1;
  if (pObject->GetAttributeValue(&attr, &ulOne) != CKR_OK || attr.ulValueLen > CV_OBJECT_LABEL_LEN) return;
  const size_t n = strnlen(reinterpret_cast<const char*>(label), attr.ulValueLen);
  const size_t cb = n < dwSize - 1 ? n : dwSize - 1;
  std::memcpy(szLabel, label, cb);
  szLabel[cb] = '\0';
}

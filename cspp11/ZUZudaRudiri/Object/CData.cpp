#include "ZUZudaRudiri/Object/CData.h"

#include <cstring>
#include <new>
#include <string>

#include "CVCommon/CVLog.h"
#include "CVKeyMgr/Device/CardLayout.h"
#include "CVKeyMgr/Device/DeviceDefs.h"
#include "CVKeyMgr/Device/IDevice.h"
#include "ZUZudaRudiri/ContainerBase/IContainer.h"
#include "ZUZudaRudiri/Object/DataObjectRecord.h"
#include "ZUZudaRudiri/Object/ObjectHelpers.h"

namespace {

constexpr CVRV kFileExists = CVR_CARD_STATUS_BASE | 0x6A89;
constexpr char kContainerLabel[] = "CONTAINER";  // compared with its terminating zero
constexpr DWORD kMaxValueLen = 0xFFFF;

bool IsDataFile(WORD wFID) { return wFID >= FID_DATAOBJ_BASE && wFID < FID_DATAOBJ_BASE + CV_DATAOBJ_FILE_COUNT; }

DataObjectPart PartOf(const std::vector<CK_BYTE>& v) {
  return DataObjectPart{v.empty() ? nullptr : v.data(), static_cast<DWORD>(v.size())};
}

CK_RV ReadValue(const CAttributeMap& map, CK_ATTRIBUTE_TYPE type, std::vector<CK_BYTE>* pValue, bool* pbSet) {
  return ReadTemplateBytes(map, type, pValue, pbSet, kMaxValueLen);
}

// The container name a value stands for: its bytes up to the first zero byte or its end.
std::string ContainerName(const std::vector<CK_BYTE>& value) {
  const char* p = reinterpret_cast<const char*>(value.data());
  return std::string(p, strnlen(p, value.size()));
}

// The label field (zero-padded) against "CONTAINER" with its terminating zero.
bool IsContainerLabel(const CK_BYTE* pbLabel) {
  return std::memcmp(pbLabel, kContainerLabel, sizeof(kContainerLabel)) == 0;
}

}  // namespace

CData::CData(IDevice* pOwner) : CStorage(pOwner), m_wLabelLen(0) {}

CData::~CData() = default;

IObject* CData::Make(IDevice* pOwner) { return new (std::nothrow) CData(pOwner); }

PFN_CV_OBJECT_MAKER CData::Register() { return SetObjectMaker(CV_OBJ_DATA, &CData::Make); }

bool CData::IsContainerObject() const { return IsContainerLabel(GetStorageValues().label); }

void CData::Destroy() {
  IDevice* pDevice = GetOwnerDevice();
  if (!IsTokenObject() || pDevice == nullptr) {
    QPD310::CObject::Destroy();
    return;
  }
  CVRV rv = CVR_OK;
  if (IsDataFile(GetObjectFID())) {
    // An object stored in a data file removes that file, whatever its label became since: only a
    // data file is ever deleted, as the file id of a data object names nothing else.
    const WORD wFID = GetObjectFID();
    rv = pDevice->DeleteFile(wFID);
    if (rv == CVR_OK) {
      const BYTE bFree = 0;
      rv = pDevice->WriteFile(FID_DATAINFO, static_cast<WORD>(wFID - FID_DATAOBJ_BASE), &bFree, 1, CV_FILE_MODE_PLAIN);
    }
    if (rv != CVR_OK) CVLOG_ERR("CData::Destroy: removing data file 0x%04x failed. rv = 0x%08x", wFID, rv);
  } else if (IsContainerObject() && !m_value.empty()) {
    const std::string name = ContainerName(m_value);
    rv = IContainer::DeleteIContainerOnDevice(pDevice, name.c_str());
    if (rv != CVR_OK) CVLOG_ERR("CData::Destroy: deleting container %s failed. rv = 0x%08x", name.c_str(), rv);
  }
  FinishDestroy(rv);
}

bool CData::Match(const CK_ATTRIBUTE* pTemplate, const CK_ULONG* pulCount) {
  const CK_ULONG ulCount = pulCount ? *pulCount : 0;
  if (ulCount == 0) return true;
  if (pTemplate == nullptr) return false;
  for (CK_ULONG i = 0; i < ulCount; ++i) {
    const CK_ATTRIBUTE& attr = pTemplate[i];
    bool bMatch;
    switch (attr.type) {
      case CKA_APPLICATION:
        bMatch = MatchTemplateValue(attr, m_application);
        break;
      case CKA_OBJECT_ID:
        bMatch = MatchTemplateValue(attr, m_objectId);
        break;
      case CKA_VALUE:
        bMatch = MatchTemplateValue(attr, m_value);
        break;
      default:
        bMatch = CStorage::Match(&attr, CV_ONE_ATTRIBUTE());
    }
    if (!bMatch) return false;
  }
  return true;
}

CK_RV CData::GetObjectSize(CK_ULONG* pulSize) {
  if (pulSize == nullptr) return CKR_ARGUMENTS_BAD;
  *pulSize = static_cast<CK_ULONG>(m_value.size());
  return CKR_OK;
}

CK_RV CData::GetAttributeValue(CK_ATTRIBUTE* pTemplate, const CK_ULONG* pulCount) {
  if (pTemplate == nullptr || pulCount == nullptr || *pulCount == 0) return CKR_ARGUMENTS_BAD;
  CK_RV rvFirst = CKR_OK;
  for (CK_ULONG i = 0; i < *pulCount; ++i) {
    CK_ATTRIBUTE* pAttr = &pTemplate[i];
    CK_RV rv;
    switch (pAttr->type) {
      case CKA_APPLICATION:
        rv = CopyAttrBytes(pAttr, m_application);
        break;
      case CKA_OBJECT_ID:
        rv = CopyAttrBytes(pAttr, m_objectId);
        break;
      case CKA_VALUE:
        rv = CopyAttrBytes(pAttr, m_value);
        break;
      default:
        rv = CStorage::GetAttributeValue(pAttr, CV_ONE_ATTRIBUTE());
    }
    if (rvFirst == CKR_OK) rvFirst = rv;
  }
  return rvFirst;
}

CK_RV CData::Clone(IObject** ppObject) {
  return MakeClone<CData>(GetOwnerDevice(), ppObject, [this](CData* pClone) {
    pClone->CopyStorageFrom(*this);
    pClone->m_application = m_application;
    pClone->m_objectId = m_objectId;
    pClone->m_value = m_value;
    pClone->m_wLabelLen = m_wLabelLen;
    // The card file stays the source's: a copy that is a token object writes storage of its own,
    // so that destroying one never removes the other's.
    pClone->SetObjectFID(0);
  });
}

CK_RV CData::IsValidateAttribute(const CK_ULONG* pulMode, const CK_ATTRIBUTE* pTemplate, const CK_ULONG* pulCount) {
  if (pulMode == nullptr || pTemplate == nullptr || pulCount == nullptr || *pulCount == 0) return CKR_ARGUMENTS_BAD;
  const CK_ULONG ulMode = *pulMode;
  if (ulMode != SAFE_OBJ_ATTR_SET && ulMode != SAFE_OBJ_ATTR_CREATE && ulMode != SAFE_OBJ_ATTR_COPY)
    return CKR_ARGUMENTS_BAD;
  if (ulMode == SAFE_OBJ_ATTR_SET && !IsModifiable()) return CKR_ATTRIBUTE_READ_ONLY;
  for (CK_ULONG i = 0; i < *pulCount; ++i) {
    const CK_ATTRIBUTE& attr = pTemplate[i];
    CK_RV rv = CKR_OK;
    if (attr.type != CKA_APPLICATION && attr.type != CKA_VALUE && attr.type != CKA_OBJECT_ID)
      rv = CStorage::IsValidateAttribute(pulMode, &attr, CV_ONE_ATTRIBUTE());
    if (rv != CKR_OK) return rv;
  }
  return CKR_OK;
}

CK_RV CData::SetAttrValue(const CK_ULONG* pulMode, const CK_ATTRIBUTE* pTemplate, const CK_ULONG* pulCount) {
  if (pulMode == nullptr || pTemplate == nullptr || pulCount == nullptr || *pulCount == 0) return CKR_ARGUMENTS_BAD;
  CAttributeMap map;
  CK_RV rv = map.Insert(pTemplate, *pulCount);
  if (rv != CKR_OK) return rv;

  // Everything is read into working copies first, so that a failure leaves the object unchanged.
  CV_STORAGE_VALUES values = GetStorageValues();
  rv = ReadStorageValues(map, &values, 4);
  if (rv != CKR_OK) return rv;
  if (values.ulClass == CKO_INVALID) return CKR_TEMPLATE_INCOMPLETE;
  WORD wLabelLen = m_wLabelLen;
  const CK_ATTRIBUTE_TYPE tLabel = CKA_LABEL;
  if (map.Find(&tLabel) == CKR_OK) {
    CK_ATTRIBUTE label = {CKA_LABEL, nullptr, 0};
    rv = map.GetAttr(&label);
    FreeAttrValue(label.pValue);
    if (rv != CKR_OK) return rv;
    wLabelLen = static_cast<WORD>(label.ulValueLen);  // at most the 260 bytes of the label field
  }
  std::vector<CK_BYTE> application, objectId, value;
  bool bApplication = false, bObjectId = false, bValue = false;
  rv = ReadValue(map, CKA_APPLICATION, &application, &bApplication);
  if (rv == CKR_OK) rv = ReadValue(map, CKA_OBJECT_ID, &objectId, &bObjectId);
  if (rv == CKR_OK) rv = ReadValue(map, CKA_VALUE, &value, &bValue);
  if (rv != CKR_OK) return rv;

  // A card file comes only from the object loader's templates; a data object's file is one of the
  // data files (a "CONTAINER" object's marks only that it was loaded).
  if (values.wObjectFID != GetObjectFID() && values.wObjectFID != 0 && !IsContainerLabel(values.label) &&
      !IsDataFile(values.wObjectFID))
    return CKR_ATTRIBUTE_VALUE_INVALID;

  const CK_ULONG ulMode = *pulMode;
  SetStorageValues(values);
  m_wLabelLen = wLabelLen;
  if (bApplication) m_application.swap(application);
  if (bObjectId) m_objectId.swap(objectId);
  if (bValue) m_value.swap(value);

  if ((ulMode != SAFE_OBJ_ATTR_CREATE && ulMode != SAFE_OBJ_ATTR_COPY) || !IsTokenObject() || GetObjectFID() != 0)
    return CKR_OK;
  return IsContainerObject() ? _CreateContainer() : _WriteDataToSCard();
}

CK_RV CData::_CreateContainer() {
  IDevice* pDevice = GetOwnerDevice();
  if (pDevice == nullptr) return CKR_GENERAL_ERROR;
  const std::string name = ContainerName(m_value);
  DWORD dwIndex = 0;
  const CVRV rv = IContainer::CreateIContainer(pDevice, name.c_str(), &dwIndex);
  if (rv != CVR_OK) CVLOG_ERR("CData: creating container %s failed. rv = 0x%08x", name.c_str(), rv);
  return rv;
}

CK_RV CData::_ReadDataTable(BYTE* pbTable, DWORD* pdwLen) {
  IDevice* pDevice = GetOwnerDevice();
  if (pDevice == nullptr) return CKR_GENERAL_ERROR;
  *pdwLen = CV_DATAOBJ_FILE_COUNT;
  return pDevice->ReadFile(FID_DATAINFO, 0, pbTable, pdwLen, CV_FILE_MODE_PLAIN);
}

CK_RV CData::GetFreeDataIndex(CK_ULONG* pulIndex) {
  if (pulIndex == nullptr) return CKR_ARGUMENTS_BAD;
  BYTE table[CV_DATAOBJ_FILE_COUNT] = {};
  DWORD dwLen = 0;
  const CK_RV rv = _ReadDataTable(table, &dwLen);
  if (rv != CKR_OK) return rv;
  // Bytes the card did not return count as used.
  for (DWORD i = 0; i < dwLen && i < CV_DATAOBJ_FILE_COUNT; ++i) {
    if (table[i] == 0) {
      *pulIndex = i;
      return CKR_OK;
    }
  }
  return CKR_DEVICE_MEMORY;
}

CK_RV CData::GetRecordSize(CK_ULONG* pulSize) {
  if (pulSize == nullptr) return CKR_ARGUMENTS_BAD;
  *pulSize = CV_DATAOBJ_RECORD_OVERHEAD + m_wLabelLen + m_application.size() + m_objectId.size() + m_value.size();
  return CKR_OK;
}

CK_RV CData::_WriteDataToSCard() {
  IDevice* pDevice = GetOwnerDevice();
  if (pDevice == nullptr) return CKR_GENERAL_ERROR;
  DataObjectParts parts;
  CK_BYTE label[CV_OBJECT_LABEL_LEN] = {};
  const CV_STORAGE_VALUES values = GetStorageValues();
  std::memcpy(label, values.label, sizeof(label));
  parts.label = DataObjectPart{m_wLabelLen != 0 ? label : nullptr, m_wLabelLen};
  parts.application = PartOf(m_application);
  parts.bPrivate = IsPrivateObject() ? 1 : 0;
  parts.objectId = PartOf(m_objectId);
  parts.value = PartOf(m_value);
  // The lengths together must fit the record's 16-bit length and the file's 16-bit size.
  if (!DataObjectRecordFits(parts)) return CKR_ATTRIBUTE_VALUE_INVALID;

  CK_ULONG ulIndex = 0;
  CK_RV rv = GetFreeDataIndex(&ulIndex);
  if (rv != CKR_OK) return rv;
  std::vector<BYTE> record;
  try {
    if (!BuildDataObjectRecord(parts, &record)) return CKR_ATTRIBUTE_VALUE_INVALID;
  } catch (const std::bad_alloc&) {
    return CKR_HOST_MEMORY;
  }
  const WORD wFID = static_cast<WORD>(FID_DATAOBJ_BASE + ulIndex);
  const DWORD dwFileSize = static_cast<DWORD>(record.size()) + CV_DATAOBJ_FILE_SPARE;
  CVRV cvrv = pDevice->CreateBinaryFile2(wFID, dwFileSize);
  if (cvrv == kFileExists) {
    // A file the table calls free is left over (a default layout or an interrupted write): it
    // holds no object of the token, so it is replaced by one of the record's size.
    cvrv = pDevice->DeleteFile(wFID);
    if (cvrv == CVR_OK) cvrv = pDevice->CreateBinaryFile2(wFID, dwFileSize);
  }
  if (cvrv != CVR_OK) {
    CVLOG_ERR("CData: creating data file 0x%04x failed. rv = 0x%08x", wFID, cvrv);
    return CKR_DEVICE_ERROR;
  }
  cvrv = pDevice->WriteFile(wFID, 0, record.data(), static_cast<DWORD>(record.size()), CV_FILE_MODE_PLAIN);
  if (cvrv == CVR_OK) {
    const BYTE bUsed = 1;
    cvrv = pDevice->WriteFile(FID_DATAINFO, static_cast<WORD>(ulIndex), &bUsed, 1, CV_FILE_MODE_PLAIN);
  }
  if (cvrv != CVR_OK) {
    CVLOG_ERR("CData: writing data file 0x%04x failed. rv = 0x%08x", wFID, cvrv);
    pDevice->DeleteFile(wFID);
    return CKR_DATA_INVALID;
  }
  SetObjectFID(wFID);
  return CKR_OK;
}

namespace {
// The class is registered with the factory when the program starts.
const PFN_CV_OBJECT_MAKER g_prevDataMaker = CData::Register();
}  // namespace

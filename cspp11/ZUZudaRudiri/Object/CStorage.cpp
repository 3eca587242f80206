/*
 * Keeps the attributes that stored objects share and answers template calls on them one attribute
 * at a time, handing any type it does not know to the base class as a template of one. Filling
 * takes two steps: ReadStorageValues parses into a separate value struct and SetStorageValues
 * commits it, so a read that fails halfway leaves the object as it was. CheckValidateCall tests
 * the arguments and the mode of a validation call as a whole, while IsValidateAttribute judges the
 * attributes one by one.
 */
#include "ZUZudaRudiri/Object/CStorage.h"

#include <cstring>

#include "ZUZudaRudiri/Object/ObjectHelpers.h"

// A new object is a modifiable, non-private session object with an all-zero label and no card file
// until values are committed.
CStorage::CStorage(IDevice* pOwner)
    : QPD310::CObject(pOwner), m_bToken(0), m_bPrivate(0), m_bModifiable(1), m_Label{}, m_wObjectFID(0) {}

void CStorage::GetLabelText(char* szLabel, CK_ULONG cbLabel) const {
  if (szLabel == nullptr || cbLabel == 0) return;
  // A label may fill all 260 bytes without a zero byte, so the search has to be bounded by the
  // field.
  const size_t n = strnlen(reinterpret_cast<const char*>(m_Label), sizeof(m_Label));
  // The subtraction cannot wrap because a size of 0 was refused above. A 10-byte label in an
  // 8-byte buffer gives 7 bytes and the zero at index 7.
  const size_t cb = n < cbLabel - 1 ? n : cbLabel - 1;
  std::memcpy(szLabel, m_Label, cb);
  szLabel[cb] = '\0';
}

bool CStorage::Match(const CK_ATTRIBUTE* pTemplate, const CK_ULONG* pulCount) {
  const CK_ULONG ulCount = pulCount ? *pulCount : 0;
  // This test comes before the pointer test, so an empty template matches even when its pointer is
  // NULL.
  if (ulCount == 0) return true;
  if (pTemplate == nullptr) return false;
  for (CK_ULONG i = 0; i < ulCount; ++i) {
    const CK_ATTRIBUTE& attr = pTemplate[i];
    bool bMatch;
    switch (attr.type) {
      case CKA_TOKEN:
        bMatch = MatchTemplateByte(attr, m_bToken);
        break;
      case CKA_PRIVATE:
        bMatch = MatchTemplateByte(attr, m_bPrivate);
        break;
      case CKA_MODIFIABLE:
        bMatch = MatchTemplateByte(attr, m_bModifiable);
        break;
      case CKA_LABEL:
        bMatch = MatchTemplatePrefix(attr, m_Label, sizeof(m_Label));
        break;
      case CKA_CV_OBJECT_FID: {
        WORD w = 0;
        // Only a value of exactly two bytes can match; it is copied out because the caller's
        // pointer need not be aligned for a WORD.
        bMatch = attr.pValue != nullptr && attr.ulValueLen == sizeof(w);
        if (bMatch) std::memcpy(&w, attr.pValue, sizeof(w));
        bMatch = bMatch && w == m_wObjectFID;
        break;
      }
      default:
        // The qualified call runs the base version directly; a plain virtual call would come back
        // to an override and recurse.
        bMatch = QPD310::CObject::Match(&attr, CV_ONE_ATTRIBUTE());
    }
    if (!bMatch) return false;
  }
  return true;
}

CK_RV CStorage::GetAttributeValue(CK_ATTRIBUTE* pTemplate, const CK_ULONG* pulCount) {
  if (pTemplate == nullptr || pulCount == nullptr || *pulCount == 0) return CKR_ARGUMENTS_BAD;
  CK_RV rvFirst = CKR_OK;
  for (CK_ULONG i = 0; i < *pulCount; ++i) {
    CK_ATTRIBUTE* pAttr = &pTemplate[i];
    CK_RV rv;
    CK_ULONG ulLen = 0;
    switch (pAttr->type) {
      case CKA_TOKEN:
        rv = CopyAttrByte(pAttr, m_bToken);
        break;
      case CKA_PRIVATE:
        rv = CopyAttrByte(pAttr, m_bPrivate);
        break;
      case CKA_MODIFIABLE:
        rv = CopyAttrByte(pAttr, m_bModifiable);
        break;
      case CKA_LABEL:
        // The reported length stops at the first zero byte, so an empty label reads as length 0
        // and a full one as 260.
        ulLen = static_cast<CK_ULONG>(strnlen(reinterpret_cast<const char*>(m_Label), sizeof(m_Label)));
        rv = CopyAttrValue(pAttr, m_Label, &ulLen);
        break;
      case CKA_CV_OBJECT_FID:
        ulLen = sizeof(m_wObjectFID);
        rv = CopyAttrValue(pAttr, &m_wObjectFID, &ulLen);
        break;
      default:
        rv = QPD310::CObject::GetAttributeValue(pAttr, CV_ONE_ATTRIBUTE());
    }
    // The loop goes on after a failure so that later attributes still get their answer; only the
    // first code is kept.
    if (rvFirst == CKR_OK) rvFirst = rv;
  }
  return rvFirst;
}

CK_RV CStorage::IsValidateAttribute(const CK_ULONG* pulMode, const CK_ATTRIBUTE* pTemplate, const CK_ULONG* pulCount) {
  if (pulMode == nullptr || pTemplate == nullptr || pulCount == nullptr || *pulCount == 0) return CKR_ARGUMENTS_BAD;
  const CK_ULONG ulMode = *pulMode;
  if (ulMode == 0 || ulMode > SAFE_OBJ_ATTR_NOVALUE) return CKR_ARGUMENTS_BAD;
  // Mode 5 is refused here on an unmodifiable object before an attribute is looked at; the same
  // test for SET is in CheckValidateCall.
  if (ulMode == SAFE_OBJ_ATTR_NOVALUE && m_bModifiable == 0) return CKR_ATTRIBUTE_READ_ONLY;
  for (CK_ULONG i = 0; i < *pulCount; ++i) {
    const CK_ATTRIBUTE& attr = pTemplate[i];
    CK_RV rv = CKR_OK;
    switch (attr.type) {
      case CKA_TOKEN:
      case CKA_PRIVATE:
      case CKA_MODIFIABLE:
        // The three flags may be given in modes 2, 3 and 4, cannot change in mode 1 and do not
        // belong in a mode 5 template.
        if (ulMode == SAFE_OBJ_ATTR_SET) rv = CKR_ATTRIBUTE_READ_ONLY;
        if (ulMode == SAFE_OBJ_ATTR_NOVALUE) rv = CKR_TEMPLATE_INCONSISTENT;
        break;
      case CKA_LABEL:
      case CKA_CV_OBJECT_FID:
        break;
      default:
        rv = QPD310::CObject::IsValidateAttribute(pulMode, &attr, CV_ONE_ATTRIBUTE());
    }
    // Unlike GetAttributeValue, validation ends at the first attribute refused.
    if (rv != CKR_OK) return rv;
  }
  return CKR_OK;
}

CV_STORAGE_VALUES CStorage::GetStorageValues() const {
  CV_STORAGE_VALUES values;
  values.ulClass = GetObjectClass();
  values.bToken = m_bToken;
  values.bPrivate = m_bPrivate;
  values.bModifiable = m_bModifiable;
  std::memcpy(values.label, m_Label, sizeof(values.label));
  values.wObjectFID = m_wObjectFID;
  return values;
}

CK_RV CStorage::ReadStorageValues(const CAttributeMap& map, CV_STORAGE_VALUES* pValues, CK_ULONG cbFidWidth) const {
  // The width limit keeps the later read inside the four bytes of ulFid.
  if (pValues == nullptr || (cbFidWidth != 2 && cbFidWidth != 4)) return CKR_ARGUMENTS_BAD;
  CK_RV rv = ReadClassFrom(map, &pValues->ulClass);
  const CK_ATTRIBUTE_TYPE tToken = CKA_TOKEN, tPrivate = CKA_PRIVATE, tModifiable = CKA_MODIFIABLE, tLabel = CKA_LABEL,
                          tFid = CKA_CV_OBJECT_FID;
  if (rv == CKR_OK) rv = map.GetValue(&tToken, &pValues->bToken, 1);
  if (rv == CKR_OK) rv = map.GetValue(&tPrivate, &pValues->bPrivate, 1);
  if (rv == CKR_OK) rv = map.GetValue(&tModifiable, &pValues->bModifiable, 1);
  if (rv == CKR_OK && map.Find(&tLabel) == CKR_OK) {
    // Reading into a zeroed buffer keeps the tail of an older, longer label from showing behind a
    // shorter one, and a failed read leaves the old label in pValues.
    CK_BYTE label[CV_OBJECT_LABEL_LEN] = {};
    rv = map.GetValue(&tLabel, label, sizeof(label));
    if (rv == CKR_OK) std::memcpy(pValues->label, label, sizeof(label));
  }
  if (rv == CKR_OK && map.Find(&tFid) == CKR_OK) {
    // It starts at zero so that a two-byte value leaves no stray upper bytes.
    CK_ULONG ulFid = 0;
    rv = map.GetValue(&tFid, &ulFid, cbFidWidth);
    // A four-byte value of 0x0001EF61 is stored as 0xEF61.
    if (rv == CKR_OK) pValues->wObjectFID = static_cast<WORD>(ulFid & 0xFFFF);
  }
  return rv;
}

void CStorage::SetStorageValues(const CV_STORAGE_VALUES& values) {
  SetObjectClass(values.ulClass);
  m_bToken = values.bToken;
  m_bPrivate = values.bPrivate;
  m_bModifiable = values.bModifiable;
  std::memcpy(m_Label, values.label, sizeof(m_Label));
  m_wObjectFID = values.wObjectFID;
}

void CStorage::CopyStorageFrom(const CStorage& other) { SetStorageValues(other.GetStorageValues()); }

CK_RV CStorage::CheckValidateCall(const CK_ULONG* pulMode, const CK_ATTRIBUTE* pTemplate, const CK_ULONG* pulCount,
                                  CK_ULONG ulModes) const {
  if (pulMode == nullptr || pTemplate == nullptr || pulCount == nullptr || *pulCount == 0) return CKR_ARGUMENTS_BAD;
  const CK_ULONG ulMode = *pulMode;
  // The range test must come first, since a shift by the width of the type or more is undefined.
  // Mode 3 is bit 8, which CV_VALIDATE_CERT_MODES (2 + 4 + 16) lacks, so certificates refuse it.
  if (ulMode >= 8 * sizeof(ulModes) || (ulModes & CV_MODE_BIT(ulMode)) == 0) return CKR_ARGUMENTS_BAD;
  if (ulMode == SAFE_OBJ_ATTR_SET && !IsModifiable()) return CKR_ATTRIBUTE_READ_ONLY;
  return CKR_OK;
}

#include "ZUZudaRudiri/Object/CObjCert.h"

#include "ZUZudaRudiri/Object/ObjectHelpers.h"

CObjCert::CObjCert(IDevice* pOwner) : CStorage(pOwner), m_ulCertType(0xFFFFFFFF), m_bTrusted(0) {}

bool CObjCert::Match(const CK_ATTRIBUTE* pTemplate, const CK_ULONG* pulCount) {
  const CK_ULONG ulCount = pulCount ? *pulCount : 0;
  if (ulCount == 0) return true;
  if (pTemplate == nullptr) return false;
  for (CK_ULONG i = 0; i < ulCount; ++i) {
    const CK_ATTRIBUTE& attr = pTemplate[i];
    bool bMatch;
    if (attr.type == CKA_CERTIFICATE_TYPE) {
      CK_ULONG ulType = 0;
      bMatch = ReadTemplateU32(attr, &ulType) && ulType == m_ulCertType;
    } else if (attr.type == CKA_TRUSTED) {
      bMatch = MatchTemplateByte(attr, m_bTrusted);
    } else {
      bMatch = CStorage::Match(&attr, CV_ONE_ATTRIBUTE());
    }
    if (!bMatch) return false;
  }
  return true;
}

CK_RV CObjCert::GetAttributeValue(CK_ATTRIBUTE* pTemplate, const CK_ULONG* pulCount) {
  if (pTemplate == nullptr || pulCount == nullptr || *pulCount == 0) return CKR_ARGUMENTS_BAD;
  CK_RV rvFirst = CKR_OK;
  for (CK_ULONG i = 0; i < *pulCount; ++i) {
    CK_ATTRIBUTE* pAttr = &pTemplate[i];
    CK_RV rv;
    if (pAttr->type == CKA_CERTIFICATE_TYPE) {
      const CK_ULONG ulLen = sizeof(m_ulCertType);
      rv = CopyAttrValue(pAttr, &m_ulCertType, &ulLen);
    } else if (pAttr->type == CKA_TRUSTED) {
      const CK_ULONG ulLen = 1;
      rv = CopyAttrValue(pAttr, &m_bTrusted, &ulLen);
    } else {
      rv = CStorage::GetAttributeValue(pAttr, CV_ONE_ATTRIBUTE());
    }
    if (rvFirst == CKR_OK) rvFirst = rv;
  }
  return rvFirst;
}

CK_RV CObjCert::IsValidateAttribute(const CK_ULONG* pulMode, const CK_ATTRIBUTE* pTemplate, const CK_ULONG* pulCount) {
  if (pulMode == nullptr || pTemplate == nullptr || pulCount == nullptr || *pulCount == 0) return CKR_ARGUMENTS_BAD;
  const CK_ULONG ulMode = *pulMode;
  if (ulMode != SAFE_OBJ_ATTR_SET && ulMode != SAFE_OBJ_ATTR_CREATE && ulMode != SAFE_OBJ_ATTR_COPY)
    return CKR_ARGUMENTS_BAD;
  for (CK_ULONG i = 0; i < *pulCount; ++i) {
    const CK_ATTRIBUTE& attr = pTemplate[i];
    CK_RV rv;
    if (attr.type == CKA_CERTIFICATE_TYPE)
      rv = ulMode == SAFE_OBJ_ATTR_CREATE ? CKR_OK : CKR_ATTRIBUTE_READ_ONLY;
    else if (attr.type == CKA_TRUSTED)
      rv = ulMode == SAFE_OBJ_ATTR_CREATE ? CKR_TEMPLATE_INCONSISTENT : CKR_ATTRIBUTE_READ_ONLY;
    else
      rv = CStorage::IsValidateAttribute(pulMode, &attr, CV_ONE_ATTRIBUTE());
    if (rv != CKR_OK) return rv;
  }
  return CKR_OK;
}

CK_RV CObjCert::ReadCertificateType(const CAttributeMap& map, CK_CERTIFICATE_TYPE* pulType) const {
  const CK_ATTRIBUTE_TYPE type = CKA_CERTIFICATE_TYPE;
  return map.GetValue(&type, pulType, sizeof(*pulType));
}

void CObjCert::CopyCertFrom(const CObjCert& other) {
  CopyStorageFrom(other);
  m_ulCertType = other.m_ulCertType;
  m_bTrusted = other.m_bTrusted;
}

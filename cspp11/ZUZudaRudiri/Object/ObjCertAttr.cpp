/*
 * Keeps an X.509 attribute certificate in memory: its DER fields are filled from templates,
 * matched against searches, read back and cloned, and nothing here reads or writes the card.
 * Matching and reading share one lookup from attribute type to field; CKA_VALUE is handled beside
 * it, and types not known here go to CObjCert one attribute at a time. SetAttrValue parses into
 * local copies, checks them and then commits; in create mode it goes on to take the holder and the
 * certificate. A static initializer at the end registers the maker with the object factory.
 */
#include "ZUZudaRudiri/Object/ObjCertAttr.h"

#include <new>

#include "CVCommon/CVLog.h"
#include "ZUZudaRudiri/Object/ObjectHelpers.h"

CObjCertAttr::CObjCertAttr(IDevice* pOwner) : CObjCert(pOwner) {}

CObjCertAttr::~CObjCertAttr() = default;

// A failed allocation gives a null pointer here instead of an exception, so the result has to be
// tested.
IObject* CObjCertAttr::Make(IDevice* pOwner) { return new (std::nothrow) CObjCertAttr(pOwner); }

PFN_CV_OBJECT_MAKER CObjCertAttr::Register() { return SetObjectMaker(CV_OBJ_CERT_ATTR, &CObjCertAttr::Make); }

// CKA_VALUE is not served here, because an absent value reads as length 0 while an absent DER
// field reads as 00 00. Callers test for CKA_VALUE themselves and take NULL as the sign to ask the
// base class.
std::vector<CK_BYTE>* CObjCertAttr::__DerField(CK_ATTRIBUTE_TYPE type) {
  switch (type) {
    case CKA_OWNER:
      return &m_owner;
    case CKA_AC_ISSUER:
      return &m_acIssuer;
    case CKA_SERIAL_NUMBER:
      return &m_serial;
    case CKA_ATTR_TYPES:
      return &m_attrTypes;
    default:
      return nullptr;
  }
}

// The entries are joined by AND, and the first mismatch ends the search. A null or zero count
// matches every object, whatever pTemplate is; a null template with a nonzero count matches none.
bool CObjCertAttr::Match(const CK_ATTRIBUTE* pTemplate, const CK_ULONG* pulCount) {
  const CK_ULONG ulCount = pulCount ? *pulCount : 0;
  if (ulCount == 0) return true;
  if (pTemplate == nullptr) return false;
  for (CK_ULONG i = 0; i < ulCount; ++i) {
    const CK_ATTRIBUTE& attr = pTemplate[i];
    bool bMatch;
    const std::vector<CK_BYTE>* pField = __DerField(attr.type);
    if (attr.type == CKA_VALUE)
      // An object without value matches no value.
      bMatch = MatchTemplateValue(attr, m_value);
    else if (pField != nullptr)
      bMatch = MatchDerField(attr, *pField);
    else
      bMatch = CObjCert::Match(&attr, CV_ONE_ATTRIBUTE());
    if (!bMatch) return false;
  }
  return true;
}

CK_RV CObjCertAttr::GetObjectSize(CK_ULONG* pulSize) {
  if (pulSize == nullptr) return CKR_ARGUMENTS_BAD;
  *pulSize = static_cast<CK_ULONG>(m_value.size());
  return CKR_OK;
}

// A failing entry does not stop the loop. With three entries of which the second fails, the third
// is still filled in and the second's error is returned.
CK_RV CObjCertAttr::GetAttributeValue(CK_ATTRIBUTE* pTemplate, const CK_ULONG* pulCount) {
  if (pTemplate == nullptr || pulCount == nullptr || *pulCount == 0) return CKR_ARGUMENTS_BAD;
  CK_RV rvFirst = CKR_OK;
  for (CK_ULONG i = 0; i < *pulCount; ++i) {
    CK_ATTRIBUTE* pAttr = &pTemplate[i];
    CK_RV rv;
    const std::vector<CK_BYTE>* pField = __DerField(pAttr->type);
    if (pAttr->type == CKA_VALUE) {
      // Without value: length 0, and a NULL value pointer leaves the caller's length.
      rv = CopyAttrBytes(pAttr, m_value);
    } else if (pField != nullptr) {
      rv = CopyDerField(pAttr, *pField);
    } else {
      // The base class gets this one entry with a count of one, so it does not see the entries
      // handled here.
      rv = CObjCert::GetAttributeValue(pAttr, CV_ONE_ATTRIBUTE());
    }
    if (rvFirst == CKR_OK) rvFirst = rv;
  }
  return rvFirst;
}

// The fields are vectors, so each assignment copies the bytes and the clone shares no buffer with
// its source.
CK_RV CObjCertAttr::Clone(IObject** ppObject) {
  return MakeClone<CObjCertAttr>(GetOwnerDevice(), ppObject, [this](CObjCertAttr* pClone) {
    pClone->CopyCertFrom(*this);
    pClone->m_owner = m_owner;
    pClone->m_acIssuer = m_acIssuer;
    pClone->m_serial = m_serial;
    pClone->m_attrTypes = m_attrTypes;
    pClone->m_value = m_value;
    // The clone is tied to no card file, in line with SetAttrValue, which refuses any nonzero one.
    pClone->SetObjectFID(0);
  });
}

// This checks whether each attribute may be given in the mode, not its value, and stops at the
// first one refused.
CK_RV CObjCertAttr::IsValidateAttribute(const CK_ULONG* pulMode, const CK_ATTRIBUTE* pTemplate,
                                        const CK_ULONG* pulCount) {
  const CK_RV rvCall = CheckValidateCall(pulMode, pTemplate, pulCount, CV_VALIDATE_CERT_MODES);
  if (rvCall != CKR_OK) return rvCall;
  const CK_ULONG ulMode = *pulMode;
  for (CK_ULONG i = 0; i < *pulCount; ++i) {
    const CK_ATTRIBUTE& attr = pTemplate[i];
    CK_RV rv = CKR_OK;
    switch (attr.type) {
      case CKA_VALUE:
      case CKA_OWNER:
        // Holder and certificate can be given at creation alone, which fits SetAttrValue: it reads
        // these two in create mode and ignores them otherwise.
        if (ulMode != SAFE_OBJ_ATTR_CREATE) rv = CKR_ATTRIBUTE_READ_ONLY;
        break;
      case CKA_SERIAL_NUMBER:
      case CKA_AC_ISSUER:
      case CKA_ATTR_TYPES:
        break;
      default:
        rv = CObjCert::IsValidateAttribute(pulMode, &attr, CV_ONE_ATTRIBUTE());
    }
    if (rv != CKR_OK) return rv;
  }
  return CKR_OK;
}

CK_RV CObjCertAttr::SetAttrValue(const CK_ULONG* pulMode, const CK_ATTRIBUTE* pTemplate, const CK_ULONG* pulCount) {
  if (pulMode == nullptr || pTemplate == nullptr || pulCount == nullptr || *pulCount == 0) return CKR_ARGUMENTS_BAD;
  CAttributeMap map;
  CK_RV rv = map.Insert(pTemplate, *pulCount);
  if (rv != CKR_OK) {
    CVLOG_ERR("CObjCertAttr::SetAttrValue-1 failed. rv = 0x%08x", rv);
    return rv;
  }
  // Working copies first, so that a failure leaves the object unchanged.
  CV_STORAGE_VALUES values = GetStorageValues();
  CK_CERTIFICATE_TYPE ulCertType = GetCertificateType();
  std::vector<CK_BYTE> acIssuer, serial, attrTypes;
  bool bAcIssuer = false, bSerial = false, bAttrTypes = false;
  // Each read runs only while rv is still CKR_OK, so the first error is the one reported.
  rv = ReadStorageValues(map, &values, 4);
  if (rv == CKR_OK) rv = ReadCertificateType(map, &ulCertType);
  if (rv == CKR_OK) rv = ReadTemplateBytes(map, CKA_AC_ISSUER, &acIssuer, &bAcIssuer);
  if (rv == CKR_OK) rv = ReadTemplateBytes(map, CKA_SERIAL_NUMBER, &serial, &bSerial);
  if (rv == CKR_OK) rv = ReadTemplateBytes(map, CKA_ATTR_TYPES, &attrTypes, &bAttrTypes);
  if (rv == CKR_OK && (!KeepOneDerElement(&acIssuer) || !KeepOneDerElement(&serial) || !KeepOneDerElement(&attrTypes)))
    rv = CKR_ATTRIBUTE_VALUE_INVALID;
  if (rv != CKR_OK) {
    CVLOG_ERR("CObjCertAttr::SetAttrValue-1 failed. rv = 0x%08x", rv);
    return rv;
  }
  // Class and certificate type start from the object's present values, so a template may omit them
  // once they are set. The two sentinels mean that neither the object nor the template supplied
  // one.
  if (values.ulClass == CKO_INVALID || ulCertType == 0xFFFFFFFF) return CKR_TEMPLATE_INCOMPLETE;
  // Nothing on the card holds an attribute certificate: no card file is ever taken, and a token
  // object, which would be gone at the token's next reload, is not made at all.
  if (values.wObjectFID != 0) return CKR_ATTRIBUTE_VALUE_INVALID;
  const CK_ULONG ulMode = *pulMode;
  if (ulMode != SAFE_OBJ_ATTR_SET && ulMode != SAFE_OBJ_ATTR_CREATE && ulMode != SAFE_OBJ_ATTR_COPY)
    return CKR_ARGUMENTS_BAD;
  // Create and copy are the modes that would bring a new token object into being; a set call
  // passes this test.
  if (values.bToken != 0 && ulMode != SAFE_OBJ_ATTR_SET) {
    CVLOG_ERR("CObjCertAttr::SetAttrValue-2 failed. rv = 0x%08x", CKR_FUNCTION_NOT_SUPPORTED);
    return CKR_FUNCTION_NOT_SUPPORTED;
  }

  SetStorageValues(values);
  SetCertificateType(ulCertType);
  // The flags tell an attribute missing from the template, which keeps its old value, from one
  // that was given and replaces it.
  if (bAcIssuer) m_acIssuer.swap(acIssuer);
  if (bSerial) m_serial.swap(serial);
  if (bAttrTypes) m_attrTypes.swap(attrTypes);
  if (ulMode == SAFE_OBJ_ATTR_CREATE) {
    rv = _SetAttrValueForCreate(map);
    if (rv != CKR_OK) {
      CVLOG_ERR("CObjCertAttr::SetAttrValue-2 failed. rv = 0x%08x", rv);
      return rv;
    }
  }
  CVLOG_DBG("CObjCertAttr::SetAttrValue OK.");
  return CKR_OK;
}

CK_RV CObjCertAttr::_SetAttrValueForCreate(const CAttributeMap& map) {
  // The holder and the certificate are kept as the one DER element each value begins with, so the
  // holder's copy is bounded by the bytes the template gave.
  std::vector<CK_BYTE> owner, value;
  bool bOwner = false, bValue = false;
  // Both values are read and checked before either member changes, so an error here leaves holder
  // and certificate as they were.
  CK_RV rv = ReadTemplateBytes(map, CKA_OWNER, &owner, &bOwner);
  if (rv == CKR_OK) rv = ReadTemplateBytes(map, CKA_VALUE, &value, &bValue);
  if (rv == CKR_OK && (!KeepOneDerElement(&owner) || !KeepOneDerElement(&value))) rv = CKR_ATTRIBUTE_VALUE_INVALID;
  if (rv != CKR_OK) {
    CVLOG_ERR("CObjCertAttr::_SetAttrValueForCreate failed. rv = 0x%08x", rv);
    return rv;
  }
  if (bOwner) m_owner.swap(owner);
  if (bValue) m_value.swap(value);
  CVLOG_DBG("CObjCertAttr::_SetAttrValueForCreate OK.");
  return CKR_OK;
}

namespace {
// The class is registered with the factory when the program starts.
const PFN_CV_OBJECT_MAKER g_prevCertAttrMaker = CObjCertAttr::Register();
}  // namespace

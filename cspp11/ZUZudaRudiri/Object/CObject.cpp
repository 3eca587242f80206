/*
 * Keeps the state common to the whole object tree: the owner device, the object class and a handle
 * that the constructor takes from the token manager and the destructor gives back. Create,
 * Generate, CreateWithoutValue and SetAttributeValue all go through __Fill, which checks the
 * template and then calls the virtual IsValidateAttribute and SetAttrValue, so the most derived
 * class sees the whole template first. Copy makes the same calls on a clone. Validation has to
 * come before storing, because SetAttrValue here ignores the mode and does not ask whether a
 * change is allowed.
 */
#include "ZUZudaRudiri/Object/CObject.h"

#include <cstring>

#include "CVCommon/CVLog.h"
#include "CVPlatform/WinBase.h"
#include "ZUZudaRudiri/Object/ObjectHelpers.h"
#include "ZUZudaRudiri/TokenMgr/CTokenMgr.h"
#include "ZUZudaRudiri/TokenMgr/ITokenMgr.h"

// Copies with memcpy because pValue need not be aligned for a CK_ULONG. On false *pulValue keeps
// its old value, so test the result before using it.
bool ReadTemplateU32(const CK_ATTRIBUTE& attr, CK_ULONG* pulValue) {
  if (attr.pValue == nullptr || attr.ulValueLen != sizeof(CK_ULONG)) return false;
  std::memcpy(pulValue, attr.pValue, sizeof(CK_ULONG));
  return true;
}

// Builds a throwaway map just for the checks its Insert makes. *pMapCode tells two kinds of
// refusal apart: it holds the code when Insert failed and stays CKR_OK for bad arguments or a
// vendor attribute, and __Fill picks its log line by that.
CK_RV CheckTemplateWithMap(const CK_ATTRIBUTE* pTemplate, const CK_ULONG* pulCount, bool bInternal, CK_RV* pMapCode) {
  if (pMapCode) *pMapCode = CKR_OK;
  if (pTemplate == nullptr || pulCount == nullptr || *pulCount == 0) return CKR_ARGUMENTS_BAD;
  CAttributeMap map;
  const CK_RV rv = map.Insert(pTemplate, *pulCount);
  if (rv != CKR_OK) {
    if (pMapCode) *pMapCode = rv;
    return rv;
  }
  if (!bInternal) {
    const CK_ATTRIBUTE_TYPE fid = CKA_CV_OBJECT_FID, alg = CKA_CV_CARD_ALGID;
    if (map.Find(&fid) == CKR_OK || map.Find(&alg) == CKR_OK) return CKR_ATTRIBUTE_TYPE_INVALID;
  }
  return CKR_OK;
}

namespace QPD310 {

CObject::CObject(IDevice* pOwner) : m_pIDev(pOwner), m_ulClass(CKO_INVALID), m_ulHandle(0) {
  m_ulHandle = CTokenMgr::GetInstance()->AddObjectHandle(this);
}

CObject::~CObject() {
  // Handle 0 means the manager had none to give, so there is nothing to remove.
  if (m_ulHandle != 0) CTokenMgr::GetInstance()->RemoveObjectHandle(m_ulHandle);
}

void CObject::Destroy() { delete this; }

void CObject::FinishDestroy(CVRV rvStorage) {
  // Works only on an object made with new. No member may be touched after this line; rvStorage is
  // a by-value parameter and so outlives the object.
  delete this;
  // Set last: the object's destructor and the card calls before may leave values of their own.
  SetLastError(rvStorage);
}

bool CObject::Match(const CK_ATTRIBUTE* pTemplate, const CK_ULONG* pulCount) {
  const CK_ULONG ulCount = pulCount ? *pulCount : 0;
  if (ulCount == 0) return true;
  if (pTemplate == nullptr) return false;
  for (CK_ULONG i = 0; i < ulCount; ++i) {
    CK_ULONG ulClass = 0;
    // Any type other than CKA_CLASS that reaches this level counts as a mismatch, so a search for
    // an attribute that no level owns does not find the object.
    if (pTemplate[i].type != CKA_CLASS || !ReadTemplateU32(pTemplate[i], &ulClass) || ulClass != m_ulClass)
      return false;
  }
  return true;
}

CK_RV CObject::GetIKey(IKey**) { return CKR_FUNCTION_NOT_SUPPORTED; }

CK_RV CObject::__Fill(CK_ULONG ulMode, const CK_ATTRIBUTE* pTemplate, const CK_ULONG* pulCount, bool bInternal,
                      const char* szLogName) {
  CK_RV rvMap = CKR_OK;
  CK_RV rv = CheckTemplateWithMap(pTemplate, pulCount, bInternal, &rvMap);
  if (rv != CKR_OK) {
    if (szLogName && rvMap != CKR_OK) CVLOG_ERR("%s.attrMap.Insert failed. rv = 0x%08x", szLogName, rv);
    if (szLogName && rvMap == CKR_OK) CVLOG_ERR("%s.IsValidateAttribute failed. rv = 0x%08x", szLogName, rv);
    return rv;
  }
  rv = IsValidateAttribute(&ulMode, pTemplate, pulCount);
  if (rv != CKR_OK) {
    if (szLogName) CVLOG_ERR("%s.IsValidateAttribute failed. rv = 0x%08x", szLogName, rv);
    return rv;
  }
  rv = SetAttrValue(&ulMode, pTemplate, pulCount);
  if (rv != CKR_OK && szLogName) CVLOG_ERR("%s. SetAttrValue-SAFE_OBJ_ATTR_CREATE failed. rv = 0x%08x", szLogName, rv);
  return rv;
}

CK_RV CObject::Create(const CK_ATTRIBUTE* pTemplate, const CK_ULONG* pulCount) {
  return __Fill(SAFE_OBJ_ATTR_CREATE, pTemplate, pulCount, false, "CObject::Create");
}

CK_RV CObject::Generate(const CK_ATTRIBUTE* pTemplate, const CK_ULONG* pulCount) {
  return __Fill(SAFE_OBJ_ATTR_GENERATE, pTemplate, pulCount, false, nullptr);
}

CK_RV CObject::CreateWithoutValue(const CK_ATTRIBUTE* pTemplate, const CK_ULONG* pulCount) {
  return __Fill(SAFE_OBJ_ATTR_NOVALUE, pTemplate, pulCount, false, nullptr);
}

CK_RV CObject::SetAttributeValue(const CK_ATTRIBUTE* pTemplate, const CK_ULONG* pulCount) {
  return __Fill(SAFE_OBJ_ATTR_SET, pTemplate, pulCount, false, nullptr);
}

CK_RV CObject::FillFromInternalTemplate(CK_ULONG ulMode, const CK_ATTRIBUTE* pTemplate, const CK_ULONG* pulCount) {
  return __Fill(ulMode, pTemplate, pulCount, true, ulMode == SAFE_OBJ_ATTR_CREATE ? "CObject::Create" : nullptr);
}

CK_RV CObject::Copy(const CK_ATTRIBUTE* pTemplate, const CK_ULONG* pulCount, IObject** ppObject) {
  if (ppObject == nullptr) return CKR_ARGUMENTS_BAD;
  *ppObject = nullptr;
  IObject* pClone = nullptr;
  // The template is applied to the clone, so a refused value leaves this object as it was, and
  // *ppObject stays NULL until every step has passed.
  CK_RV rv = Clone(&pClone);
  if (rv != CKR_OK) return rv;
  CObject* pObject = dynamic_cast<CObject*>(pClone);
  if (pObject == nullptr || pObject->GetHandle() == 0) {
    // Not an object of this tree, or no handle was left for it.
    delete pClone;
    return pObject == nullptr ? CKR_GENERAL_ERROR : CKR_HOST_MEMORY;
  }
  rv = CheckTemplateWithMap(pTemplate, pulCount, false);
  const CK_ULONG ulMode = SAFE_OBJ_ATTR_COPY;
  if (rv == CKR_OK) rv = pObject->IsValidateAttribute(&ulMode, pTemplate, pulCount);
  if (rv == CKR_OK) rv = pObject->SetAttrValue(&ulMode, pTemplate, pulCount);
  if (rv != CKR_OK) {
    // Deleted directly and not through Destroy, so a derived class's Destroy does not run for the
    // rejected clone; the destructor still returns its handle.
    delete pObject;
    return rv;
  }
  *ppObject = pObject;
  return CKR_OK;
}

CK_RV CObject::GetObjectSize(CK_ULONG*) { return CKR_FUNCTION_NOT_SUPPORTED; }

CK_RV CObject::GetAttributeValue(CK_ATTRIBUTE* pTemplate, const CK_ULONG* pulCount) {
  if (pTemplate == nullptr || pulCount == nullptr || *pulCount == 0) return CKR_ARGUMENTS_BAD;
  CK_RV rvFirst = CKR_OK;
  for (CK_ULONG i = 0; i < *pulCount; ++i) {
    CK_RV rv;
    if (pTemplate[i].type == CKA_CLASS) {
      const CK_ULONG ulLen = sizeof(m_ulClass);
      rv = CopyAttrValue(&pTemplate[i], &m_ulClass, &ulLen);
    } else {
      // Marks this element as unanswered while the loop goes on. With CKA_CLASS, an unknown type
      // and CKA_CLASS again, both class elements are still handled, and the result is
      // CKR_ATTRIBUTE_TYPE_INVALID if the first copy succeeded.
      pTemplate[i].ulValueLen = CK_UNAVAILABLE_INFORMATION;
      rv = CKR_ATTRIBUTE_TYPE_INVALID;
    }
    if (rvFirst == CKR_OK) rvFirst = rv;
  }
  return rvFirst;
}

CK_OBJECT_HANDLE CObject::GetHandle() { return m_ulHandle; }

CK_RV CObject::Clone(IObject**) { return CKR_FUNCTION_NOT_SUPPORTED; }

CK_RV CObject::IsValidateAttribute(const CK_ULONG* pulMode, const CK_ATTRIBUTE* pTemplate, const CK_ULONG* pulCount) {
  if (pulMode == nullptr || pTemplate == nullptr || pulCount == nullptr || *pulCount == 0) return CKR_ARGUMENTS_BAD;
  switch (*pulMode) {
    case SAFE_OBJ_ATTR_SET:
    case SAFE_OBJ_ATTR_COPY:
      // Every attribute is refused here once the object exists, so the first element already
      // decides the code.
      return pTemplate[0].type == CKA_CLASS ? CKR_ATTRIBUTE_READ_ONLY : CKR_ATTRIBUTE_TYPE_INVALID;
    case SAFE_OBJ_ATTR_CREATE:
    case SAFE_OBJ_ATTR_GENERATE:
    case SAFE_OBJ_ATTR_NOVALUE:
      for (CK_ULONG i = 0; i < *pulCount; ++i)
        if (pTemplate[i].type != CKA_CLASS) return CKR_ATTRIBUTE_TYPE_INVALID;
      return CKR_OK;
    default:
      return CKR_ARGUMENTS_BAD;
  }
}

CK_RV CObject::ReadClassFrom(const CAttributeMap& map, CK_OBJECT_CLASS* pulClass) const {
  const CK_ATTRIBUTE_TYPE type = CKA_CLASS;
  return map.GetValue(&type, pulClass, sizeof(*pulClass));
}

CK_RV CObject::SetAttrValue(const CK_ULONG*, const CK_ATTRIBUTE* pTemplate, const CK_ULONG* pulCount) {
  if (pTemplate == nullptr || pulCount == nullptr || *pulCount == 0) return CKR_ARGUMENTS_BAD;
  CAttributeMap map;
  CK_RV rv = map.Insert(pTemplate, *pulCount);
  if (rv != CKR_OK) return rv;
  // Starts from the current class so that a template without CKA_CLASS keeps it. While the class
  // is still CKO_INVALID, such a template ends in CKR_TEMPLATE_INCOMPLETE, and m_ulClass is
  // written only after both checks.
  CK_OBJECT_CLASS ulClass = m_ulClass;
  rv = ReadClassFrom(map, &ulClass);
  if (rv != CKR_OK) return rv;
  if (ulClass == CKO_INVALID) return CKR_TEMPLATE_INCOMPLETE;
  m_ulClass = ulClass;
  return CKR_OK;
}

}  // namespace QPD310

// The object factory: the class a template asks for, and its construction on the owner device.
#include "ZUZudaRudiri/Object/IObject.h"

#include <atomic>
#include <cstring>

#include "CVCommon/CVLog.h"
#include "ZUZudaRudiri/Object/CData.h"
#include "ZUZudaRudiri/Object/CObject.h"
#include "ZUZudaRudiri/Object/ObjCertAttr.h"
#include "ZUZudaRudiri/Object/ObjCertPubKey.h"

namespace {

std::atomic<PFN_CV_OBJECT_MAKER> g_makers[CV_OBJ_KIND_COUNT];

// Each object class registers its maker from its own file when the program starts. Naming the
// makers here links those files into every program that links the factory (a static library's
// file that nothing names is left out, and its registration with it).
__attribute__((used))
const PFN_CV_OBJECT_MAKER g_linkedMakers[] = {&CData::Make, &CCerificateX509::Make, &CObjCertAttr::Make};

bool IsSecretKeyType(CK_KEY_TYPE type) {
  switch (type) {
    case CKK_GENERIC_SECRET:
    case CKK_RC2:
    case CKK_RC4:
    case CKK_DES:
    case CKK_DES3:
    case CKK_RC5:
    case CKK_AES:
    case CKK_CV_TOKEN_CIPHER3:
    case CKK_CV_TOKEN_CIPHER5:
    case CKK_CV_SM4:
      return true;
    default:
      return false;
  }
}

// The last occurrence of a type, or NULL.
CK_ATTRIBUTE* FindLast(CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount, CK_ATTRIBUTE_TYPE type) {
  CK_ATTRIBUTE* pAttr = nullptr;
  for (CK_ULONG i = 0; i < ulCount; ++i)
    if (pTemplate[i].type == type) pAttr = &pTemplate[i];
  return pAttr;
}

}  // namespace

PFN_CV_OBJECT_MAKER SetObjectMaker(CV_OBJECT_KIND kind, PFN_CV_OBJECT_MAKER pfnMaker) {
  if (kind < 0 || kind >= CV_OBJ_KIND_COUNT) return nullptr;
  return g_makers[kind].exchange(pfnMaker);
}

CK_RV SelectObjectKind(CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount, CV_OBJECT_KIND* pKind) {
  if (pTemplate == nullptr || ulCount == 0 || pKind == nullptr) return CKR_ARGUMENTS_BAD;
  // A value the class rules read must be set and exactly four bytes long; it is refused
  // (CKR_ATTRIBUTE_VALUE_INVALID) rather than read past. The last occurrence of each type counts.
  CK_ATTRIBUTE* pClass = FindLast(pTemplate, ulCount, CKA_CLASS);
  CK_ATTRIBUTE* pCertType = FindLast(pTemplate, ulCount, CKA_CERTIFICATE_TYPE);
  CK_ATTRIBUTE* pKeyType = FindLast(pTemplate, ulCount, CKA_KEY_TYPE);
  CK_ULONG ulClass = 0, ulCertType = 0, ulKeyType = 0;
  if (pClass == nullptr || !ReadTemplateU32(*pClass, &ulClass)) return CKR_ATTRIBUTE_VALUE_INVALID;
  if ((ulClass == CKO_CERTIFICATE && pCertType != nullptr && !ReadTemplateU32(*pCertType, &ulCertType)) ||
      ((ulClass == CKO_PUBLIC_KEY || ulClass == CKO_PRIVATE_KEY || ulClass == CKO_SECRET_KEY) && pKeyType != nullptr &&
       !ReadTemplateU32(*pKeyType, &ulKeyType)))
    return CKR_ATTRIBUTE_VALUE_INVALID;

  switch (ulClass) {
    case CKO_DATA:
      *pKind = CV_OBJ_DATA;
      return CKR_OK;
    case CKO_CERTIFICATE:
      if (pCertType == nullptr) return CKR_ATTRIBUTE_TYPE_INVALID;
      if (ulCertType == CKC_X_509)
        *pKind = CV_OBJ_CERT_X509;
      else if (ulCertType == CKC_X_509_ATTR_CERT)
        *pKind = CV_OBJ_CERT_ATTR;
      else
        return CKR_ATTRIBUTE_TYPE_INVALID;
      return CKR_OK;
    case CKO_PUBLIC_KEY:
    case CKO_PRIVATE_KEY:
      if (pKeyType == nullptr) return CKR_TEMPLATE_INCOMPLETE;
      if (ulKeyType != CKK_RSA) return CKR_ATTRIBUTE_VALUE_INVALID;
      *pKind = ulClass == CKO_PUBLIC_KEY ? CV_OBJ_PUBLIC_KEY_RSA : CV_OBJ_PRIVATE_KEY_RSA;
      return CKR_OK;
    case CKO_SECRET_KEY:
      if (pKeyType == nullptr) return CKR_TEMPLATE_INCOMPLETE;
      if (ulKeyType == 0x201 || ulKeyType == 0x202) {
        // The caller's value is exactly four bytes (checked above), so this stays inside it.
        ulKeyType = CKK_CV_TOKEN_CIPHER3;
        std::memcpy(pKeyType->pValue, &ulKeyType, sizeof(ulKeyType));
      }
      if (!IsSecretKeyType(ulKeyType)) return CKR_ATTRIBUTE_VALUE_INVALID;
      *pKind = CV_OBJ_SECRET_KEY;
      return CKR_OK;
    default:
      CVLOG_ERR("obj class is invalid. *pobjClass = 0x%08x", ulClass);
      return CKR_ATTRIBUTE_TYPE_INVALID;
  }
}

CK_RV IObject::CreateIObject(IDevice* pOwner, CK_ATTRIBUTE* pTemplate, const CK_ULONG* pulCount, IObject** ppObject) {
  if (ppObject == nullptr) return CKR_ARGUMENTS_BAD;
  *ppObject = nullptr;
  if (pulCount == nullptr || *pulCount == 0 || pTemplate == nullptr || pOwner == nullptr) return CKR_ARGUMENTS_BAD;
  CV_OBJECT_KIND kind = CV_OBJ_DATA;
  const CK_RV rv = SelectObjectKind(pTemplate, *pulCount, &kind);
  if (rv != CKR_OK) return rv;
  const PFN_CV_OBJECT_MAKER pfnMaker = g_makers[kind].load();
  if (pfnMaker == nullptr) return CKR_FUNCTION_NOT_SUPPORTED;
  IObject* pObject = pfnMaker(pOwner);
  if (pObject == nullptr) return CKR_HOST_MEMORY;
  // Handles come from one counter; when none is left the object is of no use.
  if (pObject->GetHandle() == 0) {
    delete pObject;
    return CKR_HOST_MEMORY;
  }
  *ppObject = pObject;
  return CKR_OK;
}

/*
 * Moves values between attribute maps and the plain template arrays that object classes take.
 * CMapTemplate owns such an array for one call, while the free functions read or set single map
 * entries.
 */
#include "ZUZudaRudiri/Session/SessionTemplate.h"

#include <cstring>

CMapTemplate::~CMapTemplate() {
  if (m_pTemplate == nullptr) return;
  // Wiping comes before FreeTemplate, while the value pointers and lengths are still available.
  for (CK_ULONG i = 0; i < m_ulCount; ++i)
    if (m_pTemplate[i].pValue) explicit_bzero(m_pTemplate[i].pValue, m_pTemplate[i].ulValueLen);
  FreeTemplate(m_pTemplate, &m_ulCount);
}

CK_RV CMapTemplate::Make(const CAttributeMap& map) {
  // An instance can be filled once; a second call would lose the array already owned.
  if (m_pTemplate != nullptr) return CKR_GENERAL_ERROR;
  CK_ULONG ulCount = 0;
  CK_RV rv = map.GetTemplate(nullptr, &ulCount);
  if (rv != CKR_OK) return rv;
  if (ulCount == 0) return CKR_TEMPLATE_INCOMPLETE;
  rv = AllocTemplate(&m_pTemplate, &ulCount);
  if (rv != CKR_OK) return rv;
  // Set before the fill, so that the destructor covers the array even if GetTemplate fails.
  m_ulCount = ulCount;
  rv = map.GetTemplate(m_pTemplate, &ulCount);
  if (rv == CKR_OK) m_ulCount = ulCount;
  return rv;
}

bool MapHas(const CAttributeMap& map, CK_ATTRIBUTE_TYPE type) { return map.Find(&type) == CKR_OK; }

CK_RV MapU32(const CAttributeMap& map, CK_ATTRIBUTE_TYPE type, CK_ULONG* pulValue) {
  // An absent type counts as success, so the caller can preset *pulValue with a default.
  if (!MapHas(map, type)) return CKR_OK;
  CK_ULONG ulValue = 0;
  const CK_RV rv = map.GetValue(&type, &ulValue, sizeof(ulValue));
  if (rv == CKR_OK) *pulValue = ulValue;
  return rv;
}

CK_BBOOL MapBool(const CAttributeMap& map, CK_ATTRIBUTE_TYPE type) {
  CK_BBOOL b = 0;
  if (map.GetValue(&type, &b, sizeof(b)) != CKR_OK) return 0;
  // Any nonzero byte becomes 1, unlike KeyFlagSet, which accepts exactly 1.
  return b ? 1 : 0;
}

CK_RV MapSet(CAttributeMap* pMap, CK_ATTRIBUTE_TYPE type, const void* pValue, CK_ULONG ulLen) {
  const CK_ATTRIBUTE attr = {type, const_cast<void*>(pValue), ulLen};
  return pMap->SetAttr(&attr);
}

CK_RV MapSetIfAbsent(CAttributeMap* pMap, CK_ATTRIBUTE_TYPE type, const void* pValue, CK_ULONG ulLen) {
  return pMap->SetIfAbsent(&type, pValue, &ulLen);
}

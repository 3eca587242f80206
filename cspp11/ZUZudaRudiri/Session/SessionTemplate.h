#pragma once
// A template made from an attribute map for one call of the object classes; its values are wiped
// and released when it ends (they may hold key values). And single reads of a map's values.
#include "ZUZudaRudiri/Object/CAttributeMap.h"

class CMapTemplate {
 public:
  CMapTemplate() : m_pTemplate(nullptr), m_ulCount(0) {}
  ~CMapTemplate();
  CMapTemplate(const CMapTemplate&) = delete;
  CMapTemplate& operator=(const CMapTemplate&) = delete;
  // Every entry of the map with a value.
  CK_RV Make(const CAttributeMap& map);
  CK_ATTRIBUTE* Get() { return m_pTemplate; }
  const CK_ULONG* Count() const { return &m_ulCount; }

 private:
  CK_ATTRIBUTE* m_pTemplate;
  CK_ULONG m_ulCount;
};

// Whether the map holds the type.
bool MapHas(const CAttributeMap& map, CK_ATTRIBUTE_TYPE type);
// A four-byte value of the map: absent leaves *pulValue and gives 0; a value that cannot be read as
// four bytes gives the map's code.
CK_RV MapU32(const CAttributeMap& map, CK_ATTRIBUTE_TYPE type, CK_ULONG* pulValue);
// A one-byte flag of the map; absent or unreadable: false.
CK_BBOOL MapBool(const CAttributeMap& map, CK_ATTRIBUTE_TYPE type);
CK_RV MapSet(CAttributeMap* pMap, CK_ATTRIBUTE_TYPE type, const void* pValue, CK_ULONG ulLen);
CK_RV MapSetIfAbsent(CAttributeMap* pMap, CK_ATTRIBUTE_TYPE type, const void* pValue, CK_ULONG ulLen);

/*
 * Serves the fields of a token's PIN record: __Field maps the selector to an offset and a size,
 * and Get and Set pass them to the base class.
 */
#include "CVCache/CachePIN.h"

#include "CVCache/CacheData.h"

// Passes 1 where the other three kinds pass 0; this is the kind whose record data is stored
// enciphered.
CCachePIN::CCachePIN(const char* szName) : CCache(szName, 1) {}

// Leaves the outputs untouched when it returns false.
bool CCachePIN::__Field(const uint32_t* pdwField, uint32_t* pdwOffset, uint32_t* pdwSize) {
  if (!pdwField) return false;
  switch (*pdwField) {
    case CV_CACHEPIN_RESERVED:
      *pdwOffset = offsetof(CACHE_PIN_DATA, reserved);
      *pdwSize = 17;
      return true;
    case CV_CACHEPIN_LOGIN:
      *pdwOffset = offsetof(CACHE_PIN_DATA, bLogin);
      *pdwSize = 1;
      return true;
    default:
      return false;
  }
}

CVRV CCachePIN::Get(const char* pKey, uint32_t* pdwKeyLen, void* pOut, uint32_t* pdwField) {
  uint32_t dwOffset = 0, dwSize = 0;
  if (!__Field(pdwField, &dwOffset, &dwSize)) return CVR_INVALID_PARAMETER;
  return _GetField(pKey, pdwKeyLen, pOut, dwOffset, dwSize);
}

CVRV CCachePIN::Set(const char* pKey, uint32_t* pdwKeyLen, const void* pIn, uint32_t* pdwField) {
  uint32_t dwOffset = 0, dwSize = 0;
  if (!__Field(pdwField, &dwOffset, &dwSize)) return CVR_INVALID_PARAMETER;
  return _SetField(pKey, pdwKeyLen, pIn, dwOffset, dwSize);
}

/*
 * Reads and writes the format information as one block at offset 0 of the record data; the
 * overloads with a selector call the ones without.
 */
#include "CVCache/CacheFormatInfo.h"

#include "CVCache/CacheData.h"

CCacheFormatInfo::CCacheFormatInfo(const char* szName) : CCache(szName, 0) {}

CVRV CCacheFormatInfo::Get(const char* pKey, uint32_t* pdwKeyLen, void* pOut) {
  return _GetField(pKey, pdwKeyLen, pOut, 0, CV_FORMATINFO_LEN);
}

CVRV CCacheFormatInfo::Set(const char* pKey, uint32_t* pdwKeyLen, const void* pIn) {
  CVRV rv = _SetField(pKey, pdwKeyLen, pIn, 0, CV_FORMATINFO_LEN);
  // Folds other codes, such as CVR_WRONG_STATE for a full cache, into one.
  return rv == CVR_OK ? CVR_OK : CVR_INVALID_PARAMETER;
}

CVRV CCacheFormatInfo::Get(const char* pKey, uint32_t* pdwKeyLen, void* pOut, uint32_t*) {
  return Get(pKey, pdwKeyLen, pOut);
}

CVRV CCacheFormatInfo::Set(const char* pKey, uint32_t* pdwKeyLen, const void* pIn, uint32_t*) {
  return Set(pKey, pdwKeyLen, pIn);
}

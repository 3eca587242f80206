#pragma once
// The device cache: what the device layer keeps about a token for all processes (the all-cached
// flag, the selected directory, the session counters and the card's application table), fields by
// selector as in CacheData.h.
#include "CVCache/Cache.h"

class CCacheDev : public CCache {
 public:
  explicit CCacheDev(const char* szName);

  CVRV Get(const char* pKey, uint32_t* pdwKeyLen, void* pOut, uint32_t* pdwField) override;
  CVRV Set(const char* pKey, uint32_t* pdwKeyLen, const void* pIn, uint32_t* pdwField) override;
  // Reads a field of the record at a kept offset. Selector 8 is always answered; another known
  // selector while field 8 is 0 gives CVR_KEY_OPERATION_NOT_INITIALIZED. CVR_INVALID_PARAMETER for
  // the offset CV_CACHE_NO_OFFSET, a missing key, no mapping, an encrypting cache, an offset that is
  // no record position, or an unknown selector; CVR_INVALID_HANDLE when the record there has
  // another key.
  CVRV GetAt(uint32_t dwOffset, const char* pKey, uint32_t dwKeyLen, void* pOut, uint32_t* pdwField) override;

 private:
  // Offset and size of a selector's field in the data; false for a selector this kind does not have.
  static bool __Field(const uint32_t* pdwField, uint32_t* pdwOffset, uint32_t* pdwSize);
};

#pragma once
// The format-information cache: the token's 168-byte FORMATINFO for all processes. Every failure
// of Set is CVR_INVALID_PARAMETER.
#include "CVCache/Cache.h"

class CCacheFormatInfo : public CCache {
 public:
  explicit CCacheFormatInfo(const char* szName);

  // The kind has no selectors; the field argument is ignored.
  CVRV Get(const char* pKey, uint32_t* pdwKeyLen, void* pOut, uint32_t* pdwField) override;
  CVRV Set(const char* pKey, uint32_t* pdwKeyLen, const void* pIn, uint32_t* pdwField) override;
  CVRV Get(const char* pKey, uint32_t* pdwKeyLen, void* pOut);
  CVRV Set(const char* pKey, uint32_t* pdwKeyLen, const void* pIn);
};

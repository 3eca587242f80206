#pragma once
// The PIN cache: whether the user PIN of a token was verified, for all processes. Its records'
// data is stored enciphered (CacheRecordCipher.h); key and key length stay in the clear. The
// encipherment key follows from the public serial and built-in constants, so the records must
// never hold a secret: they hold only the login flag.
#include "CVCache/Cache.h"

class CCachePIN : public CCache {
 public:
  explicit CCachePIN(const char* szName);

  // Selectors 1 (17 reserved bytes) and 8 (the u8 login flag).
  CVRV Get(const char* pKey, uint32_t* pdwKeyLen, void* pOut, uint32_t* pdwField) override;
  CVRV Set(const char* pKey, uint32_t* pdwKeyLen, const void* pIn, uint32_t* pdwField) override;

 private:
  static bool __Field(const uint32_t* pdwField, uint32_t* pdwOffset, uint32_t* pdwSize);
};

#pragma once
// The shared record cache: per-token records in a 1 MiB named mapping, keyed by the token's serial
// text (1 to 32 bytes), seen alike by every process. Four kinds give the data its meaning (device,
// PIN, session key, format information; CacheData.h). All kinds share one named mutex; every
// operation takes it itself, and Lock/Unlock (recursive per thread) make several operations atomic.
//
// Kinds without field selectors (format information, session key) ignore the field argument.
// GetAt and UpdateAt act on an offset kept from Find: they first check that the record there still
// carries the caller's key, and fail with CVR_INVALID_HANDLE when it does not (the record was
// deleted or reused meanwhile), so that the caller looks it up again with Find.
#include <cstdint>

#include "CVCommon/CVRV.h"
#include "CVPlatform/WinTypes.h"

class ICache {
 public:
  // Kind 1 to 4 (CacheData.h) makes that kind under the name and opens it; null for another kind,
  // when memory runs out or when the mapping or the mutex cannot be opened.
  static ICache* CreateCache(const char* szName, uint32_t* pdwKind);

  virtual ~ICache() = default;
  // Copies a field of the key's record. CVR_INVALID_PARAMETER for missing arguments, no mapping,
  // a key without a record or a selector the kind does not have.
  virtual CVRV Get(const char* pKey, uint32_t* pdwKeyLen, void* pOut, uint32_t* pdwField) = 0;
  // Reads a field of the record at dwOffset (kinds that support it; else CVR_NOT_SUPPORTED).
  virtual CVRV GetAt(uint32_t dwOffset, const char* pKey, uint32_t dwKeyLen, void* pOut, uint32_t* pdwField) = 0;
  // Writes a field, making the key's record at the first free position when it has none; the rest
  // of an existing record is kept. CVR_INVALID_PARAMETER for missing arguments, a key longer than
  // 32 bytes or an unknown selector; CVR_WRONG_STATE when no position is left or the write fails.
  virtual CVRV Set(const char* pKey, uint32_t* pdwKeyLen, const void* pIn, uint32_t* pdwField) = 0;
  // Writes or compares-and-sets one session-key entry (session-key kind; else CVR_NOT_SUPPORTED).
  virtual CVRV UpdateAt(uint32_t dwOffset, const char* pKey, uint32_t dwKeyLen, uint32_t dwMode,
                        const uint32_t values[4], uint32_t dwCompareMask, uint8_t bWriteFlags, uint32_t dwIndex) = 0;
  // 1 when the key's record was found and zeroed (its position becomes free), else 0.
  virtual BOOL Delete(const char* pKey, uint32_t* pdwKeyLen) = 0;
  // Zeroes the whole mapping, header included. 0, or the lock's failure.
  virtual CVRV Clear() = 0;
  // Destroys this object; the mapping lives on while other processes hold it.
  virtual void Release() = 0;
  // 1 and the byte offset of the key's record in the mapping, or 0 and CV_CACHE_NO_OFFSET.
  virtual BOOL Find(const char* pKey, uint32_t dwKeyLen, uint32_t* pdwOffset) = 0;
  // 0 or CVR_GENERAL_FAILURE; recursive per thread and object.
  virtual CVRV Lock() = 0;
  virtual void Unlock() = 0;
};

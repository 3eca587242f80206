#pragma once
// The implementation every kind of record cache shares: opening the mapping and the shared mutex,
// the keyed record search, reading and writing records (enciphered in the PIN kind), Delete,
// Clear, Find and the lock. The kinds map their field selectors onto the data and call
// _GetField/_SetField/_ReadAt.
//
// The header and every record come from shared memory that any process may write: the count and
// record size are checked before each scan (count at most 1923, size 545 whenever count > 0) and
// every offset is computed in 64 bits and checked against the mapping.
#include <cstdint>

#include "CVCache/CSharedMutexLock.h"
#include "CVCache/CacheRecord.h"
#include "CVCache/ICache.h"

class CCache : public ICache {
 public:
  CCache(const char* szName, uint32_t bEncrypt);
  ~CCache() override;

  // Opens or creates the mapping and the mutex (ICache::CreateCache runs it). 0 or CVR_GENERAL_FAILURE.
  CVRV Open();

  CVRV GetAt(uint32_t dwOffset, const char* pKey, uint32_t dwKeyLen, void* pOut, uint32_t* pdwField) override;
  CVRV UpdateAt(uint32_t dwOffset, const char* pKey, uint32_t dwKeyLen, uint32_t dwMode, const uint32_t values[4],
                uint32_t dwCompareMask, uint8_t bWriteFlags, uint32_t dwIndex) override;
  BOOL Delete(const char* pKey, uint32_t* pdwKeyLen) override;
  CVRV Clear() override;
  void Release() override;
  BOOL Find(const char* pKey, uint32_t dwKeyLen, uint32_t* pdwOffset) override;
  CVRV Lock() override;
  void Unlock() override;

 protected:
  // Copies dwSize bytes at dwDataOffset of the key's data. CVR_INVALID_PARAMETER for missing
  // arguments, no mapping, a failed lock or a key without a record.
  CVRV _GetField(const char* pKey, const uint32_t* pdwKeyLen, void* pOut, uint32_t dwDataOffset, uint32_t dwSize);
  // Writes dwSize bytes at dwDataOffset of the key's data, making the record when needed.
  // CVR_INVALID_PARAMETER for missing arguments or a key over 32 bytes; CVR_WRONG_STATE for no
  // mapping, a failed lock, no free position or a failed write.
  CVRV _SetField(const char* pKey, const uint32_t* pdwKeyLen, const void* pIn, uint32_t dwDataOffset, uint32_t dwSize);
  // With the lock held: the record at a kept offset, deciphered, after checking that it carries the
  // key (checked by _ValidKey before). CVR_INVALID_PARAMETER for an offset that is no record position of the mapping,
  // CVR_INVALID_HANDLE when the record there has another key.
  CVRV _ReadAt(uint32_t dwOffset, const char* pKey, uint32_t dwKeyLen, CACHERECORD* pRecord);
  // With the lock held: the record position at a kept offset that carries the key, in the mapping.
  CVRV _RecordAt(uint32_t dwOffset, const char* pKey, uint32_t dwKeyLen, CACHERECORD** ppRecord);

  static bool _ValidKey(const char* pKey, uint32_t dwKeyLen) {
    return pKey && dwKeyLen > 0 && dwKeyLen <= CV_CACHE_KEY_LEN;
  }
  bool _HasView() const { return m_pView != nullptr; }
  bool _IsEncrypt() const { return m_bEncrypt != 0; }
  CSharedMutexLock& _LockObject() { return m_lock; }

 private:
  enum class SearchResult { kFound, kFreePosition, kNone };
  // The validated record count; false when the header is damaged.
  bool __ReadCount(uint32_t* pdwCount) const;
  // The keyed search (lock held). With bReserve, a miss yields the first free position or a newly
  // reserved one at the end.
  SearchResult __Search(const char* pKey, uint32_t dwKeyLen, bool bReserve, uint64_t* pqwPos);
  static bool __KeyMatches(const CACHERECORD& record, const char* pKey, uint32_t dwKeyLen);
  CVRV __ReadRecord(uint64_t qwPos, CACHERECORD* pRecord) const;
  CVRV __WriteRecord(uint64_t qwPos, const CACHERECORD& record);
  CACHERECORD* __RecordPtr(uint64_t qwPos) const { return reinterpret_cast<CACHERECORD*>(m_pView + qwPos); }

  HANDLE m_hMapping;
  uint8_t* m_pView;
  CSharedMutexLock m_lock;  // the shared mutex and this object's thread-local lock depth
  char m_szName[MAX_PATH + 1];
  uint32_t m_bEncrypt;
};

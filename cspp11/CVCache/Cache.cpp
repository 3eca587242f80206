/*
 * Stores keyed records in a shared mapping: a header with the record count, then records of fixed
 * size. CreateCache builds the object for a kind and opens its mapping and mutex. Field reads and
 * writes take the lock, search for the key and work on a private copy of the record, which passes
 * through the cipher when the cache is encrypted. Find returns an offset that _RecordAt later
 * checks against the key. Deleting leaves a hole that a later new key can fill.
 */
#include "CVCache/Cache.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "CVCache/CacheData.h"
#include "CVCache/CacheDev.h"
#include "CVCache/CacheFormatInfo.h"
#include "CVCache/CachePIN.h"
#include "CVCache/CacheRecordCipher.h"
#include "CVCache/CacheSessionKey.h"
#include "CVCache/SharedMapping.h"
#include "CVCommon/CVLog.h"
#include "CVCrypto/HashBytes.h"
#include "CVPlatform/WinBase.h"

namespace {

// Plain copies of a PIN record are wiped when they go out of scope.
struct CRecordCopy {
  CACHERECORD record;
  CRecordCopy() { std::memset(&record, 0, sizeof record); }
  ~CRecordCopy() { cvhash::WipeBytes(&record, sizeof record); }
};

}  // namespace

// An unknown kind, a failed allocation or a failed Open all give nullptr. The object is made with
// new, and the caller gives it back through Release, which deletes it.
ICache* ICache::CreateCache(const char* szName, uint32_t* pdwKind) {
  if (!szName || !pdwKind) return nullptr;
  CCache* pCache = nullptr;
  switch (*pdwKind) {
    case CV_CACHE_KIND_DEV:
      pCache = new (std::nothrow) CCacheDev(szName);
      break;
    case CV_CACHE_KIND_PIN:
      pCache = new (std::nothrow) CCachePIN(szName);
      break;
    case CV_CACHE_KIND_SESSIONKEY:
      pCache = new (std::nothrow) CCacheSessionKey(szName);
      break;
    case CV_CACHE_KIND_FORMATINFO:
      pCache = new (std::nothrow) CCacheFormatInfo(szName);
      break;
    default:
      return nullptr;
  }
  if (!pCache) return nullptr;
  if (pCache->Open() != CVR_OK) {
    delete pCache;
    return nullptr;
  }
  return pCache;
}

CCache::CCache(const char* szName, uint32_t bEncrypt) : m_hMapping(nullptr), m_pView(nullptr), m_bEncrypt(bEncrypt) {
  m_szName[0] = 0;
  // A name that does not fit is left empty rather than cut, since a cut name could open a
  // different mapping; Open refuses an empty name.
  if (szName && strnlen(szName, sizeof m_szName) < sizeof m_szName) std::strcpy(m_szName, szName);
}

CCache::~CCache() { CVCloseMapping(&m_hMapping, &m_pView); }

CVRV CCache::Open() {
  if (!m_szName[0]) return CVR_GENERAL_FAILURE;
  bool bCreated = false;
  if (CVOpenOrCreateMapping(m_szName, CV_CACHE_MAPPING_SIZE, &m_hMapping, &m_pView, &bCreated) != CVR_OK)
    return CVR_GENERAL_FAILURE;
  char szMutex[MAX_PATH];
  // The base text already ends in "Mutex", so the real name ends in "MutexMutex". Processes
  // exclude each other only if they use the identical name.
  std::snprintf(szMutex, sizeof szMutex, "%sMutex", CV_CACHE_MUTEX_BASE);
  if (!m_lock.Create(szMutex)) {
    CVLOG_ERR("Create ShareMemory Mutex failed:  dwLastError = 0x%08x!", GetLastError());
    return CVR_GENERAL_FAILURE;
  }
  if (bCreated)
    CVLOG_DBG("  Create ShareMemery %s success!", m_szName);
  else
    CVLOG_DBG("  Open ShareMemery %s success!", m_szName);
  return CVR_OK;
}

void CCache::Release() { delete this; }

CVRV CCache::Lock() { return m_lock.Lock(); }

void CCache::Unlock() { m_lock.Unlock(); }

bool CCache::__ReadCount(uint32_t* pdwCount) const {
  CACHEHEADER header;
  // The header is copied first so that the values checked are the values used, even if a peer
  // changes the mapping meanwhile. With count 0 the record size is not checked, because after
  // Clear it is 0 as well.
  std::memcpy(&header, m_pView, sizeof header);
  if (header.dwCount > CV_CACHE_MAX_RECORDS || (header.dwCount > 0 && header.dwRecordSize != CV_CACHE_RECORD_SIZE)) {
    CVLOG_ERR("ShareMemery %s has a damaged header: count = %u, record size = %u", m_szName, header.dwCount,
              header.dwRecordSize);
    return false;
  }
  *pdwCount = header.dwCount;
  return true;
}

bool CCache::__KeyMatches(const CACHERECORD& record, const char* pKey, uint32_t dwKeyLen) {
  // A free record has keyLen 0 and can never match, since dwKeyLen must be above 0.
  return dwKeyLen > 0 && dwKeyLen <= CV_CACHE_KEY_LEN && record.keyLen == dwKeyLen &&
         std::memcmp(record.key, pKey, dwKeyLen) == 0;
}

CCache::SearchResult CCache::__Search(const char* pKey, uint32_t dwKeyLen, bool bReserve, uint64_t* pqwPos) {
  uint32_t dwCount = 0;
  if (dwKeyLen == 0 || dwKeyLen > CV_CACHE_KEY_LEN || !__ReadCount(&dwCount)) return SearchResult::kNone;
  // The key and its length are stored in the clear, so no record has to be deciphered to match.
  for (uint32_t n = 0; n < dwCount; ++n) {
    uint64_t qwPos = CV_CACHE_FIRST_RECORD + static_cast<uint64_t>(n) * CV_CACHE_RECORD_SIZE;
    if (__KeyMatches(*__RecordPtr(qwPos), pKey, dwKeyLen)) {
      *pqwPos = qwPos;
      return SearchResult::kFound;
    }
  }
  if (!bReserve) return SearchResult::kNone;
  // Free positions are considered only after the whole table was searched. With records A, hole,
  // B, taking the hole while looking for B would store B twice.
  for (uint32_t n = 0; n < dwCount; ++n) {
    uint64_t qwPos = CV_CACHE_FIRST_RECORD + static_cast<uint64_t>(n) * CV_CACHE_RECORD_SIZE;
    if (__RecordPtr(qwPos)->keyLen == 0) {
      *pqwPos = qwPos;
      return SearchResult::kFreePosition;
    }
  }
  if (dwCount >= CV_CACHE_MAX_RECORDS) return SearchResult::kNone;
  // The count is raised before the record is written, which works because the caller holds the
  // lock. With 5 records the header becomes 6 and the new position lies 5 * 545 = 2725 bytes after
  // the first record.
  CACHEHEADER header = {dwCount + 1, CV_CACHE_RECORD_SIZE};
  std::memcpy(m_pView, &header, sizeof header);
  *pqwPos = CV_CACHE_FIRST_RECORD + static_cast<uint64_t>(dwCount) * CV_CACHE_RECORD_SIZE;
  return SearchResult::kFreePosition;
}

CVRV CCache::__ReadRecord(uint64_t qwPos, CACHERECORD* pRecord) const {
  if (qwPos < CV_CACHE_FIRST_RECORD || qwPos + CV_CACHE_RECORD_SIZE > CV_CACHE_MAPPING_SIZE)
    return CVR_INVALID_PARAMETER;
  std::memcpy(pRecord, __RecordPtr(qwPos), sizeof *pRecord);
  // Only the private copy is deciphered; the mapping keeps the enciphered bytes.
  if (m_bEncrypt) return CVCipherCacheRecordData(pRecord, false);
  return CVR_OK;
}

CVRV CCache::__WriteRecord(uint64_t qwPos, const CACHERECORD& record) {
  if (qwPos < CV_CACHE_FIRST_RECORD || qwPos + CV_CACHE_RECORD_SIZE > CV_CACHE_MAPPING_SIZE)
    return CVR_INVALID_PARAMETER;
  if (!m_bEncrypt) {
    std::memcpy(__RecordPtr(qwPos), &record, sizeof record);
    return CVR_OK;
  }
  // Enciphering happens in a copy, so plain data does not reach the mapping, and a cipher failure
  // leaves the stored record untouched.
  CRecordCopy copy;
  copy.record = record;
  CVRV rv = CVCipherCacheRecordData(&copy.record, true);
  if (rv != CVR_OK) return rv;
  std::memcpy(__RecordPtr(qwPos), &copy.record, sizeof copy.record);
  return CVR_OK;
}

CVRV CCache::_GetField(const char* pKey, const uint32_t* pdwKeyLen, void* pOut, uint32_t dwDataOffset,
                       uint32_t dwSize) {
  if (!pKey || !pdwKeyLen || *pdwKeyLen == 0 || !pOut || !m_pView) return CVR_INVALID_PARAMETER;
  // Subtracting avoids the overflow that adding offset and size could have. Of 512 data bytes,
  // offset 500 allows size 12 but not 13.
  if (dwDataOffset > CV_CACHE_DATA_LEN || dwSize > CV_CACHE_DATA_LEN - dwDataOffset) return CVR_INVALID_PARAMETER;
  CScopedSharedLock<CSharedMutexLock> guard(m_lock);
  if (!guard.Locked()) return CVR_GENERAL_FAILURE;  // a lookup that could not wait its turn
  uint64_t qwPos = 0;
  if (__Search(pKey, *pdwKeyLen, true, &qwPos) != SearchResult::kFound) return CVR_INVALID_PARAMETER;
  CRecordCopy copy;
  CVRV rv = __ReadRecord(qwPos, &copy.record);
  if (rv != CVR_OK) return CVR_INVALID_PARAMETER;
  std::memcpy(pOut, copy.record.data + dwDataOffset, dwSize);
  return CVR_OK;
}

CVRV CCache::_SetField(const char* pKey, const uint32_t* pdwKeyLen, const void* pIn, uint32_t dwDataOffset,
                       uint32_t dwSize) {
  if (!pKey || !pdwKeyLen || *pdwKeyLen == 0 || *pdwKeyLen > CV_CACHE_KEY_LEN || !pIn) return CVR_INVALID_PARAMETER;
  if (dwDataOffset > CV_CACHE_DATA_LEN || dwSize > CV_CACHE_DATA_LEN - dwDataOffset) return CVR_INVALID_PARAMETER;
  if (!m_pView) return CVR_WRONG_STATE;
  CScopedSharedLock<CSharedMutexLock> guard(m_lock);
  if (!guard.Locked()) return CVR_WRONG_STATE;
  uint64_t qwPos = 0;
  SearchResult found = __Search(pKey, *pdwKeyLen, true, &qwPos);
  if (found == SearchResult::kNone) return CVR_WRONG_STATE;
  CRecordCopy copy;
  if (found == SearchResult::kFound) {
    // The existing record is read whole, so the fields outside the written range survive when it
    // is stored again.
    if (__ReadRecord(qwPos, &copy.record) != CVR_OK) return CVR_WRONG_STATE;
  } else {
    // A new record starts from zeros, whatever the free position holds.
    std::memcpy(copy.record.key, pKey, *pdwKeyLen);
    // The length was checked against CV_CACHE_KEY_LEN above, so it fits in one byte.
    copy.record.keyLen = static_cast<uint8_t>(*pdwKeyLen);
  }
  std::memcpy(copy.record.data + dwDataOffset, pIn, dwSize);
  if (__WriteRecord(qwPos, copy.record) != CVR_OK) return CVR_WRONG_STATE;
  return CVR_OK;
}

CVRV CCache::_RecordAt(uint32_t dwOffset, const char* pKey, uint32_t dwKeyLen, CACHERECORD** ppRecord) {
  // An offset must fall exactly on a record start: 545 bytes after the first record passes, 546
  // does not.
  if (dwOffset == CV_CACHE_NO_OFFSET || dwOffset < CV_CACHE_FIRST_RECORD ||
      (dwOffset - CV_CACHE_FIRST_RECORD) % CV_CACHE_RECORD_SIZE != 0 ||
      static_cast<uint64_t>(dwOffset) + CV_CACHE_RECORD_SIZE > CV_CACHE_MAPPING_SIZE)
    return CVR_INVALID_PARAMETER;
  CACHERECORD* pRecord = __RecordPtr(dwOffset);
  // Between Find and this call the record may have been deleted and its place given to another
  // key, so the key is compared again. The pointer handed out leads into the mapping, where the
  // data may be enciphered, and is meaningful only while the lock is held.
  if (!__KeyMatches(*pRecord, pKey, dwKeyLen)) return CVR_INVALID_HANDLE;
  *ppRecord = pRecord;
  return CVR_OK;
}

CVRV CCache::_ReadAt(uint32_t dwOffset, const char* pKey, uint32_t dwKeyLen, CACHERECORD* pRecord) {
  CACHERECORD* pShared = nullptr;
  CVRV rv = _RecordAt(dwOffset, pKey, dwKeyLen, &pShared);
  if (rv != CVR_OK) return rv;
  return __ReadRecord(dwOffset, pRecord);
}

CVRV CCache::GetAt(uint32_t, const char*, uint32_t, void*, uint32_t*) { return CVR_NOT_SUPPORTED; }

CVRV CCache::UpdateAt(uint32_t, const char*, uint32_t, uint32_t, const uint32_t*, uint32_t, uint8_t, uint32_t) {
  return CVR_NOT_SUPPORTED;
}

BOOL CCache::Delete(const char* pKey, uint32_t* pdwKeyLen) {
  if (!pKey || !pdwKeyLen || *pdwKeyLen == 0 || !m_pView) return FALSE;
  CScopedSharedLock<CSharedMutexLock> guard(m_lock);
  if (!guard.Locked()) return FALSE;
  uint64_t qwPos = 0;
  if (__Search(pKey, *pdwKeyLen, true, &qwPos) != SearchResult::kFound) return FALSE;
  // Zeroing sets keyLen to 0, which marks the position free. The count stays, so later records
  // keep the offsets that Find gave out.
  std::memset(__RecordPtr(qwPos), 0, CV_CACHE_RECORD_SIZE);
  return TRUE;
}

CVRV CCache::Clear() {
  if (!m_pView) return CVR_INVALID_PARAMETER;
  CScopedSharedLock<CSharedMutexLock> guard(m_lock);
  if (!guard.Locked()) return CVR_GENERAL_FAILURE;
  // The header goes too, so the count is 0 for every process. An offset kept from before then
  // fails the key comparison in _RecordAt.
  std::memset(m_pView, 0, CV_CACHE_MAPPING_SIZE);
  return CVR_OK;
}

BOOL CCache::Find(const char* pKey, uint32_t dwKeyLen, uint32_t* pdwOffset) {
  if (!pdwOffset) return FALSE;
  *pdwOffset = CV_CACHE_NO_OFFSET;
  if (!pKey || dwKeyLen == 0 || !m_pView) return FALSE;
  CScopedSharedLock<CSharedMutexLock> guard(m_lock);
  if (!guard.Locked()) return FALSE;
  uint64_t qwPos = 0;
  // Searching without reserving leaves the header unchanged on a miss. The offset fits in 32 bits,
  // as 1923 records of 545 bytes take 1048035 bytes.
  if (__Search(pKey, dwKeyLen, false, &qwPos) != SearchResult::kFound) return FALSE;
  *pdwOffset = static_cast<uint32_t>(qwPos);
  return TRUE;
}

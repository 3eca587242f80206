/*
 * Serves single fields of a token's device record, chosen by a selector. __Field turns the
 * selector into an offset and a size within the record data, and Get and Set hand these to the
 * base class, which finds the record by key. GetAt starts from a kept record offset instead, reads
 * under the shared lock and holds back the other fields while dwAllCached is 0.
 */
#include "CVCache/CacheDev.h"

#include <cstring>

#include "CVCache/CacheData.h"

CCacheDev::CCacheDev(const char* szName) : CCache(szName, 0) {}

// Writes the outputs only for a known selector; a null pointer counts as unknown.
bool CCacheDev::__Field(const uint32_t* pdwField, uint32_t* pdwOffset, uint32_t* pdwSize) {
  if (!pdwField) return false;
  switch (*pdwField) {
    case CV_CACHEDEV_ALLCACHED:
      *pdwOffset = offsetof(CACHE_DEV_DATA, dwAllCached);
      *pdwSize = 4;
      return true;
    case CV_CACHEDEV_CURDF:
      *pdwOffset = offsetof(CACHE_DEV_DATA, wCurDF);
      *pdwSize = 2;
      return true;
    case CV_CACHEDEV_SESSIONS:
      *pdwOffset = offsetof(CACHE_DEV_DATA, dwSessions);
      *pdwSize = 4;
      return true;
    case CV_CACHEDEV_RWSESSIONS:
      *pdwOffset = offsetof(CACHE_DEV_DATA, dwRwSessions);
      *pdwSize = 4;
      return true;
    case CV_CACHEDEV_RESERVED:
      *pdwOffset = offsetof(CACHE_DEV_DATA, reserved);
      *pdwSize = 40;
      return true;
    case CV_CACHEDEV_APPTABLE:
      *pdwOffset = offsetof(CACHE_DEV_DATA, appTable);
      *pdwSize = CV_APPTABLE_LEN;
      return true;
    default:
      return false;
  }
}

CVRV CCacheDev::Get(const char* pKey, uint32_t* pdwKeyLen, void* pOut, uint32_t* pdwField) {
  uint32_t dwOffset = 0, dwSize = 0;
  if (!__Field(pdwField, &dwOffset, &dwSize)) return CVR_INVALID_PARAMETER;
  return _GetField(pKey, pdwKeyLen, pOut, dwOffset, dwSize);
}

CVRV CCacheDev::Set(const char* pKey, uint32_t* pdwKeyLen, const void* pIn, uint32_t* pdwField) {
  uint32_t dwOffset = 0, dwSize = 0;
  if (!__Field(pdwField, &dwOffset, &dwSize)) return CVR_INVALID_PARAMETER;
  return _SetField(pKey, pdwKeyLen, pIn, dwOffset, dwSize);
}

CVRV CCacheDev::GetAt(uint32_t dwOffset, const char* pKey, uint32_t dwKeyLen, void* pOut, uint32_t* pdwField) {
  if (dwOffset == CV_CACHE_NO_OFFSET || !_HasView() || _IsEncrypt() || !pOut || !_ValidKey(pKey, dwKeyLen))
    return CVR_INVALID_PARAMETER;
  uint32_t dwFieldOffset = 0, dwSize = 0;
  if (!__Field(pdwField, &dwFieldOffset, &dwSize)) return CVR_INVALID_PARAMETER;
  CScopedSharedLock<CSharedMutexLock> guard(_LockObject());
  if (!guard.Locked()) return CVR_GENERAL_FAILURE;
  // The flag test and the field copy both use this one local copy, so they see the same state of
  // the record.
  CACHERECORD record;
  CVRV rv = _ReadAt(dwOffset, pKey, dwKeyLen, &record);
  if (rv != CVR_OK) return rv;
  CACHE_DEV_DATA data;
  std::memcpy(&data, record.data, sizeof data);
  // The flag itself is exempt, so a caller can still read it as 0. pdwField is not null here,
  // since __Field has refused that.
  if (*pdwField != CV_CACHEDEV_ALLCACHED && data.dwAllCached == 0) return CVR_KEY_OPERATION_NOT_INITIALIZED;
  // No buffer size is passed in, so pOut must hold the whole field: 2 bytes for CV_CACHEDEV_CURDF,
  // 40 for CV_CACHEDEV_RESERVED.
  std::memcpy(pOut, record.data + dwFieldOffset, dwSize);
  return CVR_OK;
}

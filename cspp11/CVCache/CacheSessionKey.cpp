/*
 * Keeps the slot entries and the cipher context of a token's record. Get and Set move the whole
 * slot array by key, while GetAt and UpdateAt work at a kept offset, where UpdateAt changes a
 * single entry or the context. Both check their arguments, take the shared lock and have the base
 * class check the record's key before they touch the data.
 */
#include "CVCache/CacheSessionKey.h"

#include <cstddef>
#include <cstring>

#include "CVCache/CacheData.h"

namespace {
constexpr uint32_t kSessionKeyDataLen = sizeof(SessionKeySlot) * CV_SESSIONKEY_SLOTS;
}

CCacheSessionKey::CCacheSessionKey(const char* szName) : CCache(szName, 0) {}

CVRV CCacheSessionKey::Get(const char* pKey, uint32_t* pdwKeyLen, void* pOut) {
  return _GetField(pKey, pdwKeyLen, pOut, 0, kSessionKeyDataLen);
}

CVRV CCacheSessionKey::Set(const char* pKey, uint32_t* pdwKeyLen, const void* pIn) {
  return _SetField(pKey, pdwKeyLen, pIn, 0, kSessionKeyDataLen);
}

CVRV CCacheSessionKey::Get(const char* pKey, uint32_t* pdwKeyLen, void* pOut, uint32_t*) {
  return Get(pKey, pdwKeyLen, pOut);
}

CVRV CCacheSessionKey::Set(const char* pKey, uint32_t* pdwKeyLen, const void* pIn, uint32_t*) {
  return Set(pKey, pdwKeyLen, pIn);
}

CVRV CCacheSessionKey::GetAt(uint32_t dwOffset, const char* pKey, uint32_t dwKeyLen, void* pOut) {
  if (dwOffset == CV_CACHE_NO_OFFSET || !_HasView() || !pOut || !_ValidKey(pKey, dwKeyLen))
    return CVR_INVALID_PARAMETER;
  CScopedSharedLock<CSharedMutexLock> guard(_LockObject());
  if (!guard.Locked()) return CVR_GENERAL_FAILURE;
  CACHERECORD record;
  CVRV rv = _ReadAt(dwOffset, pKey, dwKeyLen, &record);
  if (rv != CVR_OK) return rv;
  std::memcpy(pOut, record.data, kSessionKeyDataLen);
  return CVR_OK;
}

CVRV CCacheSessionKey::GetAt(uint32_t dwOffset, const char* pKey, uint32_t dwKeyLen, void* pOut, uint32_t* pdwField) {
  // The overload called here makes its own checks and takes the lock itself, so nothing needs to
  // be done before the call.
  if (!pdwField || *pdwField != CV_SESSIONKEY_FIELD_CONTEXT) return GetAt(dwOffset, pKey, dwKeyLen, pOut);
  if (dwOffset == CV_CACHE_NO_OFFSET || !_HasView() || !pOut || !_ValidKey(pKey, dwKeyLen))
    return CVR_INVALID_PARAMETER;
  CScopedSharedLock<CSharedMutexLock> guard(_LockObject());
  if (!guard.Locked()) return CVR_GENERAL_FAILURE;
  CACHERECORD record;
  CVRV rv = _ReadAt(dwOffset, pKey, dwKeyLen, &record);
  if (rv != CVR_OK) return rv;
  std::memcpy(pOut, record.data + offsetof(CACHE_SESSIONKEY_DATA, context), sizeof(SessionKeyContext));
  return CVR_OK;
}

CVRV CCacheSessionKey::UpdateAt(uint32_t dwOffset, const char* pKey, uint32_t dwKeyLen, uint32_t dwMode,
                                const uint32_t values[4], uint32_t dwCompareMask, uint8_t bWriteFlags,
                                uint32_t dwIndex) {
  if (dwMode != CV_SESSIONKEY_MODE_COMPARE_SET && dwMode != CV_SESSIONKEY_MODE_WRITE &&
      dwMode != CV_SESSIONKEY_MODE_CONTEXT)
    return CVR_INVALID_PARAMETER;
  if (dwOffset == CV_CACHE_NO_OFFSET || !_HasView() || !values || !_ValidKey(pKey, dwKeyLen))
    return CVR_INVALID_PARAMETER;
  // The context belongs to the record as a whole, so the caller's index is dropped before the
  // range check: index 7 passes in this mode but gives CVR_KEY_NOT_USABLE in the other two.
  if (dwMode == CV_SESSIONKEY_MODE_CONTEXT) dwIndex = 0;
  if (dwIndex >= CV_SESSIONKEY_SLOTS) return CVR_KEY_NOT_USABLE;
  // The code below writes plain bytes straight into the record, with no enciphering step.
  if (_IsEncrypt()) return CVR_WRONG_STATE;
  // Held from the comparison to the write, so no other holder of the lock can change the entry in
  // between.
  CScopedSharedLock<CSharedMutexLock> guard(_LockObject());
  if (!guard.Locked()) return CVR_GENERAL_FAILURE;
  CACHERECORD* pRecord = nullptr;
  // Yields a pointer to the record itself, not a copy as in GetAt, so it may be used only while
  // the guard is held.
  CVRV rv = _RecordAt(dwOffset, pKey, dwKeyLen, &pRecord);
  // The arguments were checked above, so this code now means a bad offset; GetAt passes the same
  // code on unchanged.
  if (rv == CVR_INVALID_PARAMETER) return CVR_WRONG_STATE;
  if (rv != CVR_OK) return rv;
  // Entries are 16 bytes, so index 2 starts at byte 32 and ends at 48.
  uint8_t* pEntry = pRecord->data + sizeof(SessionKeySlot) * dwIndex;
  SessionKeySlot entry;
  std::memcpy(&entry, pEntry, sizeof entry);
  if (dwMode == CV_SESSIONKEY_MODE_CONTEXT) {
    SessionKeyContext context = {values[0], values[1], values[2], values[3]};
    std::memcpy(pRecord->data + offsetof(CACHE_SESSIONKEY_DATA, context), &context, sizeof context);
    return CVR_OK;
  }
  if (dwMode == CV_SESSIONKEY_MODE_WRITE) {
    SessionKeySlot newEntry = {values[0], values[1], values[2], values[3]};
    std::memcpy(pEntry, &newEntry, sizeof newEntry);
    return CVR_OK;
  }
  // A field counts only when its mask bit is set. With mask 0x3 a different key index still
  // matches, and mask 0 matches any entry.
  if (((dwCompareMask & CV_SESSIONKEY_CMP_PROCESS) && entry.dwProcessId != values[0]) ||
      ((dwCompareMask & CV_SESSIONKEY_CMP_OWNER) && entry.dwOwnerTag != values[1]) ||
      ((dwCompareMask & CV_SESSIONKEY_CMP_KEYINDEX) && entry.dwKeyIndex != values[2]))
    return CVR_WRONG_STATE;
  // Without this flag the call is a pure comparison and still returns CVR_OK on a match.
  if (bWriteFlags & CV_SESSIONKEY_WRITE_STATE) {
    // Only the state's low byte changes.
    uint8_t bState = static_cast<uint8_t>(values[3] & 0xFF);
    // A values[3] of 0x0102 stores 0x02 and keeps the other three bytes of dwState.
    std::memcpy(pEntry + offsetof(SessionKeySlot, dwState), &bState, 1);
  }
  return CVR_OK;
}

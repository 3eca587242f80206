#pragma once
// The session-key cache: for each token, which process and which cipher engine occupy the card's
// three session-key slots, and in which state (three SessionKeySlot entries, 48 bytes).
#include "CVCache/Cache.h"

// UpdateAt modes and flags.
constexpr uint32_t CV_SESSIONKEY_MODE_COMPARE_SET = 2;
constexpr uint32_t CV_SESSIONKEY_MODE_WRITE = 3;
// Writes the four values as the card's current cipher context (the index is not used).
constexpr uint32_t CV_SESSIONKEY_MODE_CONTEXT = 16;
// GetAt field selector of the card's current cipher context (16 bytes); any other selector, or
// none, reads the three slots (48 bytes).
constexpr uint32_t CV_SESSIONKEY_FIELD_CONTEXT = 1;
constexpr uint32_t CV_SESSIONKEY_CMP_PROCESS = 0x1;
constexpr uint32_t CV_SESSIONKEY_CMP_OWNER = 0x2;
constexpr uint32_t CV_SESSIONKEY_CMP_KEYINDEX = 0x4;
constexpr uint8_t CV_SESSIONKEY_WRITE_STATE = 0x8;

class CCacheSessionKey : public CCache {
 public:
  explicit CCacheSessionKey(const char* szName);

  // The kind has no selectors; the field argument is ignored. 48 bytes.
  CVRV Get(const char* pKey, uint32_t* pdwKeyLen, void* pOut, uint32_t* pdwField) override;
  CVRV Set(const char* pKey, uint32_t* pdwKeyLen, const void* pIn, uint32_t* pdwField) override;
  CVRV Get(const char* pKey, uint32_t* pdwKeyLen, void* pOut);
  CVRV Set(const char* pKey, uint32_t* pdwKeyLen, const void* pIn);

  // The 48 bytes of the slots of the record at a kept offset, or the 16 bytes of its context with
  // the field CV_SESSIONKEY_FIELD_CONTEXT. CVR_INVALID_PARAMETER for a bad offset, a missing
  // key or no mapping, CVR_INVALID_HANDLE when the record there has another key.
  CVRV GetAt(uint32_t dwOffset, const char* pKey, uint32_t dwKeyLen, void* pOut, uint32_t* pdwField) override;
  CVRV GetAt(uint32_t dwOffset, const char* pKey, uint32_t dwKeyLen, void* pOut);

  // Acts on entry dwIndex of the record at a kept offset. Mode 16 writes the four values as the
  // context; mode 3 writes them into the entry; mode 2
  // compares the entry with values (mask bit 0 process ID, bit 1 owner tag, bit 2 key index) and,
  // when all compared values match and bWriteFlags has bit 3, sets the entry's state byte to the low
  // byte of values[3]. CVR_INVALID_PARAMETER for another mode, the offset CV_CACHE_NO_OFFSET, a
  // missing key or no mapping; CVR_KEY_NOT_USABLE for an index of 3 or more; CVR_WRONG_STATE for a
  // failed comparison (nothing written), an encrypting cache or an offset that is no record
  // position; CVR_INVALID_HANDLE when the record there has another key.
  CVRV UpdateAt(uint32_t dwOffset, const char* pKey, uint32_t dwKeyLen, uint32_t dwMode, const uint32_t values[4],
                uint32_t dwCompareMask, uint8_t bWriteFlags, uint32_t dwIndex) override;
};

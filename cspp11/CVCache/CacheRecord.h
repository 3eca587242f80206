#pragma once
// Layout of the record caches: one 1 MiB named mapping per kind, a header and 545-byte records keyed
// by the token's serial text. Other programs read them at these fixed offsets, so every size here
// is part of the contract.
#include <cstddef>
#include <cstdint>

constexpr uint32_t CV_CACHE_MAPPING_SIZE = 1024 * 1024;
constexpr uint32_t CV_CACHE_KEY_LEN = 32;
constexpr uint32_t CV_CACHE_DATA_LEN = 512;
constexpr uint32_t CV_CACHE_RECORD_SIZE = 545;
constexpr uint32_t CV_CACHE_FIRST_RECORD = 8;
// Positions that lie wholly inside the mapping.
constexpr uint32_t CV_CACHE_MAX_RECORDS = (CV_CACHE_MAPPING_SIZE - CV_CACHE_FIRST_RECORD) / CV_CACHE_RECORD_SIZE;
// Find answers this offset when it finds nothing; GetAt and UpdateAt refuse it.
constexpr uint32_t CV_CACHE_NO_OFFSET = 0xFFFFFFFF;

#pragma pack(push, 1)
struct CACHEHEADER {
  uint32_t dwCount;       // record positions ever reserved, used and free
  uint32_t dwRecordSize;  // 545 once a position was reserved, 0 before
};

struct CACHERECORD {
  uint8_t key[CV_CACHE_KEY_LEN];  // not NUL-terminated; the bytes after the key are zero
  uint8_t keyLen;                 // 1 to 32 for a used record, 0 for a free one
  uint8_t data[CV_CACHE_DATA_LEN];
};
#pragma pack(pop)

static_assert(CV_CACHE_MAX_RECORDS == 1923, "record positions of a cache mapping");
static_assert(sizeof(CACHEHEADER) == CV_CACHE_FIRST_RECORD, "cache header layout");
static_assert(sizeof(CACHERECORD) == CV_CACHE_RECORD_SIZE, "CACHERECORD layout");
static_assert(offsetof(CACHERECORD, keyLen) == 32, "CACHERECORD layout");
static_assert(offsetof(CACHERECORD, data) == 33, "CACHERECORD layout");

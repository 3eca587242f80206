#pragma once
// The meaning of a record's 512 data bytes in each kind of record cache, and the field selectors
// that address them. Bytes that no field covers stay zero.
#include <cstddef>
#include <cstdint>

#include "CVCache/CacheRecord.h"

// Kinds of ICache::CreateCache.
constexpr uint32_t CV_CACHE_KIND_DEV = 1;
constexpr uint32_t CV_CACHE_KIND_PIN = 2;
constexpr uint32_t CV_CACHE_KIND_SESSIONKEY = 3;
constexpr uint32_t CV_CACHE_KIND_FORMATINFO = 4;

// Mapping names, one for all processes.
constexpr const char CV_CACHE_NAME_DEV[] = "CLVN7E3C86A3-327E-4091-9BDE-4C1D1D3EA370ShareMemory";
constexpr const char CV_CACHE_NAME_PIN[] = "YMNA6V6O69V7-8325-1ur2-27J5-LY7GOQA24951KC_YDZIL_TPL";
constexpr const char CV_CACHE_NAME_SESSIONKEY[] = "CLVN7E3C86A3-D242-4dd3-A4C2-8C7D3095DD38SessionKey";
constexpr const char CV_CACHE_NAME_FORMATINFO[] = "CLVN7E3C86A3-E318-4526-8258-9045FD25C3D8FormatInfo";
// The one mutex of all four kinds: "%sMutex" formatted with this text.
constexpr const char CV_CACHE_MUTEX_BASE[] = "CLVN7E3C86A3-327E-4091-9BDE-4C1D1D3EA370ShareMemoryMutex";

// Device-cache selectors.
constexpr uint32_t CV_CACHEDEV_ALLCACHED = 8;    // u32, 1 once the application table is cached
constexpr uint32_t CV_CACHEDEV_CURDF = 9;        // u16, directory selected on the card
constexpr uint32_t CV_CACHEDEV_SESSIONS = 10;    // u32, PKCS#11 sessions in all processes
constexpr uint32_t CV_CACHEDEV_RWSESSIONS = 11;  // u32, the read-write ones among them
constexpr uint32_t CV_CACHEDEV_RESERVED = 12;    // 40 bytes
constexpr uint32_t CV_CACHEDEV_APPTABLE = 13;    // 176 bytes, the card's application table

// PIN-cache selectors.
constexpr uint32_t CV_CACHEPIN_RESERVED = 1;  // 17 bytes
constexpr uint32_t CV_CACHEPIN_LOGIN = 8;     // u8, 1 when the user PIN was verified

constexpr uint32_t CV_APPTABLE_LEN = 176;
constexpr uint32_t CV_FORMATINFO_LEN = 168;
constexpr uint32_t CV_SESSIONKEY_SLOTS = 3;

#pragma pack(push, 1)
struct CACHE_DEV_DATA {
  uint32_t dwAllCached;
  uint16_t wCurDF;
  uint8_t pad1[2];
  uint32_t dwSessions;
  uint32_t dwRwSessions;
  uint8_t reserved[40];
  uint8_t appTable[CV_APPTABLE_LEN];
  uint8_t unused[CV_CACHE_DATA_LEN - 232];
};

struct CACHE_PIN_DATA {
  uint8_t reserved[17];
  uint8_t bLogin;
  uint8_t unused[CV_CACHE_DATA_LEN - 18];
};

// One on-card session-key slot: who owns it and in which state (only the low byte of the state is
// significant).
struct SessionKeySlot {
  uint32_t dwProcessId;
  uint32_t dwOwnerTag;
  uint32_t dwKeyIndex;
  uint32_t dwState;
};

// The engine whose cipher context the card holds now (the card has one, and its update command
// names no key): written by every engine that initialises the card's context, in the bytes after
// the three slots. All zero: unknown.
struct SessionKeyContext {
  uint32_t dwProcessId;
  uint32_t dwOwnerTag;
  uint32_t dwKeyIndex;
  uint32_t dwReserved;
};

struct CACHE_SESSIONKEY_DATA {
  SessionKeySlot slots[CV_SESSIONKEY_SLOTS];
  SessionKeyContext context;
  uint8_t unused[CV_CACHE_DATA_LEN - 64];
};

// The token's format information: the first 168 bytes of the card's file 0x0001; in the cache byte 7
// tells a placeholder (0) from a record that holds the card's data (1).
struct FORMATINFO {
  uint8_t bFormatMarker;
  uint8_t bFormatState;
  uint8_t bAppFlags;
  uint8_t CommonAppModel;
  uint8_t bFixedModelCheck;
  uint8_t reserved[2];
  uint8_t bCacheValid;
  char szAppName[160];
};

struct CACHE_FORMATINFO_DATA {
  FORMATINFO info;
  uint8_t unused[CV_CACHE_DATA_LEN - CV_FORMATINFO_LEN];
};
#pragma pack(pop)

static_assert(sizeof(CACHE_DEV_DATA) == CV_CACHE_DATA_LEN, "device-cache data layout");
static_assert(offsetof(CACHE_DEV_DATA, dwAllCached) == 0, "device-cache data layout");
static_assert(offsetof(CACHE_DEV_DATA, wCurDF) == 4, "device-cache data layout");
static_assert(offsetof(CACHE_DEV_DATA, dwSessions) == 8, "device-cache data layout");
static_assert(offsetof(CACHE_DEV_DATA, dwRwSessions) == 12, "device-cache data layout");
static_assert(offsetof(CACHE_DEV_DATA, reserved) == 16, "device-cache data layout");
static_assert(offsetof(CACHE_DEV_DATA, appTable) == 56, "device-cache data layout");
static_assert(sizeof(CACHE_PIN_DATA) == CV_CACHE_DATA_LEN, "PIN-cache data layout");
static_assert(offsetof(CACHE_PIN_DATA, bLogin) == 17, "PIN-cache data layout");
static_assert(sizeof(SessionKeySlot) == 16, "SessionKeySlot layout");
static_assert(sizeof(SessionKeyContext) == 16, "SessionKeyContext layout");
static_assert(sizeof(CACHE_SESSIONKEY_DATA) == CV_CACHE_DATA_LEN, "session-key data layout");
static_assert(offsetof(CACHE_SESSIONKEY_DATA, context) == 48, "session-key data layout");
static_assert(sizeof(FORMATINFO) == CV_FORMATINFO_LEN, "FORMATINFO layout");
static_assert(offsetof(FORMATINFO, CommonAppModel) == 3, "FORMATINFO layout");
static_assert(offsetof(FORMATINFO, bCacheValid) == 7, "FORMATINFO layout");
static_assert(offsetof(FORMATINFO, szAppName) == 8, "FORMATINFO layout");
static_assert(sizeof(CACHE_FORMATINFO_DATA) == CV_CACHE_DATA_LEN, "format-information data layout");

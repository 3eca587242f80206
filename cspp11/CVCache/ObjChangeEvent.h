#pragma once
// Layout of the object-change block: eight records that tell every process when a token's PKCS#11
// objects last changed. Other programs read it at these fixed offsets.
#include <cstddef>
#include <cstdint>

constexpr uint32_t CV_OBJ_CHANGE_COUNT = 8;
constexpr uint32_t CV_OBJ_CHANGE_SERIAL_LEN = 36;  // NUL-terminated, at most 35 characters

#pragma pack(push, 1)
struct OBJ_CHANGE_EVENT {
  uint32_t bInUse;
  char szSerial[CV_OBJ_CHANGE_SERIAL_LEN];
  uint32_t dwStamp;  // tick count of the last change
};

struct OBJ_CHANGE_EVENT_BLOCK {
  OBJ_CHANGE_EVENT events[CV_OBJ_CHANGE_COUNT];
};
#pragma pack(pop)

static_assert(sizeof(OBJ_CHANGE_EVENT) == 44, "OBJ_CHANGE_EVENT layout");
static_assert(offsetof(OBJ_CHANGE_EVENT, bInUse) == 0, "OBJ_CHANGE_EVENT layout");
static_assert(offsetof(OBJ_CHANGE_EVENT, szSerial) == 4, "OBJ_CHANGE_EVENT layout");
static_assert(offsetof(OBJ_CHANGE_EVENT, dwStamp) == 40, "OBJ_CHANGE_EVENT layout");
static_assert(sizeof(OBJ_CHANGE_EVENT_BLOCK) == 352, "object-change block layout");

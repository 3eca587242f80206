#pragma once
// Layout of the slot-information block that every process using the tokens shares: a header and
// twelve slot records, slot ID = record index + 1. Other programs read it at these fixed offsets.
#include <cstddef>
#include <cstdint>

constexpr uint32_t CV_SLOT_COUNT = 12;
constexpr uint32_t CV_SLOT_DEVNAME_LEN = 260;  // NUL-terminated, at most 259 characters
constexpr uint32_t CV_SLOT_LABEL_LEN = 33;     // NUL-terminated, at most 32 characters
constexpr uint32_t CV_SLOT_SERIAL_LEN = 33;    // NUL-terminated, at most 32 characters

#pragma pack(push, 1)
struct SLOT_INFO {
  char szDevName[CV_SLOT_DEVNAME_LEN];
  char szLabel[CV_SLOT_LABEL_LEN];
  char szSerial[CV_SLOT_SERIAL_LEN];
  uint8_t reserved[2];
  uint32_t bInUse;
  uint32_t bPresent;
};

struct SLOT_INFO_BLOCK {
  uint32_t bInitialized;
  SLOT_INFO slots[CV_SLOT_COUNT];
};
#pragma pack(pop)

static_assert(sizeof(SLOT_INFO) == 336, "SLOT_INFO layout");
static_assert(offsetof(SLOT_INFO, szDevName) == 0, "SLOT_INFO layout");
static_assert(offsetof(SLOT_INFO, szLabel) == 260, "SLOT_INFO layout");
static_assert(offsetof(SLOT_INFO, szSerial) == 293, "SLOT_INFO layout");
static_assert(offsetof(SLOT_INFO, reserved) == 326, "SLOT_INFO layout");
static_assert(offsetof(SLOT_INFO, bInUse) == 328, "SLOT_INFO layout");
static_assert(offsetof(SLOT_INFO, bPresent) == 332, "SLOT_INFO layout");
static_assert(sizeof(SLOT_INFO_BLOCK) == 4036, "slot-information block layout");
static_assert(offsetof(SLOT_INFO_BLOCK, slots) == 4, "slot-information block layout");

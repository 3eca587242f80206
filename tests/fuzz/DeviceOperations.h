#pragma once
// The operations of the device layer that the card-answer fuzzer drives (and the seed maker
// records against the simulator): op selects one of kDeviceOperations groups of commands, p1 and p2
// its free parameters (lengths, modes, flags) within the caller's contract. A write past an output,
// a broken guard or an answer length over the capacity stops the run.
#include <cstdint>

#include "CVKeyMgr/Device/CDevice.h"

constexpr uint8_t kDeviceOperations = 40;

void RunDeviceOperation(CDevice& dev, uint8_t op, uint8_t p1, uint8_t p2);

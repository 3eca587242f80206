#pragma once
// The few device operations the slot fill needs: the device layer gives the slot-information block
// an opener (ISlotDeviceOpener) whose devices answer these.
#include <cstdint>

#include "CVCommon/CVRV.h"

class ISlotDevice {
 public:
  // Reads the token label as NUL-terminated text into a buffer of dwCapacity bytes; a label that
  // does not fit is an error, never cut into the neighbouring memory.
  virtual CVRV GetLabel(char* szLabel, uint32_t dwCapacity) = 0;
  // Reads the token serial number as NUL-terminated hex text into a buffer of dwCapacity bytes.
  virtual CVRV GetSN(char* szSerial, uint32_t dwCapacity) = 0;
  // Closes the device and destroys this object.
  virtual void Release() = 0;

 protected:
  virtual ~ISlotDevice() = default;
};

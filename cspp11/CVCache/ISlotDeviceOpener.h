#pragma once
// Opens a device by its enumerated name for the slot fill of the slot-information block (slot
// number 0). The device layer supplies the real one; tests supply their own.
#include "CVCache/ISlotDevice.h"
#include "CVCommon/CVRV.h"

class ISlotDeviceOpener {
 public:
  virtual ~ISlotDeviceOpener() = default;
  // 0 and the device in *ppDevice, or a failure code and *ppDevice null.
  virtual CVRV OpenDevice(const char* szDevName, ISlotDevice** ppDevice) = 0;
};

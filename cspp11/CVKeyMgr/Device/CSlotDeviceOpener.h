#pragma once
// The device layer's opener for the slot-information block: opens a device by its enumerated name
// (slot 0) and answers its label and serial number within the caller's capacity.
#include "CVCache/ISlotDeviceOpener.h"

class CSlotDeviceOpener : public ISlotDeviceOpener {
 public:
  // The process's opener (a function-local static; hand it to CSlotInfoShareMemory::SetDeviceOpener).
  static CSlotDeviceOpener* Instance();

  CVRV OpenDevice(const char* szDevName, ISlotDevice** ppDevice) override;
};

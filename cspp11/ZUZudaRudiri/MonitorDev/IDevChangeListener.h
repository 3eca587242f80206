#pragma once
// What the device-change monitor tells about each token that arrives or goes away. Called on the
// monitor's thread with the monitor's listener lock held; the monitor ignores the result.
#include "CVCommon/CVRV.h"
#include "CVPlatform/WinTypes.h"

class IDevChangeListener {
 public:
  // szDevName as enumerated and dwNameSize its length + 1; szSerial the serial-number text of
  // dwSerialLen characters; dwSlotId 1 to 12, or 0 when the device has no slot record; bRemoved
  // 0 for an arrival, 1 for a removal.
  virtual CVRV OnDevChange(const char* szDevName, DWORD dwNameSize, const char* szSerial,
                           DWORD dwSerialLen, DWORD dwSlotId, BOOL bRemoved) = 0;

 protected:
  ~IDevChangeListener() = default;
};

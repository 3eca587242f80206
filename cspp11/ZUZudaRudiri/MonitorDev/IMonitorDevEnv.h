#pragma once
// What the device-change monitor asks of the rest of the system: the device list, the serial of a
// device, the process's record caches and a clock. The system uses CMonitorDevEnv; tests put a
// scripted one in its place (CMonitorDev::SetEnvironment).
#include <cstdint>
#include <string>
#include <vector>

#include "CVCommon/CVRV.h"
#include "CVPlatform/WinTypes.h"

class ICache;

class IMonitorDevEnv {
 public:
  virtual ~IMonitorDevEnv() = default;
  // The names of the present devices of dwTypes, at most dwCapacity of them (names is cleared
  // first). 0, or the enumeration's failure.
  virtual CVRV EnumDeviceNames(DWORD dwTypes, DWORD dwCapacity, std::vector<std::string>& names) = 0;
  // Opens the device and reads its serial text into a buffer of cchSerial bytes, terminated.
  virtual CVRV ReadSerial(const char* szDevName, char* szSerial, DWORD cchSerial) = 0;
  // The process's record cache of a kind (CacheData.h), or null when the process has not made it.
  virtual ICache* PeekCache(uint32_t dwKind) = 0;
  // Milliseconds of a clock that never goes back.
  virtual uint64_t NowMs() = 0;
  // A pause between two tries of a device.
  virtual void Pause(DWORD dwMilliseconds) = 0;
};

#pragma once
// The system's side of the device-change monitor: the device layer's enumeration and devices, the
// record caches through the lookup the token layer gives, and the monotonic clock.
#include "ZUZudaRudiri/MonitorDev/CMonitorDev.h"
#include "ZUZudaRudiri/MonitorDev/IMonitorDevEnv.h"

class CMonitorDevEnv : public IMonitorDevEnv {
 public:
  static CMonitorDevEnv* Instance();
  static void SetCacheLookup(CMonitorDev::PFN_PEEK_CACHE pfnPeekCache);

  CVRV EnumDeviceNames(DWORD dwTypes, DWORD dwCapacity, std::vector<std::string>& names) override;
  CVRV ReadSerial(const char* szDevName, char* szSerial, DWORD cchSerial) override;
  ICache* PeekCache(uint32_t dwKind) override;
  uint64_t NowMs() override;
  void Pause(DWORD dwMilliseconds) override;
};

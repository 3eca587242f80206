// The device-change sources of a window: the reader notifier's registration.
#include "ZUZudaRudiri/MonitorDev/DeviceNotifications.h"
#include "ZUZudaRudiri/TokenMgr/CTokenMgr.h"

CVRV CTokenMgr::RegisterDeviceNotifications(HWND hWnd, void** ppEntries, DWORD* pdwCount) {
  return ::RegisterDeviceNotifications(hWnd, ppEntries, pdwCount);
}

CVRV CTokenMgr::UnregisterDeviceNotifications(void** ppEntries, DWORD* pdwCount) {
  return ::UnregisterDeviceNotifications(ppEntries, pdwCount);
}

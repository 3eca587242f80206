#pragma once
// The process-wide watcher of token arrival and removal: a thread with a hidden window that
// receives device-change notifications, debounces them, refreshes the device list (one process at
// a time, under the cross-process enumeration mutex), keeps the slot-information block and the
// record caches in step, tells its listeners and queues events for the slot-event waiter.
#include "CVCommon/CVRV.h"
#include "CVPlatform/WinTypes.h"
#include "ZUZudaRudiri/MonitorDev/IDevChangeListener.h"

class CMonitorDev {
 public:
  // The process's monitor, made on first use; ReleaseInstance deletes it (the token layer's
  // detach).
  static CMonitorDev* GetInstance();
  static void ReleaseInstance();

  // 0; CVR_ALREADY_INITIALIZED when running; CVR_GENERAL_FAILURE when the event or the
  // enumeration mutex cannot be made.
  CVRV Init(HINSTANCE hModule);
  // Stops the thread and the notifications and empties the listener list. Always 0.
  CVRV Uninit();
  // The first enumeration: *pdwLength = 1 + the sum of (name length + 1) over the devices. 0 also
  // when the enumeration failed (the length is then untouched).
  CVRV GetDeviceNameListLength(DWORD* pdwLength);
  // The next queued arrival (type 1) or removal (type 2) with its device name and slot ID.
  CVRV WaitForDeviceEvent(char* szName, DWORD* pdwNameSize, DWORD* pdwSlot, DWORD* pdwType,
                          BOOL bBlock);
  // Wakes a blocked WaitForDeviceEvent (it returns CVR_WAIT_CANCELLED).
  CVRV CancelWait();
  void AddListener(IDevChangeListener* pListener);
  void RemoveListener(IDevChangeListener* pListener);

  virtual ~CMonitorDev();

  // The private part below belongs to the monitor's implementation.
 private:
  CMonitorDev();
  CMonitorDev(const CMonitorDev&) = delete;
  CMonitorDev& operator=(const CMonitorDev&) = delete;
};

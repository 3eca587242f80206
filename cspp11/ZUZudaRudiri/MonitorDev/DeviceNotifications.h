#pragma once
// All three device-change sources of a window at once: the CD-ROM and the volume device-interface
// notifications of the platform and a listener of the smart-card reader notifier.
#include "CVCommon/CVRV.h"
#include "CVPlatform/WinTypes.h"

// Entry kinds.
constexpr DWORD CV_DEVNOTIFY_INTERFACE = 0;
constexpr DWORD CV_DEVNOTIFY_READER = 1;
constexpr DWORD CV_DEVNOTIFY_ENTRIES = 3;

// One registered source, handed to the caller through an array of pointers.
struct CV_DEVNOTIFY_ENTRY {
  void* hNotify;  // the device-notification handle (kind 0)
  void* pCell;    // the notifier's listener cell (kind 1; null when its thread did not start)
  DWORD dwKind;
  HWND hWnd;
};

// ppEntries null: *pdwCount = 3, 0. *pdwCount below 3: *pdwCount = 3, CVR_BUFFER_TOO_SMALL.
// Otherwise the CD-ROM notification, the notifier listener and the volume notification in
// ppEntries[0..2], *pdwCount = 3, 0. CVR_INVALID_PARAMETER without a count, CVR_NO_MEMORY when an
// entry cannot be made (nothing stays registered then).
CVRV RegisterDeviceNotifications(HWND hWnd, void** ppEntries, DWORD* pdwCount);
// CVR_INVALID_HANDLE for a null array, CVR_INVALID_PARAMETER without a count. The notifier
// listeners of the *pdwCount entries go first, then the device notifications; every entry is
// freed and its pointer cleared (null pointers are skipped). 0.
CVRV UnregisterDeviceNotifications(void** ppEntries, DWORD* pdwCount);

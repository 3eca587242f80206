#pragma once
// Process-wide state of the device layer: its critical section (guarding the device-name map, every
// enumeration as a whole, the PC/SC context and the one-time creation of the PIN cache) and the
// PIN cache shared with every process, keyed by the token serial text.
//
// The section is usable from the first call; Attach and Detach mark the token layer's attach and
// detach of the process (Detach releases the PIN cache).
#include <cstdint>

#include "CVCommon/CVRV.h"
#include "CVPlatform/WinTypes.h"

class ICache;

class CDeviceLayer {
 public:
  static void Attach();
  static void Detach();

  static void Enter();
  static void Leave();

  // The PIN cache, created under the section on first need; null when it cannot be opened.
  static ICache* GetCachePIN();
  // The PIN cache if the process has made it, else null.
  static ICache* PeekCachePIN();
  // Deletes the login record of a serial text from the PIN cache, if the cache exists.
  static void DeleteLoginRecord(const char* szSerial);
  // The login flag of a serial text in the PIN cache (1 when some process verified the user PIN
  // since the login was last dropped); 0 when the cache cannot be opened or holds no record.
  static DWORD GetLoginFlag(const char* szSerial);
};

// Holds the device layer's critical section for its lifetime.
class CDeviceLayerGuard {
 public:
  CDeviceLayerGuard() { CDeviceLayer::Enter(); }
  ~CDeviceLayerGuard() { CDeviceLayer::Leave(); }
  CDeviceLayerGuard(const CDeviceLayerGuard&) = delete;
  CDeviceLayerGuard& operator=(const CDeviceLayerGuard&) = delete;
};

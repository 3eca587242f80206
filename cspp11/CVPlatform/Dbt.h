#pragma once
// Device-interface notifications for windows: a window registered for the CD-ROM or the volume
// interface class gets WM_DEVICECHANGE with DBT_DEVICEARRIVAL or DBT_DEVICEREMOVECOMPLETE, posted
// (lParam 0, where the system would send a pointer to a broadcast header) from one watcher thread
// of the process.
//
// CD-ROM: block devices that udev marks ID_CDROM, from a libudev monitor ("add" and "remove").
// Volume: the mount points of the mount table (/proc/self/mountinfo, watched with POLLPRI; a
// table file elsewhere, as tests give, is watched with inotify on its folder, and without either
// it is read again every 2 seconds); every mount point that appears is an arrival, every one that
// goes a removal. Pseudo file systems (proc, sysfs, cgroups, tmpfs and the like) are not volumes.
#include <string>

#include "CVPlatform/CVPlatformApi.h"
#include "CVPlatform/WinTypes.h"

#ifndef CV_GUID_DEFINED
#define CV_GUID_DEFINED
struct GUID {
  DWORD Data1;
  WORD Data2;
  WORD Data3;
  BYTE Data4[8];
};
#endif

typedef void* HDEVNOTIFY;

constexpr WPARAM DBT_DEVICEARRIVAL = 0x8000;
constexpr WPARAM DBT_DEVICEREMOVECOMPLETE = 0x8004;
constexpr DWORD DBT_DEVTYP_DEVICEINTERFACE = 0x00000005;
constexpr DWORD DEVICE_NOTIFY_WINDOW_HANDLE = 0x00000000;

struct DEV_BROADCAST_HDR {
  DWORD dbch_size;
  DWORD dbch_devicetype;
  DWORD dbch_reserved;
};

struct DEV_BROADCAST_DEVICEINTERFACE_A {
  DWORD dbcc_size;
  DWORD dbcc_devicetype;
  DWORD dbcc_reserved;
  GUID dbcc_classguid;
  char dbcc_name[1];
};
static_assert(sizeof(DEV_BROADCAST_DEVICEINTERFACE_A) == 32, "DEV_BROADCAST_DEVICEINTERFACE_A layout");

// {53F56308-B6BF-11D0-94F2-00A0C91EFB8B} and {53F5630D-B6BF-11D0-94F2-00A0C91EFB8B}
constexpr GUID GUID_DEVINTERFACE_CDROM = {0x53F56308, 0xB6BF, 0x11D0, {0x94, 0xF2, 0x00, 0xA0, 0xC9, 0x1E, 0xFB, 0x8B}};
constexpr GUID GUID_DEVINTERFACE_VOLUME = {
    0x53F5630D, 0xB6BF, 0x11D0, {0x94, 0xF2, 0x00, 0xA0, 0xC9, 0x1E, 0xFB, 0x8B}};

extern "C" {

// hRecipient is a live window, flags DEVICE_NOTIFY_WINDOW_HANDLE, the filter a
// DEV_BROADCAST_DEVICEINTERFACE_A of the CD-ROM or the volume class. Null with
// ERROR_INVALID_WINDOW_HANDLE, ERROR_INVALID_PARAMETER or ERROR_NOT_SUPPORTED (another class or
// flag).
CVPLATFORM_API HDEVNOTIFY RegisterDeviceNotificationA(HWND hRecipient, LPVOID NotificationFilter, DWORD Flags);
// FALSE with ERROR_INVALID_HANDLE for a handle that is not registered.
CVPLATFORM_API BOOL UnregisterDeviceNotification(HDEVNOTIFY Handle);

}  // extern "C"

namespace cvplatform {

// One block-device event of the udev monitor.
struct UdevEvent {
  std::string action;  // "add", "remove", "change", ...
  std::string devnode;
  bool bCdrom = false;  // the udev property ID_CDROM is 1
};

// The udev side of the watcher, as one replaceable piece: the platform uses libudev; tests put a
// scripted source in its place.
class IUdevSource {
 public:
  virtual ~IUdevSource() = default;
  // Starts watching block devices: a descriptor that polls readable when an event waits, or -1.
  virtual int Open() = 0;
  // The next waiting event; false when none waits.
  virtual bool Receive(UdevEvent& event) = 0;
  virtual void Close() = 0;
};

// Replaces the udev source (null restores libudev's) and the mount table read for volumes (null
// restores /proc/self/mountinfo). Set them while no notification is registered. Returns the
// source in use before.
CVPLATFORM_API IUdevSource* SetUdevSource(IUdevSource* pSource);
CVPLATFORM_API void SetMountTablePath(const char* szPath);

}  // namespace cvplatform

#pragma once
// System error codes and drive types of the device transports (HID, mailbox drive, SCSI), with the
// values of the public documentation. The platform facades of those transports map errno to them.
#include "CVPlatform/CVPlatformApi.h"
#include "CVPlatform/WinTypes.h"

constexpr DWORD ERROR_SEEK = 25;
constexpr DWORD ERROR_GEN_FAILURE = 31;
constexpr DWORD ERROR_SHARING_VIOLATION = 32;
constexpr DWORD ERROR_HANDLE_EOF = 38;
constexpr DWORD ERROR_NEGATIVE_SEEK = 131;
constexpr DWORD ERROR_SEM_TIMEOUT = 121;  // "the semaphore time-out period has expired"
constexpr DWORD ERROR_IO_DEVICE = 1117;
constexpr DWORD ERROR_DEVICE_NOT_CONNECTED = 1167;

// GetDriveType values.
constexpr DWORD DRIVE_UNKNOWN = 0;
constexpr DWORD DRIVE_NO_ROOT_DIR = 1;
constexpr DWORD DRIVE_REMOVABLE = 2;
constexpr DWORD DRIVE_FIXED = 3;

// The system error for an errno value of a device or file call: ENOENT and ENOTDIR to file and path
// not found, EBUSY to a sharing violation, ENODEV and ENXIO to "device not connected", ETIMEDOUT to
// the semaphore time-out, EACCES and EPERM to access denied, EINVAL to an invalid parameter, EIO to
// an I/O device error; anything else is a general failure.
extern "C" CVPLATFORM_API DWORD CVErrnoToSystemError(int err);

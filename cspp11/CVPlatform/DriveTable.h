#pragma once
// Drive letters, as the mailbox transport sees them. The setting "DriveTable" maps letters to the
// folders where the drives are mounted, entries separated by ';':
//
//   DriveTable = E=/media/token;F=/mnt/key,removable
//
// A drive is removable when its entry says ",removable" (",fixed" says the opposite); otherwise
// sysfs decides: the "removable" attribute of the block device the folder lives on (or of the disk
// of that partition), under the setting "DeviceSysfsRoot". Its size comes from statvfs. A path on a
// drive ("E:\PlaceHolder.key") becomes a path below its folder; each name is taken as it is when it
// exists there, else the first entry whose name matches without regard to letter case (the drives
// are FAT volumes, whose names are compared that way).
#include <cstdint>

#include "CVPlatform/CVPlatformApi.h"
#include "CVPlatform/WinTypes.h"

extern "C" {

// The roots of the drives in letter order, each "X:\" followed by a NUL, the list ended by a second
// NUL. Returns the length without the final NUL; when the buffer is too small, the size needed
// (with it) and nothing is written.
CVPLATFORM_API DWORD CVGetLogicalDriveStringsA(DWORD nBufferLength, LPSTR lpBuffer);
// DRIVE_REMOVABLE, DRIVE_FIXED, or DRIVE_NO_ROOT_DIR for a root that is not in the table or whose
// folder is missing. The root is "X:" or "X:\".
CVPLATFORM_API DWORD CVGetDriveTypeA(LPCSTR lpRootPathName);
// The total size of the drive's file system in bytes.
CVPLATFORM_API BOOL CVGetDriveTotalBytes(LPCSTR lpRootPathName, uint64_t* pTotalBytes);
// The local path of "X:\name\name..." (a drive in the table, '\' or '/' between names). FALSE with
// ERROR_PATH_NOT_FOUND for a drive outside the table, ERROR_INVALID_NAME for another form, or
// ERROR_INSUFFICIENT_BUFFER.
CVPLATFORM_API BOOL CVTranslateDrivePath(LPCSTR lpPath, LPSTR lpLocal, DWORD cchLocal);

}  // extern "C"

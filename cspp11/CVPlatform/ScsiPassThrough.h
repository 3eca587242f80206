#pragma once
// SCSI commands through the Linux SCSI generic interface (SG_IO), and the USB mass-storage disks and
// CD-ROMs found in sysfs.
//
// A device is named like a storage device-interface path, built from the sysfs vendor, model and
// revision of the block device's SCSI device (spaces become '_'):
// "\\?\usbstor#disk&ven_V&prod_MODEL&rev_R#sdb#{53f56307-b6bf-11d0-94f2-00a0c91efb8b}" for a disk,
// "\\?\usbstor#cdrom&ven_V&prod_MODEL&rev_R#sr0#{53f56308-b6bf-11d0-94f2-00a0c91efb8b}" for a CD-ROM;
// its node is /dev/<block name>. A device that is not on the USB bus is named "\\?\scsi#disk&..." or
// "\\?\scsi#cdrom&..." instead. The roots are the settings "DeviceSysfsRoot" and "DeviceNodeRoot".
#include <string>
#include <vector>

#include "CVPlatform/CVPlatformApi.h"
#include "CVPlatform/WinTypes.h"

constexpr int CV_SCSI_DATA_NONE = 0;
constexpr int CV_SCSI_DATA_IN = 1;   // device to host
constexpr int CV_SCSI_DATA_OUT = 2;  // host to device

constexpr BYTE CV_SCSI_STATUS_GOOD = 0x00;
constexpr BYTE CV_SCSI_STATUS_CHECK_CONDITION = 0x02;

struct CV_SCSI_REQUEST {
  const BYTE* pbCdb;
  BYTE cbCdb;  // at most 16
  int direction;
  void* pvData;
  DWORD cbData;
  BYTE* pbSense;
  BYTE cbSense;
  DWORD dwTimeoutMs;
};

struct CV_SCSI_RESULT {
  BYTE status;        // the SCSI status byte
  WORD hostStatus;    // 0 when the host adapter had no trouble
  WORD driverStatus;  // 0 when the driver had none (its sense flag aside)
  BYTE cbSenseWritten;
  DWORD cbTransferred;  // the data length less what was not moved
};

// The kinds of device of the enumeration.
constexpr DWORD CV_SCSI_KIND_DISK = 1;
constexpr DWORD CV_SCSI_KIND_CDROM = 2;

namespace cvplatform {

// Runs one command; 0 when the call itself ran (the result then tells the status), else the system
// error (ERROR_NOT_SUPPORTED for a file that is no SCSI device, ERROR_INVALID_PARAMETER for a
// command block over 16 bytes).
CVPLATFORM_API DWORD ScsiPassThrough(int fd, const CV_SCSI_REQUEST* pRequest, CV_SCSI_RESULT* pResult);
// The names of the present USB mass-storage devices of one kind, in block-name order.
CVPLATFORM_API DWORD ScsiEnumerate(DWORD dwKind, std::vector<std::string>* pNames);
// The node of a name made by ScsiEnumerate; false for any other text.
CVPLATFORM_API bool ScsiNodeOfName(const char* szName, std::string* pNode);

}  // namespace cvplatform

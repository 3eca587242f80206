#pragma once
// The SCSI calls of the USB mass-storage transport and of the raw device, as one replaceable
// interface: the system uses the platform's SG_IO facade (CScsiPort); tests put a device of their
// own in its place.
#include <string>
#include <vector>

#include "CVPlatform/ScsiPassThrough.h"
#include "CVPlatform/WinTypes.h"

class IScsiPort {
 public:
  virtual ~IScsiPort() = default;
  // The device names of one kind (CV_SCSI_KIND_DISK or CV_SCSI_KIND_CDROM); a system error.
  virtual DWORD Enumerate(DWORD dwKind, std::vector<std::string>* pNames) = 0;
  // Opens a device by the name Enumerate gave, for reading and writing, shared; a system error.
  virtual DWORD Open(const char* szName, int* pfd) = 0;
  virtual void Close(int fd) = 0;
  // One command; 0 when the call ran (its result then holds the status), else a system error.
  virtual DWORD PassThrough(int fd, const CV_SCSI_REQUEST* pRequest, CV_SCSI_RESULT* pResult) = 0;
};

// The port in use, and the call that puts another in place (null: the system's), returning the old.
IScsiPort* CVScsiPort();
IScsiPort* CVSetScsiPort(IScsiPort* pPort);

#pragma once
// The HID calls of the HID transport, as one replaceable interface: the system uses the platform's
// hidraw facade (CHidPort); tests put a device of their own in its place. Every call answers a
// system error: 0, ERROR_DEVICE_NOT_CONNECTED (1167) for a device that is gone, ERROR_SEM_TIMEOUT
// (121) for a time-out, or another code.
#include <string>
#include <vector>

#include "CVPlatform/HidRaw.h"
#include "CVPlatform/WinTypes.h"

class IHidPort {
 public:
  virtual ~IHidPort() = default;
  virtual DWORD Enumerate(std::vector<std::string>* pNames) = 0;
  virtual DWORD Open(const char* szName, int* pfd) = 0;
  virtual void Close(int fd) = 0;
  virtual DWORD GetCaps(int fd, CVHID_CAPS* pCaps) = 0;
  // One output report; returns when the device has taken it or the time-out has passed, and never
  // leaves the transfer running on the caller's buffer.
  virtual DWORD Write(int fd, const BYTE* pbReport, DWORD cbReport, DWORD dwTimeoutMs) = 0;
  // One input report, waiting up to the time-out; *pcbRead 0 for an empty read.
  virtual DWORD Read(int fd, BYTE* pbReport, DWORD cbReport, DWORD dwTimeoutMs, DWORD* pcbRead) = 0;
  // Ends every transfer of the handle that is still running and waits until it has ended.
  virtual void CancelIo(int fd) = 0;
  // Drops the input reports the device has queued.
  virtual DWORD FlushInput(int fd) = 0;
  virtual DWORD SetFeature(int fd, const BYTE* pbReport, DWORD cbReport) = 0;
  virtual DWORD GetFeature(int fd, BYTE* pbReport, DWORD cbReport) = 0;
  virtual DWORD GetConfiguration(int fd, BYTE* pbConfig, DWORD cbConfig) = 0;
};

// The port in use, and the call that puts another in place (null: the system's), returning the old.
IHidPort* CVHidPort();
IHidPort* CVSetHidPort(IHidPort* pPort);

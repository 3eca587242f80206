#pragma once
// HID devices over Linux hidraw, as the HID transport uses them. A device is named like a HID
// device-interface path, "\\?\hid#vid_VVVV&pid_PPPP#hidrawN#{4d1e55b2-f16f-11cf-88cb-001111000030}",
// built from the sysfs HID directory "BBBB:VVVV:PPPP.NNNN" of /sys/class/hidraw/hidrawN/device, so
// that the name patterns of the device layer see the vendor and product; the node is
// /dev/hidrawN. The roots are the settings "DeviceSysfsRoot" and "DeviceNodeRoot".
//
// Report lengths are those of the HID class driver's capabilities: the longest report of each kind
// in bytes, counting the report-ID byte (00 when the device has no report IDs); 0 when the device
// has no report of that kind. Every call answers a system error: ERROR_DEVICE_NOT_CONNECTED for a
// device that is gone (ENODEV, ENXIO, a hang-up), ERROR_SEM_TIMEOUT for a time-out.
#include <cstddef>
#include <string>
#include <vector>

#include "CVPlatform/CVPlatformApi.h"
#include "CVPlatform/WinTypes.h"

struct CVHID_CAPS {
  WORD InputReportByteLength;
  WORD OutputReportByteLength;
  WORD FeatureReportByteLength;
};

namespace cvplatform {

// The names of the present hidraw devices, in node order.
CVPLATFORM_API DWORD HidEnumerate(std::vector<std::string>* pNames);
// The node of a name made by HidEnumerate; false for any other text.
CVPLATFORM_API bool HidNodeOfName(const char* szName, std::string* pNode);
// Lengths of a report descriptor; false when it is malformed (an item runs past its end, a pop
// without a push).
CVPLATFORM_API bool HidParseReportLengths(const BYTE* pbDesc, size_t cbDesc, CVHID_CAPS* pCaps);

CVPLATFORM_API DWORD HidOpen(const char* szName, int* pfd);
CVPLATFORM_API void HidClose(int fd);
CVPLATFORM_API DWORD HidGetCaps(int fd, CVHID_CAPS* pCaps);
// One output report (report ID first), waiting up to the time-out for the device to take it.
CVPLATFORM_API DWORD HidWrite(int fd, const BYTE* pbReport, DWORD cbReport, DWORD dwTimeoutMs);
// One input report, waiting up to the time-out; *pcbRead is 0 for an empty read.
CVPLATFORM_API DWORD HidRead(int fd, BYTE* pbReport, DWORD cbReport, DWORD dwTimeoutMs, DWORD* pcbRead);
// Drops every input report the device has queued.
CVPLATFORM_API DWORD HidFlushInput(int fd);
CVPLATFORM_API DWORD HidSetFeature(int fd, const BYTE* pbReport, DWORD cbReport);
// pbReport[0] holds the report ID in; the report comes back in the same buffer.
CVPLATFORM_API DWORD HidGetFeature(int fd, BYTE* pbReport, DWORD cbReport);
// The device's identity (bus, vendor, product) into up to 16 bytes.
CVPLATFORM_API DWORD HidGetConfiguration(int fd, BYTE* pbConfig, DWORD cbConfig);

}  // namespace cvplatform

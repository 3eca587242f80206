/*
 * Adapts each transport's own enumerator and device class to the two function signatures of one
 * constant table, which the factory walks in order to enumerate and searches by type bit to create
 * a device. The adapters zero the count before anything can fail, so a refused or failed call
 * lists nothing unless the enumerator itself counted names. The name filter at the end serves
 * enumerators that gather their names in a vector first.
 */
#include "CVKeyMgr/Device/DeviceTransports.h"

#include <cstring>
#include <new>

#include "CVKeyMgr/Device/IDevice.h"
#include "CVKeyMgr/DeviceCCID/CDevCCID.h"
#include "CVKeyMgr/DeviceHID/CDevHID.h"
#include "CVKeyMgr/DeviceHID/IHidPort.h"
#include "CVKeyMgr/DeviceSD/CDevSD.h"
#include "CVKeyMgr/DeviceSD/ISDSystem.h"
#include "CVKeyMgr/DeviceUDK/CDevUdk.h"
#include "CVKeyMgr/DeviceUDK/IScsiPort.h"

namespace {

CVRV EnumCCID(DWORD /*dwType*/, char (*pNames)[CV_MAX_DEV_NAME], DWORD dwCapacity, DWORD* pdwCount) {
  *pdwCount = 0;
  return CDevCCID::EnumCCIDDevices(pNames, dwCapacity, pdwCount);
}

// The nothrow form returns null when memory runs out, which NewOpenedDevice turns into
// CVR_NO_MEMORY; no exception has to cross the table's function pointers.
CDevice* NewCCID(DWORD /*dwType*/) { return new (std::nothrow) CDevCCID(); }

// The USB mass-storage devices: disks for type 1, CD-ROMs for type 2.
CVRV EnumUdk(DWORD dwType, char (*pNames)[CV_MAX_DEV_NAME], DWORD dwCapacity, DWORD* pdwCount) {
  *pdwCount = 0;
  // The enumerator below is not told the capacity, so an array with fewer than
  // CV_MAX_DEV_PER_TRANSPORT entries is refused before it can be overrun.
  if (dwCapacity < CV_MAX_DEV_PER_TRANSPORT) return CVR_INVALID_PARAMETER;
  return CDevUdk::EnumUdkDevices(pNames, pdwCount, dwType == CV_DEV_TYPE_UDISK ? 1 : 2);
}

CDevice* NewUdk(DWORD /*dwType*/) { return new (std::nothrow) CDevUdk(); }

CVRV EnumHID(DWORD /*dwType*/, char (*pNames)[CV_MAX_DEV_NAME], DWORD dwCapacity, DWORD* pdwCount) {
  *pdwCount = 0;
  if (dwCapacity < CV_MAX_DEV_PER_TRANSPORT) return CVR_INVALID_PARAMETER;
  return CDevHID::EnumHIDDevices(pNames, pdwCount);
}

CDevice* NewHID(DWORD /*dwType*/) { return new (std::nothrow) CDevHID(); }

// The mailbox drives come as a list of drive texts ("E:\0F:\0\0"), one name each.
CVRV EnumSD(DWORD /*dwType*/, char (*pNames)[CV_MAX_DEV_NAME], DWORD dwCapacity, DWORD* pdwCount) {
  *pdwCount = 0;
  char list[CV_MAX_DEV_NAME] = {};
  DWORD size = sizeof(list);
  DWORD count = 0;
  const CVRV rv = CDevSD::EnumSDDevices(list, &size, &count);
  if (rv != CVR_OK) return rv;
  // Each step skips one text and its NUL: in "E:\0F:\0\0" p moves from offset 0 to 3 and then to
  // 6, where the empty text ends the walk. Drives beyond dwCapacity are left out and the result is
  // still CVR_OK.
  for (const char* p = list; *p != '\0' && *pdwCount < dwCapacity; p += std::strlen(p) + 1) {
    std::memset(pNames[*pdwCount], 0, CV_MAX_DEV_NAME);
    std::memcpy(pNames[*pdwCount], p, strnlen(p, CV_MAX_DEV_NAME - 1));
    ++*pdwCount;
  }
  return CVR_OK;
}

CDevice* NewSD(DWORD /*dwType*/) { return new (std::nothrow) CDevSD(); }

// Enumeration order: USB mass-storage disks (1) and CD-ROMs (2), PC/SC readers (8), HID (4),
// mailbox drives (16).
const CV_TRANSPORT kTransports[] = {
    {CV_DEV_TYPE_UDISK, EnumUdk, NewUdk}, {CV_DEV_TYPE_UCDROM, EnumUdk, NewUdk}, {CV_DEV_TYPE_CCID, EnumCCID, NewCCID},
    {CV_DEV_TYPE_HID, EnumHID, NewHID},   {CV_DEV_TYPE_SD, EnumSD, NewSD},
};

}  // namespace

const CV_TRANSPORT* CVGetTransports(DWORD* pdwCount) {
  *pdwCount = static_cast<DWORD>(sizeof(kTransports) / sizeof(kTransports[0]));
  return kTransports;
}

const CV_TRANSPORT* CVFindTransport(DWORD dwType) {
  for (const CV_TRANSPORT& t : kTransports) {
    // The comparison is for equality, so a mask with several type bits, or 0, finds no entry.
    if (t.dwType == dwType) return &t;
  }
  return nullptr;
}

void CVKeepSupportedNames(const std::vector<std::string>& names, DWORD dwType, char (*pNames)[CV_MAX_DEV_NAME],
                          DWORD* pdwCount) {
  std::memset(pNames, 0, CV_MAX_DEV_PER_TRANSPORT * CV_MAX_DEV_NAME);
  *pdwCount = 0;
  for (const std::string& name : names) {
    if (*pdwCount >= CV_MAX_DEV_PER_TRANSPORT) break;
    // The size test leaves room for the NUL that the clearing above provides. A name passed over
    // uses up no entry, so the kept names stay contiguous.
    if (name.size() >= CV_MAX_DEV_NAME || !IDevice::IsSupportedDevice(name.c_str(), dwType)) continue;
    std::memcpy(pNames[*pdwCount], name.c_str(), name.size());
    ++*pdwCount;
  }
}

void CVMakeTransportObjects() {
  CDevCCID::MakeProcessObjects();
  CDevSD::MakeProcessObjects();
  CVHidPort();
  CVSDSystem();
  CVScsiPort();
}

#include "CVKeyMgr/Device/DeviceTransports.h"

#include <new>

#include "CVKeyMgr/DeviceCCID/CDevCCID.h"

namespace {

CVRV EnumCCID(DWORD /*dwType*/, char (*pNames)[CV_MAX_DEV_NAME], DWORD dwCapacity, DWORD* pdwCount) {
  *pdwCount = 0;
  return CDevCCID::EnumCCIDDevices(pNames, dwCapacity, pdwCount);
}

CDevice* NewCCID(DWORD /*dwType*/) { return new (std::nothrow) CDevCCID(); }

// Enumeration order. The USB mass-storage (1, 2), HID (4) and mailbox-drive (16) transports join
// this table when they are built.
const CV_TRANSPORT kTransports[] = {
    {CV_DEV_TYPE_UDISK, nullptr, nullptr}, {CV_DEV_TYPE_UCDROM, nullptr, nullptr},
    {CV_DEV_TYPE_CCID, EnumCCID, NewCCID}, {CV_DEV_TYPE_HID, nullptr, nullptr},
    {CV_DEV_TYPE_SD, nullptr, nullptr},
};

}  // namespace

const CV_TRANSPORT* CVGetTransports(DWORD* pdwCount) {
  *pdwCount = static_cast<DWORD>(sizeof(kTransports) / sizeof(kTransports[0]));
  return kTransports;
}

const CV_TRANSPORT* CVFindTransport(DWORD dwType) {
  for (const CV_TRANSPORT& t : kTransports) {
    if (t.dwType == dwType) return &t;
  }
  return nullptr;
}

#pragma once
// The transports the factory knows: for each device-type bit, the enumerator that lists its devices
// and the constructor of its device object. A transport that is not built has no entry; its type
// then lists nothing and cannot be created.
#include <cstdint>
#include <string>
#include <vector>

#include "CVCommon/CVRV.h"
#include "CVKeyMgr/Device/DeviceDefs.h"

class CDevice;

// Lists the devices of one type into a local array of dwCapacity names, starting at entry 0;
// *pdwCount is the number listed.
typedef CVRV (*PFN_CV_ENUM_DEVICES)(DWORD dwType, char (*pNames)[CV_MAX_DEV_NAME], DWORD dwCapacity, DWORD* pdwCount);
// A new, unopened device object of the type; null when memory runs out.
typedef CDevice* (*PFN_CV_NEW_DEVICE)(DWORD dwType);

struct CV_TRANSPORT {
  DWORD dwType;
  PFN_CV_ENUM_DEVICES pfnEnum;
  PFN_CV_NEW_DEVICE pfnNew;
};

// Names a transport enumerator may list at most (the mailbox drives C: to Z:).
constexpr DWORD CV_MAX_NAMES_PER_TRANSPORT = 24;

// Makes the process-wide objects of the device layer now: its name tables, and each transport's
// system facade and state. The token layer's attach calls it, so that all of them are made before
// the module's end is registered and are destroyed only after its detach has stopped the threads
// that use them (a static made later is destroyed first when the process exits).
void CVMakeDeviceObjects();
// The transports' share of it.
void CVMakeTransportObjects();

// The transports in the order enumeration asks them: 1, 2, 8, 4, 16.
const CV_TRANSPORT* CVGetTransports(DWORD* pdwCount);
// The transport of one type bit, or null.
const CV_TRANSPORT* CVFindTransport(DWORD dwType);

// What the HID and USB mass-storage enumerators keep of their device lists: the names the name
// patterns accept for dwType, in order, at most 12, into pNames (its 12 entries cleared first);
// a name too long for an entry is passed over. *pdwCount is the number kept.
void CVKeepSupportedNames(const std::vector<std::string>& names, DWORD dwType, char (*pNames)[CV_MAX_DEV_NAME],
                          DWORD* pdwCount);

// Device enumeration, the device-name map, the supported-device name patterns and the factory.
#include "CVKeyMgr/Device/IDevice.h"

#include <cctype>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "CVCommon/CVLog.h"
#include "CVKeyMgr/Device/CDevice.h"
#include "CVKeyMgr/Device/CDeviceLayer.h"
#include "CVKeyMgr/Device/DeviceTransports.h"

namespace {

// Result of CreateIDeviceFromRecord for a record of no known type (outside the 0xE2000xxx family).
constexpr CVRV kUnknownRecordType = 26;

// Exact device name, as its enumerator produced it, to its type. Guarded by the device layer's
// critical section.
std::map<std::string, DWORD>& DeviceMap() {
  // Constructed on the first call, so CVMakeDeviceObjects decides when it is made and thereby its
  // place in the order of destruction.
  static std::map<std::string, DWORD> s_mapDevice;
  return s_mapDevice;
}

struct PatternLists {
  std::vector<std::string> udisk;
  std::vector<std::string> ucdrom;
  std::vector<std::string> hid;
  std::vector<std::string> ccid;
};

// Cuts a list at each '|' and drops empty pieces, so "A||B" gives A and B. An empty pattern must
// not get through: strstr finds it in every string, and MatchesAny would then accept every name.
std::vector<std::string> SplitPatterns(const char* szList) {
  std::vector<std::string> out;
  std::string current;
  for (const char* p = szList;; ++p) {
    if (*p == '|' || *p == '\0') {
      if (!current.empty()) out.push_back(current);
      current.clear();
      if (*p == '\0') break;
    } else {
      current.push_back(*p);
    }
  }
  return out;
}

const PatternLists& Patterns() {
  static PatternLists s_lists;
  static std::once_flag s_once;
  // The lists are filled once, even when several threads arrive together, and only read
  // afterwards, which is why readers take no lock.
  std::call_once(s_once, [] {
    s_lists.udisk = SplitPatterns("PROD_CALVORIN_KEY|PROD_USB_KEY");
    s_lists.ucdrom = SplitPatterns("PROD_CALVORIN_KEY");
    s_lists.hid = SplitPatterns("7A3E");
    s_lists.ccid = SplitPatterns("CALVORIN SMARTCARD READER");
  });
  return s_lists;
}

bool MatchesAny(const char* szConverted, const std::vector<std::string>& patterns) {
  for (const std::string& pattern : patterns) {
    if (std::strstr(szConverted, pattern.c_str()) != nullptr) return true;
  }
  return false;
}

// Creates the object for one type bit and opens it. *ppDevice is written only on success and the
// caller then owns the object. The code for an unknown type is a parameter because the two factory
// functions report it differently.
CVRV NewOpenedDevice(DWORD dwType, const char* szName, DWORD dwSlotID, IDevice** ppDevice, CVRV rvUnknownType) {
  const CV_TRANSPORT* pTransport = CVFindTransport(dwType);
  if (pTransport == nullptr || pTransport->pfnNew == nullptr) return rvUnknownType;
  CDevice* pDevice = pTransport->pfnNew(dwType);
  if (pDevice == nullptr) return CVR_NO_MEMORY;
  const CVRV rv = pDevice->Open(szName, dwSlotID);
  if (rv != CVR_OK) {
    // The object has not been handed out yet, so it must be destroyed here; nobody else holds a
    // pointer to it.
    pDevice->Release();
    return rv;
  }
  *ppDevice = pDevice;
  return CVR_OK;
}

// Copies the type out while the critical section is held, because an enumeration on another thread
// may clear the map as soon as the guard is gone.
bool LookUp(const char* szName, DWORD* pdwType) {
  CDeviceLayerGuard guard;
  const auto it = DeviceMap().find(szName);
  if (it == DeviceMap().end()) return false;
  *pdwType = it->second;
  return true;
}

}  // namespace

void CVMakeDeviceObjects() {
  DeviceMap();
  Patterns();
  CVMakeTransportObjects();
}

bool IDevice::IsSupportedDevice(const char* szPath, DWORD dwType) {
  const PatternLists& lists = Patterns();
  if (szPath == nullptr) return false;
  // A path must be shorter than CV_MAX_DEV_NAME so that it fits in converted together with its
  // NUL, which the loop copies too by running to i == len.
  const size_t len = strnlen(szPath, CV_MAX_DEV_NAME);
  if (len >= CV_MAX_DEV_NAME) return false;
  char converted[CV_MAX_DEV_NAME];
  for (size_t i = 0; i <= len; ++i) {
    // Paths are compared in upper case with '#' for each backslash, so a pattern must be written
    // that way to match at all: "hid\7a3e" becomes "HID#7A3E", which contains the HID pattern
    // "7A3E".
    const char c = szPath[i] == '\\' ? '#' : szPath[i];
    // The cast to unsigned char is required: toupper is undefined for negative values, which a
    // plain char above 0x7F can have.
    converted[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  switch (dwType) {
    case CV_DEV_TYPE_UDISK:
      return MatchesAny(converted, lists.udisk);
    case CV_DEV_TYPE_UCDROM:
      return MatchesAny(converted, lists.ucdrom);
    case CV_DEV_TYPE_HID:
      return MatchesAny(converted, lists.hid);
    case CV_DEV_TYPE_CCID:
      return MatchesAny(converted, lists.ccid);
    case CV_DEV_TYPE_SD:
      // Drive names have no pattern to meet; any path that passed the length test is accepted.
      return true;
    default:
      return false;
  }
}

CVRV IDevice::EnumDevice(DWORD dwTypes, DEVRECORD* pRecords, char (*pNames)[CV_MAX_DEV_NAME], DWORD dwCapacity,
                         DWORD* pdwCount) {
  CDeviceLayerGuard guard;
  // The map is emptied before the arguments are checked, so a rejected call forgets the known
  // names as well. CreateIDevice recovers from that by enumerating again when a name is missing.
  DeviceMap().clear();
  if ((dwTypes & CV_DEV_TYPE_ALL) == 0) return CVR_UNKNOWN_DEVICE_TYPE;
  if (pdwCount == nullptr) return CVR_INVALID_PARAMETER;
  *pdwCount = 0;

  const bool bToArray = pRecords != nullptr || pNames != nullptr;
  DWORD listed = 0;
  DWORD dropped = 0;
  CVRV rv = CVR_OK;
  DWORD transportCount = 0;
  const CV_TRANSPORT* pTransports = CVGetTransports(&transportCount);
  for (DWORD t = 0; t < transportCount; ++t) {
    const CV_TRANSPORT& transport = pTransports[t];
    if ((dwTypes & transport.dwType) == 0 || transport.pfnEnum == nullptr) continue;
    // A fresh zeroed array for each transport, large enough for the longest list one may give, so
    // no name of the previous transport can show through.
    std::unique_ptr<char[][CV_MAX_DEV_NAME]> names(new char[CV_MAX_NAMES_PER_TRANSPORT][CV_MAX_DEV_NAME]());
    DWORD found = 0;
    // The result is that of the last enumerator that ran.
    rv = transport.pfnEnum(transport.dwType, names.get(), CV_MAX_NAMES_PER_TRANSPORT, &found);
    if (found > CV_MAX_NAMES_PER_TRANSPORT) found = CV_MAX_NAMES_PER_TRANSPORT;
    for (DWORD i = 0; i < found; ++i) {
      const char* szName = names[i];
      // Done before the capacity test, so a device that does not fit the caller's array can still
      // be opened by name. emplace keeps the first entry of a duplicate: a name listed both as
      // disk and as CD-ROM stays a disk, since disks come first in the table.
      if (pRecords == nullptr) DeviceMap().emplace(szName, transport.dwType);
      if (!bToArray) {
        ++listed;
        continue;
      }
      // The caller's array holds dwCapacity entries; a device beyond them is not listed.
      if (listed >= dwCapacity) {
        ++dropped;
        continue;
      }
      if (pRecords != nullptr) {
        DEVRECORD& record = pRecords[listed];
        std::memset(&record, 0, sizeof(record));
        std::memcpy(record.szName, szName, strnlen(szName, CV_MAX_DEV_NAME - 1));
        record.dwType = transport.dwType;
        // The index counts across all transports and equals the record's position in the caller's
        // array.
        record.dwIndex = listed;
      } else {
        std::memset(pNames[listed], 0, CV_MAX_DEV_NAME);
        std::memcpy(pNames[listed], szName, strnlen(szName, CV_MAX_DEV_NAME - 1));
      }
      ++listed;
    }
  }
  if (dropped != 0) CVLOG_WRN("EnumDevice: %u devices do not fit the caller's %u entries.", dropped, dwCapacity);
  *pdwCount = listed;
  return rv;
}

CVRV IDevice::CreateIDevice(const char* szName, DWORD dwSlotID, IDevice** ppDevice) {
  if (szName == nullptr || ppDevice == nullptr) return CVR_INVALID_PARAMETER;
  *ppDevice = nullptr;
  DWORD dwType = 0;
  if (!LookUp(szName, &dwType)) {
    DWORD count = 0;
    // A name not in the map may belong to a device attached since the last enumeration. With no
    // arrays given, this call only refills the map; its result is ignored because the second
    // lookup decides.
    EnumDevice(CV_DEV_TYPE_DEFAULT, nullptr, nullptr, 0, &count);
    if (!LookUp(szName, &dwType)) {
      CVLOG_ERR("CreateIDevice %s is not exist.", szName);
      return CVR_NO_DEVICE;
    }
  }
  return NewOpenedDevice(dwType, szName, dwSlotID, ppDevice, CVR_UNKNOWN_DEVICE_TYPE);
}

// Takes the type from the record and never consults the map, so it works after an enumeration into
// records, which leaves the map empty.
CVRV IDevice::CreateIDeviceFromRecord(const DEVRECORD* pRecord, DWORD dwSlotID, IDevice** ppDevice) {
  if (pRecord == nullptr || ppDevice == nullptr) return CVR_INVALID_PARAMETER;
  *ppDevice = nullptr;
  char name[CV_MAX_DEV_NAME] = {};
  // Bounded by the buffer and copied over zeros, so a record name without a NUL still gives a
  // terminated string.
  std::memcpy(name, pRecord->szName, strnlen(pRecord->szName, CV_MAX_DEV_NAME - 1));
  return NewOpenedDevice(pRecord->dwType, name, dwSlotID, ppDevice, kUnknownRecordType);
}

DWORD BytesToUInt(const BYTE* pbBytes, DWORD dwLen) {
  if (pbBytes == nullptr || (dwLen != 1 && dwLen != 2 && dwLen != 4)) return 0;
  DWORD value = 0;
  // Each byte pushes the earlier ones up by eight bits: 12 34 gives 0x12 and then 0x1234.
  for (DWORD i = 0; i < dwLen; ++i) value = (value << 8) | pbBytes[i];
  return value;
}

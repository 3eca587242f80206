// The device list of the monitor: enumeration, the refresh after a change, the slot-information
// block and the record caches.
#include <strings.h>

#include <algorithm>
#include <cstring>

#include "CVCache/CPKCSObjectChangeEventShareMemory.h"
#include "CVCache/CSharedMutexLock.h"
#include "CVCache/CSlotInfoShareMemory.h"
#include "CVCache/CacheData.h"
#include "CVCache/ICache.h"
#include "CVCommon/CNSMutexGuard.h"
#include "CVCommon/CVLog.h"
#include "CVCommon/CVSecurity.h"
#include "CVKeyMgr/Device/DeviceDefs.h"
#include "ZUZudaRudiri/MonitorDev/CMonitorDev.h"
#include "ZUZudaRudiri/MonitorDev/IMonitorDevEnv.h"

namespace {

constexpr const char* kUsbStorPrefix = "\\\\?\\usbstor#";
constexpr DWORD kLowIntegrityRid = 0x1000;

// The slot-information block's lock for a scope.
typedef CScopedSharedLock<CSlotInfoShareMemory> CSlotInfoLock;

bool SerialIs(const SLOT_INFO& slot, const char* szSerial) {
  return strncasecmp(slot.szSerial, szSerial, sizeof(slot.szSerial)) == 0;
}

}  // namespace

bool CMonitorDev::SameSerial(const Record& a, const Record& b) {
  return a.dwSerialLen == b.dwSerialLen && std::memcmp(a.szSerial, b.szSerial, a.dwSerialLen) == 0;
}

// ---- Enumeration ---------------------------------------------------------------------------------------

BOOL CMonitorDev::EnumDevices(RecordList& list, const RecordList* pKnown) {
  std::vector<std::string> names;
  const CVRV rv = Env()->EnumDeviceNames(ENUM_TYPES, ENUM_CAPACITY, names);
  if (rv != CVR_OK) {
    CVLOG_ERR("IDevice::EnumDevice failed.(DevType:0x%08x)", ENUM_TYPES);
    return 0;
  }
  list.clear();
  for (const std::string& name : names) {
    RecordPtr record = std::make_shared<Record>();
    record->name = name;
    if (m_bVista && !m_bLowIntegrity && strncasecmp(name.c_str(), kUsbStorPrefix, std::strlen(kUsbStorPrefix)) == 0 &&
        GetNamedObjectIntegrity(name.c_str()) != kLowIntegrityRid) {
      SetLowIntegrityLabel(name.c_str());  // so that low-integrity processes can open the device
    }
    // A device that was present is tried again before it counts as gone: another program may
    // hold it for a moment.
    DWORD dwTries = 1;
    if (pKnown != nullptr) {
      for (const RecordPtr& known : *pKnown)
        if (known->name == name) dwTries = KNOWN_DEVICE_TRIES;
    }
    if (CheckDevice(*record, dwTries)) list.push_back(record);
  }
  return 1;
}

BOOL CMonitorDev::CheckDevice(Record& record, DWORD dwTries) {
  std::memset(record.szSerial, 0, sizeof(record.szSerial));
  record.dwSerialLen = 33;
  for (DWORD i = 0; i < dwTries; ++i) {
    if (i > 0) Env()->Pause(DEVICE_RETRY_PAUSE_MS);
    char szSerial[CV_SN_BUFFER] = {};
    if (Env()->ReadSerial(record.name.c_str(), szSerial, sizeof(szSerial)) != CVR_OK) continue;
    const size_t len = strnlen(szSerial, sizeof(szSerial));
    if (len == 0 || len >= sizeof(record.szSerial)) {
      CVLOG_ERR("CMonitorDev::CheckDevice. The serial of %s is empty or too long.", record.name.c_str());
      return 0;
    }
    std::memcpy(record.szSerial, szSerial, len);
    record.dwSerialLen = static_cast<DWORD>(len);
    record.dwSlotID = 0;
    return 1;
  }
  return 0;
}

CVRV CMonitorDev::GetDeviceNameListLength(DWORD* pdwLength) {
  RecordList list;
  if (!EnumDevices(list, nullptr)) return CVR_OK;
  DWORD dwLength = 1;
  for (const RecordPtr& record : list) dwLength += static_cast<DWORD>(record->name.size() + 1);
  if (pdwLength != nullptr) *pdwLength = dwLength;
  if (!m_bEnumerated) __AdoptFirstList(list);
  return CVR_OK;
}

void CMonitorDev::EnsureEnumerated(RecordList* pList) {
  if (m_bEnumerated) return;
  RecordList list;
  if (pList != nullptr) {
    list = *pList;
  } else if (!EnumDevices(list, nullptr)) {
    // Nothing known yet: the first refresh takes every device as arrived.
    CNSMutexGuard guard(m_listLock);
    m_bEnumerated = 1;
    return;
  }
  __AdoptFirstList(list);
}

void CMonitorDev::__AdoptFirstList(RecordList& list) {
  {
    CNSMutexGuard guard(m_listLock);
    if (m_bEnumerated) return;  // another thread was first
    m_devices = list;
    m_bEnumerated = 1;
  }
  __LookUpSlots(list);
}

void CMonitorDev::__LookUpSlots(const RecordList& list) {
  CSlotInfoShareMemory* pBlock = CSlotInfoShareMemory::GetInstance();
  CSlotInfoLock lock(*pBlock);
  if (!lock.Locked()) return;
  for (const RecordPtr& record : list) {
    uint32_t dwSlot = 0;
    SLOT_INFO info;
    if (pBlock->FindSlotByDevName(record->name.c_str(), &dwSlot) && pBlock->GetSlotInfo(dwSlot, &info) &&
        (info.szSerial[0] == '\0' || SerialIs(info, record->szSerial)))
      record->dwSlotID = dwSlot;
  }
}

void CMonitorDev::SyncSlotInfo(const RecordList& list) {
  CSlotInfoShareMemory* pBlock = CSlotInfoShareMemory::GetInstance();
  {
    CSlotInfoLock lock(*pBlock);
    if (!lock.Locked()) return;
    if (!pBlock->IsInitialized()) {
      std::vector<std::string> names;
      for (const RecordPtr& record : list)
        if (names.size() < CV_SLOT_COUNT) names.push_back(record->name);
      pBlock->InitSlots(names);
    }
  }
  for (const RecordPtr& record : list) record->dwSlotID = __AssignSlot(*record);
}

// ---- Slots ---------------------------------------------------------------------------------------------

DWORD CMonitorDev::__AssignSlot(const Record& record) {
  CSlotInfoShareMemory* pBlock = CSlotInfoShareMemory::GetInstance();
  CSlotInfoLock lock(*pBlock);
  if (!lock.Locked()) return 0;
  uint32_t dwSlot = 0;
  if (pBlock->FindSlotByDevName(record.name.c_str(), &dwSlot)) {
    SLOT_INFO info;
    // The slot of this device still names the token that was in it before: that one is gone.
    if (pBlock->GetSlotInfo(dwSlot, &info) && info.szSerial[0] != '\0' && !SerialIs(info, record.szSerial)) {
      pBlock->RemoveSlot(dwSlot);
      dwSlot = 0;
    }
  }
  if (dwSlot == 0) {
    pBlock->AddSlot(record.name.c_str());
    if (!pBlock->FindSlotByDevName(record.name.c_str(), &dwSlot)) dwSlot = 0;
  }
  return dwSlot;
}

DWORD CMonitorDev::__FreeSlot(const Record& record) {
  CSlotInfoShareMemory* pBlock = CSlotInfoShareMemory::GetInstance();
  CSlotInfoLock lock(*pBlock);
  DWORD dwSlot = record.dwSlotID;
  if (!lock.Locked()) return dwSlot;
  if (dwSlot == 0) {
    uint32_t dwFound = 0;
    if (pBlock->FindSlotByDevName(record.name.c_str(), &dwFound)) dwSlot = dwFound;
  }
  if (dwSlot == 0) return 0;
  SLOT_INFO info;
  if (!pBlock->GetSlotInfo(dwSlot, &info)) return record.dwSlotID;
  // Another process may already have given the slot to another device: it is freed only while it
  // still describes this one (its serial, or its name when no serial could be read).
  const bool bStillOurs = info.szSerial[0] != '\0'
                              ? SerialIs(info, record.szSerial)
                              : strncasecmp(info.szDevName, record.name.c_str(), sizeof(info.szDevName)) == 0;
  if (!bStillOurs) return record.dwSlotID;
  pBlock->RemoveSlot(dwSlot);
  return dwSlot;
}

// ---- The refresh ---------------------------------------------------------------------------------------

BOOL CMonitorDev::RefreshDeviceList() {
  RecordList fresh;
  RecordList removed, arrived;
  {
    RecordList known;
    {
      CNSMutexGuard guard(m_listLock);
      known = m_devices;
    }
    if (!EnumDevices(fresh, &known)) return 0;
    CNSMutexGuard guard(m_listLock);
    for (RecordPtr& record : fresh) {
      auto it = std::find_if(m_devices.begin(), m_devices.end(),
                             [&](const RecordPtr& old) { return SameSerial(*old, *record); });
      if (it == m_devices.end())
        arrived.push_back(record);
      else
        record = *it;  // a device present before and after keeps its record and slot
    }
    for (const RecordPtr& old : m_devices) {
      if (std::none_of(fresh.begin(), fresh.end(), [&](const RecordPtr& r) { return SameSerial(*old, *r); }))
        removed.push_back(old);
    }
    m_devices = fresh;
    m_bEnumerated = 1;
  }
  // Removals first: a token taken out of a device and another put into it free the old slot
  // before the new token looks for one. No list lock is held across the listeners.
  for (const RecordPtr& record : removed) {
    const std::string serial(record->szSerial, record->dwSerialLen);
    CPKCSObjectChangeEventShareMemory::GetInstance()->RemoveEntry(serial.c_str());
    const DWORD dwSlot = __FreeSlot(*record);
    record->dwSlotID = dwSlot;
    __Notify(*record, dwSlot, 1);
    RemoveDeviceInfoFromShareMemory(*record);
    __QueueEvent(record, 2, dwSlot);
  }
  for (const RecordPtr& record : arrived) {
    const DWORD dwSlot = __AssignSlot(*record);
    record->dwSlotID = dwSlot;
    __Notify(*record, dwSlot, 0);
    __QueueEvent(record, 1, dwSlot);
  }
  const bool bChanged = !removed.empty() || !arrived.empty();
  if (bChanged) DeliverPendingEvent(1);
  return bChanged ? 1 : 0;
}

void CMonitorDev::RemoveDeviceInfoFromShareMemory(const Record& record) {
  struct Kind {
    uint32_t dwKind;
    const char* szFailure;
  };
  static const Kind kKinds[] = {{CV_CACHE_KIND_SESSIONKEY, "Remove SessionKeyInfo from ShareMemory Failed."},
                                {CV_CACHE_KIND_FORMATINFO, "Remove FormatInfo from ShareMemory Failed."},
                                {CV_CACHE_KIND_DEV, "Remove DevInfo from ShareMemory Failed."}};
  for (const Kind& kind : kKinds) {
    ICache* pCache = Env()->PeekCache(kind.dwKind);
    if (pCache == nullptr) continue;
    uint32_t dwLen = record.dwSerialLen;
    if (!pCache->Delete(record.szSerial, &dwLen)) CVLOG_WRN("%s", kind.szFailure);
  }
}

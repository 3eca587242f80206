/*
 * Registers three device-change sources for one window and gives the caller a heap entry for each,
 * later taking the entries back through the same array. Registration builds all three entries
 * before it registers any source, so running out of memory leaves only memory to undo.
 * Unregistration makes two passes over the array, and the first clears each pointer it has dealt
 * with so that the second skips it. The functions keep no state of their own between the calls;
 * the entries carry it.
 */
#include "ZUZudaRudiri/MonitorDev/DeviceNotifications.h"

#include <cstring>
#include <new>

#include "CVPlatform/Dbt.h"
#include "CVPlatform/WinBase.h"
#include "ZUZudaRudiri/MonitorDev/CPnPNotifier.h"

namespace {

HDEVNOTIFY RegisterInterface(HWND hWnd, const GUID& classGuid) {
  DEV_BROADCAST_DEVICEINTERFACE_A filter;
  std::memset(&filter, 0, sizeof(filter));
  filter.dbcc_size = sizeof(filter);
  filter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
  filter.dbcc_classguid = classGuid;
  return RegisterDeviceNotificationA(hWnd, &filter, DEVICE_NOTIFY_WINDOW_HANDLE);
}

}  // namespace

CVRV RegisterDeviceNotifications(HWND hWnd, void** ppEntries, DWORD* pdwCount) {
  if (pdwCount == nullptr) return CVR_INVALID_PARAMETER;
  if (ppEntries == nullptr) {
    *pdwCount = CV_DEVNOTIFY_ENTRIES;
    return CVR_OK;
  }
  if (*pdwCount < CV_DEVNOTIFY_ENTRIES) {
    *pdwCount = CV_DEVNOTIFY_ENTRIES;
    return CVR_BUFFER_TOO_SMALL;
  }
  CV_DEVNOTIFY_ENTRY* entries[CV_DEVNOTIFY_ENTRIES] = {};
  for (DWORD i = 0; i < CV_DEVNOTIFY_ENTRIES; ++i) {
    // Each entry starts as the interface kind with both handles null, so entries 0 and 2 need only
    // their handle and entry 1 alone changes its kind.
    entries[i] = new (std::nothrow) CV_DEVNOTIFY_ENTRY{nullptr, nullptr, CV_DEVNOTIFY_INTERFACE, hWnd};
    if (entries[i] == nullptr) {
      // The array began as nulls, so every slot can be deleted: if the second allocation fails,
      // slot 0 is freed and slots 1 and 2 are null.
      for (CV_DEVNOTIFY_ENTRY* p : entries) delete p;
      return CVR_NO_MEMORY;
    }
  }
  // The handles are kept as they come: a source that cannot be registered only stays silent.
  entries[0]->hNotify = RegisterInterface(hWnd, GUID_DEVINTERFACE_CDROM);
  entries[1]->dwKind = CV_DEVNOTIFY_READER;
  entries[1]->pCell = CPnPNotifier::Instance().AddListener(hWnd);
  entries[2]->hNotify = RegisterInterface(hWnd, GUID_DEVINTERFACE_VOLUME);
  for (DWORD i = 0; i < CV_DEVNOTIFY_ENTRIES; ++i) ppEntries[i] = entries[i];
  *pdwCount = CV_DEVNOTIFY_ENTRIES;
  return CVR_OK;
}

CVRV UnregisterDeviceNotifications(void** ppEntries, DWORD* pdwCount) {
  if (ppEntries == nullptr) return CVR_INVALID_HANDLE;
  if (pdwCount == nullptr) return CVR_INVALID_PARAMETER;
  const DWORD dwCount = *pdwCount;
  for (DWORD i = 0; i < dwCount; ++i) {
    auto* entry = static_cast<CV_DEVNOTIFY_ENTRY*>(ppEntries[i]);
    if (entry == nullptr || entry->dwKind != CV_DEVNOTIFY_READER) continue;
    CPnPNotifier::Instance().RemoveListener(static_cast<CPnPNotifier::ListenerCell*>(entry->pCell));
    delete entry;
    ppEntries[i] = nullptr;
  }
  for (DWORD i = 0; i < dwCount; ++i) {
    auto* entry = static_cast<CV_DEVNOTIFY_ENTRY*>(ppEntries[i]);
    if (entry == nullptr) continue;
    // A null handle means the registration had failed; the entry is still freed.
    if (entry->dwKind == CV_DEVNOTIFY_INTERFACE && entry->hNotify != nullptr)
      UnregisterDeviceNotification(entry->hNotify);
    delete entry;
    ppEntries[i] = nullptr;
  }
  // *pdwCount stays as it was, but the pointers are now null, so a second call with the same array
  // does nothing.
  return CVR_OK;
}

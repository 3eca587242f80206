/*
 * Keeps the process-wide table from handle numbers to shared objects, and builds the generic
 * handle calls on it. Lookups hand out a shared pointer copied under the table's lock, and the
 * work on the object then runs without that lock. A wait can therefore block while other threads
 * open and close handles, and an object closed during a call lives until that call lets go of it.
 */
#include "CVPlatform/CHandleObject.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <mutex>
#include <new>
#include <unordered_map>

#include "CVPlatform/ForkSafeLock.h"
#include "CVPlatform/SharedObjectAccess.h"
#include "CVPlatform/WinBase.h"

namespace cvplatform {
namespace {

struct HandleTable {
  std::mutex lock;
  std::unordered_map<uintptr_t, std::shared_ptr<CHandleObject>> objects;
  uintptr_t next = 0x1000;  // handle values step by 4 like the system's; never 0 or -1
};

HandleTable& Table() {
  static HandleTable* table = [] {  // kept until the process ends
    auto* made = new HandleTable();
    ProtectAcrossFork(&made->lock);
    return made;
  }();
  return *table;
}

}  // namespace

HANDLE RegisterHandle(std::shared_ptr<CHandleObject> object) {
  if (!object) return nullptr;
  HandleTable& t = Table();
  try {
    std::lock_guard<std::mutex> guard(t.lock);
    uintptr_t value;
    // Takes the next number not in use. After 0x3FFFFFFC the counter returns to 0x1000, where
    // long-lived handles may still sit, so live values are skipped.
    do {
      value = t.next;
      t.next += 4;
      if (t.next >= 0x40000000u) t.next = 0x1000;  // below the registry key handles
    } while (t.objects.count(value) != 0);
    t.objects.emplace(value, std::move(object));
    return reinterpret_cast<HANDLE>(value);
  } catch (const std::bad_alloc&) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
}

std::shared_ptr<CHandleObject> LookupHandle(HANDLE handle) {
  HandleTable& t = Table();
  std::lock_guard<std::mutex> guard(t.lock);
  auto it = t.objects.find(reinterpret_cast<uintptr_t>(handle));
  if (it == t.objects.end()) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  // The copy is made while the lock is held; a reference into the table could dangle once another
  // thread closes the handle.
  return it->second;
}

std::shared_ptr<CHandleObject> LookupHandle(HANDLE handle, CHandleObject::Kind kind) {
  std::shared_ptr<CHandleObject> object = LookupHandle(handle);
  // A live handle of another kind gets the same error as a dead one. Callers depend on this check
  // for their static casts.
  if (object && object->GetKind() != kind) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  return object;
}

bool UnregisterHandle(HANDLE handle) {
  // Declared before the guard because locals are destroyed in reverse order. An object's
  // destructor thus never runs under the table lock, where one that used handles itself would
  // deadlock.
  std::shared_ptr<CHandleObject> object;  // destroyed after the table lock is released
  HandleTable& t = Table();
  std::lock_guard<std::mutex> guard(t.lock);
  auto it = t.objects.find(reinterpret_cast<uintptr_t>(handle));
  if (it == t.objects.end()) return false;
  object = std::move(it->second);
  t.objects.erase(it);
  return true;
}

}  // namespace cvplatform

extern "C" {

BOOL CloseHandle(HANDLE hObject) {
  if (!cvplatform::UnregisterHandle(hObject)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  return TRUE;
}

DWORD WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds) {
  std::shared_ptr<cvplatform::CHandleObject> object = cvplatform::LookupHandle(hHandle);
  if (!object) return WAIT_FAILED;
  if (dwMilliseconds == 0) return object->Wait(0);
  // Most waits find the object free: try it first, so that only a wait that must block computes
  // its deadline.
  const DWORD now = object->Wait(0);
  // Success, abandonment and failure are all final; a timeout alone leads to the blocking wait.
  // With 5000 ms, a free object returns here without any deadline.
  if (now != WAIT_TIMEOUT) return now;
  return object->Wait(dwMilliseconds);
}

}  // extern "C"

extern "C" {

BOOL CVSetPermissiveSecurity(HANDLE hObject) {
  std::shared_ptr<cvplatform::CHandleObject> object = cvplatform::LookupHandle(hObject);
  if (!object) return FALSE;
  // Events live in this process alone and have no shared object whose access could be changed.
  if (object->GetKind() == cvplatform::CHandleObject::Kind::Event) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  int fd = object->GetBackingFd();
  // Nothing shared stands behind the object, so there is nothing to open up and the call succeeds.
  if (fd < 0) return TRUE;
  DWORD err = cvplatform::ApplySharedObjectAccess(fd);
  if (err != ERROR_SUCCESS) {
    // Two errors reach the caller as they are; the others are reported as an invalid handle.
    SetLastError(err == ERROR_ACCESS_DENIED || err == ERROR_BAD_CONFIGURATION ? err : ERROR_INVALID_HANDLE);
    return FALSE;
  }
  return TRUE;
}

}  // extern "C"

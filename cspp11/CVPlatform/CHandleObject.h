#pragma once
// Kernel-object handles of the platform layer (mutexes, events, file mappings). A HANDLE is an
// opaque number registered in one process-wide table; the table keeps each object alive while a
// call works on it, so that a CloseHandle on another thread never frees an object in use.
// Internal to the platform library.
#include <memory>

#include "CVPlatform/WinTypes.h"

namespace cvplatform {

class CHandleObject {
 public:
  enum class Kind { Mutex, Event, Mapping };

  virtual ~CHandleObject() = default;
  virtual Kind GetKind() const = 0;
  // WAIT_OBJECT_0, WAIT_ABANDONED, WAIT_TIMEOUT or WAIT_FAILED (with the last error set).
  virtual DWORD Wait(DWORD dwMilliseconds) = 0;
  // The descriptor of the shared object behind a named object, -1 when there is none.
  virtual int GetBackingFd() const { return -1; }
};

// Registers an object and returns its new handle (null when out of memory).
HANDLE RegisterHandle(std::shared_ptr<CHandleObject> object);

// The object of a live handle, or null (the last error is then ERROR_INVALID_HANDLE).
std::shared_ptr<CHandleObject> LookupHandle(HANDLE handle);

// The object of a live handle of the given kind, or null (ERROR_INVALID_HANDLE).
std::shared_ptr<CHandleObject> LookupHandle(HANDLE handle, CHandleObject::Kind kind);

// Removes a handle from the table; false when it was not live.
bool UnregisterHandle(HANDLE handle);

}  // namespace cvplatform

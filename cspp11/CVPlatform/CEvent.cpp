/*
 * Implements process-local events on a mutex, a condition variable and a flag, and the C calls
 * that create, set and reset them. CreateEventA makes an event or finds a live one by name, then
 * registers it in the handle table; SetEvent and ResetEvent go back from handle to object through
 * FindEvent. The name table holds weak pointers, so the handles and running calls decide how long
 * an event lives.
 */
#include "CVPlatform/CEvent.h"

#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <new>
#include <string>

#include "CVPlatform/ForkSafeLock.h"
#include "CVPlatform/WinBase.h"

namespace cvplatform {

DWORD CEvent::Wait(DWORD dwMilliseconds) {
  std::unique_lock<std::mutex> guard(m_lock);
  // The predicate is checked before sleeping and after each wake-up, so an event set earlier
  // returns at once and a spurious wake-up does not end the wait.
  auto signalled = [this] { return m_signalled; };
  if (dwMilliseconds == INFINITE) {
    m_changed.wait(guard, signalled);
  } else if (!m_changed.wait_for(guard, std::chrono::milliseconds(dwMilliseconds), signalled)) {
    return WAIT_TIMEOUT;
  }
  // An auto-reset event is consumed under the same lock that saw it set, so one Set lets one
  // waiter through. Two Sets with nobody waiting still release just one.
  if (!m_manualReset) m_signalled = false;
  return WAIT_OBJECT_0;
}

void CEvent::Set() {
  std::lock_guard<std::mutex> guard(m_lock);
  m_signalled = true;
  // A manual-reset event stays set and frees every waiter; with auto-reset, waking more than one
  // would be useless, as the first takes the signal.
  if (m_manualReset)
    m_changed.notify_all();
  else
    m_changed.notify_one();
}

void CEvent::Reset() {
  std::lock_guard<std::mutex> guard(m_lock);
  m_signalled = false;
}

namespace {

// Named events of this process, held weakly: the event ends with its last handle.
struct EventNames {
  std::mutex lock;
  std::map<std::string, std::weak_ptr<CEvent>> events;
};

EventNames& Names() {
  static EventNames* names = [] {
    auto* made = new EventNames();
    ProtectAcrossFork(&made->lock);
    return made;
  }();
  return *names;
}

std::shared_ptr<CEvent> FindEvent(HANDLE h) {
  std::shared_ptr<CHandleObject> object = LookupHandle(h, CHandleObject::Kind::Event);
  // The cast relies on LookupHandle having checked the kind; a null result stays null.
  return std::static_pointer_cast<CEvent>(object);
}

}  // namespace

}  // namespace cvplatform

extern "C" {

HANDLE CreateEventA(LPSECURITY_ATTRIBUTES, BOOL bManualReset, BOOL bInitialState, LPCSTR lpName) {
  using cvplatform::CEvent;
  try {
    std::shared_ptr<CEvent> event;
    bool existed = false;
    if (lpName && *lpName) {
      if (std::strlen(lpName) >= MAX_PATH) {
        SetLastError(ERROR_FILENAME_EXCED_RANGE);
        return nullptr;
      }
      cvplatform::EventNames& names = cvplatform::Names();
      // Held from the lookup until the slot is filled, so two threads creating the same name end
      // up with one event.
      std::lock_guard<std::mutex> guard(names.lock);
      std::weak_ptr<CEvent>& slot = names.events[lpName];
      // Null for a new name and also for one whose event has ended; either way a fresh event takes
      // the slot. For a live event the caller's reset mode and initial state are ignored.
      event = slot.lock();
      existed = event != nullptr;
      if (!event) {
        event = std::make_shared<CEvent>(bManualReset != FALSE, bInitialState != FALSE);
        slot = event;
      }
    } else {
      event = std::make_shared<CEvent>(bManualReset != FALSE, bInitialState != FALSE);
    }
    HANDLE handle = cvplatform::RegisterHandle(event);
    if (!handle) return nullptr;
    // An existing event is still a success with a valid handle; the last error is how the caller
    // tells the two cases apart.
    SetLastError(existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
    return handle;
  } catch (const std::bad_alloc&) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
}

BOOL SetEvent(HANDLE hEvent) {
  std::shared_ptr<cvplatform::CEvent> event = cvplatform::FindEvent(hEvent);
  if (!event) return FALSE;
  event->Set();
  return TRUE;
}

BOOL ResetEvent(HANDLE hEvent) {
  std::shared_ptr<cvplatform::CEvent> event = cvplatform::FindEvent(hEvent);
  if (!event) return FALSE;
  event->Reset();
  return TRUE;
}

}  // extern "C"

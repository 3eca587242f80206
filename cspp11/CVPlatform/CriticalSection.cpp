// Critical sections: re-entrant for the thread that holds them, over std::recursive_mutex.
#include <mutex>
#include <new>

#include "CVPlatform/WinBase.h"

namespace {
std::recursive_mutex* Impl(LPCRITICAL_SECTION cs) { return static_cast<std::recursive_mutex*>(cs->impl); }
}  // namespace

extern "C" {

void InitializeCriticalSection(LPCRITICAL_SECTION lpCriticalSection) {
  if (!lpCriticalSection) return;
  // Like the system's, initialisation cannot report failure; out of memory ends the process.
  lpCriticalSection->impl = new std::recursive_mutex();
}

void EnterCriticalSection(LPCRITICAL_SECTION lpCriticalSection) { Impl(lpCriticalSection)->lock(); }

BOOL TryEnterCriticalSection(LPCRITICAL_SECTION lpCriticalSection) {
  return Impl(lpCriticalSection)->try_lock() ? TRUE : FALSE;
}

void LeaveCriticalSection(LPCRITICAL_SECTION lpCriticalSection) { Impl(lpCriticalSection)->unlock(); }

void DeleteCriticalSection(LPCRITICAL_SECTION lpCriticalSection) {
  if (!lpCriticalSection) return;
  delete Impl(lpCriticalSection);
  lpCriticalSection->impl = nullptr;
}

}  // extern "C"

// Thread-local slots over pthread keys. The slot number is the key; the set of allocated keys is
// kept so that a call with a slot that was never allocated (or was freed) fails instead of reading
// another component's slot.
#include <limits.h>
#include <pthread.h>

#include <atomic>

#include "CVPlatform/WinBase.h"

namespace {

constexpr unsigned kMaxKeys = PTHREAD_KEYS_MAX;
std::atomic<bool> g_allocated[kMaxKeys];

bool IsAllocated(DWORD index) { return index < kMaxKeys && g_allocated[index].load(std::memory_order_acquire); }

}  // namespace

extern "C" {

DWORD TlsAlloc() {
  pthread_key_t key;
  if (pthread_key_create(&key, nullptr) != 0) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return TLS_OUT_OF_INDEXES;
  }
  if (key >= kMaxKeys) {
    pthread_key_delete(key);
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return TLS_OUT_OF_INDEXES;
  }
  g_allocated[key].store(true, std::memory_order_release);
  return static_cast<DWORD>(key);
}

BOOL TlsFree(DWORD dwTlsIndex) {
  if (!IsAllocated(dwTlsIndex)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  g_allocated[dwTlsIndex].store(false, std::memory_order_release);
  pthread_key_delete(static_cast<pthread_key_t>(dwTlsIndex));
  return TRUE;
}

LPVOID TlsGetValue(DWORD dwTlsIndex) {
  if (!IsAllocated(dwTlsIndex)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  SetLastError(ERROR_SUCCESS);  // so that a stored null can be told from a failure
  return pthread_getspecific(static_cast<pthread_key_t>(dwTlsIndex));
}

BOOL TlsSetValue(DWORD dwTlsIndex, LPVOID lpTlsValue) {
  if (!IsAllocated(dwTlsIndex) || pthread_setspecific(static_cast<pthread_key_t>(dwTlsIndex), lpTlsValue) != 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  return TRUE;
}

}  // extern "C"

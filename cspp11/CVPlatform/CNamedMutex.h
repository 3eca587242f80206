#pragma once
// A mutex with the system's semantics over a robust, recursive pthread mutex: in a POSIX
// shared-memory object when named (shared by every process), in private memory when unnamed.
// Internal to the platform library; reached through CreateMutexA, OpenMutexA, ReleaseMutex,
// WaitForSingleObject and CloseHandle.
#include <pthread.h>

#include <cstdint>
#include <memory>

#include "CVPlatform/CHandleObject.h"

namespace cvplatform {

// The layout of the shared object: an init-state word, the id of the process that sets it up, then
// the mutex. The creator sets a new object up (kInitialising, its id, the mutex, then kReady)
// before its name appears. An opener that finds it fresh (kFresh: made by the older protocol,
// where the first process to map it set it up), left half done by a dead process, or with a word
// that is none of these, moves the word to kInitialising itself, writes its id, sets the mutex up
// and publishes kReady.
struct SharedMutexBlock {
  uint32_t state;
  uint32_t initialiser;
  pthread_mutex_t mutex;
};

class CNamedMutex : public CHandleObject {
 public:
  // One mapping of a mutex block per process; every handle to the same object shares it.
  struct Segment;

  explicit CNamedMutex(std::shared_ptr<Segment> segment) : m_segment(std::move(segment)) {}

  Kind GetKind() const override { return Kind::Mutex; }
  DWORD Wait(DWORD dwMilliseconds) override;
  int GetBackingFd() const override;
  // FALSE with ERROR_NOT_OWNER when the calling thread does not own the mutex.
  BOOL Release();

  // Creates or opens the mutex of a name (null or empty: unnamed), owned by the calling thread when
  // initialOwner and this call made it. created tells whether this call made
  // the shared object. Null with the last error set on failure.
  static std::shared_ptr<CNamedMutex> CreateOrOpen(const char* name, bool mayCreate, bool initialOwner, bool& created);

 private:
  std::shared_ptr<Segment> m_segment;
};

}  // namespace cvplatform

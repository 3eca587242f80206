#include "CVPlatform/CNamedMutex.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <map>
#include <mutex>
#include <new>
#include <string>
#include <utility>

#include "CVPlatform/ForkSafeLock.h"
#include "CVPlatform/SharedObjectAccess.h"
#include "CVPlatform/SharedObjectName.h"
#include "CVPlatform/WinBase.h"

namespace cvplatform {

namespace {

constexpr uint32_t kFresh = 0;
constexpr uint32_t kInitialising = 1;
constexpr uint32_t kReady = 2;
constexpr int kReadyWaitMs = 2000;  // how long an opener waits for another process to finish the set-up

void SleepMs(long ms) {
  timespec ts{ms / 1000, (ms % 1000) * 1000000L};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

bool InitMutex(pthread_mutex_t* m, bool shared) {
  pthread_mutexattr_t attr;
  if (pthread_mutexattr_init(&attr) != 0) return false;
  bool ok = pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE) == 0 &&
            pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST) == 0 &&
            pthread_mutexattr_setpshared(&attr, shared ? PTHREAD_PROCESS_SHARED : PTHREAD_PROCESS_PRIVATE) == 0 &&
            pthread_mutex_init(m, &attr) == 0;
  pthread_mutexattr_destroy(&attr);
  return ok;
}

}  // namespace

struct CNamedMutex::Segment {
  int fd = -1;  // the shared object, -1 for an unnamed mutex
  SharedMutexBlock* block = nullptr;

  Segment() = default;
  Segment(const Segment&) = delete;
  Segment& operator=(const Segment&) = delete;
  ~Segment() {
    // Only unnamed blocks are ever destroyed (named ones stay mapped for the life of the process,
    // since the kernel's robust list of an owning thread may point into them). A block that a
    // thread still owns stays allocated for the same reason.
    if (fd < 0 && block && block->mutex.__data.__owner == 0) {
      pthread_mutex_destroy(&block->mutex);
      delete block;
    }
  }
};

namespace {

// Every named mutex object this process has mapped, by file identity. Kept for the life of the
// process: a mutex is locked through one address per process, as the robust list requires.
struct SegmentTable {
  std::mutex lock;
  std::map<std::pair<dev_t, ino_t>, std::shared_ptr<CNamedMutex::Segment>> segments;
};

SegmentTable& Segments() {
  static SegmentTable* table = [] {
    auto* made = new SegmentTable();
    ProtectAcrossFork(&made->lock);
    return made;
  }();
  return *table;
}

// Whether the process of an id read from a block lives. A word above the largest pid_t names no
// process: given to kill as a negative number it would ask after a process group, or every process.
bool ProcessAlive(uint32_t pid) {
  if (pid == 0 || pid > static_cast<uint32_t>(std::numeric_limits<pid_t>::max())) return false;
  return kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

// Sets the mutex of a block up for the process whose id the block now names, and publishes it.
DWORD SetUp(SharedMutexBlock* block, bool lockIt, bool& lockedHere) {
  if (!InitMutex(&block->mutex, true)) {
    __atomic_store_n(&block->initialiser, 0u, __ATOMIC_RELEASE);
    __atomic_store_n(&block->state, kFresh, __ATOMIC_RELEASE);
    return ERROR_NOT_ENOUGH_MEMORY;
  }
  if (lockIt && pthread_mutex_lock(&block->mutex) == 0) lockedHere = true;
  __atomic_store_n(&block->state, kReady, __ATOMIC_RELEASE);
  return ERROR_SUCCESS;
}

// Moves a block to ready, or waits for the process that is setting it up. A block made by this
// library is ready before its name appears; the other states are met in blocks made by the older
// protocol (fresh, then set up by the first process to map it), and in damaged ones. A set-up
// still unfinished after the whole wait was left by a process that died in the middle of it (a
// living one takes microseconds): one waiter takes it over, so that the name is not lost for good.
// A state word that is none of the three is set up again the same way: only the processes allowed
// to write the block can have damaged it, and refusing it would lose the name for good.
DWORD MakeReady(SharedMutexBlock* block) {
  bool unused = false;
  const uint32_t self = static_cast<uint32_t>(getpid());
  uint32_t expected = __atomic_load_n(&block->state, __ATOMIC_ACQUIRE);
  for (int round = 0; round < 4; ++round) {
    if (expected == kReady) return ERROR_SUCCESS;
    if (expected != kInitialising) {
      // Fresh or damaged: whoever moves the word on first sets the block up.
      if (__atomic_compare_exchange_n(&block->state, &expected, kInitialising, false, __ATOMIC_ACQ_REL,
                                      __ATOMIC_ACQUIRE)) {
        __atomic_store_n(&block->initialiser, self, __ATOMIC_RELEASE);
        return SetUp(block, false, unused);
      }
      continue;  // another process moved it first: see where it stands now
    }
    for (int waited = 0; expected == kInitialising && waited < kReadyWaitMs; ++waited) {
      SleepMs(1);
      expected = __atomic_load_n(&block->state, __ATOMIC_ACQUIRE);
    }
    if (expected != kInitialising) continue;
    uint32_t initialiser = __atomic_load_n(&block->initialiser, __ATOMIC_ACQUIRE);
    if (ProcessAlive(initialiser)) return ERROR_TIMEOUT;  // stopped, not dead: never set up twice
    if (__atomic_compare_exchange_n(&block->initialiser, &initialiser, self, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE))
      return SetUp(block, false, unused);
    // Another waiter took it over first: wait for it.
    expected = __atomic_load_n(&block->state, __ATOMIC_ACQUIRE);
  }
  return expected == kReady ? ERROR_SUCCESS : ERROR_TIMEOUT;
}

SharedMutexBlock* MapBlock(int fd, DWORD& err) {
  void* addr = mmap(nullptr, sizeof(SharedMutexBlock), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (addr == MAP_FAILED) {
    err = ErrorFromErrno(errno);
    return nullptr;
  }
  return static_cast<SharedMutexBlock*>(addr);
}

// Makes the object of a new mutex, set up (and taken by the calling thread when lockIt) before its
// name appears. ERROR_ALREADY_EXISTS when the name exists.
DWORD CreateBlock(const std::string& objectName, bool lockIt, int& fd, SharedMutexBlock*& block, bool& lockedHere) {
  block = nullptr;
  lockedHere = false;
  auto prepare = [&](int made) -> DWORD {
    DWORD err = ERROR_SUCCESS;
    block = MapBlock(made, err);
    if (!block) return err;
    block->initialiser = static_cast<uint32_t>(getpid());
    block->state = kInitialising;
    return SetUp(block, lockIt, lockedHere);
  };
  DWORD err = CreateSharedObject(objectName, sizeof(SharedMutexBlock), prepare, fd);
  if (err != ERROR_SUCCESS && block) {
    if (lockedHere) pthread_mutex_unlock(&block->mutex);
    lockedHere = false;
    munmap(block, sizeof(SharedMutexBlock));
    block = nullptr;
  }
  return err;
}

// Opens and maps the block of an existing mutex, checked and at its whole size.
DWORD OpenBlock(const std::string& objectName, int& fd, SharedMutexBlock*& block, struct stat& st) {
  block = nullptr;
  DWORD err = OpenSharedObject(objectName, true, fd);
  if (err != ERROR_SUCCESS) return err;
  if (fstat(fd, &st) != 0) {
    err = ErrorFromErrno(errno);
  } else if (static_cast<uint64_t>(st.st_size) < sizeof(SharedMutexBlock) &&
             ftruncate(fd, sizeof(SharedMutexBlock)) != 0) {
    // A block of the older protocol that its creator has not sized yet, or a cut one: mapped only
    // at its whole size, so that no access runs past its end.
    err = ErrorFromErrno(errno);
  } else {
    block = MapBlock(fd, err);
  }
  if (!block) {
    close(fd);
    fd = -1;
  }
  return block ? ERROR_SUCCESS : err;
}

std::shared_ptr<CNamedMutex::Segment> Keep(SegmentTable& table, const struct stat& st, int fd,
                                           SharedMutexBlock* block) {
  auto segment = std::make_shared<CNamedMutex::Segment>();
  segment->fd = fd;
  segment->block = block;
  table.segments.emplace(std::make_pair(st.st_dev, st.st_ino), segment);
  return segment;
}

// The process's mapping of the named object, made when this process has none yet. lockedHere
// tells whether the calling thread took the mutex while setting up a new block. Holds the segment
// table's lock only for the look-up and the set-up, never for a wait on the mutex itself.
std::shared_ptr<CNamedMutex::Segment> MapSegment(const std::string& objectName, bool mayCreate, bool initialOwner,
                                                 bool& created, bool& lockedHere, DWORD& err) {
  created = false;
  lockedHere = false;
  SegmentTable& table = Segments();
  std::lock_guard<std::mutex> guard(table.lock);
  for (int attempt = 0; attempt < 8; ++attempt) {
    int fd = -1;
    SharedMutexBlock* block = nullptr;
    struct stat st {};
    if (mayCreate) {
      err = CreateBlock(objectName, initialOwner, fd, block, lockedHere);
      if (err == ERROR_SUCCESS) {
        created = true;
        fstat(fd, &st);
        return Keep(table, st, fd, block);
      }
      if (err != ERROR_ALREADY_EXISTS) return nullptr;
    }
    err = OpenBlock(objectName, fd, block, st);
    if (err == ERROR_FILE_NOT_FOUND && mayCreate) continue;  // removed in between: make it again
    if (err != ERROR_SUCCESS) return nullptr;
    auto it = table.segments.find(std::make_pair(st.st_dev, st.st_ino));
    if (it != table.segments.end()) {
      munmap(block, sizeof(SharedMutexBlock));
      close(fd);
      return it->second;
    }
    err = MakeReady(block);
    if (err != ERROR_SUCCESS) {
      munmap(block, sizeof(SharedMutexBlock));
      close(fd);
      return nullptr;
    }
    return Keep(table, st, fd, block);
  }
  err = ERROR_FILE_NOT_FOUND;
  return nullptr;
}

}  // namespace

std::shared_ptr<CNamedMutex> CNamedMutex::CreateOrOpen(const char* name, bool mayCreate, bool initialOwner,
                                                       bool& created) {
  created = false;
  try {
    if (!name || !*name) {
      auto segment = std::make_shared<Segment>();
      segment->block = new SharedMutexBlock();
      if (!InitMutex(&segment->block->mutex, false)) {
        delete segment->block;
        segment->block = nullptr;
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
      }
      segment->block->state = kReady;
      created = true;
      auto mutex = std::make_shared<CNamedMutex>(segment);
      if (initialOwner) pthread_mutex_lock(&segment->block->mutex);
      return mutex;
    }
    ClearObjectRefusal();
    std::string objectName;
    DWORD err = BuildSharedObjectName(SharedKind::Mutex, name, objectName);
    if (err != ERROR_SUCCESS) {
      SetLastError(err);
      return nullptr;
    }
    bool lockedHere = false;
    std::shared_ptr<Segment> segment = MapSegment(objectName, mayCreate, initialOwner, created, lockedHere, err);
    if (!segment) {
      SetLastError(err);
      return nullptr;
    }
    auto mutex = std::make_shared<CNamedMutex>(segment);
    // A new mutex is owned from the start when asked; lockedHere covers the usual case, where the
    // creator also set the block up and took it before anyone could see it.
    if (created && initialOwner && !lockedHere) mutex->Wait(INFINITE);
    return mutex;
  } catch (const std::bad_alloc&) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
}

DWORD CNamedMutex::Wait(DWORD dwMilliseconds) {
  pthread_mutex_t* m = &m_segment->block->mutex;
  int r;
  if (dwMilliseconds == INFINITE) {
    r = pthread_mutex_lock(m);
  } else if (dwMilliseconds == 0) {
    r = pthread_mutex_trylock(m);
  } else {
    timespec deadline;
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += dwMilliseconds / 1000;
    deadline.tv_nsec += static_cast<long>(dwMilliseconds % 1000) * 1000000L;
    if (deadline.tv_nsec >= 1000000000L) {
      deadline.tv_sec += 1;
      deadline.tv_nsec -= 1000000000L;
    }
    r = pthread_mutex_clocklock(m, CLOCK_MONOTONIC, &deadline);
  }
  switch (r) {
    case 0:
      return WAIT_OBJECT_0;
    case EOWNERDEAD:
      // The previous owner died holding it: the caller owns it now, in a usable state.
      pthread_mutex_consistent(m);
      return WAIT_ABANDONED;
    case EBUSY:
    case ETIMEDOUT:
      return WAIT_TIMEOUT;
    case EAGAIN:
      SetLastError(ERROR_NOT_ENOUGH_MEMORY);  // the recursion count is exhausted
      return WAIT_FAILED;
    default:
      SetLastError(ERROR_INVALID_HANDLE);  // ENOTRECOVERABLE or a block damaged by another process
      return WAIT_FAILED;
  }
}

int CNamedMutex::GetBackingFd() const { return m_segment->fd; }

BOOL CNamedMutex::Release() {
  int r = pthread_mutex_unlock(&m_segment->block->mutex);
  if (r == 0) return TRUE;
  SetLastError(r == EPERM ? ERROR_NOT_OWNER : ERROR_INVALID_HANDLE);
  return FALSE;
}

}  // namespace cvplatform

using cvplatform::CHandleObject;
using cvplatform::CNamedMutex;

extern "C" {

HANDLE CreateMutexA(LPSECURITY_ATTRIBUTES, BOOL bInitialOwner, LPCSTR lpName) {
  bool created = false;
  std::shared_ptr<CNamedMutex> mutex = CNamedMutex::CreateOrOpen(lpName, true, bInitialOwner != FALSE, created);
  if (!mutex) return nullptr;
  HANDLE handle = cvplatform::RegisterHandle(mutex);
  if (!handle) return nullptr;
  SetLastError(created ? ERROR_SUCCESS : ERROR_ALREADY_EXISTS);
  return handle;
}

HANDLE OpenMutexA(DWORD, BOOL, LPCSTR lpName) {
  if (!lpName || !*lpName) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  bool created = false;
  std::shared_ptr<CNamedMutex> mutex = CNamedMutex::CreateOrOpen(lpName, false, false, created);
  if (!mutex) return nullptr;
  return cvplatform::RegisterHandle(mutex);
}

BOOL ReleaseMutex(HANDLE hMutex) {
  std::shared_ptr<CHandleObject> object = cvplatform::LookupHandle(hMutex, CHandleObject::Kind::Mutex);
  if (!object) return FALSE;
  return static_cast<CNamedMutex*>(object.get())->Release();
}

}  // extern "C"

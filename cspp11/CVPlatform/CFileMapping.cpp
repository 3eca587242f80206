#include "CVPlatform/CFileMapping.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <new>
#include <string>

#include "CVPlatform/ForkSafeLock.h"
#include "CVPlatform/Settings.h"
#include "CVPlatform/SharedObjectAccess.h"
#include "CVPlatform/SharedObjectName.h"
#include "CVPlatform/WinBase.h"

namespace cvplatform {
namespace {

constexpr int kSizeWaitMs = 2000;  // how long an opener waits for the creator to size a new object

struct View {
  size_t length;
  std::shared_ptr<CSharedSection> section;  // a view keeps its mapping alive
};

struct ViewTable {
  std::mutex lock;
  std::map<uintptr_t, View> views;
};

ViewTable& Views() {
  static ViewTable* table = [] {
    auto* made = new ViewTable();
    ProtectAcrossFork(&made->lock);
    return made;
  }();
  return *table;
}

bool ObjectSize(int fd, uint64_t& size) {
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  size = static_cast<uint64_t>(st.st_size);
  return true;
}

// The creator sizes a new object right after making it; an opener that comes in between waits.
bool WaitForSize(int fd, uint64_t& size) {
  for (int waited = 0;; ++waited) {
    if (!ObjectSize(fd, size)) return false;
    if (size != 0 || waited >= kSizeWaitMs) return true;
    timespec ts{0, 1000000L};
    nanosleep(&ts, nullptr);
  }
}

std::shared_ptr<CFileMapping> Fail(int fd, DWORD err) {
  if (fd >= 0) close(fd);
  SetLastError(err);
  return nullptr;
}

constexpr int kAttempts = 16;  // a name removed and made again while it is being opened: try again

// With the lifetime rule, an object that no process holds is a leftover of processes that are
// gone, and its name is removed; but one that has no size yet is a creator's between its O_EXCL
// and its share (it shares before it sizes), so it is joined, never removed. Only when it stays
// without a size is its creator taken for dead (see AbandonedWhileNew).
bool RemoveIfLeftOver(int fd, const std::string& objectName) {
  uint64_t size = 0;
  return ObjectSize(fd, size) && size != 0 && CSharedSection::RemoveIfUnused(fd, objectName);
}

// After a wait for the size in vain: the creator died before sizing it. Removes the name when no
// other process holds it (the shared lock held on fd is given up either way) and closes fd.
void AbandonedWhileNew(int fd, const std::string& objectName) {
  CSharedSection::RemoveIfUnused(fd, objectName);
  close(fd);
}

// The setting "SharedMappingLifetime": nonzero gives named mappings the system's lifetime (see
// CSharedSection); zero keeps a mapping and its bytes until its name is removed.
bool WithLifetime() { return GetSettingU32("SharedMappingLifetime", 1) != 0; }

}  // namespace

DWORD CFileMapping::Wait(DWORD) {
  SetLastError(ERROR_INVALID_HANDLE);
  return WAIT_FAILED;
}

void* CFileMapping::MapView(DWORD dwDesiredAccess, uint64_t offset, size_t bytes) {
  bool wantWrite = (dwDesiredAccess & FILE_MAP_WRITE) != 0;
  if (wantWrite && !m_section->Writable()) {
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  uint64_t size = 0;
  if (!ObjectSize(m_section->Fd(), size)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
  if (offset % page != 0 || offset >= size || (bytes != 0 && bytes > size - offset)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  size_t length = bytes != 0 ? bytes : static_cast<size_t>(size - offset);
  int prot = PROT_READ | (wantWrite ? PROT_WRITE : 0);
  void* addr = mmap(nullptr, length, prot, MAP_SHARED, m_section->Fd(), static_cast<off_t>(offset));
  if (addr == MAP_FAILED) {
    SetLastError(ErrorFromErrno(errno));
    return nullptr;
  }
  try {
    ViewTable& t = Views();
    std::lock_guard<std::mutex> guard(t.lock);
    t.views[reinterpret_cast<uintptr_t>(addr)] = View{length, m_section};
  } catch (const std::bad_alloc&) {
    munmap(addr, length);
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  return addr;
}

std::shared_ptr<CFileMapping> CFileMapping::Create(const char* name, bool writable, uint64_t size, bool& created) {
  created = false;
  int fd = -1;
  if (!name || !*name) {
    fd = memfd_create("cvmapping", MFD_CLOEXEC);
    if (fd < 0) return Fail(-1, ErrorFromErrno(errno));
    if (ftruncate(fd, static_cast<off_t>(size)) != 0) return Fail(fd, ErrorFromErrno(errno));
    created = true;
    return std::make_shared<CFileMapping>(std::make_shared<CSharedSection>(fd, std::string(), writable));
  }
  ClearObjectRefusal();
  std::string objectName;
  DWORD err = BuildSharedObjectName(SharedKind::Mapping, name, objectName);
  if (err != ERROR_SUCCESS) return Fail(-1, err);
  const bool lifetime = WithLifetime();
  // A new object holds its creator's share before its name appears, so nobody takes it for a
  // leftover.
  auto share = [lifetime](int made) -> DWORD {
    int lockErr = lifetime ? CSharedSection::ShareNew(made) : 0;
    return lockErr == 0 ? ERROR_SUCCESS : ErrorFromErrno(lockErr);
  };
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    created = false;
    err = CreateSharedObject(objectName, size, share, fd);
    if (err == ERROR_SUCCESS) {
      created = true;
      return std::make_shared<CFileMapping>(
          std::make_shared<CSharedSection>(fd, lifetime ? objectName : std::string(), writable));
    }
    if (err != ERROR_ALREADY_EXISTS) return Fail(-1, err);
    err = OpenSharedObject(objectName, writable, fd);
    if (err == ERROR_FILE_NOT_FOUND) continue;  // removed by its last user in between
    if (err != ERROR_SUCCESS) return Fail(-1, err);
    if (lifetime && RemoveIfLeftOver(fd, objectName)) {
      close(fd);
      continue;  // left behind by a dead process: make it new
    }
    bool removed = false;
    int lockErr = 0;
    if (lifetime && !CSharedSection::Share(fd, removed, lockErr)) {
      if (removed) {
        close(fd);
        continue;  // its last user removed it before we took our share
      }
      return Fail(fd, ErrorFromErrno(lockErr));
    }
    uint64_t existing = 0;
    if (!WaitForSize(fd, existing)) return Fail(fd, ERROR_INVALID_HANDLE);
    if (lifetime && existing == 0) {
      AbandonedWhileNew(fd, objectName);
      continue;
    }
    return std::make_shared<CFileMapping>(
        std::make_shared<CSharedSection>(fd, lifetime ? objectName : std::string(), writable));
  }
  created = false;
  return Fail(-1, ERROR_FILE_NOT_FOUND);
}

std::shared_ptr<CFileMapping> CFileMapping::Open(const char* name, bool writable) {
  ClearObjectRefusal();
  std::string objectName;
  DWORD err = BuildSharedObjectName(SharedKind::Mapping, name, objectName);
  if (err != ERROR_SUCCESS) return Fail(-1, err);
  const bool lifetime = WithLifetime();
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    int fd = -1;
    err = OpenSharedObject(objectName, writable, fd);
    if (err != ERROR_SUCCESS) return Fail(-1, err);
    if (lifetime && RemoveIfLeftOver(fd, objectName)) return Fail(fd, ERROR_FILE_NOT_FOUND);
    bool removed = false;
    int lockErr = 0;
    if (lifetime && !CSharedSection::Share(fd, removed, lockErr)) {
      if (removed) {
        close(fd);
        continue;
      }
      return Fail(fd, ErrorFromErrno(lockErr));
    }
    uint64_t existing = 0;
    if (!WaitForSize(fd, existing)) return Fail(fd, ERROR_INVALID_HANDLE);
    if (lifetime && existing == 0) {
      AbandonedWhileNew(fd, objectName);
      continue;
    }
    return std::make_shared<CFileMapping>(
        std::make_shared<CSharedSection>(fd, lifetime ? objectName : std::string(), writable));
  }
  return Fail(-1, ERROR_FILE_NOT_FOUND);
}

bool UnmapView(const void* address) {
  std::shared_ptr<CSharedSection> section;  // released after the table's lock: it may end the mapping
  ViewTable& t = Views();
  std::lock_guard<std::mutex> guard(t.lock);
  auto it = t.views.find(reinterpret_cast<uintptr_t>(address));
  if (it == t.views.end()) return false;
  munmap(const_cast<void*>(address), it->second.length);
  section = std::move(it->second.section);
  t.views.erase(it);
  return true;
}

}  // namespace cvplatform

using cvplatform::CFileMapping;

extern "C" {

HANDLE CreateFileMappingA(HANDLE hFile, LPSECURITY_ATTRIBUTES, DWORD flProtect, DWORD dwMaximumSizeHigh,
                          DWORD dwMaximumSizeLow, LPCSTR lpName) {
  if (hFile != INVALID_HANDLE_VALUE) {
    SetLastError(ERROR_INVALID_HANDLE);  // only mappings of shared memory exist here
    return nullptr;
  }
  DWORD protection = flProtect & 0xFF;
  uint64_t size = (static_cast<uint64_t>(dwMaximumSizeHigh) << 32) | dwMaximumSizeLow;
  if ((protection != PAGE_READWRITE && protection != PAGE_READONLY) || size == 0 ||
      size > static_cast<uint64_t>(INT64_MAX)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  bool created = false;
  try {
    std::shared_ptr<CFileMapping> mapping = CFileMapping::Create(lpName, protection == PAGE_READWRITE, size, created);
    if (!mapping) return nullptr;
    HANDLE handle = cvplatform::RegisterHandle(mapping);
    if (!handle) return nullptr;
    SetLastError(created ? ERROR_SUCCESS : ERROR_ALREADY_EXISTS);
    return handle;
  } catch (const std::bad_alloc&) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
}

HANDLE OpenFileMappingA(DWORD dwDesiredAccess, BOOL, LPCSTR lpName) {
  if (!lpName || !*lpName) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  try {
    std::shared_ptr<CFileMapping> mapping = CFileMapping::Open(lpName, (dwDesiredAccess & FILE_MAP_WRITE) != 0);
    if (!mapping) return nullptr;
    return cvplatform::RegisterHandle(mapping);
  } catch (const std::bad_alloc&) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
}

LPVOID MapViewOfFile(HANDLE hFileMappingObject, DWORD dwDesiredAccess, DWORD dwFileOffsetHigh, DWORD dwFileOffsetLow,
                     size_t dwNumberOfBytesToMap) {
  std::shared_ptr<cvplatform::CHandleObject> object =
      cvplatform::LookupHandle(hFileMappingObject, cvplatform::CHandleObject::Kind::Mapping);
  if (!object) return nullptr;
  uint64_t offset = (static_cast<uint64_t>(dwFileOffsetHigh) << 32) | dwFileOffsetLow;
  return static_cast<CFileMapping*>(object.get())->MapView(dwDesiredAccess, offset, dwNumberOfBytesToMap);
}

BOOL UnmapViewOfFile(LPCVOID lpBaseAddress) {
  if (!cvplatform::UnmapView(lpBaseAddress)) {
    SetLastError(ERROR_INVALID_ADDRESS);
    return FALSE;
  }
  return TRUE;
}

}  // extern "C"

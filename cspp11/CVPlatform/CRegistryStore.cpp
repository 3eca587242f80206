#include "CVPlatform/CRegistryStore.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "CVPlatform/Settings.h"
#include "CVPlatform/SharedObjectName.h"

namespace cvplatform {
namespace {

struct Hive {
  uintptr_t key;
  const char* name;
};
const Hive kHives[] = {{0x80000000u, "HKEY_CLASSES_ROOT"},
                       {0x80000001u, "HKEY_CURRENT_USER"},
                       {0x80000002u, "HKEY_LOCAL_MACHINE"},
                       {0x80000003u, "HKEY_USERS"}};

std::string Root() {
  std::string root = GetSetting("RegistryRoot");
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  return root;
}

// Folders and hive files are readable by every local user, as the system's hives are, whatever
// the umask of the process that happens to make them; only their owner writes them.
constexpr mode_t kFolderMode = 0755;
constexpr mode_t kFileMode = 0644;

DWORD MakeFolders(const std::string& path) {
  for (size_t pos = 1; pos <= path.size(); ++pos) {
    if (pos != path.size() && path[pos] != '/') continue;
    std::string part = path.substr(0, pos);
    if (mkdir(part.c_str(), kFolderMode) == 0) {
      chmod(part.c_str(), kFolderMode);
    } else if (errno != EEXIST) {
      return ErrorFromErrno(errno);
    }
  }
  return ERROR_SUCCESS;
}

DWORD ReadWhole(int fd, std::string& out) {
  out.clear();
  struct stat st;
  if (fstat(fd, &st) != 0) return ErrorFromErrno(errno);
  if (!S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) > CRegistryHive::kMaxFileSize) return ERROR_BADDB;
  char buf[65536];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return ERROR_CANTREAD;
    }
    if (n == 0) return ERROR_SUCCESS;
    if (out.size() + static_cast<size_t>(n) > CRegistryHive::kMaxFileSize) return ERROR_BADDB;  // grew meanwhile
    out.append(buf, static_cast<size_t>(n));
  }
}

DWORD LoadFile(const std::string& path, CRegistryHive& hive) {
  // Not blocking: anything but a regular file in the hive's place (a FIFO would hang every reader)
  // is refused by ReadWhole once it is open.
  int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    if (errno == ENOENT) {
      hive.Parse(std::string());
      return ERROR_SUCCESS;
    }
    return errno == ELOOP ? ERROR_BADDB : ErrorFromErrno(errno);
  }
  std::string text;
  DWORD err = ReadWhole(fd, text);
  close(fd);
  if (err != ERROR_SUCCESS) return err;
  return hive.Parse(text) ? ERROR_SUCCESS : ERROR_BADDB;
}

const char kTempMark[] = ".tmp";  // "<HIVE>.reg.tmp<pid>.<tid>": a new file being written

DWORD WriteFileAtomically(const std::string& path, const std::string& text) {
  std::string temp = path + kTempMark + std::to_string(getpid()) + "." + std::to_string(gettid());
  int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, kFileMode);
  if (fd < 0) return ErrorFromErrno(errno);
  fchmod(fd, kFileMode);
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      close(fd);
      unlink(temp.c_str());
      return ERROR_CANTWRITE;
    }
    done += static_cast<size_t>(n);
  }
  const bool synced = fsync(fd) == 0;
  const bool closed = close(fd) == 0;  // closed also when the sync failed
  if (!synced || !closed) {
    unlink(temp.c_str());
    return ERROR_CANTWRITE;
  }
  if (rename(temp.c_str(), path.c_str()) != 0) {
    DWORD err = ErrorFromErrno(errno);
    unlink(temp.c_str());
    return err;
  }
  return ERROR_SUCCESS;
}

constexpr uint32_t kDefaultLockWaitMs = 30000;

// Takes the exclusive flock within ms milliseconds: ERROR_SUCCESS, ERROR_TIMEOUT, or
// ERROR_LOCK_VIOLATION. Every local user may read the lock file, and reading is all a flock needs:
// a process that holds it for ever must not freeze every writer of the hive.
DWORD LockWithin(int fd, uint32_t ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (long pauseMs = 1;; pauseMs = std::min(pauseMs * 2, 10L)) {
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) return ERROR_SUCCESS;
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return ERROR_LOCK_VIOLATION;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return ERROR_TIMEOUT;
    std::this_thread::sleep_for(
        std::min<std::chrono::steady_clock::duration>(std::chrono::milliseconds(pauseMs), deadline - now));
  }
}

// An exclusive flock on the hive's lock file for the life of the object, waited for at most the
// setting "RegistryLockWaitMs".
class HiveLock {
 public:
  explicit HiveLock(const std::string& path) {
    m_fd = open(path.c_str(), O_RDWR | O_CREAT | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW, kFileMode);
    if (m_fd < 0)  // another user's lock file
      m_fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
    if (m_fd < 0) {
      m_error = errno == ELOOP ? ERROR_LOCK_VIOLATION : ErrorFromErrno(errno);
      return;
    }
    struct stat st;
    if (fstat(m_fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      m_error = ERROR_LOCK_VIOLATION;
      return;
    }
    m_error = LockWithin(m_fd, GetSettingU32("RegistryLockWaitMs", kDefaultLockWaitMs));
  }
  ~HiveLock() {
    if (m_fd >= 0) close(m_fd);  // releases the lock
  }
  HiveLock(const HiveLock&) = delete;
  HiveLock& operator=(const HiveLock&) = delete;
  DWORD Error() const { return m_error; }

 private:
  int m_fd = -1;
  DWORD m_error = ERROR_INVALID_FUNCTION;
};

// Removes the new files of writers that died before renaming them. Called under the hive's lock,
// which every writer holds from its new file to the rename: any such file there now is stale.
void RemoveStaleNewFiles(const std::string& root, const char* hiveName) {
  const std::string prefix = std::string(hiveName) + ".reg" + kTempMark;
  DIR* dir = opendir(root.c_str());
  if (!dir) return;
  while (dirent* entry = readdir(dir)) {
    if (std::strncmp(entry->d_name, prefix.c_str(), prefix.size()) == 0) unlinkat(dirfd(dir), entry->d_name, 0);
  }
  closedir(dir);
}

}  // namespace

const char* CRegistryStore::HiveName(HKEY predefined) {
  for (const Hive& h : kHives) {
    if (reinterpret_cast<uintptr_t>(predefined) == h.key) return h.name;
  }
  return nullptr;
}

DWORD CRegistryStore::Load(const char* hiveName, CRegistryHive& hive) {
  std::string configurationError;
  if (GetSettingsError(configurationError)) return ERROR_BAD_CONFIGURATION;  // the root may not be ours
  std::string root = Root();
  if (root.empty()) return hive.Parse(std::string()) ? ERROR_SUCCESS : ERROR_BADDB;  // no registry: every hive empty
  return LoadFile(root + "/" + hiveName + ".reg", hive);
}

DWORD CRegistryStore::Update(const char* hiveName, const std::function<DWORD(CRegistryHive&, bool& modified)>& change) {
  std::string configurationError;
  if (GetSettingsError(configurationError)) return ERROR_BAD_CONFIGURATION;
  std::string root = Root();
  if (root.empty()) return ERROR_PATH_NOT_FOUND;  // never the file system's root
  DWORD err = MakeFolders(root);
  if (err != ERROR_SUCCESS) return err;
  HiveLock lock(root + "/" + hiveName + ".lock");
  if (lock.Error() != ERROR_SUCCESS) return lock.Error();
  RemoveStaleNewFiles(root, hiveName);
  std::string path = root + "/" + hiveName + ".reg";
  CRegistryHive hive(hiveName);
  err = LoadFile(path, hive);
  if (err != ERROR_SUCCESS) return err;
  bool modified = false;
  err = change(hive, modified);
  if (err != ERROR_SUCCESS || !modified) return err;
  // A file that reading would refuse (over its size or entry limits) would lose every key of the
  // hive: such a change is refused and the file stays as it was.
  const std::string text = hive.Serialize();
  CRegistryHive check(hiveName);
  if (text.size() > CRegistryHive::kMaxFileSize || !check.Parse(text)) return ERROR_NOT_ENOUGH_QUOTA;
  return WriteFileAtomically(path, text);
}

}  // namespace cvplatform

#include "CVPlatform/SharedObjectAccess.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "CVPlatform/Settings.h"
#include "CVPlatform/SharedObjectName.h"
#include "CVPlatform/WinBase.h"

namespace cvplatform {
namespace {

const char kFolder[] = "/dev/shm";  // where shm_open keeps its objects

thread_local std::string t_refusal;

constexpr size_t kMaxGroupEntry = 16u << 20;  // the largest group entry read

std::string PathOf(const std::string& objectName) { return kFolder + objectName; }

std::string Describe(const std::string& objectName, const struct stat& st, const char* reason) {
  char buf[160];
  std::snprintf(buf, sizeof buf, "\": owner %u, group %u, mode %04o: ", static_cast<unsigned>(st.st_uid),
                static_cast<unsigned>(st.st_gid), static_cast<unsigned>(st.st_mode & 07777));
  return "shared object \"" + objectName + buf + reason;
}

// The new object on fd gets its group, mode, size and first content.
DWORD Prepare(int fd, uint64_t size, gid_t gid, const std::function<DWORD(int)>& prepare) {
  struct stat st;
  if (fstat(fd, &st) != 0) return ErrorFromErrno(errno);
  if (st.st_gid != gid && fchown(fd, static_cast<uid_t>(-1), gid) != 0) {
    const int err = errno;
    SetObjectRefusal("a shared object cannot be given the group " + std::to_string(gid) +
                     " of the setting SharedObjectGroup: " + std::strerror(err));
    return ErrorFromErrno(err);
  }
  // The mode given to open is narrowed by the umask; fchmod is not.
  if ((st.st_mode & 07777) != kSharedObjectMode && fchmod(fd, kSharedObjectMode) != 0) return ErrorFromErrno(errno);
  if (ftruncate(fd, static_cast<off_t>(size)) != 0) return ErrorFromErrno(errno);
  return prepare ? prepare(fd) : ERROR_SUCCESS;
}

// Links the object on fd (a file of this process's in the folder) under path.
DWORD Publish(int fd, const std::string& path) {
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  if (linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0) return ERROR_SUCCESS;
  return errno == EEXIST ? ERROR_ALREADY_EXISTS : ErrorFromErrno(errno);
}

}  // namespace

void SetObjectRefusal(const std::string& text) { t_refusal = text; }
void ClearObjectRefusal() { t_refusal.clear(); }

DWORD SharedObjectGroup(gid_t& gid) {
  const std::string setting = GetSetting("SharedObjectGroup");
  if (setting.empty()) {
    gid = getegid();
    return ERROR_SUCCESS;
  }
  char* end = nullptr;
  const unsigned long n = std::strtoul(setting.c_str(), &end, 10);
  if (end && *end == '\0' && setting[0] != '-' && n < 0xFFFFFFFFul) {
    gid = static_cast<gid_t>(n);
    return ERROR_SUCCESS;
  }
  // The entry holds every member's name: a buffer too small for it (ERANGE) grows, up to a bound.
  std::vector<char> buf(4096);
  for (;;) {
    struct group g;
    struct group* found = nullptr;
    const int err = getgrnam_r(setting.c_str(), &g, buf.data(), buf.size(), &found);
    if (err == 0 && found) {
      gid = found->gr_gid;
      return ERROR_SUCCESS;
    }
    if (err != ERANGE || buf.size() >= kMaxGroupEntry) break;
    buf.resize(buf.size() * 2);
  }
  SetObjectRefusal("setting SharedObjectGroup: \"" + setting + "\" names no group");
  return ERROR_BAD_CONFIGURATION;
}

DWORD CreateSharedObject(const std::string& objectName, uint64_t size, const std::function<DWORD(int fd)>& prepare,
                         int& fd) {
  fd = -1;
  gid_t gid = 0;
  DWORD err = SharedObjectGroup(gid);
  if (err != ERROR_SUCCESS) return err;
  const std::string path = PathOf(objectName);
  // An unnamed file of the folder, or, where the folder cannot make one, a file under a temporary
  // name that nobody else may open.
  std::string temp;
  int made = open(kFolder, O_TMPFILE | O_RDWR | O_CLOEXEC, kSharedObjectMode);
  if (made < 0) {
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return ErrorFromErrno(errno);
    std::random_device random;
    temp = path + ".new" + std::to_string(getpid()) + "." + std::to_string(random());
    made = open(temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kSharedObjectMode);
    if (made < 0) return ErrorFromErrno(errno);
  }
  err = Prepare(made, size, gid, prepare);
  if (err == ERROR_SUCCESS) err = Publish(made, path);
  if (!temp.empty()) unlink(temp.c_str());
  if (err != ERROR_SUCCESS) {
    close(made);
    return err;
  }
  fd = made;
  return ERROR_SUCCESS;
}

DWORD OpenSharedObject(const std::string& objectName, bool writable, int& fd) {
  // Not blocking: a FIFO planted under the name is refused by the check, never waited on.
  fd = shm_open(objectName.c_str(), (writable ? O_RDWR : O_RDONLY) | O_NONBLOCK | O_CLOEXEC, 0);
  if (fd < 0) {
    const int openErr = errno;
    // What stands under the name and cannot be opened is refused and named: an object of another
    // user, or something planted there that no object is (a link, never followed, or a folder,
    // which shm_open reports as EINVAL).
    struct stat st;
    const bool refused =
        openErr == EACCES || openErr == ELOOP || openErr == EISDIR || openErr == EINVAL || openErr == ENXIO;
    if (!refused || lstat(PathOf(objectName).c_str(), &st) != 0) return ErrorFromErrno(openErr);
    SetObjectRefusal(
        Describe(objectName, st, S_ISREG(st.st_mode) ? "not open to this process" : "not a shared-memory object"));
    return ERROR_ACCESS_DENIED;
  }
  DWORD err = CheckSharedObject(fd, objectName);
  if (err != ERROR_SUCCESS) {
    close(fd);
    fd = -1;
  }
  return err;
}

DWORD CheckSharedObject(int fd, const std::string& objectName) {
  struct stat st;
  if (fstat(fd, &st) != 0) return ErrorFromErrno(errno);
  const char* reason = nullptr;
  gid_t gid = 0;
  if (!S_ISREG(st.st_mode)) {
    reason = "not a shared-memory object";
  } else if (st.st_mode & S_IWOTH) {
    reason = "writable by every user";
  } else if (st.st_uid != geteuid() && st.st_uid != 0) {
    DWORD err = SharedObjectGroup(gid);
    if (err != ERROR_SUCCESS) return err;
    if (st.st_gid != gid) reason = "owned by a user outside the sharing group";
  }
  if (!reason) return ERROR_SUCCESS;
  SetObjectRefusal(Describe(objectName, st, reason));
  return ERROR_ACCESS_DENIED;
}

DWORD ApplySharedObjectAccess(int fd) {
  gid_t gid = 0;
  DWORD err = SharedObjectGroup(gid);
  if (err != ERROR_SUCCESS) return err;
  struct stat st;
  if (fstat(fd, &st) != 0) return ErrorFromErrno(errno);
  if (st.st_gid != gid && fchown(fd, static_cast<uid_t>(-1), gid) != 0) return ErrorFromErrno(errno);
  return fchmod(fd, kSharedObjectMode) == 0 ? ERROR_SUCCESS : ErrorFromErrno(errno);
}

}  // namespace cvplatform

extern "C" const char* CVGetObjectRefusal() { return cvplatform::t_refusal.c_str(); }

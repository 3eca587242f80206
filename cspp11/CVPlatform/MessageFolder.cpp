// The user's message folder and the table of registered window messages (see WinUser.h).
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "CVPlatform/MsgLoopInternal.h"
#include "CVPlatform/Settings.h"
#include "CVPlatform/SharedObjectName.h"
#include "CVPlatform/WinBase.h"
#include "CVPlatform/WinUser.h"

namespace cvplatform {
namespace {

constexpr size_t kMaxMessageName = 255;
constexpr UINT kRegisteredCount = CV_LAST_REGISTERED_MESSAGE - CV_FIRST_REGISTERED_MESSAGE + 1;
constexpr off_t kMaxTableSize = static_cast<off_t>(kRegisteredCount) * (kMaxMessageName + 1);

// A folder of the user's own that nobody else can enter: made with 0700 when missing; an
// existing one must be a real folder (not a link), owned by the user, with no access for others.
bool PrivateFolder(const std::string& path) {
  if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
    SetLastError(ErrorFromErrno(errno));
    return false;
  }
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) {
    SetLastError(ErrorFromErrno(errno));
    return false;
  }
  if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 077) != 0) {
    SetLastError(ERROR_ACCESS_DENIED);
    return false;
  }
  return true;
}

std::string BaseFolder() {
  const std::string uid = std::to_string(geteuid());
  const std::string run = "/run/user/" + uid;
  struct stat st;
  if (lstat(run.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 077) == 0)
    return run + "/cspp11";
  return "/tmp/cspp11-" + uid;
}

// The name prefix as a file name: bytes outside [A-Za-z0-9._-] as %XX.
std::string PrefixPart() {
  const std::string prefix = GetSetting("NamePrefix");
  std::string out = "msg";
  if (prefix.empty()) return out;
  out += '-';
  for (unsigned char c : prefix) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
        c == '-') {
      out += static_cast<char>(c);
    } else {
      char hex[4];
      std::snprintf(hex, sizeof(hex), "%%%02X", c);
      out += hex;
    }
  }
  return out.substr(0, 200);
}

bool SameNameIgnoringCase(const std::string& a, const char* b) {
  const size_t n = std::strlen(b);
  if (a.size() != n) return false;
  for (size_t i = 0; i < n; ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Looks the name up in the table file, appending it when it is new; the index of its line, or -1
// with the last error.
long LookUpOrAdd(const std::string& table, const char* name) {
  const int fd = open(table.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    SetLastError(ErrorFromErrno(errno));
    return -1;
  }
  struct FdCloser {
    int fd;
    ~FdCloser() { close(fd); }
  } closer{fd};
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid()) {
    SetLastError(ERROR_ACCESS_DENIED);
    return -1;
  }
  if (flock(fd, LOCK_EX) != 0) {
    SetLastError(ErrorFromErrno(errno));
    return -1;
  }
  if (fstat(fd, &st) != 0 || st.st_size > kMaxTableSize) {
    SetLastError(ERROR_INVALID_DATA);
    return -1;
  }
  std::string content(static_cast<size_t>(st.st_size), '\0');
  size_t got = 0;
  while (got < content.size()) {
    const ssize_t n = pread(fd, &content[got], content.size() - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  content.resize(got);
  long index = 0;
  size_t pos = 0;
  size_t end = content.size();
  // A last line without its line break was cut by a writer that failed: it is not an entry.
  while (pos < content.size()) {
    const size_t nl = content.find('\n', pos);
    if (nl == std::string::npos) {
      end = pos;
      break;
    }
    if (SameNameIgnoringCase(content.substr(pos, nl - pos), name)) return index;
    ++index;
    pos = nl + 1;
  }
  if (index >= static_cast<long>(kRegisteredCount)) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return -1;
  }
  const std::string line = std::string(name) + "\n";
  if (ftruncate(fd, static_cast<off_t>(end)) != 0 ||
      pwrite(fd, line.data(), line.size(), static_cast<off_t>(end)) != static_cast<ssize_t>(line.size())) {
    SetLastError(ErrorFromErrno(errno));
    return -1;
  }
  return index;
}

}  // namespace

bool MessageFolder(std::string& folder) {
  try {
    const std::string base = BaseFolder();
    if (!PrivateFolder(base)) return false;
    const std::string sub = base + "/" + PrefixPart();
    if (!PrivateFolder(sub)) return false;
    folder = sub;
    return true;
  } catch (const std::bad_alloc&) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return false;
  }
}

}  // namespace cvplatform

extern "C" {

UINT RegisterWindowMessageA(LPCSTR lpString) {
  if (!lpString || !*lpString || std::strlen(lpString) > cvplatform::kMaxMessageName ||
      std::strpbrk(lpString, "\r\n") != nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  try {
    std::string folder;
    if (!cvplatform::MessageFolder(folder)) return 0;
    // Values never change once given, so each process keeps what it has learnt.
    static std::mutex cacheLock;
    static std::map<std::string, UINT> cache;
    std::string key = folder + '\n';
    for (const char* p = lpString; *p; ++p) key += (*p >= 'A' && *p <= 'Z') ? static_cast<char>(*p - 'A' + 'a') : *p;
    std::lock_guard<std::mutex> guard(cacheLock);
    auto it = cache.find(key);
    if (it != cache.end()) return it->second;
    const long index = cvplatform::LookUpOrAdd(folder + "/messages", lpString);
    if (index < 0) return 0;
    const UINT value = CV_FIRST_REGISTERED_MESSAGE + static_cast<UINT>(index);
    cache.emplace(key, value);
    return value;
  } catch (const std::bad_alloc&) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return 0;
  }
}

BOOL CVGetMessageFolder(char* szFolder, DWORD cchFolder) {
  std::string folder;
  if (!cvplatform::MessageFolder(folder)) return FALSE;
  if (!szFolder || folder.size() >= cchFolder) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  std::memcpy(szFolder, folder.c_str(), folder.size() + 1);
  return TRUE;
}

}  // extern "C"

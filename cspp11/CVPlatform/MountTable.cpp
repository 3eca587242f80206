// The mount table behind the volume notifications.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <sstream>

#include "CVPlatform/DeviceSources.h"

namespace cvplatform {
namespace {

constexpr size_t kMaxMountTable = 4u << 20;

// A plain table, not a set: the device watcher reads mount tables up to its end, and a table with
// nothing to destroy cannot be gone under it while the process exits.
constexpr const char* kPseudo[] = {"proc",    "sysfs",   "devpts",   "devtmpfs",   "tmpfs",      "cgroup",
                                   "cgroup2", "mqueue",  "debugfs",  "tracefs",    "securityfs", "pstore",
                                   "bpf",     "autofs",  "configfs", "fusectl",    "hugetlbfs",  "binfmt_misc",
                                   "nsfs",    "overlay", "ramfs",    "rpc_pipefs", "efivarfs",   "selinuxfs"};

bool IsPseudoFileSystem(const std::string& type) {
  for (const char* szPseudo : kPseudo)
    if (type == szPseudo) return true;
  return false;
}

}  // namespace

std::set<std::string> ParseMountTable(const std::string& text) {
  std::set<std::string> mounts;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string id, parent, devno, root, point;
    if (!(fields >> id >> parent >> devno >> root >> point)) continue;
    const size_t sep = line.find(" - ");
    if (sep == std::string::npos) continue;
    std::istringstream tail(line.substr(sep + 3));
    std::string type;
    if (!(tail >> type) || IsPseudoFileSystem(type)) continue;
    mounts.insert(point);
  }
  return mounts;
}

namespace {

// Reads a whole file from its start through an open descriptor (bounded).
bool ReadAll(int fd, std::string& text) {
  text.clear();
  if (lseek(fd, 0, SEEK_SET) < 0) return false;
  char buf[8192];
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    text.append(buf, static_cast<size_t>(n));
    if (text.size() > kMaxMountTable) return false;
  }
}

}  // namespace

bool ReadMountTable(const std::string& path, int fd, std::set<std::string>& mounts) {
  std::string text;
  bool ok;
  if (fd >= 0) {
    ok = ReadAll(fd, text);
  } else {
    const int own = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (own < 0) return false;
    ok = ReadAll(own, text);
    close(own);
  }
  if (ok) mounts = ParseMountTable(text);
  return ok;
}

}  // namespace cvplatform

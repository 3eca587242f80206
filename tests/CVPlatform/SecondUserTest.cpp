// Named mutexes and file mappings against a second local user: run as root, the other user's
// processes are this test program started again through setpriv as nobody (65534) or daemon (1).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>

#include "CVPlatform/CNamedMutex.h"
#include "CVPlatform/WinBase.h"
#include "ChildProcess.h"
#include "support/TestEnvironment.h"

namespace {

constexpr uint32_t kPattern = 0x5AC3E11Fu;

std::string UniqueName(const char* base) {
  static int counter = 0;
  return std::string(base) + std::to_string(getpid()) + "_" + std::to_string(++counter);
}

std::string MappingPath(const std::string& name) { return testsupport::SharedObjectPath("f." + name); }
std::string MutexPath(const std::string& name) { return testsupport::SharedObjectPath("m." + name); }

// ---- Child modes (run as the other user) ----------------------------------------------------------

// Every way in to a mapping and a mutex of the first user: 0 when all of them are refused, else the
// number of the first one that got through.
int Attack(const std::vector<std::string>& args) {
  const std::string& name = args.at(0);
  const std::string paths[] = {MappingPath(name), MutexPath(name)};
  for (const std::string& path : paths) {
    int fd = open(path.c_str(), O_RDWR | O_NONBLOCK);
    if (fd >= 0 || errno != EACCES) return 1;  // a writer could cut it, forge bytes or robust-list links
    fd = open(path.c_str(), O_RDONLY | O_NONBLOCK);
    if (fd >= 0 || errno != EACCES) return 2;  // a reader could read the PIN cache
    if (truncate(path.c_str(), 0) == 0) return 3;
    if (unlink(path.c_str()) == 0) return 4;
  }
  HANDLE h = OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, name.c_str());
  if (h || GetLastError() != ERROR_ACCESS_DENIED) return 5;
  h = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, name.c_str());
  if (h || GetLastError() != ERROR_ACCESS_DENIED) return 6;
  h = CreateMutexA(nullptr, FALSE, ("Global\\" + name).c_str());
  if (h || GetLastError() != ERROR_ACCESS_DENIED) return 7;
  if (std::strstr(CVGetObjectRefusal(), "owner 0,") == nullptr) return 8;
  return 0;
}

// Plants objects under the names the first user is about to use: a mapping that anyone may write
// (one byte long: a process that mapped it would die of SIGBUS), a mutex block with a state word that
// is no state, and one made for this user alone. 0 when all were made.
int Plant(const std::vector<std::string>& args) {
  const std::string& name = args.at(0);
  int fd = open(MappingPath(name).c_str(), O_RDWR | O_CREAT | O_EXCL, 0666);
  if (fd < 0 || fchmod(fd, 0666) != 0 || ftruncate(fd, 1) != 0) return 1;
  close(fd);
  fd = open(MutexPath(name).c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
  cvplatform::SharedMutexBlock block;
  std::memset(&block, 0xA5, sizeof block);
  if (fd < 0 || pwrite(fd, &block, sizeof block, 0) != static_cast<ssize_t>(sizeof block)) return 2;
  close(fd);
  return 0;
}

// Makes (args: name, "make", ready fd, hold fd) or opens (args: name, "open") a mapping and a mutex.
// The maker writes the pattern, tells the parent on the ready pipe and keeps both until the hold
// pipe closes. The opener reads the pattern and takes the mutex. 0 on success; 10 + the step that
// failed otherwise, 20 when the objects were refused.
int Share(const std::vector<std::string>& args) {
  const std::string& name = args.at(0);
  const bool make = args.at(1) == "make";
  HANDLE mapping = make ? CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, name.c_str())
                        : OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, name.c_str());
  if (!mapping) return GetLastError() == ERROR_ACCESS_DENIED ? 20 : 11;
  auto* view = static_cast<uint32_t*>(MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, 0));
  if (!view) return 12;
  HANDLE mutex = CreateMutexA(nullptr, FALSE, ("Global\\" + name).c_str());
  if (!mutex) return GetLastError() == ERROR_ACCESS_DENIED ? 20 : 13;
  if (WaitForSingleObject(mutex, 5000) != WAIT_OBJECT_0) return 14;
  if (make) {
    *view = kPattern;
  } else if (*view != kPattern) {
    return 15;
  }
  ReleaseMutex(mutex);
  if (make) {
    const int ready = std::stoi(args.at(2)), hold = std::stoi(args.at(3));
    char c = 'r';
    if (write(ready, &c, 1) != 1) return 16;
    while (read(hold, &c, 1) > 0) {
    }
  }
  return 0;
}

int Probe(const std::vector<std::string>&) { return getuid() == 65534 ? 0 : 1; }

const bool kModes = childprocess::RegisterMode("second-user-probe", Probe) &&
                    childprocess::RegisterMode("second-user-attack", Attack) &&
                    childprocess::RegisterMode("second-user-plant", Plant) &&
                    childprocess::RegisterMode("second-user-share", Share);

// ---- The parent side --------------------------------------------------------------------------

struct User {
  unsigned uid;
  unsigned gid;
  const char* groups;       // supplementary groups for setpriv, or null for none
  const char* sharedGroup;  // the setting SharedObjectGroup, or null for the default
};
const User kNobody{65534, 65534, nullptr, nullptr};

class SecondUser : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run processes of other users";
    ASSERT_EQ(0, access("/usr/bin/setpriv", X_OK)) << "setpriv (util-linux) is needed for the second-user tests";
    ASSERT_EQ(0, childprocess::Wait(Run(kNobody, "second-user-probe", {})))
        << "this test program cannot run as nobody: its folders must be open to other users";
  }
  void TearDown() override {
    for (const std::string& f : m_files) unlink(f.c_str());
  }

  // Starts a child mode as the user, with a configuration of its own that it can read.
  pid_t Run(const User& user, const std::string& mode, const std::vector<std::string>& args,
            const std::vector<int>& keepFds = {}) {
    const std::string config =
        "/tmp/cspp11-second-user-" + std::to_string(getpid()) + "-" + std::to_string(m_files.size()) + ".conf";
    {
      std::ofstream out(config);
      out << "NamePrefix = " << testsupport::NamePrefix() << "\n";
      out << "RegistryRoot =\n";
      if (user.sharedGroup) out << "SharedObjectGroup = " << user.sharedGroup << "\n";
    }
    chmod(config.c_str(), 0644);
    m_files.push_back(config);
    std::vector<std::string> launcher = {"/usr/bin/setpriv", "--reuid=" + std::to_string(user.uid),
                                         "--regid=" + std::to_string(user.gid)};
    launcher.push_back(user.groups ? std::string("--groups=") + user.groups : std::string("--clear-groups"));
    return childprocess::ExecThrough(launcher, mode, args, keepFds, {{"CSPP11_CONFIG", config}});
  }

  void Planted(const std::string& name) {
    m_files.push_back(MappingPath(name));
    m_files.push_back(MutexPath(name));
  }

  std::vector<std::string> m_files;
};

TEST_F(SecondUser, ReachesNoMappingOrMutexOfThisUser) {
  const std::string name = UniqueName("Victim");
  HANDLE mapping = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, name.c_str());
  ASSERT_NE(nullptr, mapping);
  auto* view = static_cast<volatile uint32_t*>(MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, 0));
  ASSERT_NE(nullptr, view);
  view[0] = kPattern;
  HANDLE mutex = CreateMutexA(nullptr, FALSE, ("Global\\" + name).c_str());
  ASSERT_NE(nullptr, mutex);
  // As the system makes them: with the security step after the creation.
  ASSERT_TRUE(CVSetPermissiveSecurity(mapping));
  ASSERT_TRUE(CVSetPermissiveSecurity(mutex));

  EXPECT_EQ(0, childprocess::Wait(Run(kNobody, "second-user-attack", {name})));

  // Everything as it was: the size (no SIGBUS), the bytes, and a working mutex.
  struct stat st {};
  ASSERT_EQ(0, stat(MappingPath(name).c_str(), &st));
  EXPECT_EQ(4096, st.st_size);
  EXPECT_EQ(kPattern, view[0]);
  EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(mutex, 0));
  EXPECT_TRUE(ReleaseMutex(mutex));
  UnmapViewOfFile(const_cast<uint32_t*>(view));
  CloseHandle(mapping);
  CloseHandle(mutex);
}

TEST_F(SecondUser, ObjectsPlantedUnderOurNamesAreRefusedAndNamed) {
  const std::string name = UniqueName("Planted");
  Planted(name);
  ASSERT_EQ(0, childprocess::Wait(Run(kNobody, "second-user-plant", {name})));

  HANDLE mapping = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, name.c_str());
  EXPECT_EQ(nullptr, mapping);
  EXPECT_EQ(ERROR_ACCESS_DENIED, GetLastError());
  const std::string refusal = CVGetObjectRefusal();
  EXPECT_NE(std::string::npos, refusal.find("f." + name)) << refusal;
  EXPECT_NE(std::string::npos, refusal.find("owner 65534, group 65534, mode 0666")) << refusal;
  EXPECT_EQ(nullptr, OpenFileMappingA(FILE_MAP_READ, FALSE, name.c_str()));

  // The mutex block is the other user's alone (mode 0600): not one of ours however it reads.
  EXPECT_EQ(nullptr, CreateMutexA(nullptr, FALSE, ("Global\\" + name).c_str()));
  EXPECT_EQ(ERROR_ACCESS_DENIED, GetLastError());
  EXPECT_NE(std::string::npos, std::string(CVGetObjectRefusal()).find("owner 65534, group 65534, mode 0600"))
      << CVGetObjectRefusal();
}

TEST_F(SecondUser, ProcessesOfOneUserAndOfOneGroupWithTheSettingShareEveryObject) {
  const User kDaemonInNogroup{1, 1, "65534", "nogroup"};
  const User kDaemonWithoutSetting{1, 1, "65534", nullptr};
  const struct {
    const User* opener;
    int expected;
  } cases[] = {{&kNobody, 0}, {&kDaemonInNogroup, 0}, {&kDaemonWithoutSetting, 20}};
  for (const auto& c : cases) {
    const std::string name = UniqueName("Shared");
    childprocess::Pipe ready, hold;
    pid_t maker =
        Run(kNobody, "second-user-share", {name, "make", std::to_string(ready.writeFd), std::to_string(hold.readFd)},
            {ready.writeFd, hold.readFd});
    ready.CloseWrite();
    hold.CloseRead();
    char byte = 0;
    ASSERT_TRUE(ready.ReadByte(byte)) << "the maker failed: " << childprocess::Wait(maker);
    struct stat st {};
    ASSERT_EQ(0, stat(MappingPath(name).c_str(), &st));
    EXPECT_EQ(0660u, st.st_mode & 0777);
    EXPECT_EQ(65534u, st.st_gid);
    EXPECT_EQ(c.expected, childprocess::Wait(Run(*c.opener, "second-user-share", {name, "open"})))
        << "opener uid " << c.opener->uid;
    hold.CloseWrite();
    EXPECT_EQ(0, childprocess::Wait(maker));
    unlink(MutexPath(name).c_str());
  }
}

}  // namespace

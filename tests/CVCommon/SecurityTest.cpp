// Named-mutex creation rule, object security and the access list helpers.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "CVCommon/CVSecurity.h"
#include "CVPlatform/Settings.h"
#include "CVPlatform/WinBase.h"
#include "LogTestUtil.h"

namespace {

// Checks mutex creation, object security and access lists against the file system: named mutexes
// and mappings show up as files in /dev/shm, and the mode bits read there tell which security an
// object received. A test of a mode takes a fresh name, makes its call and then compares the
// file's mode as octal text. Tests of failures point the log manager at an empty folder, read
// QM_0.log back and end with LogShutdown. The umask, the settings and the log manager belong to
// the whole process, so a test that changes one of them puts it back before the next test.
std::string Mode(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return "missing";
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(st.st_mode & 07777));
  return text;
}

// Mutex files carry "m." and mapping files "f." after the run's prefix, so a mutex and a mapping
// of the same name are two different files.
std::string MutexMode(const std::string& name) { return Mode("/dev/shm/" + testsupport::NamePrefix() + "m." + name); }
std::string MappingMode(const std::string& name) { return Mode("/dev/shm/" + testsupport::NamePrefix() + "f." + name); }

// Reads a binary SID: revision in byte 0, count of sub-authorities in byte 1, a six-byte
// big-endian authority from byte 2, then 32-bit values in host order from byte 8. Authority 5 with
// the values 32 and 544 becomes "S-1-5-32-544".
std::string SidText(const BYTE* sid) {
  uint64_t authority = 0;
  for (int i = 0; i < 6; ++i) authority = (authority << 8) | sid[2 + i];
  std::string text = "S-" + std::to_string(sid[0]) + "-" + std::to_string(authority);
  for (int i = 0; i < sid[1]; ++i) {
    uint32_t sub = 0;
    std::memcpy(&sub, sid + 8 + 4 * i, 4);
    text += "-" + std::to_string(sub);
  }
  return text;
}

// Named objects outlive their handles: every run of a test takes names of its own.
std::string Fresh(const char* base) {
  // The process id separates one run from the next and the counter separates calls within a run:
  // "AdvNew" in process 812 may become "AdvNew812_1".
  static int counter = 0;
  return std::string(base) + std::to_string(getpid()) + "_" + std::to_string(++counter);
}

// umask() sets the new mask and returns the old one, so the initialiser does both steps. The
// destructor also runs when an ASSERT leaves the test early.
class UmaskScope {
 public:
  explicit UmaskScope(mode_t mask) : old_(umask(mask)) {}
  ~UmaskScope() { umask(old_); }

 private:
  mode_t old_;
};

TEST(CVCreateMutexAdv, NewMutexIsSharedWithItsGroupWhateverTheUmask) {
  // This mask removes the group bits at file creation: 0660 & ~077 is 0600. Finding 0660 below
  // therefore means the mode was set apart from the creation.
  UmaskScope strict(077);
  const std::string name = Fresh("AdvNew");
  HANDLE h = CVCreateMutexAdv(nullptr, FALSE, name.c_str());
  ASSERT_NE(nullptr, h);
  EXPECT_EQ(0u, GetLastError());
  EXPECT_EQ("0660", MutexMode(name));
  CloseHandle(h);
}

TEST(CVCreateMutexAdv, ExistingMutexKeepsItsSecurity) {
  const std::string name = Fresh("AdvOld");
  // Created directly under the "Global\" spelling, while the second call passes the bare name.
  // ERROR_ALREADY_EXISTS shows that both reach the same object.
  HANDLE first = CreateMutexA(nullptr, FALSE, ("Global\\" + name).c_str());
  ASSERT_NE(nullptr, first);
  ASSERT_EQ(0, chmod(testsupport::SharedObjectPath("m." + name).c_str(), 0600));  // narrowed by its owner
  HANDLE second = CVCreateMutexAdv(nullptr, FALSE, name.c_str());
  ASSERT_NE(nullptr, second);
  EXPECT_EQ(ERROR_ALREADY_EXISTS, GetLastError());
  // Would read 0660 if the security were applied to a mutex that already existed.
  EXPECT_EQ("0600", MutexMode(name));
  CloseHandle(second);
  CloseHandle(first);
}

TEST(CVCreateMutexAdv, PlainNameWhenTheGlobalNamespaceIsDenied) {
  cvplatform::SetSetting("DenyGlobalNamespace", "1");
  const std::string name = Fresh("AdvPlain");
  HANDLE h = CVCreateMutexAdv(nullptr, TRUE, name.c_str());
  // Taken before the setting is reset, because a later call may overwrite the last error. The
  // reset in turn comes before the first ASSERT, so a failure here does not leave the denial on
  // for the following tests.
  const DWORD error = GetLastError();
  cvplatform::SetSetting("DenyGlobalNamespace", nullptr);
  ASSERT_NE(nullptr, h);
  EXPECT_EQ(0u, error);
  EXPECT_EQ("0660", MutexMode(name));  // still given the security when new
  EXPECT_TRUE(ReleaseMutex(h));        // the initial owner was honoured
  CloseHandle(h);
}

// A mutex that another process could tamper with is refused under both spellings, and the log
// says which object it was, whose and with what mode.
TEST(CVCreateMutexAdv, ARefusedMutexIsLoggedWithItsOwnerAndMode) {
  const std::string name = Fresh("AdvPlanted");
  const std::string path = testsupport::SharedObjectPath("m." + name);
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
  ASSERT_GE(fd, 0);
  // The mode given to open() is filtered by the umask; fchmod is not, so the file is 0666 under
  // any mask.
  ASSERT_EQ(0, fchmod(fd, 0666));
  close(fd);
  const std::string folder = logtest::FreshFolder("refused");
  logtest::Configured(folder, "QM", 0, 2, 2, 0, 1);
  EXPECT_EQ(nullptr, CVCreateMutexAdv(nullptr, FALSE, name.c_str()));
  EXPECT_EQ(ERROR_ACCESS_DENIED, GetLastError());
  // The refused call gave no handle to close, so the file is removed by hand.
  unlink(path.c_str());
  const auto lines = logtest::Lines(logtest::ReadFile(folder + "/QM_0.log"));
  // One line is expected although the name is tried under two spellings.
  ASSERT_EQ(1u, lines.size());
  EXPECT_NE(std::string::npos, lines[0].find("ERR - Mutex " + name + " refused: shared object")) << lines[0];
  EXPECT_NE(std::string::npos, lines[0].find("m." + name + "\": owner " + std::to_string(geteuid()))) << lines[0];
  EXPECT_NE(std::string::npos, lines[0].find("mode 0666: writable by every user")) << lines[0];
  LogShutdown();
}

TEST(CVCreateMutexAdv, OtherFailuresAndTooLongNames) {
  // Cleared first, so that the code read after the refusal comes from this call. The lengths 253
  // and 252 test the limit from both sides.
  SetLastError(0);
  EXPECT_EQ(nullptr, CVCreateMutexAdv(nullptr, FALSE, std::string(253, 'n').c_str()));
  EXPECT_EQ(ERROR_INVALID_PARAMETER, GetLastError());
  HANDLE longest = CVCreateMutexAdv(nullptr, FALSE, std::string(252, 'n').c_str());
  EXPECT_NE(nullptr, longest);
  if (longest) CloseHandle(longest);
  HANDLE unnamed = CVCreateMutexAdv(nullptr, FALSE, nullptr);
  EXPECT_NE(nullptr, unnamed);
  if (unnamed) CloseHandle(unnamed);
}

TEST(CVCreateMutexAdv, AnotherUserIsRefusedANewMutex) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as a second user";
  const std::string name = Fresh("AdvShared");
  HANDLE h = CVCreateMutexAdv(nullptr, FALSE, name.c_str());
  ASSERT_NE(nullptr, h);
  const pid_t pid = fork();
  if (pid == 0) {
    // The group has to change first: once setuid has given up root, setgid to another group would
    // be refused.
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(3);
    HANDLE other = CVCreateMutexAdv(nullptr, FALSE, name.c_str());
    // The child reports through its exit code alone: 0 for access denied, 1 for a handle it should
    // not get, 2 for another error and 3 when the identity could not be changed. _exit keeps the
    // exit handlers inherited from the parent from running here.
    _exit(other ? 1 : GetLastError() == ERROR_ACCESS_DENIED ? 0 : 2);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(0, WEXITSTATUS(status));
  CloseHandle(h);
}

TEST(SetObjectSecurity, MappingsMutexesAndFailures) {
  UmaskScope strict(077);
  EXPECT_EQ(0, SetObjectSecurity(nullptr, SE_KERNEL_OBJECT));
  const std::string name = Fresh("SecMap");
  HANDLE mapping = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, name.c_str());
  ASSERT_NE(nullptr, mapping);
  // Starts from a mode other than the expected one, so the 0660 below can come only from
  // SetObjectSecurity.
  ASSERT_EQ(0, chmod(testsupport::SharedObjectPath("f." + name).c_str(), 0600));
  EXPECT_EQ(1, SetObjectSecurity(mapping, SE_KERNEL_OBJECT));
  EXPECT_EQ("0660", MappingMode(name));
  CloseHandle(mapping);

  // A handle of another kind cannot take the security: the failure is logged without location.
  const std::string folder = logtest::FreshFolder("security");
  logtest::Configured(folder, "QM", 0, 2, 2, 0, 1);
  HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  ASSERT_NE(nullptr, event);
  EXPECT_EQ(0, SetObjectSecurity(event, SE_KERNEL_OBJECT));
  CloseHandle(event);
  const auto lines = logtest::Lines(logtest::ReadFile(folder + "/QM_0.log"));
  ASSERT_EQ(1u, lines.size());
  EXPECT_NE(std::string::npos, lines[0].find(" -  - ERR - SetSecurityInfo Failed. ErrorCode = 6")) << lines[0];
  LogShutdown();
}

TEST(GetEveryoneDacl, FourFullAccessEntriesCached) {
  PCV_ACL acl = GetEveryoneDacl();
  ASSERT_NE(nullptr, acl);
  // The same pointer comes back, so callers share one list and must not free or alter it.
  EXPECT_EQ(acl, GetEveryoneDacl());
  EXPECT_EQ(2, acl->AclRevision);
  ASSERT_EQ(4, acl->AceCount);
  ASSERT_LE(acl->AclSize, 200);
  // Entries follow the header without gaps: type, flags, a 16-bit size, a 32-bit mask, then the
  // SID at offset 8. For S-1-1-0 the SID takes 8 + 4 = 12 bytes and the entry 20, which is how far
  // the walk then moves.
  const BYTE* at = reinterpret_cast<const BYTE*>(acl) + sizeof(CV_ACL);
  const BYTE* end = reinterpret_cast<const BYTE*>(acl) + acl->AclSize;
  const std::string expected[] = {"S-1-1-0", "S-1-5-32-544", "S-1-5-18", "S-1-22-1-" + std::to_string(geteuid())};
  for (const auto& sid : expected) {
    ASSERT_LT(at + 8, end);
    WORD size = 0;
    DWORD mask = 0;
    std::memcpy(&size, at + 2, 2);
    std::memcpy(&mask, at + 4, 4);
    EXPECT_EQ(0, at[0]);  // access allowed
    EXPECT_EQ(0, at[1]);  // no inheritance
    EXPECT_EQ(GENERIC_ALL, mask);
    EXPECT_EQ(sid, SidText(at + 8));
    EXPECT_EQ(size, 8 + GetSidLength(const_cast<BYTE*>(at + 8)));
    at += size;
  }
  // The entry sizes must add up to AclSize exactly, with no bytes left over.
  EXPECT_EQ(end, at);
}

TEST(SecurityHelpers, NamedObjectsAndAccounts) {
  // Results are 1 for success, 0 for a path that does not exist and 0xFFFFFFFF for null, so a
  // plain non-zero test would take null for success.
  EXPECT_EQ(0xFFFFFFFFu, SetNamedObjectDacl(nullptr));
  const std::string folder = logtest::FreshFolder("dacl");
  const std::string file = folder + "/object";
  logtest::WriteFile(file, "x");
  std::filesystem::permissions(file, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_EQ(1u, SetNamedObjectDacl(file.c_str()));
  EXPECT_EQ("0666", Mode(file));
  EXPECT_EQ(1u, SetNamedObjectDacl(folder.c_str()));
  EXPECT_EQ("0777", Mode(folder));
  EXPECT_EQ(0u, SetNamedObjectDacl((folder + "/none").c_str()));
  EXPECT_NE(0, LoadWindowsExtendFuncs());

  PCV_SID user = nullptr;
  ASSERT_EQ(1, GetCurrentUserSid(&user));
  EXPECT_EQ("S-1-22-1-" + std::to_string(geteuid()), SidText(static_cast<BYTE*>(user)));
  // The SID is allocated for the caller, who releases it with free(); the same holds for
  // GetAccountSid below.
  std::free(user);
  const struct {
    const char* name;
    const char* sid;
  } accounts[] = {{"Everyone", "S-1-1-0"}, {"administrators", "S-1-5-32-544"}, {"SYSTEM", "S-1-5-18"},
                  {"root", "S-1-22-1-0"},  {"no-such-account-here", nullptr},  {nullptr, nullptr}};
  for (const auto& a : accounts) {
    PCV_SID sid = GetAccountSid(a.name);
    if (!a.sid) {
      EXPECT_EQ(nullptr, sid);
      continue;
    }
    ASSERT_NE(nullptr, sid) << a.name;
    EXPECT_EQ(a.sid, SidText(static_cast<BYTE*>(sid)));
    std::free(sid);
  }
}

}  // namespace

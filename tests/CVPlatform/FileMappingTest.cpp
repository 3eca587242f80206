// Named file mappings between real processes, and the creator decided under a race.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "CVPlatform/ChildProcess.h"
#include "CVPlatform/Settings.h"
#include "CVPlatform/WinBase.h"
#include "support/TestEnvironment.h"

namespace {

using childprocess::Pipe;

std::string UniqueName(const char* base) {
  static int counter = 0;
  return std::string(base) + "-" + std::to_string(getpid()) + "-" + std::to_string(++counter);
}

const DWORD kSize = 1 << 20;

// Child mode: wait for the start signal on a pipe, then create the mutex and the mapping of a
// name and count itself in; report, and hold both until the release pipe closes. Exit code: bit 0
// set when this process created the mutex, bit 1 when it created the mapping; 100 and up on failure.
int RaceChild(const std::vector<std::string>& args) {
  if (args.size() != 4) return 100;
  int startFd = std::atoi(args[0].c_str()), reportFd = std::atoi(args[1].c_str());
  int releaseFd = std::atoi(args[2].c_str());
  const std::string& name = args[3];
  char c;
  while (read(startFd, &c, 1) < 0) {
  }
  HANDLE m = CreateMutexA(nullptr, FALSE, ("Global\\" + name).c_str());
  if (!m) return 101;
  int result = GetLastError() == ERROR_SUCCESS ? 1 : 0;
  HANDLE f = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, kSize, name.c_str());
  if (!f) return 102;
  DWORD err = GetLastError();
  if (err == ERROR_SUCCESS)
    result |= 2;
  else if (err != ERROR_ALREADY_EXISTS)
    return 103;
  auto* view = static_cast<unsigned char*>(MapViewOfFile(f, FILE_MAP_ALL_ACCESS, 0, 0, 0));
  if (!view) return 104;
  // Every process counts itself in under the mutex; the creator's zero fill must not wipe a count.
  if (WaitForSingleObject(m, 10000) != WAIT_OBJECT_0) return 105;
  view[kSize - 1]++;
  ReleaseMutex(m);
  if (write(reportFd, "1", 1) != 1) return 106;
  while (read(releaseFd, &c, 1) < 0) {
  }
  UnmapViewOfFile(view);
  CloseHandle(f);
  CloseHandle(m);
  return result;
}

// Child mode: open a mapping by name and check the text the parent wrote, then answer.
int ReaderChild(const std::vector<std::string>& args) {
  if (args.size() != 2) return 100;
  HANDLE f = OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, args[0].c_str());
  if (!f) return 101;
  auto* view = static_cast<char*>(MapViewOfFile(f, FILE_MAP_ALL_ACCESS, 0, 0, 4096));
  if (!view) return 102;
  if (std::strcmp(view, args[1].c_str()) != 0) return 103;
  std::strcpy(view + 2048, "answer from the child");
  UnmapViewOfFile(view);
  CloseHandle(f);
  return 0;
}

const bool kModes = childprocess::RegisterMode("race", RaceChild) && childprocess::RegisterMode("reader", ReaderChild);

}  // namespace

TEST(FileMapping, ANewMappingIsZeroFilledAndAnOpenedOneSharesItsBytes) {
  std::string name = UniqueName("CacheBlock");
  HANDLE first = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 8192, name.c_str());
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  auto* a = static_cast<unsigned char*>(MapViewOfFile(first, FILE_MAP_ALL_ACCESS, 0, 0, 0));
  ASSERT_NE(a, nullptr);
  for (int i = 0; i < 8192; ++i) ASSERT_EQ(a[i], 0) << i;
  a[100] = 0x5A;
  HANDLE second = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 8192, name.c_str());
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  auto* b = static_cast<unsigned char*>(MapViewOfFile(second, FILE_MAP_ALL_ACCESS, 0, 0, 8192));
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b[100], 0x5A);
  EXPECT_TRUE(CloseHandle(first));
  a[101] = 0x33;  // a view outlives its handle
  EXPECT_EQ(b[101], 0x33);
  EXPECT_TRUE(UnmapViewOfFile(a));
  EXPECT_TRUE(UnmapViewOfFile(b));
  EXPECT_FALSE(UnmapViewOfFile(b));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_ADDRESS);
  CloseHandle(second);
}

TEST(FileMapping, ArgumentsAndAccessAreChecked) {
  std::string name = UniqueName("Checked");
  EXPECT_EQ(OpenFileMappingA(FILE_MAP_READ, FALSE, name.c_str()), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 0, name.c_str()), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(CreateFileMappingA(nullptr, nullptr, PAGE_READWRITE, 0, 4096, name.c_str()), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);

  HANDLE f = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, name.c_str());
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(MapViewOfFile(f, FILE_MAP_ALL_ACCESS, 0, 0, 4097), nullptr);  // past the end
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(MapViewOfFile(f, FILE_MAP_ALL_ACCESS, 0, 4096, 0), nullptr);
  EXPECT_EQ(MapViewOfFile(f, FILE_MAP_ALL_ACCESS, 0, 10, 1), nullptr);  // unaligned offset
  HANDLE readOnly = OpenFileMappingA(FILE_MAP_READ, FALSE, name.c_str());
  ASSERT_NE(readOnly, nullptr);
  EXPECT_EQ(MapViewOfFile(readOnly, FILE_MAP_WRITE, 0, 0, 0), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  void* view = MapViewOfFile(readOnly, FILE_MAP_READ, 0, 0, 0);
  EXPECT_NE(view, nullptr);
  UnmapViewOfFile(view);
  CloseHandle(readOnly);
  CloseHandle(f);

  // An unnamed mapping is private memory of its own.
  HANDLE anon = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, nullptr);
  ASSERT_NE(anon, nullptr);
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  auto* p = static_cast<unsigned char*>(MapViewOfFile(anon, FILE_MAP_ALL_ACCESS, 0, 0, 0));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p[4095], 0);
  UnmapViewOfFile(p);
  CloseHandle(anon);
}

TEST(FileMapping, WrittenByOneProcessReadByAnother) {
  std::string name = UniqueName("Shared");
  HANDLE f = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, name.c_str());
  ASSERT_NE(f, nullptr);
  auto* view = static_cast<char*>(MapViewOfFile(f, FILE_MAP_ALL_ACCESS, 0, 0, 0));
  ASSERT_NE(view, nullptr);
  std::strcpy(view, "written by the parent");
  pid_t child = childprocess::Exec("reader", {name, "written by the parent"});
  EXPECT_EQ(childprocess::Wait(child), 0);
  EXPECT_STREQ(view + 2048, "answer from the child");

  // And the other way: a forked child creates nothing new and writes what the parent reads.
  pid_t writer = childprocess::Fork([&] {
    HANDLE h = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, name.c_str());
    if (!h || GetLastError() != ERROR_ALREADY_EXISTS) return 1;
    auto* v = static_cast<char*>(MapViewOfFile(h, FILE_MAP_WRITE, 0, 0, 0));
    if (!v) return 2;
    std::strcpy(v + 1024, "from the forked child");
    return 0;
  });
  EXPECT_EQ(childprocess::Wait(writer), 0);
  EXPECT_STREQ(view + 1024, "from the forked child");
  UnmapViewOfFile(view);
  CloseHandle(f);
}

TEST(FileMapping, ExactlyOneOfManyRacingProcessesCreatesTheObjects) {
  const int kProcesses = 12;
  for (int round = 0; round < 3; ++round) {
    std::string name = UniqueName("Race");
    Pipe start, report, release;
    std::vector<pid_t> children;
    for (int i = 0; i < kProcesses; ++i)
      children.push_back(childprocess::Exec(
          "race", {std::to_string(start.readFd), std::to_string(report.writeFd), std::to_string(release.readFd), name},
          {start.readFd, report.writeFd, release.readFd}));
    start.CloseWrite();  // every child's read returns at once
    report.CloseWrite();
    int reported = 0;
    char c;
    while (reported < kProcesses && report.ReadByte(c)) ++reported;
    EXPECT_EQ(reported, kProcesses);
    // Every child holds the mapping now: it has one count from each.
    HANDLE f = OpenFileMappingA(FILE_MAP_READ, FALSE, name.c_str());
    EXPECT_NE(f, nullptr);
    if (f) {
      auto* view = static_cast<unsigned char*>(MapViewOfFile(f, FILE_MAP_READ, 0, 0, 0));
      EXPECT_NE(view, nullptr);
      if (view) {
        EXPECT_EQ(view[kSize - 1], kProcesses);
      }
      UnmapViewOfFile(view);
      CloseHandle(f);
    }
    release.CloseWrite();
    int mutexCreators = 0, mappingCreators = 0;
    for (pid_t pid : children) {
      int rc = childprocess::Wait(pid);
      ASSERT_LT(rc, 4) << "child failed with " << rc;
      mutexCreators += rc & 1;
      mappingCreators += (rc >> 1) & 1;
    }
    EXPECT_EQ(mutexCreators, 1);
    EXPECT_EQ(mappingCreators, 1);
  }
}

TEST(FileMapping, WithoutTheLifetimeSettingAMappingKeepsItsBytesAfterItsLastHandle) {
  cvplatform::SetSetting("SharedMappingLifetime", "0");
  struct Restore {
    ~Restore() { cvplatform::SetSetting("SharedMappingLifetime", nullptr); }
  } restore;
  std::string name = UniqueName("Kept");
  HANDLE f = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, name.c_str());
  ASSERT_NE(f, nullptr);
  auto* v = static_cast<unsigned char*>(MapViewOfFile(f, FILE_MAP_ALL_ACCESS, 0, 0, 0));
  ASSERT_NE(v, nullptr);
  v[1] = 0x11;
  UnmapViewOfFile(v);
  CloseHandle(f);
  f = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, name.c_str());
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  v = static_cast<unsigned char*>(MapViewOfFile(f, FILE_MAP_READ, 0, 0, 0));
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v[1], 0x11);
  UnmapViewOfFile(v);
  CloseHandle(f);
}

TEST(FileMapping, AMappingLivesWhileAHandleOrViewOfAnyProcessHoldsIt) {
  cvplatform::SetSetting("SharedMappingLifetime", "1");
  struct Restore {
    ~Restore() { cvplatform::SetSetting("SharedMappingLifetime", nullptr); }
  } restore;
  std::string name = UniqueName("Lifetime");
  auto createIn = [&](bool& created) {
    HANDLE h = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, name.c_str());
    created = GetLastError() == ERROR_SUCCESS;
    return h;
  };
  bool created = false;
  HANDLE f = createIn(created);
  ASSERT_NE(f, nullptr);
  EXPECT_TRUE(created);
  auto* view = static_cast<unsigned char*>(MapViewOfFile(f, FILE_MAP_ALL_ACCESS, 0, 0, 0));
  ASSERT_NE(view, nullptr);
  view[7] = 0x77;
  ASSERT_TRUE(CloseHandle(f));  // the view still holds it
  // Another process finds it and its byte; its forked copy of this process's view changes nothing.
  pid_t child = childprocess::Fork([&] {
    bool made = true;
    HANDLE h = createIn(made);
    if (!h || made) return 1;
    auto* v = static_cast<unsigned char*>(MapViewOfFile(h, FILE_MAP_READ, 0, 0, 0));
    if (!v || v[7] != 0x77) return 2;
    UnmapViewOfFile(v);
    UnmapViewOfFile(view);  // the inherited view
    CloseHandle(h);
    return 0;
  });
  EXPECT_EQ(childprocess::Wait(child), 0);
  HANDLE again = createIn(created);
  ASSERT_NE(again, nullptr);
  EXPECT_FALSE(created);  // the parent's view kept it alive through the child's exit
  CloseHandle(again);
  ASSERT_TRUE(UnmapViewOfFile(view));
  // The last handle and view are gone: the next creator gets a new, zero-filled mapping.
  HANDLE fresh = createIn(created);
  ASSERT_NE(fresh, nullptr);
  EXPECT_TRUE(created);
  auto* v = static_cast<unsigned char*>(MapViewOfFile(fresh, FILE_MAP_ALL_ACCESS, 0, 0, 0));
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v[7], 0);
  v[7] = 0x55;
  UnmapViewOfFile(v);

  // A process that dies holding the last handle ends the mapping too.
  CloseHandle(fresh);
  Pipe held;
  pid_t holder = childprocess::Fork([&] {
    bool made = false;
    HANDLE h = createIn(made);
    if (!h || !made) return 1;
    held.WriteByte('1');
    for (;;) pause();
  });
  held.CloseWrite();
  char c;
  ASSERT_TRUE(held.ReadByte(c));
  kill(holder, SIGKILL);
  EXPECT_EQ(childprocess::Wait(holder), 128 + SIGKILL);
  HANDLE afterCrash = createIn(created);
  ASSERT_NE(afterCrash, nullptr);
  EXPECT_TRUE(created);
  CloseHandle(afterCrash);
}

// The objects below are made by hand as a creator leaves them between its O_EXCL and its share:
// there, with no holder and no size yet.
namespace {

int MakeUnsizedObject(const std::string& name) {
  return open(testsupport::SharedObjectPath("f." + name).c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
}

// Whether another open file holds a lock on the object open as fd.
bool HeldByOther(int fd) {
  std::string self = "/proc/self/fd/" + std::to_string(fd);
  int probe = open(self.c_str(), O_RDONLY | O_CLOEXEC);
  if (probe < 0) return false;
  bool held = flock(probe, LOCK_EX | LOCK_NB) != 0;
  close(probe);
  return held;
}

}  // namespace

TEST(FileMapping, AnOpenerJoinsANewObjectWhoseCreatorHasNotSizedItYet) {
  std::string name = UniqueName("Young");
  int fd = MakeUnsizedObject(name);
  ASSERT_GE(fd, 0);
  pid_t opener = childprocess::Fork([&] {
    HANDLE h = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, name.c_str());
    if (!h) return 1;
    if (GetLastError() != ERROR_ALREADY_EXISTS) return 2;  // it took the creator's object for a leftover
    auto* v = static_cast<unsigned char*>(MapViewOfFile(h, FILE_MAP_READ, 0, 0, 0));
    return v && v[9] == 0x42 ? 0 : 3;
  });
  // The opener shares the object and waits for its size; then the creator goes on.
  bool joined = false;
  for (int i = 0; i < 5000 && !joined; ++i) {
    joined = HeldByOther(fd);
    if (!joined) Sleep(1);
  }
  EXPECT_TRUE(joined);
  ASSERT_EQ(flock(fd, LOCK_SH), 0);
  ASSERT_EQ(pwrite(fd, "\x42", 1, 9), 1);
  ASSERT_EQ(ftruncate(fd, 4096), 0);
  EXPECT_EQ(childprocess::Wait(opener), 0);
  close(fd);
}

TEST(FileMapping, AnObjectWhoseCreatorDiedBeforeSizingItIsRemovedAfterAWait) {
  std::string name = UniqueName("Stillborn");
  std::string path = testsupport::SharedObjectPath("f." + name);
  int fd = MakeUnsizedObject(name);
  ASSERT_GE(fd, 0);
  close(fd);
  EXPECT_EQ(OpenFileMappingA(FILE_MAP_READ, FALSE, name.c_str()), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  struct stat st;
  EXPECT_NE(stat(path.c_str(), &st), 0);  // and the name is gone

  fd = MakeUnsizedObject(name);
  ASSERT_GE(fd, 0);
  close(fd);
  HANDLE h = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, name.c_str());
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  void* v = MapViewOfFile(h, FILE_MAP_ALL_ACCESS, 0, 0, 4096);
  EXPECT_NE(v, nullptr);
  UnmapViewOfFile(v);
  CloseHandle(h);
}

TEST(FileMapping, ANewMappingIsMadeForItsGroupWhateverTheUmask) {
  std::string name = UniqueName("Mode");
  mode_t saved = umask(077);
  HANDLE f = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, name.c_str());
  umask(saved);
  ASSERT_NE(f, nullptr);
  std::string path = testsupport::SharedObjectPath("f." + name);
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0660u);
  EXPECT_EQ(st.st_gid, getegid());
  ASSERT_EQ(chmod(path.c_str(), 0600), 0);
  ASSERT_TRUE(CVSetPermissiveSecurity(f));  // the same mode again, never wider
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0660u);
  CloseHandle(f);
}

// What lies under a name is checked before it is used: something other than shared memory (a FIFO
// would hang a reader that opened it), or an object that every user may write, is refused at once.
TEST(FileMapping, AnObjectThatIsNoSharedMemoryOrOpenToEveryoneIsRefused) {
  const struct {
    const char* kind;
    bool fifo;
  } cases[] = {{"f.", true}, {"m.", true}, {"f.", false}, {"m.", false}};
  for (const auto& c : cases) {
    std::string name = UniqueName("Planted");
    std::string path = testsupport::SharedObjectPath(c.kind + name);
    if (c.fifo) {
      ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    } else {
      int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(fchmod(fd, 0666), 0);
      ASSERT_EQ(ftruncate(fd, 65536), 0);
      close(fd);
    }
    const bool mapping = c.kind[0] == 'f';
    HANDLE h =
        mapping ? OpenFileMappingA(FILE_MAP_READ, FALSE, name.c_str()) : OpenMutexA(SYNCHRONIZE, FALSE, name.c_str());
    EXPECT_EQ(h, nullptr) << path;
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED)) << path;
    h = mapping ? CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, name.c_str())
                : CreateMutexA(nullptr, FALSE, name.c_str());
    EXPECT_EQ(h, nullptr) << path;
    std::string refusal = CVGetObjectRefusal();
    EXPECT_NE(refusal.find(c.fifo ? "not a shared-memory object" : "writable by every user"), std::string::npos)
        << refusal;
    unlink(path.c_str());
  }
}

// A link or a folder planted under a name is refused like any other stranger there, and named with
// its owner and mode; a link is never followed, not even to a file of this user that would pass.
TEST(FileMapping, ALinkOrAFolderUnderANameIsRefusedAndNamed) {
  const std::string target = testsupport::RunFolder() + "/link-target";
  const std::string content(8192, 'k');
  {
    int fd = open(target.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    close(fd);
  }
  const struct {
    const char* kind;
    bool link;
  } cases[] = {{"f.", true}, {"m.", true}, {"f.", false}, {"m.", false}};
  for (const auto& c : cases) {
    const std::string name = UniqueName("Planted");
    const std::string path = testsupport::SharedObjectPath(c.kind + name);
    ASSERT_EQ(c.link ? symlink(target.c_str(), path.c_str()) : mkdir(path.c_str(), 0700), 0) << path;
    const bool mapping = c.kind[0] == 'f';
    HANDLE h = mapping ? CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, name.c_str())
                       : CreateMutexA(nullptr, FALSE, name.c_str());
    EXPECT_EQ(h, nullptr) << path;
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED)) << path;
    const std::string refusal = CVGetObjectRefusal();
    EXPECT_NE(refusal.find(c.kind + name + "\": owner " + std::to_string(geteuid())), std::string::npos) << refusal;
    EXPECT_NE(refusal.find("not a shared-memory object"), std::string::npos) << refusal;
    if (c.link) {
      unlink(path.c_str());
    } else {
      rmdir(path.c_str());
    }
  }
  struct stat st {};
  ASSERT_EQ(stat(target.c_str(), &st), 0);
  EXPECT_EQ(static_cast<size_t>(st.st_size), content.size());
  unlink(target.c_str());
}

// Named mutexes between threads and between real processes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "CVPlatform/CNamedMutex.h"
#include "CVPlatform/ChildProcess.h"
#include "CVPlatform/Settings.h"
#include "CVPlatform/WinBase.h"
#include "support/TestEnvironment.h"

namespace {

using childprocess::Pipe;

// The process id keeps parallel runs apart and the counter keeps the tests of one run apart, as in
// "Timed-4711-3". Tests build the name before they fork, so parent and child use the same one; a
// call in the child would give another.
std::string UniqueName(const char* base) {
  static int counter = 0;
  return std::string(base) + "-" + std::to_string(getpid()) + "-" + std::to_string(++counter);
}

// What another thread of this process gets from a wait of the given length.
DWORD WaitFromOtherThread(HANDLE h, DWORD ms) {
  // A value that is none of the wait results checked here, so a thread that stored nothing is
  // noticed.
  DWORD result = 0xFFFF;
  std::thread t([&] {
    result = WaitForSingleObject(h, ms);
    // A successful wait is undone at once. If the thread ended while owning the mutex, the next
    // waiter would see it as abandoned.
    if (result == WAIT_OBJECT_0 || result == WAIT_ABANDONED) ReleaseMutex(h);
  });
  t.join();
  return result;
}

// Closes the handle at the end of the scope, also when an ASSERT leaves the test early. It does
// not release a held mutex; the tests do that themselves.
struct MutexGuardHandle {
  HANDLE h;
  explicit MutexGuardHandle(HANDLE handle) : h(handle) {}
  ~MutexGuardHandle() {
    if (h) CloseHandle(h);
  }
};

}  // namespace

TEST(NamedMutex, CreateThenOpenReportsAlreadyExistsAndBothSpellingsReachOneObject) {
  std::string name = UniqueName("CV_RW_Test");
  MutexGuardHandle global(CreateMutexA(nullptr, FALSE, ("Global\\" + name).c_str()));
  ASSERT_NE(global.h, nullptr);
  // Creating succeeds for a new and for an existing mutex alike, and only the last error tells
  // which it was. It has to be read before another call can change it.
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  MutexGuardHandle plain(CreateMutexA(nullptr, FALSE, name.c_str()));
  ASSERT_NE(plain.h, nullptr);
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  MutexGuardHandle opened(OpenMutexA(SYNCHRONIZE, FALSE, ("Global\\" + name).c_str()));
  ASSERT_NE(opened.h, nullptr);

  ASSERT_EQ(WaitForSingleObject(global.h, INFINITE), WAIT_OBJECT_0);
  // Another thread has to try, because this one already owns the mutex and a further wait here
  // would succeed.
  EXPECT_EQ(WaitFromOtherThread(plain.h, 30), WAIT_TIMEOUT);
  EXPECT_EQ(WaitFromOtherThread(opened.h, 0), WAIT_TIMEOUT);
  ASSERT_TRUE(ReleaseMutex(global.h));
  // The release went through the handle of the "Global\\" name, yet it frees the mutex for the
  // plain one, so both lead to one object.
  EXPECT_EQ(WaitFromOtherThread(plain.h, 0), WAIT_OBJECT_0);

  EXPECT_EQ(OpenMutexA(SYNCHRONIZE, FALSE, UniqueName("NoSuchMutex").c_str()), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(OpenMutexA(SYNCHRONIZE, FALSE, nullptr), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST(NamedMutex, OneThreadOwnsItRecursivelyThroughTwoHandles) {
  std::string name = UniqueName("LogMutex");
  MutexGuardHandle first(CreateMutexA(nullptr, FALSE, name.c_str()));
  MutexGuardHandle second(CreateMutexA(nullptr, FALSE, name.c_str()));
  ASSERT_NE(first.h, nullptr);
  ASSERT_NE(second.h, nullptr);
  ASSERT_EQ(WaitForSingleObject(first.h, 1000), WAIT_OBJECT_0);
  ASSERT_EQ(WaitForSingleObject(second.h, 1000), WAIT_OBJECT_0);  // no self-deadlock
  // The holds are counted on the mutex, not on the handle: two waits make 2, this release leaves
  // 1, and the one through the other handle leaves 0.
  ASSERT_TRUE(ReleaseMutex(first.h));
  EXPECT_EQ(WaitFromOtherThread(first.h, 20), WAIT_TIMEOUT);  // one hold is left
  ASSERT_TRUE(ReleaseMutex(second.h));
  EXPECT_EQ(WaitFromOtherThread(first.h, 0), WAIT_OBJECT_0);
  EXPECT_FALSE(ReleaseMutex(first.h));  // not owned any more
  EXPECT_EQ(GetLastError(), ERROR_NOT_OWNER);
}

TEST(NamedMutex, ReleaseByANonOwnerIsRefusedInAThreadAndInAProcess) {
  std::string name = UniqueName("NotMine");
  MutexGuardHandle m(CreateMutexA(nullptr, TRUE, name.c_str()));  // owned from the start
  ASSERT_NE(m.h, nullptr);
  DWORD threadResult = 0, threadError = 0;
  std::thread t([&] {
    // Run on a thread of its own, because ownership belongs to the thread that created the mutex
    // and not to the whole process.
    threadResult = ReleaseMutex(m.h);
    threadError = GetLastError();
  });
  t.join();
  EXPECT_EQ(threadResult, static_cast<DWORD>(FALSE));
  EXPECT_EQ(threadError, ERROR_NOT_OWNER);

  // Exit codes of the child: 1 when the mutex cannot be opened, 2 when the release is not refused
  // with the right error, 3 when the mutex turns out to be free.
  pid_t child = childprocess::Fork([&] {
    HANDLE h = OpenMutexA(SYNCHRONIZE, FALSE, name.c_str());
    if (!h) return 1;
    if (ReleaseMutex(h) || GetLastError() != ERROR_NOT_OWNER) return 2;
    // The refused release must not have changed anything, so the parent's hold still makes this
    // wait time out.
    return WaitForSingleObject(h, 0) == WAIT_TIMEOUT ? 0 : 3;
  });
  EXPECT_EQ(childprocess::Wait(child), 0);
  EXPECT_TRUE(ReleaseMutex(m.h));
}

TEST(NamedMutex, AnUnnamedMutexIsPrivateButBehavesTheSame) {
  MutexGuardHandle m(CreateMutexA(nullptr, FALSE, nullptr));
  ASSERT_NE(m.h, nullptr);
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  ASSERT_EQ(WaitForSingleObject(m.h, 0), WAIT_OBJECT_0);
  ASSERT_EQ(WaitForSingleObject(m.h, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitFromOtherThread(m.h, 10), WAIT_TIMEOUT);
  EXPECT_TRUE(ReleaseMutex(m.h));
  EXPECT_TRUE(ReleaseMutex(m.h));
  // Two waits allow two releases; the third finds no hold left.
  EXPECT_FALSE(ReleaseMutex(m.h));
  EXPECT_TRUE(CVSetPermissiveSecurity(m.h));  // nothing else can reach it
}

TEST(NamedMutex, TwoProcessesExcludeEachOther) {
  std::string name = UniqueName("Exclusion");
  // A counter in memory shared by the two processes, read and written non-atomically under the mutex.
  auto* counter =
      static_cast<volatile int*>(mmap(nullptr, sizeof(int), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(counter, MAP_FAILED);
  *counter = 0;
  const int kRounds = 300;
  // Run by each of the two children. Whichever comes first creates the mutex and the other gets
  // the existing one, so they need no start order. The results 1 to 3 tell a failed creation, wait
  // and release apart.
  auto work = [&] {
    HANDLE h = CreateMutexA(nullptr, FALSE, ("Global\\" + name).c_str());
    if (!h) return 1;
    for (int i = 0; i < kRounds; ++i) {
      // A bounded wait, so that a lost release ends in exit code 2 and not in a hanging test.
      if (WaitForSingleObject(h, 10000) != WAIT_OBJECT_0) return 2;
      int seen = *counter;
      // Gives up the processor between reading and writing, 19 times in 300 rounds (0, 16, up to
      // 288). Without exclusion the other process could then write in between, and one of the two
      // increments would be lost.
      if (i % 16 == 0) sched_yield();
      *counter = seen + 1;
      if (!ReleaseMutex(h)) return 3;
    }
    CloseHandle(h);
    return 0;
  };
  pid_t a = childprocess::Fork(work);
  pid_t b = childprocess::Fork(work);
  EXPECT_EQ(childprocess::Wait(a), 0);
  EXPECT_EQ(childprocess::Wait(b), 0);
  // Both children add 1 in each of 300 rounds, so anything below 600 means that an update was
  // overwritten.
  EXPECT_EQ(*counter, 2 * kRounds);
  munmap(const_cast<int*>(counter), sizeof(int));
}

TEST(NamedMutex, ATimedWaitOnAMutexHeldByAnotherProcessTimesOut) {
  std::string name = UniqueName("Timed");
  // Two signals in opposite directions: held tells the parent that the child owns the mutex, done
  // tells the child that it may release it.
  Pipe held, done;
  pid_t child = childprocess::Fork([&] {
    HANDLE h = CreateMutexA(nullptr, TRUE, name.c_str());
    if (!h) return 1;
    held.WriteByte('1');
    char c;
    done.ReadByte(c);  // holds it until the parent has waited
    ReleaseMutex(h);
    return 0;
  });
  // With the parent's write end closed, a child that fails before writing ends the read below
  // instead of leaving it blocked.
  held.CloseWrite();
  char c = 0;
  ASSERT_TRUE(held.ReadByte(c));
  MutexGuardHandle m(CreateMutexA(nullptr, FALSE, name.c_str()));
  ASSERT_NE(m.h, nullptr);
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  DWORD start = GetTickCount();
  EXPECT_EQ(WaitForSingleObject(m.h, 150), WAIT_TIMEOUT);
  // The bound of 140 for a wait of 150 ms allows for a coarse tick count. The unsigned subtraction
  // stays right even when the counter wraps between the two readings.
  EXPECT_GE(static_cast<DWORD>(GetTickCount() - start), 140u);
  EXPECT_EQ(WaitForSingleObject(m.h, 0), WAIT_TIMEOUT);
  done.WriteByte('1');
  // After a clean exit the release has happened, so the wait that follows gets WAIT_OBJECT_0 and
  // not WAIT_ABANDONED.
  EXPECT_EQ(childprocess::Wait(child), 0);
  EXPECT_EQ(WaitForSingleObject(m.h, 1000), WAIT_OBJECT_0);
  EXPECT_TRUE(ReleaseMutex(m.h));
}

TEST(NamedMutex, AKilledOwnerIsSeenAsAbandonedAndTheNextWaiterOwnsIt) {
  std::string name = UniqueName("CV_RW_Abandoned");
  Pipe held;
  pid_t child = childprocess::Fork([&] {
    HANDLE h = CreateMutexA(nullptr, FALSE, ("Global\\" + name).c_str());
    if (!h || WaitForSingleObject(h, INFINITE) != WAIT_OBJECT_0) return 1;
    WaitForSingleObject(h, INFINITE);  // held twice: the death releases every hold
    held.WriteByte('1');
    // The child never releases and never returns, so only the kill below can end its ownership.
    for (;;) pause();
  });
  held.CloseWrite();
  char c = 0;
  ASSERT_TRUE(held.ReadByte(c));
  MutexGuardHandle m(CreateMutexA(nullptr, FALSE, name.c_str()));
  ASSERT_NE(m.h, nullptr);
  EXPECT_EQ(WaitForSingleObject(m.h, 0), WAIT_TIMEOUT);
  kill(child, SIGKILL);
  // A death by signal is reported as 128 plus the signal number, here 128 + 9 = 137. Waiting for
  // it first makes sure that the owner is really gone.
  EXPECT_EQ(childprocess::Wait(child), 128 + SIGKILL);
  // WAIT_ABANDONED still hands over the mutex. It only adds the news that the last owner died
  // without releasing, so the caller has to release it like any other.
  ASSERT_EQ(WaitForSingleObject(m.h, 5000), WAIT_ABANDONED);
  // Owned now: another process cannot take it until it is released.
  pid_t probe = childprocess::Fork([&] {
    HANDLE h = OpenMutexA(SYNCHRONIZE, FALSE, name.c_str());
    return h && WaitForSingleObject(h, 20) == WAIT_TIMEOUT ? 0 : 1;
  });
  EXPECT_EQ(childprocess::Wait(probe), 0);
  ASSERT_TRUE(ReleaseMutex(m.h));
  EXPECT_EQ(WaitForSingleObject(m.h, 0), WAIT_OBJECT_0);  // a normal state again
  EXPECT_TRUE(ReleaseMutex(m.h));
}

// A process killed while it set a new mutex up leaves the block half done; a living one that is
// stopped there must not be overrun. A state word that is no state at all (a block damaged by a
// process that may write it) is set up again rather than refused for good.
TEST(NamedMutex, ASetUpLeftUnfinishedByADeadProcessIsTakenOverButNeverALivingOnes) {
  const uint32_t kNoSuchProcess = 0x7FFFFFF0;  // above the largest process id the kernel gives
  // The process id decides only in state 1: the first two rows name no living process and are
  // taken over, the third names this very process and is left alone. In the fourth row the same
  // living id does not help, because the state word itself is not valid.
  struct Case {
    uint32_t state;
    uint32_t initialiser;
    bool takenOver;
  } cases[] = {{1, kNoSuchProcess, true},
               {1, 0xFFFFFFFFu, true},  // no process id; as a signal target, every process
               {1, static_cast<uint32_t>(getpid()), false},
               {0xA5A5A5A5u, static_cast<uint32_t>(getpid()), true},
               {3, 0, true}};
  for (const Case& c : cases) {
    std::string name = UniqueName("HalfDone");
    // The file is put in place before CreateMutexA sees the name, so the call finds an existing
    // block. O_EXCL makes the test fail if something already has that name.
    int fd = open(testsupport::SharedObjectPath("m." + name).c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0660);
    ASSERT_GE(fd, 0);
    cvplatform::SharedMutexBlock block{};
    // State 1 gets a zeroed block, as in a new file; the other rows get a block full of junk. The
    // two fields that matter are written afterwards, or the fill would overwrite them.
    std::memset(&block, c.state == 1 ? 0 : 0xA5, sizeof block);
    block.state = c.state;
    block.initialiser = c.initialiser;
    ASSERT_EQ(pwrite(fd, &block, sizeof block, 0), static_cast<ssize_t>(sizeof block));
    close(fd);
    MutexGuardHandle m(CreateMutexA(nullptr, FALSE, name.c_str()));
    // Saved at once, since the checks in between might change the last error.
    DWORD err = GetLastError();
    if (!c.takenOver) {
      EXPECT_EQ(m.h, nullptr) << c.initialiser;
      // The living process may still finish its set-up, so the call gives up after a while with a
      // timeout and returns no handle.
      EXPECT_EQ(err, ERROR_TIMEOUT);
      continue;
    }
    ASSERT_NE(m.h, nullptr) << c.initialiser;
    // The block was repaired, but the object existed before the call, and that is what is
    // reported.
    EXPECT_EQ(err, ERROR_ALREADY_EXISTS);
    ASSERT_EQ(WaitForSingleObject(m.h, 0), WAIT_OBJECT_0);
    pid_t probe = childprocess::Fork([&] {
      HANDLE h = OpenMutexA(SYNCHRONIZE, FALSE, name.c_str());
      return h && WaitForSingleObject(h, 0) == WAIT_TIMEOUT ? 0 : 1;
    });
    EXPECT_EQ(childprocess::Wait(probe), 0);  // a working mutex, shared with other processes
    EXPECT_TRUE(ReleaseMutex(m.h));
  }
}

TEST(NamedMutex, NewObjectsAreMadeForTheirGroupWhateverTheUmask) {
  std::string name = UniqueName("Permissive");
  // This mask would turn a mode of 0660 into 0600 if it were applied. It belongs to the whole
  // process, so it is put back right after the one call under test.
  mode_t saved = umask(077);
  MutexGuardHandle m(CreateMutexA(nullptr, FALSE, ("Global\\" + name).c_str()));
  umask(saved);
  ASSERT_NE(m.h, nullptr);
  struct stat st;
  ASSERT_EQ(stat(testsupport::SharedObjectPath("m." + name).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0660u);
  EXPECT_EQ(st.st_gid, getegid());
  // The security step must not widen the access: the mode is the same 0660 afterwards.
  ASSERT_TRUE(CVSetPermissiveSecurity(m.h));
  ASSERT_EQ(stat(testsupport::SharedObjectPath("m." + name).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0660u);
}

TEST(NamedMutex, TheGlobalNamespaceCanBeDeniedForTheFallbackToThePlainName) {
  std::string name = UniqueName("Denied");
  cvplatform::SetSetting("DenyGlobalNamespace", "1");
  HANDLE global = CreateMutexA(nullptr, FALSE, ("Global\\" + name).c_str());
  // Read before the second CreateMutexA, which sets a last error of its own.
  DWORD err = GetLastError();
  // Made while the setting is still on, which shows that only names with the "Global\\" prefix are
  // refused.
  MutexGuardHandle plain(CreateMutexA(nullptr, FALSE, name.c_str()));
  cvplatform::SetSetting("DenyGlobalNamespace", nullptr);
  EXPECT_EQ(global, nullptr);
  EXPECT_EQ(err, ERROR_ACCESS_DENIED);
  EXPECT_NE(plain.h, nullptr);
}

TEST(NamedMutex, NamesAreBoundedAndEncodedSafely) {
  // MAX_PATH characters leave no room for a terminator in a buffer of that size, so the name is
  // one too long.
  std::string tooLong(MAX_PATH, 'n');
  EXPECT_EQ(CreateMutexA(nullptr, FALSE, tooLong.c_str()), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_FILENAME_EXCED_RANGE);
  // Long names that differ only at the end, and names with separators, are distinct objects.
  std::string base(240, 'a');
  MutexGuardHandle one(CreateMutexA(nullptr, FALSE, (base + "1").c_str()));
  MutexGuardHandle two(CreateMutexA(nullptr, FALSE, (base + "2").c_str()));
  ASSERT_NE(one.h, nullptr);
  ASSERT_NE(two.h, nullptr);
  // Names cut to a common length would meet in one object, and the second call would report
  // ERROR_ALREADY_EXISTS.
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  MutexGuardHandle slash(CreateMutexA(nullptr, FALSE, "a/b\\c d%"));
  ASSERT_NE(slash.h, nullptr);
  // This name already contains "%2F". If a slash were written that way and the percent sign left
  // as it is, this name and the one above would become the same object.
  MutexGuardHandle other(CreateMutexA(nullptr, FALSE, "a%2Fb\\c d%"));
  ASSERT_NE(other.h, nullptr);
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  ASSERT_EQ(WaitForSingleObject(one.h, 0), WAIT_OBJECT_0);
  // Holding the first mutex does not block the second, which a single shared object would.
  EXPECT_EQ(WaitFromOtherThread(two.h, 0), WAIT_OBJECT_0);
  ReleaseMutex(one.h);
}

// Another user cannot open an object of its owner, also once it was given the system's security.
TEST(NamedMutex, AnotherUserIsDeniedAnOwnersObjectAlsoAfterTheSecurityStep) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a child under another uid";
  std::string name = UniqueName("OtherUser");
  MutexGuardHandle m(CreateMutexA(nullptr, FALSE, ("Global\\" + name).c_str()));
  HANDLE mapping = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, name.c_str());
  ASSERT_NE(m.h, nullptr);
  ASSERT_NE(mapping, nullptr);
  // Forks a new child for each try, because a process that has given up root cannot take it back
  // and the parent still needs it.
  auto asNobody = [&] {
    return childprocess::Fork([&] {
      if (setgid(65534) != 0 || setuid(65534) != 0) return 10;
      HANDLE h = CreateMutexA(nullptr, FALSE, ("Global\\" + name).c_str());
      int mutexResult = h ? 1 : (GetLastError() == ERROR_ACCESS_DENIED ? 0 : 2);
      HANDLE f = OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, name.c_str());
      int mappingResult = f ? 1 : (GetLastError() == ERROR_ACCESS_DENIED ? 0 : 2);
      if (h && WaitForSingleObject(h, 1000) != WAIT_OBJECT_0) mutexResult = 3;
      // Packs two results into one exit code, mutex times 4 plus mapping. A denied mutex with an
      // opened mapping gives 0 * 4 + 1 = 1, and the reverse gives 1 * 4 + 0 = 4.
      return mutexResult * 4 + mappingResult;  // 0: both denied, 5: both opened
    });
  };
  EXPECT_EQ(childprocess::Wait(asNobody()), 0);
  ASSERT_TRUE(CVSetPermissiveSecurity(m.h));
  ASSERT_TRUE(CVSetPermissiveSecurity(mapping));
  // The same result as before the security step: it must not open either object to a user outside
  // the group.
  EXPECT_EQ(childprocess::Wait(asNobody()), 0);
  CloseHandle(mapping);
}

// The sharing group is found however many members it has (a group of a directory service can have
// thousands): a large group entry is read whole, not taken for a group that does not exist.
TEST(NamedMutex, ASharingGroupWithManyMembersIsFound) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to put a group database of its own in place";
  const std::string groups = testsupport::RunFolder() + "/group";
  {
    std::ifstream system("/etc/group");
    // Both streams close at the end of this block, so the file is complete on disk before the
    // child mounts it.
    std::ofstream out(groups);
    out << system.rdbuf() << "cvbigshare:x:4242:";
    // The member list alone comes to 31889 characters: 28890 for the 3000 names and 2999 commas. A
    // lookup with a small fixed buffer cannot hold such an entry.
    for (int i = 0; i < 3000; ++i) out << (i ? "," : "") << "member" << i;
    out << "\n";
  }
  const std::string name = UniqueName("BigGroup");
  // Everything happens in a child, so the mount namespace and the changed setting end with it.
  // Making the mounts private first keeps the replaced group file from showing up in the rest of
  // the system.
  pid_t child = childprocess::Fork([&] {
    // A mount namespace of its own, where the group database is the file above.
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount(groups.c_str(), "/etc/group", nullptr, MS_BIND, nullptr) != 0)
      return 10;
    cvplatform::SetSetting("SharedObjectGroup", "cvbigshare");
    HANDLE h = CreateMutexA(nullptr, FALSE, name.c_str());
    // Tells a group that was not found (1) from other failures (2), as the first is the case this
    // test is about.
    if (!h) return GetLastError() == ERROR_BAD_CONFIGURATION ? 1 : 2;
    struct stat st {};
    if (stat(testsupport::SharedObjectPath("m." + name).c_str(), &st) != 0) return 3;
    // The group id comes from the entry written above, so a match proves that the large entry was
    // read and applied to the new file.
    return st.st_gid == 4242 && (st.st_mode & 0777) == 0660 ? 0 : 4;
  });
  EXPECT_EQ(childprocess::Wait(child), 0);
}

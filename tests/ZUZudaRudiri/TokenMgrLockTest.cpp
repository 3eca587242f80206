// The token manager's global lock: one named mutex shared by every process, recursive for its
// owning thread, with a bounded wait, and taken over when its owner died.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <thread>

#include "CVPlatform/WinBase.h"
#include "ZUZudaRudiri/TokenMgr/CTokenMgr.h"
#include "support/TestEnvironment.h"

namespace {

// Joins this program's own world, so that the mutex carries the run's name prefix.
const bool kWorldJoined = !testsupport::NamePrefix().empty();

constexpr const char* kGlobalName = "Global\\CV_RW_CLVN7E3C86A3-ABBA39888D02";

struct Pipe {
  int fds[2] = {-1, -1};
  Pipe() { EXPECT_EQ(0, pipe(fds)); }
  ~Pipe() {
    for (int fd : fds)
      if (fd >= 0) close(fd);
  }
  void Write(char c) { EXPECT_EQ(1, write(fds[1], &c, 1)); }
  char Read(int timeoutMs = 10000) {
    pollfd pfd{fds[0], POLLIN, 0};
    char c = 0;
    if (poll(&pfd, 1, timeoutMs) != 1 || read(fds[0], &c, 1) != 1) return 0;
    return c;
  }
};

pid_t ForkChild(const std::function<int()>& fn) {
  const pid_t pid = fork();
  if (pid == 0) _exit(fn());
  return pid;
}

int WaitChild(pid_t pid) {
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(TokenMgrLock, OneManagerWithTheSystemsMutexName) {
  ASSERT_TRUE(kWorldJoined);
  char szName[CTokenMgr::RW_MUTEX_NAME_SIZE];
  CTokenMgr::GetMutexName(szName);
  EXPECT_STREQ("CV_RW_CLVN7E3C86A3-ABBA39888D02", szName);
  ITokenMgr* pMgr = CTokenMgr::GetInstance();
  ASSERT_NE(nullptr, pMgr);
  EXPECT_EQ(pMgr, CTokenMgr::GetInstance());
}

// While this process holds the lock, another process that opens the mutex by the system's name
// waits in vain; after Unlock it gets it.
TEST(TokenMgrLock, SerialisesTwoProcesses) {
  ITokenMgr* pMgr = CTokenMgr::GetInstance();
  ASSERT_EQ(CVR_OK, pMgr->Lock(1000));
  Pipe toChild, toParent;
  const pid_t child = ForkChild([&] {
    HANDLE h = CreateMutexA(nullptr, FALSE, kGlobalName);
    if (!h) return 2;
    toParent.Write(WaitForSingleObject(h, 100) == WAIT_TIMEOUT ? 'T' : 'x');
    ITokenMgr* pChildMgr = CTokenMgr::GetInstance();
    toParent.Write(pChildMgr->Lock(100) == CVR_GENERAL_FAILURE ? 'F' : 'x');
    if (toChild.Read() != 'U') return 3;
    if (WaitForSingleObject(h, 5000) != WAIT_OBJECT_0) return 4;
    toParent.Write('G');
    usleep(200 * 1000);
    return ReleaseMutex(h) ? 0 : 5;
  });
  EXPECT_EQ('T', toParent.Read()) << "the other process got the mutex while this one held it";
  EXPECT_EQ('F', toParent.Read()) << "the other process's Lock did not time out";
  EXPECT_EQ(CVR_OK, pMgr->Unlock());
  toChild.Write('U');
  EXPECT_EQ('G', toParent.Read());
  EXPECT_EQ(CVR_GENERAL_FAILURE, pMgr->Lock(50)) << "the other process holds it now";
  EXPECT_EQ(CVR_GENERAL_FAILURE, pMgr->Unlock()) << "a failed Lock owns nothing";
  EXPECT_EQ(0, WaitChild(child));
  EXPECT_EQ(CVR_OK, pMgr->Lock(5000));
  EXPECT_EQ(CVR_OK, pMgr->Unlock());
}

TEST(TokenMgrLock, RecursiveForItsThreadAndReleasedOnlyByIt) {
  ITokenMgr* pMgr = CTokenMgr::GetInstance();
  ASSERT_EQ(CVR_OK, pMgr->Lock(1000));
  ASSERT_EQ(CVR_OK, pMgr->Lock(1000));
  CVRV rvOther = CVR_OK, rvOtherLock = CVR_OK;
  std::thread([&] {
    rvOther = pMgr->Unlock();
    rvOtherLock = pMgr->Lock(50);
  }).join();
  EXPECT_EQ(CVR_GENERAL_FAILURE, rvOther) << "another thread released the lock";
  EXPECT_EQ(CVR_GENERAL_FAILURE, rvOtherLock) << "another thread got the lock";
  EXPECT_EQ(CVR_OK, pMgr->Unlock());
  std::thread([&] { rvOtherLock = pMgr->Lock(50); }).join();
  EXPECT_EQ(CVR_GENERAL_FAILURE, rvOtherLock) << "one Unlock of two released the lock";
  EXPECT_EQ(CVR_OK, pMgr->Unlock());
  std::thread([&] {
    rvOtherLock = pMgr->Lock(1000);
    if (rvOtherLock == CVR_OK) pMgr->Unlock();
  }).join();
  EXPECT_EQ(CVR_OK, rvOtherLock);
}

// An owner that dies holding the lock: the next Lock succeeds and owns it.
TEST(TokenMgrLock, AbandonedLockIsTakenOverAndOwned) {
  Pipe toParent;
  const pid_t dying = ForkChild([&] {
    if (CTokenMgr::GetInstance()->Lock(5000) != CVR_OK) return 2;
    toParent.Write('L');
    return 0;  // exits owning the lock
  });
  ASSERT_EQ(0, WaitChild(dying));
  ASSERT_EQ('L', toParent.Read());

  ITokenMgr* pMgr = CTokenMgr::GetInstance();
  ASSERT_EQ(CVR_OK, pMgr->Lock(5000));
  const pid_t prober = ForkChild([] { return CTokenMgr::GetInstance()->Lock(100) == CVR_GENERAL_FAILURE ? 0 : 6; });
  EXPECT_EQ(0, WaitChild(prober)) << "the taken-over lock is not owned by this process";
  EXPECT_EQ(CVR_OK, pMgr->Unlock());
  EXPECT_EQ(CVR_GENERAL_FAILURE, pMgr->Unlock());
}

}  // namespace

// The lock classes: in-process, recursive per thread, and the named cross-process kind.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "CVCommon/CNSMutexCrossProcess.h"
#include "CVCommon/CNSMutexGuard.h"
#include "CVCommon/CNSMutexInProcess.h"
#include "CVCommon/CNSRecMutexInProcess.h"
#include "CVPlatform/WinBase.h"
#include "support/TestEnvironment.h"

namespace {

// Starts a thread that takes the lock and tells when it has it.
class Contender {
 public:
  explicit Contender(CNSMutex& mutex)
      : thread_([this, &mutex] {
          mutex.Lock(INFINITE);
          got_ = true;
          mutex.Unlock();
        }) {}
  ~Contender() {
    if (thread_.joinable()) thread_.join();
  }
  // False while the lock is held elsewhere (checked after giving the thread time to try).
  bool GotItSoon() {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return got_;
  }
  bool GotItEventually() {
    thread_.join();
    return got_;
  }

 private:
  std::atomic<bool> got_{false};
  std::thread thread_;
};

TEST(CNSMutexInProcess, ReentrantForTheHolderExclusiveForOthers) {
  CNSMutexInProcess mutex;
  mutex.Lock(0);  // the time-out is ignored
  mutex.Lock(5);
  mutex.Unlock();
  Contender other(mutex);
  EXPECT_FALSE(other.GotItSoon());
  mutex.Unlock();
  EXPECT_TRUE(other.GotItEventually());
}

TEST(CNSMutexGuard, HoldsForItsScope) {
  CNSMutexInProcess mutex;
  std::unique_ptr<Contender> other;
  {
    CNSMutexGuard guard(mutex);
    other = std::make_unique<Contender>(mutex);
    EXPECT_FALSE(other->GotItSoon());
  }
  EXPECT_TRUE(other->GotItEventually());
  CNSMutexGuard none(static_cast<CNSMutex*>(nullptr));  // nothing to hold
}

TEST(CNSRecMutexInProcess, DepthPerThread) {
  CNSRecMutexInProcess mutex;
  mutex.Lock(INFINITE);
  mutex.Lock(INFINITE);
  mutex.Unlock();
  Contender other(mutex);
  EXPECT_FALSE(other.GotItSoon());  // still held at depth 1
  mutex.Unlock();
  EXPECT_TRUE(other.GotItEventually());
  // The depth of a thread does not leak into the next one.
  std::thread([&mutex] {
    mutex.Lock(INFINITE);
    mutex.Unlock();
  }).join();
  Contender third(mutex);
  EXPECT_TRUE(third.GotItEventually());
}

TEST(CNSRecMutexInProcess, UnpairedUnlockDoesNotOpenTheLock) {
  CNSRecMutexInProcess mutex;
  mutex.Unlock();  // not held by this thread: nothing happens
  mutex.Lock(INFINITE);
  Contender other(mutex);
  EXPECT_FALSE(other.GotItSoon());  // the Lock after it still enters the section
  mutex.Unlock();
  EXPECT_TRUE(other.GotItEventually());
}

TEST(CNSRecMutexInProcess, WithoutAThreadSlotStillLocksAndUnlocks) {
  std::vector<DWORD> taken;  // every free thread slot, so that the mutex gets none
  for (DWORD index = TlsAlloc(); index != TLS_OUT_OF_INDEXES; index = TlsAlloc()) taken.push_back(index);
  auto mutex = std::make_unique<CNSRecMutexInProcess>();
  for (DWORD index : taken) TlsFree(index);
  mutex->Lock(INFINITE);
  mutex->Lock(INFINITE);
  mutex->Unlock();
  {
    Contender other(*mutex);
    EXPECT_FALSE(other.GotItSoon());  // still held once
    mutex->Unlock();
    EXPECT_TRUE(other.GotItEventually());  // and given back by the last Unlock
  }
}

std::string BackingMode(const std::string& name) {
  struct stat st {};
  const std::string path = "/dev/shm/" + testsupport::NamePrefix() + "m." + name;
  if (stat(path.c_str(), &st) != 0) return "missing";
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(st.st_mode & 07777));
  return text;
}

// A child process that waits for the named mutex: WAIT_TIMEOUT while another process holds it.
DWORD WaitInChild(const char* name, DWORD timeoutMs) {
  const pid_t pid = fork();
  if (pid == 0) {
    HANDLE h = OpenMutexA(SYNCHRONIZE, FALSE, name);
    if (!h) _exit(99);
    const DWORD wait = WaitForSingleObject(h, timeoutMs);
    if (wait == WAIT_OBJECT_0) ReleaseMutex(h);
    _exit(wait == WAIT_OBJECT_0 ? 0 : wait == WAIT_TIMEOUT ? 1 : 2);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status)) return WAIT_FAILED;
  switch (WEXITSTATUS(status)) {
    case 0:
      return WAIT_OBJECT_0;
    case 1:
      return WAIT_TIMEOUT;
    default:
      return WAIT_FAILED;
  }
}

TEST(CNSMutexCrossProcess, NamedMutexSharedWithOtherProcesses) {
  CNSMutexCrossProcess mutex;
  ASSERT_TRUE(mutex.Create("Dev1"));
  EXPECT_EQ("0660", BackingMode("CV-NSMUTEXDev1"));
  mutex.Lock(1000);
  EXPECT_EQ(WAIT_TIMEOUT, WaitInChild("Global\\CV-NSMUTEXDev1", 100));
  mutex.Unlock();
  EXPECT_EQ(WAIT_OBJECT_0, WaitInChild("Global\\CV-NSMUTEXDev1", 5000));
}

TEST(CNSMutexCrossProcess, NoNameNoHandleAndLongNamesCut) {
  CNSMutexCrossProcess mutex;
  EXPECT_FALSE(mutex.Create(nullptr));
  mutex.Lock(10);  // nothing to wait for
  mutex.Unlock();
  ASSERT_TRUE(mutex.Create(std::string(200, 'a').c_str()));
  EXPECT_EQ("0660", BackingMode("CV-NSMUTEX" + std::string(143 - 10, 'a')));
  ASSERT_TRUE(mutex.Create("Dev2"));  // the old handle is closed first
  EXPECT_EQ("0660", BackingMode("CV-NSMUTEXDev2"));
}

}  // namespace

// "LogMutex" between real processes: no interleaving and nothing lost, a nested Begin that gives
// back every hold, and an owner killed in the middle of a line.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <set>
#include <thread>

#include "CVCommon/CVLog.h"
#include "CVPlatform/Settings.h"
#include "CVPlatform/WinBase.h"
#include "LogTestUtil.h"

namespace {

// Waits for a child; kills it and reports false when it has not ended in time.
bool WaitChild(pid_t pid, int* status, std::chrono::seconds limit = std::chrono::seconds(60)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    // With WNOHANG the call returns 0 while the child runs, and its pid once it has ended and
    // status is filled.
    const pid_t done = waitpid(pid, status, WNOHANG);
    if (done == pid) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kill(pid, SIGKILL);
  // Collects the killed child so that it does not stay a zombie. SIGKILL cannot be ignored, so
  // this wait needs no limit.
  waitpid(pid, status, 0);
  return false;
}

// ParseLine demands this tail in full, so a line cut short or mixed with another does not pass.
const std::string kPadding(150, 'x');

// A whole line "<time> - PPPP|TTTT -  - ERR - <head> <a> line <b> <padding>", with the source column
// when column is set; its two numbers in a and b.
bool ParseLine(const std::string& line, const char* head, bool column, int* a, int* b) {
  const std::string rest = logtest::AfterTime(line);
  unsigned long pid = 0, tid = 0;
  int idEnd = 0;
  // %n stores how many characters were read and is not counted in the result, so success is 2.
  if (std::sscanf(rest.c_str(), " - %lu|%lu%n", &pid, &tid, &idEnd) != 2) return false;
  const size_t bar = rest.find('|');
  // Each id needs at least four digits. In " - 0057|0123" the bar is at 7, three for " - " plus
  // four digits, and idEnd is 12, which leaves 12 - 7 - 1 = 4 for the thread.
  if (bar == std::string::npos || bar < 3 + 4 || static_cast<size_t>(idEnd) - bar - 1 < 4) return false;
  std::string tail = rest.substr(static_cast<size_t>(idEnd));
  const std::string lead = column ? " -  - ERR -'LogProcessTest.cpp'[" : " -  - ERR - ";
  if (tail.compare(0, lead.size(), lead) != 0) return false;
  tail = tail.substr(lead.size());
  if (column) {
    const size_t close = tail.find("] - ");
    if (close != 3) return false;
    tail = tail.substr(close + 4);
  }
  char word[32] = {};
  int end = 0;
  // The width 31 leaves room for the final zero in word. The blank before %n skips the space, so
  // end points at the first padding character.
  if (std::sscanf(tail.c_str(), "%31s %d line %d %n", word, a, b, &end) != 3 || std::string(word) != head) return false;
  return tail.substr(static_cast<size_t>(end)) == kPadding;
}

TEST(LogProcesses, TwoWritersNeitherInterleaveNorLose) {
  const std::string folder = logtest::FreshFolder("two-processes");
  constexpr int kLines = 1500;
  constexpr int kWriters = 2;
  // 3000 lines with 150 bytes of padding each exceed 450,000 bytes, so at 50,000 per file rotation
  // must happen, while 200 files are far more than needed and no old file is dropped.
  logtest::Configured(folder, "QM", 50000, 200, 2, 0, 0);
  std::vector<pid_t> children;
  for (int k = 0; k < kWriters; ++k) {
    // Each child works on its own copy of the parent's memory, so a lock private to one process
    // could not keep the two writers apart.
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      logtest::Configured(folder, "QM", 50000, 200, 2, 0, 0);
      CLogger* logger = GetLogManager()->GetLogger("");
      int failed = 0;
      for (int i = 0; i < kLines; ++i)
        if (!logger->Error("writer %d line %d %s", k, i, kPadding.c_str())) ++failed;
      LogShutdown();
      // Leaves without running the remaining tests or exit handlers in the child. The exit status
      // carries the result, since an expectation failing here would not reach the parent.
      _exit(failed == 0 ? 0 : 1);
    }
    children.push_back(pid);
  }
  // Both writers must have ended before the files are read, or the counts would be taken too
  // early.
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_TRUE(WaitChild(pid, &status));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  std::set<std::pair<int, int>> seen;
  size_t total = 0;
  int files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    ++files;
    for (const auto& line : logtest::Lines(logtest::ReadFile(entry.path().string()))) {
      ++total;
      int writer = -1, index = -1;
      ASSERT_TRUE(ParseLine(line, "writer", false, &writer, &index)) << line;
      seen.insert({writer, index});
    }
  }
  EXPECT_EQ(static_cast<size_t>(kLines * kWriters), total);
  // The set catches what the total cannot: one line written twice and another lost still make
  // 3000, but only 2999 different pairs.
  EXPECT_EQ(static_cast<size_t>(kLines * kWriters), seen.size());
  EXPECT_GT(files, 2);  // the files rotated under the mutex as well
  LogShutdown();
}

TEST(LogProcesses, NestedBeginGivesBackEveryHold) {
  const std::string folder = logtest::FreshFolder("nested");
  logtest::Configured(folder, "QM", 0, 2, 5, 0, 0);
  CLogger* logger = GetLogManager()->GetLogger("");
  // Leaves the line open and LogMutex held by this thread.
  ASSERT_TRUE(logger->Begin(2, 10, "outer.cpp"));
  // The mutex is recursive, so this call gets it a second time. Both holds must be given back, or
  // the mutex stays taken.
  EXPECT_FALSE(logger->Begin(2, 11, "inner.cpp"));  // closes the open line
  EXPECT_FALSE(logger->Write("outer message"));
  // Only another owner can show that the mutex is free: this thread could take it again even with
  // a hold left over.
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    logtest::Configured(folder, "QM", 0, 2, 5, 0, 0);
    const bool written = GetLogManager()->GetLogger("")->Error("from the other process");
    LogShutdown();
    _exit(written ? 0 : 1);
  }
  int status = 0;
  ASSERT_TRUE(WaitChild(pid, &status, std::chrono::seconds(20))) << "the other process could not take LogMutex";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_TRUE(logger->Error("this thread logs again"));
  const std::string text = logtest::ReadFile(folder + "/QM_0.log");
  EXPECT_NE(std::string::npos, text.find("from the other process"));
  EXPECT_NE(std::string::npos, text.find("this thread logs again"));
  EXPECT_EQ(std::string::npos, text.find("outer message"));
  LogShutdown();
}

TEST(LogProcesses, OwnerKilledInTheMiddleOfALine) {
  const std::string folder = logtest::FreshFolder("abandoned");
  logtest::Configured(folder, "QM", 0, 2, 5, 0, 0);
  // The child reports through this pipe that its line is open, so the kill cannot come before it
  // holds the mutex.
  int ready[2];
  ASSERT_EQ(0, pipe(ready));
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(ready[0]);
    logtest::Configured(folder, "QM", 0, 2, 5, 0, 0);
    const char ok = GetLogManager()->GetLogger("")->Begin(2, 0, "") ? '1' : '0';
    if (write(ready[1], &ok, 1) != 1) _exit(2);
    // Keeps the child alive with the line unfinished and the mutex held until the signal arrives.
    pause();
    _exit(0);
  }
  // With the parent's write end closed, read returns 0 if the child dies early, instead of waiting
  // forever.
  close(ready[1]);
  char ok = 0;
  ASSERT_EQ(1, read(ready[0], &ok, 1));
  close(ready[0]);
  EXPECT_EQ('1', ok);
  kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  // Works only if a mutex whose owner died passes to the next one waiting; the half-written line
  // must not stop this one.
  EXPECT_TRUE(GetLogManager()->GetLogger("")->Error("after the owner died"));
  EXPECT_NE(std::string::npos, logtest::ReadFile(folder + "/QM_0.log").find("after the owner died"));
  LogShutdown();
}

// Other programs of the product meet the module's lines on the mutex "Global\LogMutex": while
// another process holds it by that name, no line is written.
TEST(LogProcesses, AnotherProcessHoldingLogMutexByNameHoldsTheLines) {
  const std::string folder = logtest::FreshFolder("held-by-name");
  const std::string file = folder + "/QM_0.log";
  logtest::Configured(folder, "QM", 0, 2, 5, 0, 0);
  // The manager has made the mutex by now. The child only opens it by name and does not create it,
  // so this has to precede the fork.
  CLogger* logger = GetLogManager()->GetLogger("");
  int held[2], release[2];
  ASSERT_EQ(0, pipe(held));
  ASSERT_EQ(0, pipe(release));
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    HANDLE h = OpenMutexA(SYNCHRONIZE, FALSE, "Global\\LogMutex");
    const char ok = h && WaitForSingleObject(h, 5000) == WAIT_OBJECT_0 ? '1' : '0';
    char go = 0;
    // Tells the parent whether the mutex is held, then keeps it until the parent sends a byte.
    if (write(held[1], &ok, 1) != 1 || read(release[0], &go, 1) != 1) _exit(2);
    // Released by hand before the exit, so the writer gets the mutex in the normal way and not as
    // an abandoned one.
    if (ok == '1') ReleaseMutex(h);
    _exit(0);
  }
  char ok = 0;
  ASSERT_EQ(1, read(held[0], &ok, 1));
  ASSERT_EQ('1', ok);
  std::atomic<bool> done{false};
  std::thread writer([&] {
    logger->Error("after the other process");
    done = true;
  });
  // Gives the writer 300 ms in which it could finish if nothing held it back.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(done.load());
  EXPECT_FALSE(logtest::Exists(file) && !logtest::ReadFile(file).empty());
  // Must come before the join: the writer waits for the mutex and the child waits for this byte.
  ASSERT_EQ(1, write(release[1], "g", 1));
  writer.join();
  int status = 0;
  ASSERT_TRUE(WaitChild(pid, &status));
  EXPECT_NE(std::string::npos, logtest::ReadFile(file).find("after the other process"));
  for (int fd : {held[0], held[1], release[0], release[1]}) close(fd);
  LogShutdown();
}

// A file that refuses access is tried again every 20 ms (up to 100 times): the line gets through
// once the file opens.
TEST(LogProcesses, RefusedFileIsRetried) {
  // mkdtemp replaces the X characters in place, so this has to be a writable array. It creates the
  // folder with mode 0700.
  char made[] = "/tmp/cspp11-eacces-XXXXXX";
  ASSERT_NE(nullptr, mkdtemp(made));
  const std::string folder = made;
  const bool asRoot = geteuid() == 0;
  // The folder belongs to the writer and to nobody else, as every log folder must.
  if (asRoot) {
    ASSERT_EQ(0, chown(folder.c_str(), 65534, 65534));
  }
  const std::string file = folder + "/QM_0.log";
  logtest::WriteFile(file, "");
  // Without write permission the file cannot be opened for writing, even by its owner, unless that
  // is root.
  chmod(file.c_str(), 0444);
  logtest::Configured(folder, "QM", 0, 2, 5, 0, 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  // The group is changed before the user, because a process that has given up root may no longer
  // change its group.
  if (pid == 0) {
    // Root opens any file: the writer runs as another user so that the mode applies to it.
    if (asRoot && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(3);
    // Named objects are not shared with another user: the writer makes its own.
    if (asRoot) cvplatform::SetSetting("NamePrefix", (testsupport::NamePrefix() + "u65534").c_str());
    // Follows the new prefix, so that the named objects are made under it and belong to the new
    // user.
    logtest::Configured(folder, "QM", 0, 2, 5, 0, 0);
    const bool written = GetLogManager()->GetLogger("")->Error("after a refusal");
    LogShutdown();
    _exit(written ? 0 : 1);
  }
  // At one try every 20 ms this is about 15 refusals out of 100, so the child has been refused and
  // still has tries left when the mode changes.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  chmod(file.c_str(), 0666);
  int status = 0;
  ASSERT_TRUE(WaitChild(pid, &status));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << WEXITSTATUS(status);
  EXPECT_NE(std::string::npos, logtest::ReadFile(file).find("after a refusal"));
  std::filesystem::remove_all(folder);
  LogShutdown();
}

TEST(LogProcesses, ThreadsOfOneProcessKeepTheirLinesWhole) {
  const std::string folder = logtest::FreshFolder("threads");
  // The last argument turns on the source column, which ParseLine is told to expect below.
  logtest::Configured(folder, "QM", 0, 2, 5, 0, 1);
  // Makes the logger before the threads start, so they do not race to create it.
  GetLogManager()->GetLogger("");
  constexpr int kThreads = 4;
  constexpr int kLines = 300;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < kLines; ++i) CVLOG_ERR("thread %d line %d %s", t, i, kPadding.c_str());
    });
  // Joined before reading: 4 threads with 300 lines each must leave 1200 lines, all in one file
  // because a size of 0 turns rotation off.
  for (auto& thread : threads) thread.join();
  const auto lines = logtest::Lines(logtest::ReadFile(folder + "/QM_0.log"));
  EXPECT_EQ(static_cast<size_t>(kThreads * kLines), lines.size());
  std::set<std::pair<int, int>> seen;
  for (const auto& line : lines) {
    int thread = -1, index = -1;
    ASSERT_TRUE(ParseLine(line, "thread", true, &thread, &index)) << line;
    seen.insert({thread, index});
  }
  EXPECT_EQ(static_cast<size_t>(kThreads * kLines), seen.size());
  LogShutdown();
}

}  // namespace

// "LogMutex" between real processes: no interleaving and nothing lost, a nested Begin that gives
// back every hold, and an owner killed in the middle of a line.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <set>
#include <thread>

#include "CVCommon/CVLog.h"
#include "CVPlatform/WinBase.h"
#include "LogTestUtil.h"

namespace {

// Waits for a child; kills it and reports false when it has not ended in time.
bool WaitChild(pid_t pid, int* status, std::chrono::seconds limit = std::chrono::seconds(60)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    const pid_t done = waitpid(pid, status, WNOHANG);
    if (done == pid) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kill(pid, SIGKILL);
  waitpid(pid, status, 0);
  return false;
}

const std::string kPadding(150, 'x');

TEST(LogProcesses, TwoWritersNeitherInterleaveNorLose) {
  const std::string folder = logtest::FreshFolder("two-processes");
  constexpr int kLines = 1500;
  constexpr int kWriters = 2;
  logtest::Configured(folder, "QM", 50000, 200, 2, 0, 0);
  std::vector<pid_t> children;
  for (int k = 0; k < kWriters; ++k) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      logtest::Configured(folder, "QM", 50000, 200, 2, 0, 0);
      CLogger* logger = GetLogManager()->GetLogger("");
      int failed = 0;
      for (int i = 0; i < kLines; ++i)
        if (!logger->Error("writer %d line %d %s", k, i, kPadding.c_str())) ++failed;
      LogShutdown();
      _exit(failed == 0 ? 0 : 1);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_TRUE(WaitChild(pid, &status));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  const std::regex shape(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d - \d{4,}\|\d{4,} -  - ERR - writer (\d) line (\d+) x{150})");
  std::set<std::pair<int, int>> seen;
  size_t total = 0;
  int files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    ++files;
    for (const auto& line : logtest::Lines(logtest::ReadFile(entry.path().string()))) {
      ++total;
      std::smatch m;
      ASSERT_TRUE(std::regex_match(line, m, shape)) << line;
      seen.insert({std::stoi(m[1]), std::stoi(m[2])});
    }
  }
  EXPECT_EQ(static_cast<size_t>(kLines * kWriters), total);
  EXPECT_EQ(static_cast<size_t>(kLines * kWriters), seen.size());
  EXPECT_GT(files, 2);  // the files rotated under the mutex as well
  LogShutdown();
}

TEST(LogProcesses, NestedBeginGivesBackEveryHold) {
  const std::string folder = logtest::FreshFolder("nested");
  logtest::Configured(folder, "QM", 0, 2, 5, 0, 0);
  CLogger* logger = GetLogManager()->GetLogger("");
  ASSERT_TRUE(logger->Begin(2, 10, "outer.cpp"));
  EXPECT_FALSE(logger->Begin(2, 11, "inner.cpp"));  // closes the open line
  EXPECT_FALSE(logger->Write("outer message"));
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
  int ready[2];
  ASSERT_EQ(0, pipe(ready));
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(ready[0]);
    logtest::Configured(folder, "QM", 0, 2, 5, 0, 0);
    const char ok = GetLogManager()->GetLogger("")->Begin(2, 0, "") ? '1' : '0';
    if (write(ready[1], &ok, 1) != 1) _exit(2);
    pause();
    _exit(0);
  }
  close(ready[1]);
  char ok = 0;
  ASSERT_EQ(1, read(ready[0], &ok, 1));
  close(ready[0]);
  EXPECT_EQ('1', ok);
  kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(GetLogManager()->GetLogger("")->Error("after the owner died"));
  EXPECT_NE(std::string::npos, logtest::ReadFile(folder + "/QM_0.log").find("after the owner died"));
  LogShutdown();
}

TEST(LogProcesses, ThreadsOfOneProcessKeepTheirLinesWhole) {
  const std::string folder = logtest::FreshFolder("threads");
  logtest::Configured(folder, "QM", 0, 2, 5, 0, 1);
  GetLogManager()->GetLogger("");
  constexpr int kThreads = 4;
  constexpr int kLines = 300;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < kLines; ++i) CVLOG_ERR("thread %d line %d %s", t, i, kPadding.c_str());
    });
  for (auto& thread : threads) thread.join();
  const auto lines = logtest::Lines(logtest::ReadFile(folder + "/QM_0.log"));
  EXPECT_EQ(static_cast<size_t>(kThreads * kLines), lines.size());
  const std::regex shape(R"(.* -  - ERR -'LogProcessTest.cpp'\[\d{3}\] - thread \d line \d+ x{150})");
  for (const auto& line : lines) ASSERT_TRUE(std::regex_match(line, shape)) << line;
  LogShutdown();
}

}  // namespace

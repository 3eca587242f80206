// What a line does when its surroundings are hostile or fail: a log folder that another user could
// write or that is not what it seems, a link or a FIFO planted in a log file's place, an exception
// between Begin and Write, and "LogMutex" kept by someone else.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <new>
#include <stdexcept>
#include <thread>

#include "CVCommon/CVLog.h"
#include "CVCommon/LogState.h"
#include "CVPlatform/Settings.h"
#include "CVPlatform/WinBase.h"
#include "LogTestUtil.h"

// Allocation failures on demand for this test program: the next allocation of the thread that asks
// fails with std::bad_alloc.
namespace {
thread_local bool t_failNextAllocation = false;
}  // namespace

void* operator new(std::size_t size) {
  if (t_failNextAllocation) {
    t_failNextAllocation = false;
    throw std::bad_alloc();
  }
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
// The pair is malloc and free; the compiler cannot see that the replaced new is malloc.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace {

namespace fs = std::filesystem;

// The tests write through a logger of its own file ("QM_t_<i>.log"): a fresh logger counts its lost
// lines from 0, whatever earlier tests lost through the shared counter.
CLogger* Fresh(const std::string& folder) {
  logtest::Configured(folder, "QM", 0, 2, 2, 1, 0);
  return GetLogManager()->GetLogger("t");
}

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Whether another thread can take "LogMutex" now (the mutex is recursive, so this thread's own
// holds would not show).
bool OtherThreadTakesLogMutex() {
  bool taken = false;
  std::thread([&] {
    HANDLE h = cvlog::LogMutexHandle();
    taken = h && WaitForSingleObject(h, 2000) == WAIT_OBJECT_0;
    if (taken) ReleaseMutex(h);
  }).join();
  return taken;
}

// Every line of the file begins with its time: no entry was left without its newline.
void ExpectOneEntryPerLine(const std::string& file) {
  for (const std::string& line : logtest::Lines(logtest::ReadFile(file)))
    EXPECT_EQ(std::string::npos, logtest::AfterTime(line).find("<")) << line;
}

// The folder of a case, made as `make` says; lines are written by a logger configured on it.
struct FolderCase {
  const char* label;
  std::function<std::string(const std::string& base)> make;  // returns the folder to configure
  bool written;
  bool needsRoot;
};

TEST(LogFolder, OnlyAFolderOfThisUserThatNobodyElseCanWriteIsUsed) {
  const std::string victim = logtest::FreshFolder("victim");
  const FolderCase cases[] = {
      {"own folder, 0700", [](const std::string& b) { return fs::create_directory(b), chmod(b.c_str(), 0700), b; },
       true, false},
      {"own folder, 0755", [](const std::string& b) { return fs::create_directory(b), chmod(b.c_str(), 0755), b; },
       true, false},
      {"missing folder", [](const std::string& b) { return b; }, true, false},
      {"group may write", [](const std::string& b) { return fs::create_directory(b), chmod(b.c_str(), 0770), b; },
       false, false},
      {"everyone may write (sticky)",
       [](const std::string& b) { return fs::create_directory(b), chmod(b.c_str(), 01777), b; }, false, false},
      {"link to an own folder", [&victim](const std::string& b) { return fs::create_directory_symlink(victim, b), b; },
       false, false},
      {"a file, not a folder", [](const std::string& b) { return logtest::WriteFile(b, ""), b; }, false, false},
      {"another user's folder",
       [](const std::string& b) {
         fs::create_directory(b);
         chmod(b.c_str(), 0755);
         if (chown(b.c_str(), 65534, 65534) != 0) return std::string();
         return b;
       },
       false, true},
  };
  int index = 0;
  for (const FolderCase& c : cases) {
    if (c.needsRoot && geteuid() != 0) continue;  // only root can hand a folder to another user
    const std::string base = logtest::FreshFolder("folder-case") + "/f" + std::to_string(index++);
    const std::string folder = c.make(base);
    ASSERT_FALSE(folder.empty()) << c.label;
    EXPECT_EQ(c.written, Fresh(folder)->Error("probe")) << c.label;
    const std::string file = folder + "/QM_t_0.log";
    if (c.written) {
      EXPECT_NE(std::string::npos, logtest::ReadFile(file).find("probe")) << c.label;
      EXPECT_EQ(0600u, ModeOf(file)) << c.label;
      EXPECT_EQ(0u, ModeOf(folder) & 022) << c.label;
    } else {
      EXPECT_FALSE(logtest::Exists(file)) << c.label;
    }
    LogShutdown();
  }
  EXPECT_TRUE(fs::is_empty(victim)) << "a line went through the link";
}

// A link or a FIFO planted in the place of a log file is not followed or waited on: the line is
// lost (and counted), the link's target is untouched.
TEST(LogFolder, PlantedLinkOrFifoInAFilesPlaceIsRefused) {
  const std::string folder = logtest::FreshFolder("planted");
  const std::string target = logtest::FreshFolder("planted-target") + "/precious";
  logtest::WriteFile(target, "precious\n");
  const std::string file = folder + "/QM_t_0.log";
  const std::function<void()> plant[] = {
      [&] { fs::create_symlink(target, file); },
      [&] { ASSERT_EQ(0, mkfifo(file.c_str(), 0600)); },
  };
  for (const auto& make : plant) {
    fs::remove(file);
    make();
    CLogger* logger = Fresh(folder);
    EXPECT_FALSE(logger->Error("planted"));
    EXPECT_EQ("precious\n", logtest::ReadFile(target));
    fs::remove(file);
    EXPECT_TRUE(logger->Error("after"));
    EXPECT_NE(std::string::npos, logtest::ReadFile(file).find("1 logging line(s) are missing"));
    LogShutdown();
  }
}

// An exception between Begin and Write (while the arguments are evaluated, or inside Write when an
// allocation fails) ends the line with its newline and gives "LogMutex" back.
TEST(LogLineGuard, AnExceptionInsideALineEndsItAndReleasesTheMutex) {
  const std::string folder = logtest::FreshFolder("guard");
  const std::string file = folder + "/QM_0.log";  // the system's logger, through the system's idiom
  const std::string longText(2000, 'y');          // formatted into a buffer of its own
  auto throwing = []() -> const char* { throw std::runtime_error("formatter failed"); };
  const struct {
    const char* label;
    std::function<void()> line;
  } cases[] = {
      {"an argument throws", [&] { CVLOG_ERR("never %s", throwing()); }},
      {"an allocation in Write fails",
       [&] {
         CLogger* logger = GetLogManager()->GetDefaultLogger();
         if (!logger->Begin(2, 7, "guard.cpp")) return;
         t_failNextAllocation = true;
         logger->Write("%s", longText.c_str());
       }},
  };
  for (const auto& c : cases) {
    fs::remove(file);
    logtest::Configured(folder, "QM", 0, 2, 2, 0, 0);
    cvlog::SharedMissedLines() = 0;  // whatever earlier tests lost
    CLogger* logger = GetLogManager()->GetDefaultLogger();
    EXPECT_ANY_THROW(c.line()) << c.label;
    t_failNextAllocation = false;
    EXPECT_TRUE(OtherThreadTakesLogMutex()) << c.label;
    EXPECT_TRUE(logger->Error("next line")) << c.label;
    const auto lines = logtest::Lines(logtest::ReadFile(file));
    ASSERT_EQ(2u, lines.size()) << c.label;
    EXPECT_NE(std::string::npos, lines[1].find("next line")) << c.label;
    ExpectOneEntryPerLine(file);
    LogShutdown();
  }
}

// A nested Begin ends the interrupted line with a newline: the file keeps one entry per line.
TEST(LogLineGuard, NestedBeginKeepsOneEntryPerLine) {
  const std::string folder = logtest::FreshFolder("nested-lines");
  const std::string file = folder + "/QM_t_0.log";
  CLogger* logger = Fresh(folder);
  ASSERT_TRUE(logger->Begin(2, 0, ""));
  EXPECT_FALSE(logger->Begin(2, 0, ""));
  EXPECT_FALSE(logger->Write("interrupted"));
  EXPECT_TRUE(logger->Error("after the nested begin"));
  const auto lines = logtest::Lines(logtest::ReadFile(file));
  ASSERT_EQ(2u, lines.size());
  EXPECT_NE(std::string::npos, lines[1].find("after the nested begin"));
  ExpectOneEntryPerLine(file);
  LogShutdown();
}

// A thread that ends between Begin and Write leaves its line open: the next line ends it (and is
// lost, as after a nested Begin), gives "LogMutex" back, and the lines after it are written.
TEST(LogLineGuard, ALineLeftOpenByAnEndedThreadIsEndedByTheNextLine) {
  const std::string folder = logtest::FreshFolder("ended-thread");
  const std::string file = folder + "/QM_t_0.log";
  CLogger* logger = Fresh(folder);
  bool begun = false;
  std::thread([&] { begun = logger->Begin(2, 0, ""); }).join();
  ASSERT_TRUE(begun);
  EXPECT_FALSE(logger->Error("meets the left line"));
  EXPECT_TRUE(OtherThreadTakesLogMutex());
  EXPECT_TRUE(logger->Error("after the ended thread"));
  const auto lines = logtest::Lines(logtest::ReadFile(file));
  ASSERT_EQ(2u, lines.size());
  EXPECT_NE(std::string::npos, lines[1].find("after the ended thread"));
  ExpectOneEntryPerLine(file);
  LogShutdown();
}

// A line waits for "LogMutex" a bounded time: while another process keeps it (by the name other
// programs meet it under), the line is lost and counted, and the first line written afterwards
// reports it.
TEST(LogLineGuard, AMutexKeptByAnotherProcessIsWaitedForABoundedTime) {
  const std::string folder = logtest::FreshFolder("kept-mutex");
  const std::string file = folder + "/QM_t_0.log";
  cvplatform::SetSetting("LogMutexWaitMs", "200");
  CLogger* logger = Fresh(folder);
  int held[2], release[2];
  ASSERT_EQ(0, pipe(held));
  ASSERT_EQ(0, pipe(release));
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    HANDLE h = OpenMutexA(SYNCHRONIZE, FALSE, "Global\\LogMutex");
    const char ok = h && WaitForSingleObject(h, 5000) == WAIT_OBJECT_0 ? '1' : '0';
    char go = 0;
    if (write(held[1], &ok, 1) != 1 || read(release[0], &go, 1) != 1) _exit(2);
    _exit(0);  // ends holding it: the next owner finds it abandoned
  }
  char ok = 0;
  ASSERT_EQ(1, read(held[0], &ok, 1));
  ASSERT_EQ('1', ok);
  auto line = std::async(std::launch::async, [&] { return logger->Error("while the mutex is kept"); });
  const bool ended = line.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  EXPECT_TRUE(ended) << "the line waited for the mutex without end";
  ASSERT_EQ(1, write(release[1], "g", 1));
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_FALSE(line.get());
  EXPECT_TRUE(logger->Error("after the holder"));
  const auto lines = logtest::Lines(logtest::ReadFile(file));
  ASSERT_EQ(2u, lines.size());
  EXPECT_NE(std::string::npos, lines[0].find("1 logging line(s) are missing"));
  for (int fd : {held[0], held[1], release[0], release[1]}) close(fd);
  cvplatform::SetSetting("LogMutexWaitMs", nullptr);
  LogShutdown();
}

}  // namespace

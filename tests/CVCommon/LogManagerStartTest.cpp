// The first GetLogManager makes "LogMutex"; a failure of the security step while that happens is
// logged, and that line must neither make a second manager nor leave the system's logger with
// settings that the configuration cannot reach.
#include <errno.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>

#include "CVCommon/CVLog.h"
#include "CVPlatform/Settings.h"
#include "LogTestUtil.h"

namespace {
std::atomic<bool> g_refuseModeChange{false};
}

// The platform layer gives a new named object its access mode with fchmod. This program's own
// fchmod stands in front of the C library's, so that a test can make that step fail.
extern "C" __attribute__((visibility("default"))) int fchmod(int fd, mode_t mode) noexcept {
  if (g_refuseModeChange.load()) {
    errno = EPERM;
    return -1;
  }
  return static_cast<int>(syscall(SYS_fchmod, fd, mode));
}

namespace {

TEST(LogManagerStart, SecurityFailureWhileLogMutexIsMadeLeavesTheSystemLoggerConfigurable) {
  const std::string folder = logtest::FreshFolder("start-configured");
  const std::string work = logtest::FreshFolder("start-cwd");
  // A name prefix of its own, so that "LogMutex" is new in the child and gets its security.
  const std::string prefix = testsupport::NamePrefix() + "start" + std::to_string(getpid());
  const std::string backing = "/dev/shm/" + prefix + "m.LogMutex";
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    cvplatform::SetSetting("NamePrefix", prefix.c_str());
    if (chdir(work.c_str()) != 0) _exit(3);
    LogShutdown();
    umask(007);  // a new object gets its mode when made; only the security step after it fails
    g_refuseModeChange = true;
    CLogManager* manager = GetLogManager();
    g_refuseModeChange = false;
    if (manager != GetLogManager()) _exit(4);
    manager->Configure(folder.c_str(), "QM", 0, 2, 5, 0, 0);
    const bool written = manager->GetLogger("")->Error("configured line");
    LogShutdown();
    _exit(written ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(pid, waitpid(pid, &status, 0));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << WEXITSTATUS(status);
  struct stat st {};
  const bool made = stat(backing.c_str(), &st) == 0;
  std::filesystem::remove(backing);
  ASSERT_TRUE(made) << backing;
  EXPECT_NE(0666u, st.st_mode & 0777) << "the security step did not fail";

  // The lost line is counted and reported by the first line that reaches the configured file.
  const auto lines = logtest::Lines(logtest::ReadFile(folder + "/QM_0.log"));
  ASSERT_EQ(2u, lines.size());
  EXPECT_NE(std::string::npos, lines[0].find("1 logging line(s) are missing")) << lines[0];
  EXPECT_NE(std::string::npos, lines[1].find(" -  - ERR - configured line")) << lines[1];
  EXPECT_FALSE(logtest::Exists(work + "/QM_0.log"));
}

}  // namespace

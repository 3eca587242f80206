#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "CVPlatform/ChildProcess.h"
#include "CVPlatform/Settings.h"
#include "CVPlatform/WinBase.h"
#include "support/TestEnvironment.h"

using cvplatform::GetSetting;
using cvplatform::GetSettingBytes;
using cvplatform::GetSettingU32;
using cvplatform::SetSetting;

namespace {

// Child mode, run as a test program of its own: its world must not hold the object that the
// program before it under the same process id left behind.
int FreshWorldChild(const std::vector<std::string>& args) {
  if (args.size() != 1) return 100;
  if (testsupport::NamePrefix() != "cvt" + std::to_string(getpid()) + "_") return 101;
  return access(testsupport::SharedObjectPath(args[0]).c_str(), F_OK) == 0 ? 1 : 0;
}

const bool kModes = childprocess::RegisterMode("freshworld", FreshWorldChild);

}  // namespace

TEST(Settings, TestRunGetsItsOwnPrefixAndRegistry) {
  EXPECT_EQ(GetSetting("NamePrefix"), testsupport::NamePrefix());
  EXPECT_EQ(GetSetting("RegistryRoot"), testsupport::RunFolder() + "/registry");
  EXPECT_EQ(GetSetting("NoSuchSetting"), "");
}

TEST(Settings, NumbersAndBytesAreParsedStrictly) {
  struct Case {
    const char* value;
    uint32_t expected;
  } cases[] = {{"10", 10},   {"0x1F", 31}, {"4294967295", 0xFFFFFFFFu}, {"4294967296", 7}, {"-1", 7},
               {"12abc", 7}, {"", 7}};
  for (const auto& c : cases) {
    SetSetting("TestNumber", c.value);
    EXPECT_EQ(GetSettingU32("TestNumber", 7), c.expected) << c.value;
  }
  uint8_t out[3] = {0xEE, 0xEE, 0xEE};
  SetSetting("TestBytes", "0aFf10");
  ASSERT_TRUE(GetSettingBytes("TestBytes", out, 3));
  EXPECT_EQ(out[0], 0x0A);
  EXPECT_EQ(out[1], 0xFF);
  EXPECT_EQ(out[2], 0x10);
  SetSetting("TestBytes", "0aF");
  EXPECT_FALSE(GetSettingBytes("TestBytes", out, 2));
  SetSetting("TestBytes", "0g");
  EXPECT_FALSE(GetSettingBytes("TestBytes", out, 1));
  SetSetting("TestBytes", nullptr);
  SetSetting("TestNumber", nullptr);
  EXPECT_EQ(GetSetting("TestBytes"), "");
}

TEST(Settings, ARunStartsWithoutTheObjectsOfAnEarlierRunUnderTheSameProcessId) {
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  self[n] = '\0';
  pid_t child = fork();
  if (child == 0) {
    // An object of a run that had this process id and was killed before its clean-up.
    std::string stale = "/dev/shm/cvt" + std::to_string(getpid()) + "_m.LeftByAnEarlierRun";
    int fd = open(stale.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) _exit(102);
    close(fd);
    unsetenv("CSPP11_TEST_WORLD");  // a program of its own, not a child of this one
    unsetenv("CSPP11_CONFIG");
    char flag[] = "--cv-child", mode[] = "freshworld", arg[] = "m.LeftByAnEarlierRun";
    char* argv[] = {self, flag, mode, arg, nullptr};
    execv(self, argv);
    _exit(98);
  }
  EXPECT_EQ(childprocess::Wait(child), 0);
}

namespace {

// Child mode: the configuration as this fresh process read it. Writes the error text to args[0];
// 0 when there is an error and named objects and the registry refuse to work, 1 without an error,
// 2 when something still worked.
int SettingsProbe(const std::vector<std::string>& args) {
  GetSettingU32("SharedMutexWaitMs", 1);  // a value is checked when it is read
  std::string text;
  const bool failed = cvplatform::GetSettingsError(text);
  std::ofstream(args.at(0)) << text;
  if (!failed) return 1;
  HANDLE mutex = CreateMutexA(nullptr, FALSE, "SettingsProbe");
  const DWORD mutexError = GetLastError();
  HKEY key = nullptr;
  const LSTATUS reg = RegCreateKeyExA(HKEY_CURRENT_USER, "Software\\Probe", 0, nullptr, REG_OPTION_NON_VOLATILE,
                                      KEY_ALL_ACCESS, nullptr, &key, nullptr);
  return !mutex && mutexError == ERROR_BAD_CONFIGURATION && reg == ERROR_BAD_CONFIGURATION ? 0 : 2;
}

const bool kProbeMode = childprocess::RegisterMode("settings-probe", SettingsProbe);

// The exit code of a child, or -1 when it had to be killed after ten seconds.
int WaitAtMostTenSeconds(pid_t pid) {
  for (int i = 0; i < 1000; ++i) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
    usleep(10000);
  }
  kill(pid, SIGKILL);
  childprocess::Wait(pid);
  return -1;
}

}  // namespace

// A configuration file that cannot be used is an error that names the file (and the line and the
// setting where there is one); it never falls back to another configuration, never hangs on a FIFO
// nor reads without end, and while it stands no named object and no hive is reached.
TEST(Settings, AConfigurationThatCannotBeUsedIsAnErrorNamingFileLineAndSetting) {
  const std::string folder = testsupport::RunFolder() + "/settings-probe";
  std::filesystem::create_directories(folder);
  const std::string fifo = folder + "/fifo.conf";
  ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
  const std::string large = folder + "/large.conf";
  std::ofstream(large) << std::string((1 << 20) + 1, '#');
  const std::string badLine = folder + "/line.conf";
  std::ofstream(badLine) << "# comment\nNamePrefix = x\nthis is no setting\n";
  const std::string badValue = folder + "/value.conf";
  std::ofstream(badValue) << "NamePrefix = x\n\nSharedMutexWaitMs = 12abc\n";
  const std::string good = folder + "/good.conf";
  std::ofstream(good) << "NamePrefix = " << testsupport::NamePrefix() << "\nSharedMutexWaitMs = 0x10\n";
  const struct {
    std::string file;
    std::string expected;  // in the error text; empty: no error
  } cases[] = {
      {folder + "/missing.conf", folder + "/missing.conf: No such file or directory"},
      {"/dev/zero", "configuration file /dev/zero: not a regular file"},
      {fifo, fifo + ": not a regular file"},
      {large, large + ": larger than 1048576 bytes"},
      {badLine, badLine + ":3: not a line of the form \"name = value\""},
      {badValue, badValue + ":3: setting SharedMutexWaitMs: the value is not an unsigned 32-bit number"},
      {good, ""},
  };
  for (const auto& c : cases) {
    const std::string out = folder + "/error.txt";
    pid_t child = childprocess::ExecThrough({}, "settings-probe", {out}, {}, {{"CSPP11_CONFIG", c.file}});
    EXPECT_EQ(WaitAtMostTenSeconds(child), c.expected.empty() ? 1 : 0) << c.file;
    std::ifstream in(out);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (c.expected.empty()) {
      EXPECT_EQ(text, "") << c.file;
    } else {
      EXPECT_NE(text.find(c.expected), std::string::npos) << c.file << ": " << text;
    }
  }
}

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "CVPlatform/ChildProcess.h"
#include "CVPlatform/Settings.h"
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

// Module folder, process and system helpers.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "CVPlatform/Settings.h"
#include "CVPlatform/ThreadLanguage.h"
#include "CVPlatform/WinBase.h"
#include "CVUtility/CVUtil.h"

namespace {

TEST(CVUtil, ModuleDirAndProcesses) {
  char dir[MAX_PATH];
  GetModuleDir(nullptr, dir);
  const std::string folder = dir;
  ASSERT_FALSE(folder.empty());
  EXPECT_EQ('/', folder.back());
  char path[MAX_PATH];
  GetModuleFileNameA(nullptr, path, MAX_PATH);
  EXPECT_EQ(std::string(path), folder + "test_cvutility");

  EXPECT_EQ(1, IsProcessRunning("test_cvutility"));
  EXPECT_EQ(1, IsProcessRunning("TEST_CVUTILITY"));  // without regard to case
  EXPECT_EQ(0, IsProcessRunning("test_cvutil"));     // the whole name, never a prefix
  EXPECT_EQ(0, IsProcessRunning("no-such-program-runs"));
  EXPECT_EQ(0, IsProcessRunning(nullptr));
  EXPECT_EQ(0, IsProcessRunning(""));  // processes without a name (kernel threads) match nothing
}

// The 32-bit program folder exists on a system of a 64-bit processor (from the emulated record).
TEST(CVUtil, Wow64ProgramFilesFollowsTheSystemRecord) {
  const struct {
    const char* architecture;
    BOOL expected;
  } cases[] = {{nullptr, 1}, {"9", 1}, {"6", 1}, {"12", 1}, {"0", 0}};
  for (const auto& c : cases) {
    cvplatform::SetSetting("SystemProcessorArchitecture", c.architecture);
    EXPECT_EQ(c.expected, IsWow64ProgramFiles()) << (c.architecture ? c.architecture : "default");
  }
  cvplatform::SetSetting("SystemProcessorArchitecture", nullptr);
}

TEST(CVUtil, ThreadLanguageFromTheSystemDefault) {
  const struct {
    const char* systemLanguage;
    const char* minor;
    bool uiLanguage;  // 6.1 and later 6.x set the UI language, other versions the locale
    DWORD expected;
  } cases[] = {{"1031", "0", false, 1033},
               {"2052", "0", false, 2052},
               {"1028", "1", true, 1028},
               {"1031", "1", true, 1033},
               {"1033", "3", true, 1033}};
  for (const auto& c : cases) {
    std::thread([&c] {
      cvplatform::SetSetting("SystemDefaultLangID", c.systemLanguage);
      cvplatform::SetSetting("SystemMajorVersion", c.uiLanguage ? "6" : "10");
      cvplatform::SetSetting("SystemMinorVersion", c.minor);
      const DWORD result = SetThreadUILanguageBySystem();
      const DWORD ui = GetThreadUILanguage();
      const DWORD locale = GetThreadLocale();
      cvplatform::SetSetting("SystemDefaultLangID", nullptr);
      cvplatform::SetSetting("SystemMajorVersion", nullptr);
      cvplatform::SetSetting("SystemMinorVersion", nullptr);
      if (c.uiLanguage) {
        EXPECT_EQ(c.expected, result);
        EXPECT_EQ(c.expected, ui) << c.systemLanguage;
      } else {
        EXPECT_EQ(1u, result);
        EXPECT_EQ(c.expected, locale) << c.systemLanguage;
      }
    }).join();
  }
}

}  // namespace

// Module folder, process and system helpers.
#include <gtest/gtest.h>

#include <string>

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
  EXPECT_EQ(0, IsWow64ProgramFiles());
}

}  // namespace

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "CVPlatform/Settings.h"
#include "support/TestEnvironment.h"

using cvplatform::GetSetting;
using cvplatform::GetSettingBytes;
using cvplatform::GetSettingU32;
using cvplatform::SetSetting;

TEST(Settings, TestRunGetsItsOwnPrefixAndRegistry) {
  EXPECT_EQ(GetSetting("NamePrefix"), testsupport::NamePrefix());
  EXPECT_EQ(GetSetting("RegistryRoot"), testsupport::RunFolder() + "/registry");
  EXPECT_EQ(GetSetting("NoSuchSetting"), "");
}

TEST(Settings, NumbersAndBytesAreParsedStrictly) {
  struct Case {
    const char* value;
    uint32_t expected;
  } cases[] = {{"10", 10}, {"0x1F", 31}, {"4294967295", 0xFFFFFFFFu}, {"4294967296", 7}, {"-1", 7},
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

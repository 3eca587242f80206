// File choice and rotation, line prefixes, missed lines.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>

#include "CVCommon/CVLog.h"
#include "CVPlatform/WinBase.h"
#include "LogTestUtil.h"

namespace {

// Checks what the logger puts on disk: which numbered file takes a line, what text stands before
// the message, how a hex dump is laid out and how lost lines are counted. A test configures the
// process-wide manager on a fresh folder, logs through a logger fetched by name, then reads the
// files back and compares them with exact text, leaving out the time. Configuring comes before
// GetLogger because a logger keeps the settings it was made with. The manager is shared by all
// tests, so LogShutdown ends each one, in the rotation fixture through TearDown.
std::string Pid4() {
  char text[48];
  // Four digits are a minimum, not a limit: process 57 and thread 123456 give "0057|123456". Two
  // 64-bit numbers with the bar and the final zero still fit in 48 characters.
  std::snprintf(text, sizeof text, "%04ld|%04ld", static_cast<long>(GetCurrentProcessId()),
                static_cast<long>(GetCurrentThreadId()));
  return text;
}

class LogRotation : public ::testing::Test {
 protected:
  void SetUp() override {
    // The running test's name picks the folder, so files left by one rotation test are not met by
    // another.
    folder_ = logtest::FreshFolder(::testing::UnitTest::GetInstance()->current_test_info()->name());
  }
  void TearDown() override { LogShutdown(); }
  // The name part must equal the one given to Configured, or the tests would look at files the
  // logger does not use.
  std::string File(int i) const { return folder_ + "/QPD310_CSPIMPL_" + std::to_string(i) + ".log"; }
  // The logger is fetched anew for each line, so it follows the latest Configured call.
  void Line(const char* text) { GetLogManager()->GetLogger("")->Error("%s", text); }
  std::string folder_;
};

TEST_F(LogRotation, BothFullRotatesAndStartsANewLastFile) {
  // After the name come the size limit in bytes, the number of files, the level, the flag for a
  // file per named logger and the flag for the source column.
  logtest::Configured(folder_, "QPD310_CSPIMPL", 100, 2, 2, 0, 0);
  // A file is full once it reaches the limit: 100 bytes with a limit of 100 leave no room, while
  // 99 bytes in the next test do.
  logtest::WriteFile(File(0), std::string(100, 'a'));
  logtest::WriteFile(File(1), std::string(120, 'b'));
  Line("after rotation");
  // File 1 has moved down to file 0, so the 120 'b' replace the 100 'a' and the oldest text is
  // gone.
  EXPECT_EQ(std::string(120, 'b'), logtest::ReadFile(File(1 - 1)));
  const auto lines = logtest::Lines(logtest::ReadFile(File(1)));
  ASSERT_EQ(1u, lines.size());
  EXPECT_NE(std::string::npos, lines[0].find("after rotation"));
  EXPECT_FALSE(logtest::Exists(File(2)));
}

TEST_F(LogRotation, FirstFileWithRoomIsUsed) {
  logtest::Configured(folder_, "QPD310_CSPIMPL", 100, 3, 2, 0, 0);
  logtest::WriteFile(File(0), std::string(100, 'a'));
  logtest::WriteFile(File(1), std::string(99, 'b'));
  // The limit is compared with the size before the write. File 1 holds 99 bytes, so it takes the
  // whole line and ends up above 100.
  Line("into one");
  EXPECT_EQ(std::string(100, 'a'), logtest::ReadFile(File(0)));
  EXPECT_NE(std::string::npos, logtest::ReadFile(File(1)).find("into one"));
  EXPECT_FALSE(logtest::Exists(File(2)));
}

TEST_F(LogRotation, SizeBelowOneNeverRotates) {
  for (int32_t size : {0, -1}) {
    logtest::Configured(folder_, "QPD310_CSPIMPL", size, 2, 2, 0, 0);
    // WriteFile replaces the content, so the second pass cannot find the line written by the
    // first. With either size, 5000 bytes do not count as full.
    logtest::WriteFile(File(0), std::string(5000, 'a'));
    Line("still zero");
    EXPECT_NE(std::string::npos, logtest::ReadFile(File(0)).find("still zero")) << size;
    EXPECT_FALSE(logtest::Exists(File(1))) << size;
  }
}

TEST_F(LogRotation, FileNumberBelowTwoBehavesAsTwo) {
  // With any of these numbers two files are kept: both are full, the 'b' file moves to 0 and the
  // line opens a new file 1, as with a number of 2.
  for (int32_t number : {0, 1, -5}) {
    logtest::Configured(folder_, "QPD310_CSPIMPL", 100, number, 2, 0, 0);
    logtest::WriteFile(File(0), std::string(100, 'a'));
    logtest::WriteFile(File(1), std::string(100, 'b'));
    Line("two files");
    EXPECT_EQ(std::string(100, 'b'), logtest::ReadFile(File(0))) << number;
    EXPECT_NE(std::string::npos, logtest::ReadFile(File(1)).find("two files")) << number;
    EXPECT_FALSE(logtest::Exists(File(2))) << number;
  }
}

TEST_F(LogRotation, OwnFileOfANamedLogger) {
  // With the separate flag on, "dev" writes to QM_dev_0.log, while the empty name stays in
  // QM_0.log.
  logtest::Configured(folder_, "QM", 0, 2, 2, 1, 0);
  GetLogManager()->GetLogger("dev")->Error("own %d", 1);
  GetLogManager()->GetLogger("")->Error("shared %d", 2);
  const auto own = logtest::Lines(logtest::ReadFile(folder_ + "/QM_dev_0.log"));
  const auto shared = logtest::Lines(logtest::ReadFile(folder_ + "/QM_0.log"));
  ASSERT_EQ(1u, own.size());
  ASSERT_EQ(1u, shared.size());
  // A logger with its own file leaves out the name column. The shared file keeps it even for an
  // empty name, hence the two dashes in the next expectation.
  EXPECT_EQ(" - " + Pid4() + " - ERR - own 1", logtest::AfterTime(own[0]));
  EXPECT_EQ(" - " + Pid4() + " -  - ERR - shared 2", logtest::AfterTime(shared[0]));
}

TEST_F(LogRotation, SettingsAreCopiedWhenALoggerIsMade) {
  CLogManager* manager = logtest::Configured(folder_, "QM", 0, 2, 2, 0, 0);
  CLogger* logger = manager->GetLogger("");
  // Only the level changes, from 2 to 5. The logger already made stays the same object at level 2
  // and refuses Debug; "later" is made afterwards and takes level 5.
  manager->Configure(folder_.c_str(), "QM", 0, 2, 5, 0, 0);
  EXPECT_EQ(logger, manager->GetLogger(""));
  EXPECT_FALSE(logger->Debug("not yet"));
  EXPECT_TRUE(manager->GetLogger("later")->Debug("now"));
}

// Prefixes: the narrow and wide forms, the source-file column and the name column.
struct PrefixCase {
  // Also names the test instance and its folder, so it must be unique and made of letters, digits
  // and underscores.
  const char* label;
  uint8_t separate;
  const char* name;
  // Asks for the source column, which still needs a line other than 0 and a file that is not
  // empty.
  uint8_t fileInfo;
  int32_t line;
  const char* file;
  bool wide;
  std::string expectedAfterIds;  // the text after "PPPP|TTTT"
};

// GoogleTest calls this to print a parameter, so a failure shows the label instead of the bytes of
// the struct.
void PrintTo(const PrefixCase& c, std::ostream* os) { *os << c.label; }

class LogPrefix : public ::testing::TestWithParam<PrefixCase> {};

TEST_P(LogPrefix, LineReadsExactly) {
  const PrefixCase& c = GetParam();
  const std::string folder = logtest::FreshFolder(std::string("prefix-") + c.label);
  logtest::Configured(folder, "QM", 0, 2, 5, c.separate, c.fileInfo);
  CLogger* logger = GetLogManager()->GetLogger(c.name);
  if (c.wide) {
    // Widens one char at a time, which is right only for ASCII, so file names in the table must
    // stay ASCII.
    const std::wstring file = std::wstring(c.file, c.file + std::strlen(c.file));
    ASSERT_TRUE(logger->Warning(c.line, file.c_str(), L"msg %ls %d", L"w\u00e9", 5));
  } else {
    ASSERT_TRUE(logger->Warning(c.line, c.file, "msg %s %d", "n\xc3\xa9", 5));
  }
  // Both the flag and a name are needed for an own file: "dev" with separate 1 is read from
  // QM_dev_0.log, with separate 0 from QM_0.log.
  const std::string file = folder + (c.separate && *c.name ? std::string("/QM_") + c.name + "_0.log" : "/QM_0.log");
  const auto lines = logtest::Lines(logtest::ReadFile(file));
  ASSERT_EQ(1u, lines.size());
  // The wide form prints the ids without padding: process 57 reads "57" there and "0057" in the
  // narrow form.
  std::string ids =
      c.wide ? std::to_string(GetCurrentProcessId()) + "|" + std::to_string(GetCurrentThreadId()) : Pid4();
  EXPECT_EQ(" - " + ids + c.expectedAfterIds, logtest::AfterTime(lines[0]));
  LogShutdown();
}

// The narrow form drops the directories, pads the file name on the left to 14 characters without
// cutting longer ones, and gives the line at least three digits: 7 becomes [007]. The wide form
// keeps the path as passed, pads nothing and puts a colon before the message.
INSTANTIATE_TEST_SUITE_P(
    Table, LogPrefix,
    ::testing::Values(
        PrefixCase{"no_column", 0, "", 0, 7, "a.cpp", false, " -  - WRN - msg n\xc3\xa9 5"},
        PrefixCase{"column_short", 0, "", 1, 7, "a.cpp", false, " -  - WRN -'         a.cpp'[007] - msg n\xc3\xa9 5"},
        PrefixCase{"column_long", 0, "", 1, 1234, "a_very_long_source_file.cpp", false,
                   " -  - WRN -'a_very_long_source_file.cpp'[1234] - msg n\xc3\xa9 5"},
        PrefixCase{"backslash_path", 0, "", 1, 12, "C:\\src\\dir\\x.cpp", false,
                   " -  - WRN -'         x.cpp'[012] - msg n\xc3\xa9 5"},
        PrefixCase{"slash_path", 0, "", 1, 12, "/work/src/y.cpp", false,
                   " -  - WRN -'         y.cpp'[012] - msg n\xc3\xa9 5"},
        PrefixCase{"line_zero_no_column", 0, "", 1, 0, "a.cpp", false, " -  - WRN - msg n\xc3\xa9 5"},
        PrefixCase{"empty_file_no_column", 0, "", 1, 9, "", false, " -  - WRN - msg n\xc3\xa9 5"},
        PrefixCase{"named_shared", 0, "dev", 1, 3, "b.cpp", false,
                   " - dev - WRN -'         b.cpp'[003] - msg n\xc3\xa9 5"},
        PrefixCase{"own_file", 1, "dev", 0, 3, "b.cpp", false, " - WRN - msg n\xc3\xa9 5"},
        PrefixCase{"own_file_column", 1, "dev", 1, 3, "b.cpp", false,
                   " - WRN -'         b.cpp'[003] - msg n\xc3\xa9 5"},
        PrefixCase{"wide_no_column", 0, "", 0, 3, "b.cpp", true, " -  - WRN: msg w\xc3\xa9 5"},
        PrefixCase{"wide_column", 0, "", 1, 3, "d\\b.cpp", true, " -  - WRN -'d\\b.cpp'-line=3: msg w\xc3\xa9 5"},
        PrefixCase{"wide_own", 1, "dev", 0, 3, "b.cpp", true, " - WRN: msg w\xc3\xa9 5"},
        PrefixCase{"wide_own_column", 1, "dev", 1, 3, "b.cpp", true, " - WRN -'b.cpp'-line=3: msg w\xc3\xa9 5"}),
    [](const ::testing::TestParamInfo<PrefixCase>& info) { return std::string(info.param.label); });

TEST(LogHexDump, RowsOfSixteen) {
  const std::string folder = logtest::FreshFolder("hexdump");
  logtest::Configured(folder, "QM", 0, 2, 5, 0, 0);
  CLogger* logger = GetLogManager()->GetLogger("");
  uint8_t bytes[18];
  // The values run past 0xFF and wrap: i = 16 gives 0x100, stored as 00. Eighteen bytes make one
  // full row and a second row of two.
  for (int i = 0; i < 18; ++i) bytes[i] = static_cast<uint8_t>(0xF0 + i);
  // Begin writes the prefix and leaves the line open for HexDump to finish; level 2 reads as ERR.
  ASSERT_TRUE(logger->Begin(2, 0, ""));
  ASSERT_TRUE(logger->HexDump(bytes, sizeof bytes, "dump %d", 1));
  // The first dump closed the line, so this one has nothing to add to and writes nothing, which
  // the count of three lines confirms.
  EXPECT_FALSE(logger->HexDump(bytes, sizeof bytes, "no line open"));
  const auto lines = logtest::Lines(logtest::ReadFile(folder + "/QM_0.log"));
  ASSERT_EQ(3u, lines.size());
  // The size is hexadecimal, 18 being 12, and so is the offset that starts each row: 0010 is byte
  // 16.
  EXPECT_EQ(" - " + Pid4() + " -  - ERR - dump 1  BufSize:00000012. ", logtest::AfterTime(lines[0]));
  EXPECT_EQ("0000 : f0 f1 f2 f3 f4 f5 f6 f7 f8 f9 fa fb fc fd fe ff ", lines[1]);
  EXPECT_EQ("0010 : 00 01 ", lines[2]);
  LogShutdown();
}

// Lost lines: 1 to 5 are tried, 6 to 99 skipped, 100 tried; the first line that opens its file
// reports the count and resets it.
TEST(LogMissedLines, CountsSkipsAndReports) {
  const std::string folder = logtest::FreshFolder("missed");
  const std::string file = folder + "/QM_0.log";
  logtest::Configured(folder, "QM", 0, 2, 5, 0, 0);
  CLogger* logger = GetLogManager()->GetLogger("");
  auto block = [&] { std::filesystem::create_directory(file); };  // a folder cannot be opened as a file
  auto unblock = [&] { std::filesystem::remove_all(file); };

  block();
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(logger->Error("lost %d", i));
  unblock();
  EXPECT_TRUE(logger->Error("sixth is tried"));
  auto lines = logtest::Lines(logtest::ReadFile(file));
  ASSERT_EQ(2u, lines.size());
  // The note carries the process id without padding or thread id, then the empty name column of
  // the shared file.
  EXPECT_EQ(" - " + std::to_string(GetCurrentProcessId()) +
                " - : ...ERROR: This file could not be opened. 5 logging line(s) are missing...",
            logtest::AfterTime(lines[0]));
  EXPECT_NE(std::string::npos, lines[1].find("sixth is tried"));

  // The log file itself stands at this path now and must go before a folder can take its place.
  unblock();
  block();
  for (int i = 0; i < 6; ++i) EXPECT_FALSE(logger->Error("lost %d", i));  // counts 0..5 tried: 6 lost
  unblock();
  // The path is free again, yet these calls do not try it. Each still adds to the count, taking it
  // from 6 to 100.
  for (int i = 6; i < 100; ++i) EXPECT_FALSE(logger->Error("skipped %d", i)) << i;  // counts 6..99 skipped
  EXPECT_FALSE(logtest::Exists(file));
  EXPECT_TRUE(logger->Error("hundredth is tried"));
  lines = logtest::Lines(logtest::ReadFile(file));
  ASSERT_EQ(2u, lines.size());
  EXPECT_NE(std::string::npos, lines[0].find("100 logging line(s) are missing")) << lines[0];
  // The report set the count to 0, so this line adds just itself: three lines in all.
  EXPECT_TRUE(logger->Error("count reset"));
  EXPECT_EQ(3u, logtest::Lines(logtest::ReadFile(file)).size());
  LogShutdown();
}

TEST(LogMissedLines, OwnFileCountsApartAndNotesWithoutName) {
  const std::string folder = logtest::FreshFolder("missed-own");
  logtest::Configured(folder, "QM", 0, 2, 5, 1, 0);
  const std::string own = folder + "/QM_dev_0.log";
  // Blocks only the file of "dev". Its loss must not show in the shared file, which ends with one
  // line and no note.
  std::filesystem::create_directory(own);
  EXPECT_FALSE(GetLogManager()->GetLogger("dev")->Error("lost"));
  EXPECT_TRUE(GetLogManager()->GetLogger("")->Error("shared unaffected"));
  std::filesystem::remove_all(own);
  EXPECT_TRUE(GetLogManager()->GetLogger("dev")->Error("back"));
  const auto lines = logtest::Lines(logtest::ReadFile(own));
  ASSERT_EQ(2u, lines.size());
  EXPECT_EQ(" - " + std::to_string(GetCurrentProcessId()) +
                ": ...ERROR: This file could not be opened. 1 logging line(s) are missing...",
            logtest::AfterTime(lines[0]));
  EXPECT_EQ(1u, logtest::Lines(logtest::ReadFile(folder + "/QM_0.log")).size());
  LogShutdown();
}

}  // namespace

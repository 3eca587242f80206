// LogInit: registry values x line level -> which file receives the line.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>

#include "CVCommon/CVLog.h"
#include "CVPlatform/Settings.h"
#include "CVPlatform/WinBase.h"
#include "LogTestUtil.h"

namespace {

constexpr const char* kSubKey = "SOFTWARE\\Calvorin\\QPD310\\LOG_CONFIG\\CSP";

struct RegValue {
  const char* name;
  DWORD type;
  std::string data;  // REG_SZ: the bytes stored (no terminator unless given); REG_DWORD: 4 bytes
};

// Copies the four bytes in the machine's own order, which is how REG_DWORD data is passed to
// RegSetValueExA.
RegValue Dword(const char* name, uint32_t value) {
  return {name, REG_DWORD, std::string(reinterpret_cast<const char*>(&value), 4)};
}

// Deletes the key first so that values from an earlier case cannot survive; an empty list
// therefore means that no key exists at all. The ASSERT macros need a void function, and a failure
// leaves only this helper, not the calling test.
void WriteConfig(const std::vector<RegValue>& values) {
  RegDeleteKeyA(HKEY_LOCAL_MACHINE, kSubKey);
  if (values.empty()) return;
  HKEY key = nullptr;
  ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExA(HKEY_LOCAL_MACHINE, kSubKey, 0, nullptr, REG_OPTION_NON_VOLATILE,
                                           KEY_ALL_ACCESS, nullptr, &key, nullptr));
  for (const auto& v : values)
    ASSERT_EQ(ERROR_SUCCESS, RegSetValueExA(key, v.name, 0, v.type, reinterpret_cast<const BYTE*>(v.data.data()),
                                            static_cast<DWORD>(v.data.size())));
  RegCloseKey(key);
}

// The folder used when no LogFolder value is set. GetTempPathA ends its result with a separator,
// so the name can be appended directly.
std::string TempLogFolder() {
  char temp[MAX_PATH] = {};
  GetTempPathA(MAX_PATH, temp);
  return std::string(temp) + "QPD310Log";
}

struct ConfigCase {
  // Serves as test name and folder name as well, so it may hold only letters, digits and
  // underscores.
  const char* label;
  std::vector<RegValue> values;
  bool useFolderValue;  // LogFolder points at a fresh folder of the case
  int32_t level;
  // False when the line's level is above the configured maximum and the line must be dropped.
  bool written;
  const char* levelText;
};

// GoogleTest finds this by argument type and prints the label instead of a dump of the struct's
// bytes.
void PrintTo(const ConfigCase& c, std::ostream* os) { *os << c.label; }

class LogConfigTest : public ::testing::TestWithParam<ConfigCase> {};

TEST_P(LogConfigTest, LineGoesToTheConfiguredFile) {
  const ConfigCase& c = GetParam();
  std::string folder = TempLogFolder();
  // Clears the default folder, since lines from earlier tests would break the count of exactly one
  // line below.
  std::filesystem::remove_all(folder);
  std::vector<RegValue> values = c.values;
  if (c.useFolderValue) {
    folder = logtest::FreshFolder(c.label);
    // Stored without a terminator: the reader terminates the string itself.
    values.push_back({"LogFolder", REG_SZ, folder});
  }
  WriteConfig(values);
  // Drops the current manager so that LogInit sets up a new one from the values just written.
  LogShutdown();
  LogInit(HKEY_LOCAL_MACHINE, kSubKey, 1, nullptr, "QPD310_CSPIMPL");
  GetLogManager()->GetLogger("")->Log(c.level, "config case %s", c.label);
  const std::string file = folder + "/QPD310_CSPIMPL_0.log";
  if (!c.written) {
    // A dropped line may leave no file or an empty one; both pass.
    EXPECT_FALSE(logtest::Exists(file) && !logtest::ReadFile(file).empty()) << c.label;
    return;
  }
  const auto lines = logtest::Lines(logtest::ReadFile(file));
  ASSERT_EQ(1u, lines.size()) << c.label;
  EXPECT_NE(std::string::npos, lines[0].find(std::string(" -  - ") + c.levelText + " - config case " + c.label))
      << lines[0];
}

// A line is written when its level is not above MaxLogLevel, which is 2 without a registry value:
// level 2 passes and 3 is dropped. A maximum of 0 stops even level 1. A maximum of 7 is accepted
// as it stands, but a line of level 7 has no name of its own and shows ERR.
INSTANTIATE_TEST_SUITE_P(
    Table, LogConfigTest,
    ::testing::Values(ConfigCase{"defaults_err", {}, false, 2, true, "ERR"},
                      ConfigCase{"defaults_wrn_dropped", {}, false, 3, false, ""},
                      ConfigCase{"level0_nothing", {Dword("MaxLogLevel", 0)}, true, 1, false, ""},
                      ConfigCase{"level5_debug", {Dword("MaxLogLevel", 5)}, true, 5, true, "DBG"},
                      ConfigCase{"level7_err_text", {Dword("MaxLogLevel", 7)}, true, 7, true, "ERR"},
                      ConfigCase{"folder_value", {}, true, 1, true, "CRI"}),
    [](const ::testing::TestParamInfo<ConfigCase>& info) { return std::string(info.param.label); });

TEST(LogConfig, NumbersAndColumnFromTheRegistry) {
  const std::string folder = logtest::FreshFolder("numbers");
  // Stored with its terminator this time, unlike in the table cases, so the reader has to cope
  // with both forms.
  WriteConfig({{"LogFolder", REG_SZ, folder + std::string(1, '\0')},
               Dword("MaxFileNumber", 100000),
               Dword("MaxFileSize", 1234),
               Dword("MaxLogLevel", 4),
               Dword("IsLogFileInfo", 7)});
  LogShutdown();
  LogInit(HKEY_LOCAL_MACHINE, kSubKey, 1, nullptr, "QPD310_CSPIMPL");
  CLogManager* manager = GetLogManager();
  EXPECT_EQ(9999, manager->GetMaxFileNumber());  // file indexes have at most four digits
  EXPECT_EQ(1234, manager->GetMaxFileSize());
  EXPECT_EQ(4, manager->GetMaxLevel());
  // Any nonzero value such as 7 is expected to come out as 1.
  EXPECT_EQ(1, manager->GetLogFileInfo());
  EXPECT_EQ(0, manager->GetSeparateByName());
  CVLOG_INF("with column");
  const auto lines = logtest::Lines(logtest::ReadFile(folder + "/QPD310_CSPIMPL_0.log"));
  ASSERT_EQ(1u, lines.size());
  // With IsLogFileInfo set, the source file name and an opening bracket follow the level; the
  // macro passes them along from the call site.
  EXPECT_NE(std::string::npos, lines[0].find(" -  - INF -'LogConfigTest.cpp'[")) << lines[0];
}

TEST(LogConfig, DefaultsWithoutKey) {
  WriteConfig({});
  LogShutdown();
  LogInit(HKEY_LOCAL_MACHINE, kSubKey, 1, nullptr, "QPD310_CSPIMPL");
  CLogManager* manager = GetLogManager();
  // 0xA00000 is 10 * 1024 * 1024 bytes, or 10 MiB.
  EXPECT_EQ(0xA00000, manager->GetMaxFileSize());
  EXPECT_EQ(2, manager->GetMaxFileNumber());
  EXPECT_EQ(2, manager->GetMaxLevel());
  EXPECT_EQ(0, manager->GetLogFileInfo());
  EXPECT_EQ(L"QPD310_CSPIMPL", manager->GetModule());
  EXPECT_TRUE(std::filesystem::is_directory(TempLogFolder()));
}

// A missing folder is made (one level, mode 0700); one that cannot be made loses the line. Neither
// ever sends a line to the working folder.
TEST(LogConfig, MissingFolderIsMadeAndTheWorkingFolderNeverUsed) {
  const std::string work = logtest::FreshFolder("cwd");
  const auto previous = std::filesystem::current_path();
  std::filesystem::current_path(work);
  const struct {
    std::string folder;
    // The folder "made" lacks only its last level and can be created. For "/no/such/folder" the
    // parents are missing too, so making one level fails and the line is lost.
    bool written;
  } cases[] = {{work + "/made", true}, {work + "/no/such/folder", false}};
  for (const auto& c : cases) {
    WriteConfig({{"LogFolder", REG_SZ, c.folder}});
    LogShutdown();
    LogInit(HKEY_LOCAL_MACHINE, kSubKey, 1, nullptr, "QPD310_CSPIMPL");
    // LogInit may already have made the folder, so removing it forces the write itself to make it
    // again.
    std::filesystem::remove_all(c.folder);  // also missing when the line is written
    CVLOG_ERR("a line for %s", c.folder.c_str());
    EXPECT_EQ(c.written, logtest::ReadFile(c.folder + "/QPD310_CSPIMPL_0.log").find("a line for") != std::string::npos)
        << c.folder;
    if (c.written) {
      struct stat st {};
      ASSERT_EQ(0, stat(c.folder.c_str(), &st));
      EXPECT_EQ(0700u, st.st_mode & 07777) << c.folder;
    }
  }
  // Restored before the checks, which use absolute paths, so that later tests do not run inside
  // this test's folder.
  std::filesystem::current_path(previous);
  EXPECT_FALSE(logtest::Exists(work + "/QPD310_CSPIMPL_0.log"));
  EXPECT_FALSE(logtest::Exists(work + "/QM_0.log"));
  WriteConfig({});
  LogShutdown();
}

// A line logged after shutdown (or before any configuration) reaches a fresh manager with the
// constructor's defaults: module "QM", level 2, and the default log folder, not the working one.
TEST(LogConfig, AfterShutdownAFreshManagerHasTheDefaults) {
  const std::string work = logtest::FreshFolder("fresh");
  std::filesystem::remove_all(TempLogFolder());
  const auto previous = std::filesystem::current_path();
  std::filesystem::current_path(work);
  LogShutdown();
  GetLogManager()->GetLogger("")->Error("after shutdown %d", 1);
  // Level 3 is above the default maximum of 2. Had it been written, it would be the last line in
  // the file and the check on lines.back() would fail.
  GetLogManager()->GetLogger("")->Warning("not written");
  std::filesystem::current_path(previous);
  EXPECT_FALSE(logtest::Exists(work + "/QM_0.log"));
  // (A note on lines lost by earlier tests may come first.)
  const auto lines = logtest::Lines(logtest::ReadFile(TempLogFolder() + "/QM_0.log"));
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(std::string::npos, lines.back().find(" -  - ERR - after shutdown 1"));
  LogShutdown();
}

// A low-integrity process writes below the "Low" temporary folder and ignores LogFolder.
TEST(LogConfig, LowIntegrityFolder) {
  const std::string run = logtest::FreshFolder("low-integrity");
  const char* previous = std::getenv("TMPDIR");
  const std::string previousTemp = previous ? previous : "";
  // "Low" is added to the temporary folder unless its last part already has that name, in either
  // case of letters: /plain/ becomes /plain/Low, while /Low/ and /low/ stay as they are.
  const struct {
    std::string temp;
    std::string folder;
  } cases[] = {{run + "/plain/", run + "/plain/Low/QPD310Log"},
               {run + "/Low/", run + "/Low/QPD310Log"},
               {run + "/low/", run + "/low/QPD310Log"}};
  cvplatform::SetSetting("SystemIntegrityLevel", "0x1000");
  WriteConfig({{"LogFolder", REG_SZ, run}});
  for (const auto& c : cases) {
    // Creates a Low subfolder in every case, even inside /Low/, so the mere presence of one must
    // not lead to a second level.
    std::filesystem::create_directories(c.temp + "Low");
    setenv("TMPDIR", c.temp.c_str(), 1);
    LogShutdown();
    LogInit(HKEY_LOCAL_MACHINE, kSubKey, 1, nullptr, "QPD310_CSPIMPL");
    // Widening byte by byte is enough as long as the path is plain ASCII.
    EXPECT_EQ(std::wstring(c.folder.begin(), c.folder.end()), GetLogManager()->GetFolder()) << c.temp;
  }
  cvplatform::SetSetting("SystemIntegrityLevel", nullptr);
  setenv("TMPDIR", previousTemp.c_str(), 1);
  LogShutdown();
}

TEST(LogConfig, FolderModeZeroIsTheModuleFolder) {
  WriteConfig({});
  LogShutdown();
  // The third argument picks the default folder: 0 takes the folder of the running program, 1 in
  // the other tests the temporary one.
  LogInit(HKEY_LOCAL_MACHINE, kSubKey, 0, nullptr, "QPD310_CSPIMPL");
  char path[MAX_PATH] = {};
  GetModuleFileNameA(nullptr, path, MAX_PATH);
  const std::string folder = std::filesystem::path(path).parent_path().string();
  EXPECT_EQ(std::wstring(folder.begin(), folder.end()), GetLogManager()->GetFolder());
  LogShutdown();
}

TEST(LogConfig, LevelNamesAndWords) {
  const struct {
    int32_t level;
    const wchar_t* text;
  } names[] = {{1, L"CRI"}, {2, L"ERR"}, {3, L"WRN"}, {4, L"INF"}, {5, L"DBG"}, {0, L"ERR"}, {7, L"ERR"}, {-1, L"ERR"}};
  for (const auto& n : names) EXPECT_STREQ(n.text, LogLevelName(n.level)) << n.level;
  const struct {
    const wchar_t* word;
    int32_t level;
  } words[] = {{L"critical", 1}, {L"error", 2}, {L"warning", 3}, {L"info", 4},    {L"debug", 5},
               {L"none", 0},     {L"Debug", 2}, {L"", 2},        {L"verbose", 2}, {nullptr, 2}};
  for (const auto& w : words) EXPECT_EQ(w.level, ParseLogLevel(w.word)) << (w.word ? "word" : "null");
}

TEST(LogConfig, StartBannerAtInfoOnly) {
  const std::string folder = logtest::FreshFolder("banner");
  logtest::Configured(folder, "QPD310_CSPIMPL", 0, 2, 4, 0, 0);
  WriteStartBanner();
  // Only the maximum level changes, from 4 to 3. The banner is an INF line of level 4, so the
  // second call adds nothing and the file keeps one line.
  logtest::Configured(folder, "QPD310_CSPIMPL", 0, 2, 3, 0, 0);
  WriteStartBanner();
  const auto lines = logtest::Lines(logtest::ReadFile(folder + "/QPD310_CSPIMPL_0.log"));
  ASSERT_EQ(1u, lines.size());
  char pid[16];
  // The process id is padded with zeros to at least four digits, so 57 is expected as 0057.
  std::snprintf(pid, sizeof pid, "%04d", static_cast<int>(GetCurrentProcessId()));
  const std::string expected =
      std::string(" -  - INF - ----- PID : ") + pid + " | ProcessName : test_cvcommon [x64] | CompileTime : ";
  // The compile time and OS text vary between builds and machines, so only the fixed parts around
  // them are compared.
  EXPECT_NE(std::string::npos, lines[0].find(expected)) << lines[0];
  EXPECT_NE(std::string::npos, lines[0].find(" | OS:")) << lines[0];
  EXPECT_EQ(std::string("---------"), lines[0].substr(lines[0].size() - 9));
  LogShutdown();
}

}  // namespace

// Version predicates and process and token tests over the emulated system record.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "CVCommon/CVSecurity.h"
#include "CVCommon/CVSysVersion.h"
#include "CVPlatform/Settings.h"

namespace {

// Sets record values for the test's scope and restores the configured ones after it.
class RecordScope {
 public:
  // Only the name pointers are kept, so names must outlive the scope, as string literals do.
  RecordScope(std::initializer_list<std::pair<const char*, std::string>> values) {
    for (const auto& v : values) {
      names_.push_back(v.first);
      cvplatform::SetSetting(v.first, v.second.c_str());
    }
  }
  ~RecordScope() {
    // Null takes the override away. No earlier value is remembered, so an inner scope over the
    // same name would end with the configured value and not the outer one's.
    for (const char* name : names_) cvplatform::SetSetting(name, nullptr);
  }

 private:
  std::vector<const char*> names_;
};

// One row of the table. The order of the expected values must match the order of the calls that
// fill `got`, since the two vectors are compared as a whole.
struct VersionCase {
  DWORD platform, major, minor;
  // 9x, 98, 98+, Me, Me+, 2000 family, 2000+, XP, XP+, Vista, Vista+ (of the record), 7, 7+
  std::vector<int> expected;
};

TEST(SysVersion, PredicatesOverPlatformAndVersion) {
  // Has to run before any record is changed: the first answer is kept, and a first call under a
  // platform 1 record would fix the wrong one.
  EXPECT_EQ(1, IsVistaOrLater());  // the record's default system, cached from here on
  // The rows separate exact matches from "or later" ones: 5.2 is 2000 family and XP or later but
  // not XP, and 6.1 is Vista or later and 7 but not Vista.
  const VersionCase cases[] = {
      {1, 4, 0, {1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},  {1, 4, 10, {1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {1, 4, 90, {1, 0, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0}}, {2, 4, 0, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {2, 5, 0, {0, 0, 0, 0, 0, 1, 1, 0, 0, 0, 0, 0, 0}},  {2, 5, 1, {0, 0, 0, 0, 0, 1, 1, 1, 1, 0, 0, 0, 0}},
      {2, 5, 2, {0, 0, 0, 0, 0, 1, 1, 0, 1, 0, 0, 0, 0}},  {2, 6, 0, {0, 0, 0, 0, 0, 0, 1, 0, 1, 1, 1, 0, 0}},
      {2, 6, 1, {0, 0, 0, 0, 0, 0, 1, 0, 1, 0, 1, 1, 1}},  {2, 6, 2, {0, 0, 0, 0, 0, 0, 1, 0, 1, 0, 1, 0, 1}},
      {2, 10, 0, {0, 0, 0, 0, 0, 0, 1, 0, 1, 0, 1, 0, 1}},
  };
  for (const auto& c : cases) {
    RecordScope record({{"SystemPlatformId", std::to_string(c.platform)},
                        {"SystemMajorVersion", std::to_string(c.major)},
                        {"SystemMinorVersion", std::to_string(c.minor)}});
    OSVERSIONINFOA info{};
    // GetVersionExA requires the size to be filled in before the call.
    info.dwOSVersionInfoSize = sizeof info;
    ASSERT_TRUE(GetVersionExA(&info));
    const std::vector<int> got = {IsWin9x(),
                                  IsWin98(),
                                  IsWin98OrLater(),
                                  IsWinMe(),
                                  IsWinMeOrLater(),
                                  IsWin2000Family(),
                                  IsWin2000OrLater(),
                                  IsWinXP(),
                                  IsWinXPOrLater(),
                                  IsVista(),
                                  IsVistaOrLaterVersion(&info),
                                  IsWin7(),
                                  IsWin7OrLater()};
    EXPECT_EQ(c.expected, got) << c.platform << " " << c.major << "." << c.minor;
  }
  EXPECT_EQ(1, IsVistaOrLater());  // cached: the changed record does not reach it
  OSVERSIONINFOA info{};
  info.dwMajorVersion = 6;
  info.dwMinorVersion = 3;
  EXPECT_EQ(1, IsVersionAtLeast(&info, 6, 1));
  // The major number decides first: 6.3 is at least 5.9 although 3 is below 9. The minor number
  // counts only when the majors are equal.
  EXPECT_EQ(1, IsVersionAtLeast(&info, 5, 9));
  EXPECT_EQ(0, IsVersionAtLeast(&info, 6, 4));
  EXPECT_EQ(0, IsVersionAtLeast(&info, 7, 0));
  EXPECT_EQ(1, IsVersionEqual(&info, 6, 3));
  EXPECT_EQ(0, IsVersionEqual(&info, 6, 2));
  EXPECT_EQ(0, IsVistaOrLaterVersion(&info));  // platform id 0 is not NT
  // Null gives 0 even for 0.0, a version that any real record would reach.
  EXPECT_EQ(0, IsVersionAtLeast(nullptr, 0, 0));
}

TEST(SysVersion, SixtyFourBitSystem) {
  // Either source is enough: architecture 9 or 6 by itself, or a WOW64 process whatever the
  // architecture says. Only the row with neither gives 0.
  const struct {
    const char* architecture;
    const char* wow64;
    BOOL is64;
  } cases[] = {{"0", "0", 0}, {"9", "0", 1}, {"6", "0", 1}, {"0", "1", 1}, {"9", "1", 1}};
  for (const auto& c : cases) {
    RecordScope record({{"SystemProcessorArchitecture", c.architecture}, {"SystemWow64", c.wow64}});
    EXPECT_EQ(c.is64, Is64BitOS()) << c.architecture << "/" << c.wow64;
    EXPECT_EQ(std::string(c.wow64) == "1" ? 1 : 0, IsWow64(GetCurrentProcess()));
  }
  EXPECT_EQ(0, IsWow64(nullptr));  // a process that cannot be asked
}

TEST(SysVersion, IntegrityOfProcesses) {
  {
    // 4096 is 0x1000, the low level.
    RecordScope record({{"SystemIntegrityLevel", "4096"}});
    EXPECT_EQ(1, IsLowIntegrityProcess());
    EXPECT_EQ(0x1000u, GetProcessIntegrityLevel(GetCurrentProcessId()));
  }
  // The answer follows the record back to its configured level, so unlike IsVistaOrLater this
  // predicate keeps nothing between calls.
  EXPECT_EQ(0, IsLowIntegrityProcess());
  EXPECT_EQ(0x2000u, GetProcessIntegrityLevel(GetCurrentProcessId()));
  EXPECT_EQ(0u, GetProcessIntegrityLevel(0x7FFFFFF0));  // no such process
  EXPECT_EQ(0u, GetNamedObjectIntegrity("/"));          // no mandatory labels here
  EXPECT_EQ(0u, GetHandleIntegrity(GetCurrentProcess(), SE_KERNEL_OBJECT));
  // The label call succeeds for a path that exists and gives 0 for one that does not.
  EXPECT_EQ(1, SetLowIntegrityLabel("/"));
  EXPECT_EQ(0, SetLowIntegrityLabel("/no/such/object"));
}

TEST(SysVersion, Administrators) {
  // With elevation type 3 the linked token decides and the user flag is ignored: "3", "1", "0"
  // gives 1 while "3", "0", "1" gives 0. With types 1 and 2 the user flag decides.
  const struct {
    const char* elevationType;
    const char* linkedAdmin;
    const char* userIsAdmin;
    BOOL isAdmin;
  } cases[] = {{"3", "1", "0", 1}, {"3", "0", "1", 0}, {"1", "1", "1", 1}, {"1", "0", "0", 0}, {"2", "0", "1", 1}};
  for (const auto& c : cases) {
    RecordScope record({{"SystemElevationType", c.elevationType},
                        {"SystemLinkedTokenAdmin", c.linkedAdmin},
                        {"SystemUserIsAdmin", c.userIsAdmin}});
    EXPECT_EQ(c.isAdmin, IsUserAdmin()) << c.elevationType << c.linkedAdmin << c.userIsAdmin;
  }
  {
    // The first call of IsElevatedAdmin in the process must fall inside this scope, because the
    // answer it gives is the one kept.
    RecordScope record({{"SystemElevated", "1"}, {"SystemUserIsAdmin", "1"}});
    EXPECT_EQ(1, IsElevatedAdmin());
  }
  EXPECT_EQ(1, IsElevatedAdmin());  // cached
}

TEST(SysVersion, Services) {
  {
    // Session 0 is enough by itself; the next scope reaches the same answer through the logon id
    // with the session back at its configured value.
    RecordScope record({{"SystemSessionId", "0"}});
    EXPECT_EQ(1, IsServiceProcess());
  }
  {
    RecordScope record({{"SystemLogonId", "0x3e5"}});
    EXPECT_EQ(1, IsServiceProcess());  // session 1, but a LOCAL SERVICE logon
    // Must be asked while the logon id is overridden, since the check after the scope relies on
    // this answer being kept.
    EXPECT_EQ(1, IsServiceLogon(GetCurrentProcess()));
  }
  EXPECT_EQ(1, IsServiceLogon(GetCurrentProcess()));  // cached
}

}  // namespace

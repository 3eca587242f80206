// The emulated system record: defaults, and every answer following its setting.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "CVPlatform/Settings.h"
#include "CVPlatform/SystemInfo.h"
#include "CVPlatform/WinBase.h"

namespace {

// Sets record fields for one test and restores them.
class ScopedRecord {
 public:
  // Fields are set in list order as soon as the object is built. Only the name pointers are kept
  // for the destructor, so the names must outlive the object, as string literals do.
  ScopedRecord(std::initializer_list<std::pair<const char*, const char*>> values) {
    for (const auto& v : values) {
      names_.push_back(v.first);
      cvplatform::SetSetting(v.first, v.second);
    }
  }
  // Setting null removes the value; it does not bring back one set earlier. Where two objects in a
  // test name the same field, the end of the inner one therefore clears the outer one's value too.
  ~ScopedRecord() {
    for (const char* n : names_) cvplatform::SetSetting(n, nullptr);
  }

 private:
  std::vector<const char*> names_;
};

}  // namespace

TEST(SystemInfo, DefaultsAreAWindows10WorkstationOnX64) {
  OSVERSIONINFOEXA ex;
  // The 0xCC fill makes a field that the call leaves unwritten fail its check. The size has to be
  // set after the fill, because the call uses it to tell the extended form from the plain one.
  std::memset(&ex, 0xCC, sizeof ex);
  ex.dwOSVersionInfoSize = sizeof ex;
  ASSERT_TRUE(GetVersionExA(reinterpret_cast<LPOSVERSIONINFOA>(&ex)));
  EXPECT_EQ(ex.dwPlatformId, VER_PLATFORM_WIN32_NT);
  EXPECT_EQ(ex.dwMajorVersion, 10u);
  EXPECT_EQ(ex.dwMinorVersion, 0u);
  EXPECT_EQ(ex.dwBuildNumber, 19045u);
  EXPECT_STREQ(ex.szCSDVersion, "");
  EXPECT_EQ(ex.wServicePackMajor, 0);
  EXPECT_EQ(ex.wProductType, VER_NT_WORKSTATION);

  SYSTEM_INFO native, process;
  GetNativeSystemInfo(&native);
  GetSystemInfo(&process);
  EXPECT_EQ(native.wProcessorArchitecture, PROCESSOR_ARCHITECTURE_AMD64);
  EXPECT_EQ(process.wProcessorArchitecture, PROCESSOR_ARCHITECTURE_AMD64);
  // The page size is compared with that of the running host, not with a fixed number.
  EXPECT_EQ(native.dwPageSize, static_cast<DWORD>(sysconf(_SC_PAGESIZE)));
  EXPECT_GE(native.dwNumberOfProcessors, 1u);

  // Each output starts with a value that its check would reject, here TRUE where FALSE is
  // expected, so a call that succeeds without writing is caught.
  BOOL wow64 = TRUE;
  ASSERT_TRUE(IsWow64Process(GetCurrentProcess(), &wow64));
  EXPECT_FALSE(wow64);
  DWORD rid = 0, elevated = 1, type = 0, session = 0;
  ASSERT_TRUE(CVGetProcessIntegrityLevel(GetCurrentProcessId(), &rid));
  EXPECT_EQ(rid, SECURITY_MANDATORY_MEDIUM_RID);
  ASSERT_TRUE(CVGetTokenElevation(&elevated));
  EXPECT_EQ(elevated, 0u);
  ASSERT_TRUE(CVGetTokenElevationType(&type));
  EXPECT_EQ(type, TokenElevationTypeDefault);
  EXPECT_FALSE(IsUserAnAdmin());
  BOOL member = TRUE;
  EXPECT_FALSE(CVIsLinkedTokenAdmin(&member));  // no linked token
  EXPECT_EQ(GetLastError(), ERROR_NO_SUCH_LOGON_SESSION);
  // The default logon id must differ from the three well-known service accounts, since callers can
  // compare the low part with those constants to detect a service.
  LUID logon;
  ASSERT_TRUE(CVGetTokenLogonId(&logon));
  EXPECT_NE(logon.LowPart, SYSTEM_LUID);
  EXPECT_NE(logon.LowPart, LOCALSERVICE_LUID);
  EXPECT_NE(logon.LowPart, NETWORKSERVICE_LUID);
  ASSERT_TRUE(ProcessIdToSessionId(GetCurrentProcessId(), &session));
  EXPECT_NE(session, 0u);
}

// Each answer is read from its own text setting: platform "1" is VER_PLATFORM_WIN32_WINDOWS and
// product type "3" is VER_NT_SERVER. The pair is not a real Windows release, which shows that the
// fields are passed on without being checked against each other.
TEST(SystemInfo, VersionFollowsTheRecordAndOnlyKnownSizesAreAccepted) {
  ScopedRecord record({{"SystemPlatformId", "1"},
                       {"SystemMajorVersion", "4"},
                       {"SystemMinorVersion", "90"},
                       {"SystemBuildNumber", "3000"},
                       {"SystemServicePack", "Service Pack 2"},
                       {"SystemServicePackMajor", "2"},
                       {"SystemProductType", "3"}});
  OSVERSIONINFOA plain;
  std::memset(&plain, 0, sizeof plain);
  plain.dwOSVersionInfoSize = sizeof plain;
  ASSERT_TRUE(GetVersionExA(&plain));
  EXPECT_EQ(plain.dwPlatformId, VER_PLATFORM_WIN32_WINDOWS);
  EXPECT_EQ(plain.dwMajorVersion, 4u);
  EXPECT_EQ(plain.dwMinorVersion, 90u);
  EXPECT_EQ(plain.dwBuildNumber, 3000u);
  EXPECT_STREQ(plain.szCSDVersion, "Service Pack 2");

  // The plain form is never written past its 148 bytes.
  struct {
    // The 148 bytes are five 4-byte fields and 128 characters of text. The guard needs no
    // alignment, so it begins at byte 148 and changes with the first byte written too far.
    OSVERSIONINFOA info;
    unsigned char guard[8];
  } guarded;
  std::memset(&guarded, 0xAB, sizeof guarded);
  guarded.info.dwOSVersionInfoSize = sizeof(OSVERSIONINFOA);
  ASSERT_TRUE(GetVersionExA(&guarded.info));
  for (unsigned char b : guarded.guard) EXPECT_EQ(b, 0xAB);

  // The same settings are read through the extended form, because the service pack number and the
  // product type exist only there.
  OSVERSIONINFOEXA ex;
  ex.dwOSVersionInfoSize = sizeof ex;
  ASSERT_TRUE(GetVersionExA(reinterpret_cast<LPOSVERSIONINFOA>(&ex)));
  EXPECT_EQ(ex.wServicePackMajor, 2);
  EXPECT_EQ(ex.wProductType, VER_NT_SERVER);

  // A size of 100 matches neither the plain form (148) nor the extended one (156). The call must
  // refuse it instead of filling as much as fits.
  plain.dwOSVersionInfoSize = 100;
  EXPECT_FALSE(GetVersionExA(&plain));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  EXPECT_FALSE(GetVersionExA(nullptr));

  // A service-pack text too long for the field is cut and terminated.
  ScopedRecord longText({{"SystemServicePack", std::string(200, 'x').c_str()}});
  plain.dwOSVersionInfoSize = sizeof plain;
  ASSERT_TRUE(GetVersionExA(&plain));
  // The field holds 128 characters, so 127 of the 200 remain and the last place is kept for the
  // terminator.
  EXPECT_EQ(std::strlen(plain.szCSDVersion), 127u);
}

// The native call reports the processor of the record, while the other reports what the process
// sees. Only WOW64 makes them differ: "9" with "1" stays AMD64 natively but is seen as INTEL.
TEST(SystemInfo, ProcessorAndWow64FollowTheRecord) {
  struct Case {
    const char* architecture;
    const char* wow64;
    WORD native, seen;
    BOOL isWow64;
  } cases[] = {{"9", "0", PROCESSOR_ARCHITECTURE_AMD64, PROCESSOR_ARCHITECTURE_AMD64, FALSE},
               {"9", "1", PROCESSOR_ARCHITECTURE_AMD64, PROCESSOR_ARCHITECTURE_INTEL, TRUE},
               {"0", "0", PROCESSOR_ARCHITECTURE_INTEL, PROCESSOR_ARCHITECTURE_INTEL, FALSE},
               {"6", "0", PROCESSOR_ARCHITECTURE_IA64, PROCESSOR_ARCHITECTURE_IA64, FALSE}};
  for (const auto& c : cases) {
    // The record lives for one pass of the loop, so the settings of a row are removed before the
    // next row sets its own.
    ScopedRecord record({{"SystemProcessorArchitecture", c.architecture}, {"SystemWow64", c.wow64}});
    SYSTEM_INFO native, seen;
    GetNativeSystemInfo(&native);
    GetSystemInfo(&seen);
    EXPECT_EQ(native.wProcessorArchitecture, c.native) << c.architecture << "/" << c.wow64;
    EXPECT_EQ(seen.wProcessorArchitecture, c.seen) << c.architecture << "/" << c.wow64;
    // 7 is neither TRUE nor FALSE, so both expected answers prove that the call wrote the output.
    BOOL wow64 = 7;
    ASSERT_TRUE(IsWow64Process(GetCurrentProcess(), &wow64));
    EXPECT_EQ(wow64, c.isWow64);
  }
  BOOL wow64;
  EXPECT_FALSE(IsWow64Process(nullptr, &wow64));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

// Settings may be written in hexadecimal or decimal: "0x1000" is the low integrity level and
// "0x3e7" the logon id of the system account. Elevated "1" and elevation type "3" (limited) are
// returned side by side, each from its own field.
TEST(SystemInfo, TokenAnswersFollowTheRecord) {
  ScopedRecord record({{"SystemIntegrityLevel", "0x1000"},
                       {"SystemElevated", "1"},
                       {"SystemElevationType", "3"},
                       {"SystemUserIsAdmin", "1"},
                       {"SystemLinkedTokenAdmin", "1"},
                       {"SystemLogonId", "0x3e7"},
                       {"SystemSessionId", "0"}});
  // The session starts at 9 because the expected answer is 0, which an untouched zero would also
  // satisfy.
  DWORD rid = 0, elevated = 0, type = 0, session = 9;
  ASSERT_TRUE(CVGetProcessIntegrityLevel(GetCurrentProcessId(), &rid));
  EXPECT_EQ(rid, SECURITY_MANDATORY_LOW_RID);
  ASSERT_TRUE(CVGetProcessIntegrityLevel(static_cast<DWORD>(getppid()), &rid));  // another running process
  // Process id 0 is refused with an error, while the parent's id above is accepted because that
  // process exists.
  EXPECT_FALSE(CVGetProcessIntegrityLevel(0, &rid));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  ASSERT_TRUE(CVGetTokenElevation(&elevated));
  EXPECT_EQ(elevated, 1u);
  ASSERT_TRUE(CVGetTokenElevationType(&type));
  EXPECT_EQ(type, TokenElevationTypeLimited);
  EXPECT_TRUE(IsUserAnAdmin());
  BOOL member = FALSE;
  ASSERT_TRUE(CVIsLinkedTokenAdmin(&member));
  EXPECT_TRUE(member);
  LUID logon;
  ASSERT_TRUE(CVGetTokenLogonId(&logon));
  EXPECT_EQ(logon.LowPart, SYSTEM_LUID);
  EXPECT_EQ(logon.HighPart, 0);
  ASSERT_TRUE(ProcessIdToSessionId(GetCurrentProcessId(), &session));
  EXPECT_EQ(session, 0u);
  // A null output pointer makes the call fail instead of being written through.
  EXPECT_FALSE(CVGetTokenElevation(nullptr));
  EXPECT_FALSE(CVGetTokenLogonId(nullptr));
}

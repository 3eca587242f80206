/*
 * Tells which system version is running and what rights and logon the current process has. The
 * plain version predicates each pass a small test to OfRunningSystem, which reads the version
 * afresh and applies it. IsVistaOrLater is the hinge for the rest: the integrity, administrator
 * and service tests ask it first and then choose between token or session queries and an older
 * fallback. Its answer, the elevation answer and the service logon answer are kept for the life of
 * the process in CachedAnswer objects.
 */
#include "CVCommon/CVSysVersion.h"

#include <atomic>

#include "CVCommon/CVSecurity.h"

namespace {

constexpr DWORD kPlatformWin9x = VER_PLATFORM_WIN32_WINDOWS;
constexpr DWORD kPlatformNt = VER_PLATFORM_WIN32_NT;

// A cached yes/no answer: unknown until first computed, then 0 or 1.
class CachedAnswer {
 public:
  // Runs compute only while nothing is stored. A 0 that came from a failed query is stored like
  // any other 0, so it is not tried again.
  template <typename Compute>
  BOOL Get(Compute compute) {
    int value = m_value.load(std::memory_order_acquire);
    if (value == kUnknown) {
      value = compute() ? 1 : 0;  // racing threads compute the same answer
      m_value.store(value, std::memory_order_release);
    }
    return value;
  }

 private:
  static constexpr int kUnknown = -1;
  std::atomic<int> m_value{kUnknown};
};

CachedAnswer g_vistaOrLater;
CachedAnswer g_elevatedAdmin;
CachedAnswer g_serviceLogon;

// The running system's version; false when it cannot be read.
bool RunningVersion(OSVERSIONINFOA* info) {
  *info = OSVERSIONINFOA{};
  // GetVersionExA uses this size to tell which structure it was given, so it must be set before
  // the call.
  info->dwOSVersionInfoSize = sizeof *info;
  return GetVersionExA(info) != FALSE;
}

// Platform ids above the NT one count as NT too, whereas Is9x wants an exact match.
bool IsNt(const OSVERSIONINFOA& info) { return info.dwPlatformId >= kPlatformNt; }
bool Is9x(const OSVERSIONINFOA& info) { return info.dwPlatformId == kPlatformWin9x; }

// Applies a test to the running system's version; 0 when the version cannot be read.
template <typename Test>
BOOL OfRunningSystem(Test test) {
  OSVERSIONINFOA info;
  if (!RunningVersion(&info)) return 0;
  return test(info) ? 1 : 0;
}

bool IsLogonOfService(const LUID& logon) {
  // The service logons have fixed ids with a zero high part; without this test another session
  // sharing only the low part would match.
  if (logon.HighPart != 0) return false;
  return logon.LowPart == SYSTEM_LUID || logon.LowPart == LOCALSERVICE_LUID || logon.LowPart == NETWORKSERVICE_LUID;
}

}  // namespace

BOOL IsVersionAtLeast(const OSVERSIONINFOA* pInfo, DWORD dwMajor, DWORD dwMinor) {
  if (!pInfo) return 0;
  // The minor number counts only when the majors are equal: against 5.1, version 6.0 passes by its
  // major, while 5.0 fails.
  return pInfo->dwMajorVersion > dwMajor || (pInfo->dwMajorVersion == dwMajor && pInfo->dwMinorVersion >= dwMinor);
}

BOOL IsVersionEqual(const OSVERSIONINFOA* pInfo, DWORD dwMajor, DWORD dwMinor) {
  if (!pInfo) return 0;
  return pInfo->dwMajorVersion == dwMajor && pInfo->dwMinorVersion == dwMinor;
}

BOOL IsVistaOrLaterVersion(const OSVERSIONINFOA* pInfo) {
  return pInfo && IsNt(*pInfo) && IsVersionAtLeast(pInfo, 6, 0);
}

BOOL IsWin9x() {
  return OfRunningSystem([](const OSVERSIONINFOA& v) { return Is9x(v); });
}
BOOL IsWin98() {
  return OfRunningSystem([](const OSVERSIONINFOA& v) { return Is9x(v) && IsVersionEqual(&v, 4, 10); });
}
BOOL IsWin98OrLater() {
  // Bounded to the 9x line: 4.90 gives 1, but an NT system at 5.1 gives 0 despite its higher
  // number.
  return OfRunningSystem([](const OSVERSIONINFOA& v) { return Is9x(v) && IsVersionAtLeast(&v, 4, 10); });
}
BOOL IsWinMe() {
  return OfRunningSystem([](const OSVERSIONINFOA& v) { return Is9x(v) && IsVersionEqual(&v, 4, 90); });
}
BOOL IsWinMeOrLater() {
  return OfRunningSystem([](const OSVERSIONINFOA& v) { return Is9x(v) && IsVersionAtLeast(&v, 4, 90); });
}
BOOL IsWin2000Family() {
  return OfRunningSystem([](const OSVERSIONINFOA& v) { return IsNt(v) && v.dwMajorVersion == 5; });
}
BOOL IsWin2000OrLater() {
  return OfRunningSystem([](const OSVERSIONINFOA& v) { return IsNt(v) && v.dwMajorVersion >= 5; });
}
BOOL IsWinXP() {
  return OfRunningSystem([](const OSVERSIONINFOA& v) { return IsNt(v) && IsVersionEqual(&v, 5, 1); });
}
BOOL IsWinXPOrLater() {
  return OfRunningSystem([](const OSVERSIONINFOA& v) { return IsNt(v) && IsVersionAtLeast(&v, 5, 1); });
}
BOOL IsVista() {
  return OfRunningSystem([](const OSVERSIONINFOA& v) { return IsNt(v) && IsVersionEqual(&v, 6, 0); });
}
BOOL IsWin7() {
  return OfRunningSystem([](const OSVERSIONINFOA& v) { return IsNt(v) && IsVersionEqual(&v, 6, 1); });
}
BOOL IsWin7OrLater() {
  return OfRunningSystem([](const OSVERSIONINFOA& v) { return IsNt(v) && IsVersionAtLeast(&v, 6, 1); });
}

BOOL IsVistaOrLater() {
  return g_vistaOrLater.Get(
      [] { return OfRunningSystem([](const OSVERSIONINFOA& v) { return IsVistaOrLaterVersion(&v) != 0; }); });
}

BOOL IsWow64(HANDLE hProcess) {
  BOOL wow64 = FALSE;
  if (!IsWow64Process(hProcess, &wow64)) return 0;
  return wow64 ? 1 : 0;
}

BOOL Is64BitOS() {
  // Asked first because GetSystemInfo describes the emulated 32-bit processor to a process under
  // WOW64.
  if (IsWow64(GetCurrentProcess())) return 1;
  SYSTEM_INFO info{};
  GetSystemInfo(&info);
  return info.wProcessorArchitecture == PROCESSOR_ARCHITECTURE_IA64 ||
                 info.wProcessorArchitecture == PROCESSOR_ARCHITECTURE_AMD64
             ? 1
             : 0;
}

BOOL IsLowIntegrityProcess() {
  if (!IsVistaOrLater()) return 0;
  DWORD rid = 0;
  if (!CVGetProcessIntegrityLevel(GetCurrentProcessId(), &rid)) return 0;
  // An exact match, so a level below low also gives 0.
  return rid == SECURITY_MANDATORY_LOW_RID ? 1 : 0;
}

DWORD GetProcessIntegrityLevel(DWORD dwProcessId) {
  if (!IsVistaOrLater()) return SECURITY_MANDATORY_HIGH_RID;
  DWORD rid = 0;
  // A process that is not there cannot be opened.
  if (!CVGetProcessIntegrityLevel(dwProcessId, &rid)) return 0;
  return rid;
}

BOOL IsElevatedAdmin() {
  return g_elevatedAdmin.Get([] {
    if (!IsVistaOrLater()) return IsUserAnAdmin() != FALSE;
    DWORD elevated = 0;
    // Membership alone is not enough here: an administrator's process that has not been elevated
    // gets 0.
    return CVGetTokenElevation(&elevated) && elevated != 0 && IsUserAnAdmin() != FALSE;
  });
}

BOOL IsUserAdmin() {
  if (!IsVistaOrLater()) return IsUserAnAdmin() ? 1 : 0;
  if (!LoadWindowsExtendFuncs()) return 0;  // the Administrators identifier is needed
  DWORD type = 0;
  // A limited token hides the user's administrator membership, so the linked full token is asked
  // instead. Hence an unelevated administrator gets 1 here but 0 from IsElevatedAdmin. If the type
  // cannot be read, the plain test below decides.
  if (CVGetTokenElevationType(&type) && type == TokenElevationTypeLimited) {
    BOOL member = FALSE;
    return CVIsLinkedTokenAdmin(&member) && member ? 1 : 0;
  }
  return IsUserAnAdmin() ? 1 : 0;
}

BOOL IsServiceLogon(HANDLE /*hToken*/) {
  // The process's own token is the only token of this platform.
  return g_serviceLogon.Get([] {
    LUID logon{};
    return CVGetTokenLogonId(&logon) && IsLogonOfService(logon);
  });
}

BOOL IsServiceProcess() {
  if (IsVistaOrLater()) {
    DWORD session = 0;
    // Since Vista, session 0 is reserved for services and interactive users start at session 1. A
    // session that cannot be read is taken as a service.
    if (!ProcessIdToSessionId(GetCurrentProcessId(), &session) || session == 0) return 1;
  }
  // Also reached on Vista or later when the session is not 0, so a process with a service logon in
  // session 1 still gives 1.
  return IsServiceLogon(GetCurrentProcess());
}

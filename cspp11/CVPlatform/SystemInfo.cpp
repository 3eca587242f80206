/*
 * Answers Windows system and token queries from the emulated record in the settings, with page
 * size and processor count taken from the running machine. Each query reads its settings at call
 * time, so a changed setting shows in the next call. The BOOL queries that fill a caller's
 * variable check the pointer first and report failure through FALSE and the last error. Settings
 * are read one by one, so related values, such as the elevation type and the linked-token answer,
 * must be kept consistent by whoever sets them.
 */
#include "CVPlatform/SystemInfo.h"

#include <unistd.h>

#include <cstring>
#include <string>

#include "CVPlatform/Settings.h"
#include "CVPlatform/WinBase.h"

namespace {

DWORD Record(const char* name, DWORD def) { return cvplatform::GetSettingU32(name, def); }

// Tests only that the /proc entry exists, which needs no right to signal or inspect the process.
// Id 0 is never accepted.
bool ProcessExists(DWORD pid) {
  if (pid == 0) return false;
  return access(("/proc/" + std::to_string(pid)).c_str(), F_OK) == 0;
}

void FillSystemInfo(LPSYSTEM_INFO info, WORD architecture) {
  // Clears the fields not set below, such as the processor revision, so this must come before the
  // assignments.
  std::memset(info, 0, sizeof *info);
  long page = sysconf(_SC_PAGESIZE);
  long cpus = sysconf(_SC_NPROCESSORS_ONLN);
  info->wProcessorArchitecture = architecture;
  // sysconf returns -1 on failure; the fallbacks are 4096 bytes here and one processor below.
  info->dwPageSize = page > 0 ? static_cast<DWORD>(page) : 4096;
  info->lpMinimumApplicationAddress = reinterpret_cast<LPVOID>(static_cast<uintptr_t>(0x10000));
  // Any architecture other than INTEL gets the 64-bit limit here and the type 8664 below.
  info->lpMaximumApplicationAddress =
      reinterpret_cast<LPVOID>(architecture == PROCESSOR_ARCHITECTURE_INTEL ? static_cast<uintptr_t>(0x7FFEFFFF)
                                                                            : static_cast<uintptr_t>(0x7FFFFFFEFFFF));
  info->dwNumberOfProcessors = cpus > 0 ? static_cast<DWORD>(cpus) : 1;
  // One bit per processor: 4 processors give (1 << 4) - 1 = 0xF. From the bit width of DWORD_PTR
  // upwards the shift would be undefined, so all bits are set instead.
  info->dwActiveProcessorMask = info->dwNumberOfProcessors >= 8 * sizeof(DWORD_PTR)
                                    ? ~DWORD_PTR(0)
                                    : (DWORD_PTR(1) << info->dwNumberOfProcessors) - 1;
  info->dwProcessorType = architecture == PROCESSOR_ARCHITECTURE_INTEL ? 586 : 8664;
  info->dwAllocationGranularity = 0x10000;
  info->wProcessorLevel = 6;
}

BOOL NullArgument() {
  SetLastError(ERROR_INVALID_PARAMETER);
  return FALSE;
}

}  // namespace

extern "C" {

BOOL GetVersionExA(LPOSVERSIONINFOA lpVersionInformation) {
  if (!lpVersionInformation) return NullArgument();
  // The caller's size tells which structure was passed, so it is checked before anything is
  // written.
  DWORD size = lpVersionInformation->dwOSVersionInfoSize;
  if (size != sizeof(OSVERSIONINFOA) && size != sizeof(OSVERSIONINFOEXA)) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  lpVersionInformation->dwMajorVersion = Record("SystemMajorVersion", 10);
  lpVersionInformation->dwMinorVersion = Record("SystemMinorVersion", 0);
  lpVersionInformation->dwBuildNumber = Record("SystemBuildNumber", 19045);
  lpVersionInformation->dwPlatformId = Record("SystemPlatformId", VER_PLATFORM_WIN32_NT);
  std::string csd = cvplatform::GetSetting("SystemServicePack");
  // At most 127 of the 128 bytes are copied; the cleared last byte keeps the text terminated.
  size_t n = csd.size() < sizeof lpVersionInformation->szCSDVersion - 1 ? csd.size()
                                                                        : sizeof lpVersionInformation->szCSDVersion - 1;
  std::memset(lpVersionInformation->szCSDVersion, 0, sizeof lpVersionInformation->szCSDVersion);
  std::memcpy(lpVersionInformation->szCSDVersion, csd.data(), n);
  if (size == sizeof(OSVERSIONINFOEXA)) {
    // The cast relies on both structures starting with the same fields; only a size of 156 shows
    // that the extra ones exist.
    auto* ex = reinterpret_cast<LPOSVERSIONINFOEXA>(lpVersionInformation);
    ex->wServicePackMajor = static_cast<WORD>(Record("SystemServicePackMajor", 0));
    ex->wServicePackMinor = static_cast<WORD>(Record("SystemServicePackMinor", 0));
    ex->wSuiteMask = static_cast<WORD>(Record("SystemSuiteMask", 0x100));  // VER_SUITE_SINGLEUSERTS
    ex->wProductType = static_cast<BYTE>(Record("SystemProductType", VER_NT_WORKSTATION));
    ex->wReserved = 0;
  }
  return TRUE;
}

void GetNativeSystemInfo(LPSYSTEM_INFO lpSystemInfo) {
  if (!lpSystemInfo) return;
  FillSystemInfo(lpSystemInfo, static_cast<WORD>(Record("SystemProcessorArchitecture", PROCESSOR_ARCHITECTURE_AMD64)));
}

void GetSystemInfo(LPSYSTEM_INFO lpSystemInfo) {
  if (!lpSystemInfo) return;
  // A nonzero SystemWow64 overrides the recorded architecture here, while GetNativeSystemInfo
  // still reports it.
  if (Record("SystemWow64", 0) != 0)
    FillSystemInfo(lpSystemInfo, PROCESSOR_ARCHITECTURE_INTEL);  // a 32-bit process sees an x86 machine
  else
    GetNativeSystemInfo(lpSystemInfo);
}

HANDLE GetCurrentProcess() { return reinterpret_cast<HANDLE>(static_cast<intptr_t>(-1)); }

BOOL IsWow64Process(HANDLE hProcess, BOOL* Wow64Process) {
  if (!Wow64Process) return NullArgument();
  if (hProcess != GetCurrentProcess()) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  *Wow64Process = Record("SystemWow64", 0) != 0 ? TRUE : FALSE;
  return TRUE;
}

BOOL ProcessIdToSessionId(DWORD dwProcessId, DWORD* pSessionId) {
  if (!pSessionId) return NullArgument();
  // The process's own id skips the /proc lookup. Any other live process gets the same recorded
  // session.
  if (dwProcessId != GetCurrentProcessId() && !ProcessExists(dwProcessId)) return NullArgument();
  *pSessionId = Record("SystemSessionId", 1);
  return TRUE;
}

// Has no error path: FALSE is an answer, and the last error is not set.
BOOL IsUserAnAdmin() { return Record("SystemUserIsAdmin", 0) != 0 ? TRUE : FALSE; }

BOOL CVGetProcessIntegrityLevel(DWORD dwProcessId, DWORD* pdwIntegrityRid) {
  if (!pdwIntegrityRid) return NullArgument();
  if (dwProcessId != GetCurrentProcessId() && !ProcessExists(dwProcessId)) return NullArgument();
  *pdwIntegrityRid = Record("SystemIntegrityLevel", SECURITY_MANDATORY_MEDIUM_RID);
  return TRUE;
}

BOOL CVGetTokenElevation(DWORD* pdwIsElevated) {
  if (!pdwIsElevated) return NullArgument();
  *pdwIsElevated = Record("SystemElevated", 0) != 0 ? 1 : 0;
  return TRUE;
}

BOOL CVGetTokenElevationType(DWORD* pdwElevationType) {
  if (!pdwElevationType) return NullArgument();
  *pdwElevationType = Record("SystemElevationType", TokenElevationTypeDefault);
  // The recorded number is passed on unchanged, whereas CVGetTokenElevation reduces its own to 0
  // or 1.
  return TRUE;
}

BOOL CVIsLinkedTokenAdmin(BOOL* pbIsMember) {
  if (!pbIsMember) return NullArgument();
  // With the default type, 1, the call fails and leaves the caller's variable untouched; only type
  // 3 reaches the recorded answer.
  if (Record("SystemElevationType", TokenElevationTypeDefault) != TokenElevationTypeLimited) {
    SetLastError(ERROR_NO_SUCH_LOGON_SESSION);
    return FALSE;
  }
  *pbIsMember = Record("SystemLinkedTokenAdmin", 0) != 0 ? TRUE : FALSE;
  return TRUE;
}

BOOL CVGetTokenLogonId(PLUID pLogonId) {
  if (!pLogonId) return NullArgument();
  pLogonId->LowPart = Record("SystemLogonId", 0x1F1D8);
  pLogonId->HighPart = 0;
  return TRUE;
}

}  // extern "C"

#pragma once
// The system this process appears to run on: version, processor architecture, WOW64, and the
// integrity, elevation, administrator and logon-session answers of the process token. Linux has
// none of these, so they come from one emulated record in the settings, which tests change with
// cvplatform::SetSetting:
//
//   SystemPlatformId        2 (VER_PLATFORM_WIN32_NT)   SystemMajorVersion   10
//   SystemMinorVersion      0                           SystemBuildNumber    19045
//   SystemSuiteMask         0x100
//   SystemServicePack       "" (the CSD text)           SystemServicePackMajor / Minor  0 / 0
//   SystemProductType       1 (VER_NT_WORKSTATION)      SystemProcessorArchitecture     9 (AMD64)
//   SystemWow64             0                           SystemIntegrityLevel 0x2000 (medium)
//   SystemElevated          0                           SystemElevationType  1 (default)
//   SystemUserIsAdmin       0                           SystemLinkedTokenAdmin 0
//   SystemLogonId           0x1f1d8 (an interactive logon; 0x3e7 SYSTEM, 0x3e5 LOCAL SERVICE,
//                           0x3e4 NETWORK SERVICE)      SystemSessionId      1 (0: services)
//
// Only the raw queries live here; the predicates built on them belong to the layer above.
#include "CVPlatform/CVPlatformApi.h"
#include "CVPlatform/WinTypes.h"

// ---- Version ----------------------------------------------------------------------------------
constexpr DWORD VER_PLATFORM_WIN32s = 0;
constexpr DWORD VER_PLATFORM_WIN32_WINDOWS = 1;
constexpr DWORD VER_PLATFORM_WIN32_NT = 2;
constexpr BYTE VER_NT_WORKSTATION = 1;
constexpr BYTE VER_NT_DOMAIN_CONTROLLER = 2;
constexpr BYTE VER_NT_SERVER = 3;

struct OSVERSIONINFOA {
  DWORD dwOSVersionInfoSize;
  DWORD dwMajorVersion;
  DWORD dwMinorVersion;
  DWORD dwBuildNumber;
  DWORD dwPlatformId;
  CHAR szCSDVersion[128];
};
typedef OSVERSIONINFOA* LPOSVERSIONINFOA;

struct OSVERSIONINFOEXA {
  DWORD dwOSVersionInfoSize;
  DWORD dwMajorVersion;
  DWORD dwMinorVersion;
  DWORD dwBuildNumber;
  DWORD dwPlatformId;
  CHAR szCSDVersion[128];
  WORD wServicePackMajor;
  WORD wServicePackMinor;
  WORD wSuiteMask;
  BYTE wProductType;
  BYTE wReserved;
};
typedef OSVERSIONINFOEXA* LPOSVERSIONINFOEXA;
static_assert(sizeof(OSVERSIONINFOA) == 148, "OSVERSIONINFOA layout");
static_assert(sizeof(OSVERSIONINFOEXA) == 156, "OSVERSIONINFOEXA layout");

// ---- Processor ----------------------------------------------------------------------------------
constexpr WORD PROCESSOR_ARCHITECTURE_INTEL = 0;
constexpr WORD PROCESSOR_ARCHITECTURE_IA64 = 6;
constexpr WORD PROCESSOR_ARCHITECTURE_AMD64 = 9;
constexpr WORD PROCESSOR_ARCHITECTURE_UNKNOWN = 0xFFFF;

struct SYSTEM_INFO {
  union {
    DWORD dwOemId;
    struct {
      WORD wProcessorArchitecture;
      WORD wReserved;
    };
  };
  DWORD dwPageSize;
  LPVOID lpMinimumApplicationAddress;
  LPVOID lpMaximumApplicationAddress;
  DWORD_PTR dwActiveProcessorMask;
  DWORD dwNumberOfProcessors;
  DWORD dwProcessorType;
  DWORD dwAllocationGranularity;
  WORD wProcessorLevel;
  WORD wProcessorRevision;
};
typedef SYSTEM_INFO* LPSYSTEM_INFO;

// ---- Token answers --------------------------------------------------------------------------------
constexpr DWORD SECURITY_MANDATORY_UNTRUSTED_RID = 0x0000;
constexpr DWORD SECURITY_MANDATORY_LOW_RID = 0x1000;
constexpr DWORD SECURITY_MANDATORY_MEDIUM_RID = 0x2000;
constexpr DWORD SECURITY_MANDATORY_HIGH_RID = 0x3000;
constexpr DWORD SECURITY_MANDATORY_SYSTEM_RID = 0x4000;
constexpr DWORD TokenElevationTypeDefault = 1;
constexpr DWORD TokenElevationTypeFull = 2;
constexpr DWORD TokenElevationTypeLimited = 3;

struct LUID {
  DWORD LowPart;
  LONG HighPart;
};
typedef LUID* PLUID;
constexpr DWORD SYSTEM_LUID = 0x3E7;
constexpr DWORD LOCALSERVICE_LUID = 0x3E5;
constexpr DWORD NETWORKSERVICE_LUID = 0x3E4;

extern "C" {

// FALSE with ERROR_INSUFFICIENT_BUFFER unless dwOSVersionInfoSize is the size of OSVERSIONINFOA or
// OSVERSIONINFOEXA (the extended fields are filled only for the latter).
CVPLATFORM_API BOOL GetVersionExA(LPOSVERSIONINFOA lpVersionInformation);
// The processor as the process sees it: x86 (0) under WOW64, else the native architecture.
CVPLATFORM_API void GetSystemInfo(LPSYSTEM_INFO lpSystemInfo);
// The processor of the machine.
CVPLATFORM_API void GetNativeSystemInfo(LPSYSTEM_INFO lpSystemInfo);

// The pseudo handle of the current process, (HANDLE)-1 as on the system.
CVPLATFORM_API HANDLE GetCurrentProcess();
// Only the current process can be asked (ERROR_INVALID_HANDLE otherwise).
CVPLATFORM_API BOOL IsWow64Process(HANDLE hProcess, BOOL* Wow64Process);
// The session of a process: the record's for the current process and any other running process;
// FALSE with ERROR_INVALID_PARAMETER when no process has that id.
CVPLATFORM_API BOOL ProcessIdToSessionId(DWORD dwProcessId, DWORD* pSessionId);
// Whether the process token holds the Administrators group (enabled).
CVPLATFORM_API BOOL IsUserAnAdmin();

// The token of a running process (the current one when the id is the process's own): integrity
// RID (the last sub-authority of TokenIntegrityLevel). FALSE with ERROR_INVALID_PARAMETER when no
// process has that id.
CVPLATFORM_API BOOL CVGetProcessIntegrityLevel(DWORD dwProcessId, DWORD* pdwIntegrityRid);
// TokenElevation of the current process: nonzero when elevated.
CVPLATFORM_API BOOL CVGetTokenElevation(DWORD* pdwIsElevated);
// TokenElevationType of the current process: TokenElevationTypeDefault, Full or Limited.
CVPLATFORM_API BOOL CVGetTokenElevationType(DWORD* pdwElevationType);
// CheckTokenMembership of the linked (full) token of a limited token in the Administrators alias;
// FALSE with ERROR_NO_SUCH_LOGON_SESSION when the token is not a limited one (no linked token).
CVPLATFORM_API BOOL CVIsLinkedTokenAdmin(BOOL* pbIsMember);
// The AuthenticationId of TokenStatistics of the current process: the logon session.
CVPLATFORM_API BOOL CVGetTokenLogonId(PLUID pLogonId);

}  // extern "C"

#pragma once
// Version predicates and process and token tests, answered from the platform's system record.
// "At least m.n" means major > m, or major == m and minor >= n. The NT tests need platform id 2 or
// more, the 9x tests platform id 1.
#include <cstdint>

#include "CVPlatform/SystemInfo.h"
#include "CVPlatform/WinBase.h"

BOOL IsVersionAtLeast(const OSVERSIONINFOA* pInfo, DWORD dwMajor, DWORD dwMinor);
BOOL IsVersionEqual(const OSVERSIONINFOA* pInfo, DWORD dwMajor, DWORD dwMinor);
BOOL IsVistaOrLaterVersion(const OSVERSIONINFOA* pInfo);

// Of the running system (GetVersionExA); 0 when the version cannot be read.
BOOL IsWin9x();
BOOL IsWin98();
BOOL IsWin98OrLater();
BOOL IsWinMe();
BOOL IsWinMeOrLater();
BOOL IsWin2000Family();
BOOL IsWin2000OrLater();
BOOL IsWinXP();
BOOL IsWinXPOrLater();
BOOL IsVista();
BOOL IsWin7();
BOOL IsWin7OrLater();
// Computed once per process and cached.
BOOL IsVistaOrLater();

// What IsWow64Process reports for the process; 0 when it cannot tell.
BOOL IsWow64(HANDLE hProcess);
// 1 under WOW64, else 1 for the processor architectures IA64 (6) and AMD64 (9), else 0.
BOOL Is64BitOS();
// Vista or later and the process's integrity RID is low (0x1000). Not cached.
BOOL IsLowIntegrityProcess();
// The integrity RID of a process: 0x3000 before Vista or when its token cannot be read, 0 when the
// process cannot be opened.
DWORD GetProcessIntegrityLevel(DWORD dwProcessId);
// Cached: an administrator, and on Vista or later also elevated.
BOOL IsElevatedAdmin();
// An administrator, through the linked token when the token is a limited (filtered) one.
BOOL IsUserAdmin();
// Cached: the token's logon session is that of SYSTEM, LOCAL SERVICE or NETWORK SERVICE.
BOOL IsServiceLogon(HANDLE hToken);
// On Vista or later: session 0 or unknown; before: IsServiceLogon of the process token.
BOOL IsServiceProcess();

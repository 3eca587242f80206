#pragma once
// The module's process-wide start and end.
#include "CVPlatform/WinTypes.h"

// DLL_PROCESS_ATTACH: keeps the module handle, reads the log configuration, writes the start
// banner and attaches the token layer. DLL_PROCESS_DETACH: destroys the provider object if one
// exists, detaches the token layer and shuts the logger down. Other reasons do nothing. TRUE.
BOOL DllMain(HMODULE hModule, DWORD dwReason, LPVOID lpReserved);

// The module handle kept at attach; null before (the code then runs inside a program, not in the
// module, and its folder is the program's).
HMODULE GetCSPModuleHandle();

// The registry key and module name of the provider's log configuration.
constexpr const char* CSP_LOG_CONFIG_KEY = "SOFTWARE\\Calvorin\\QPD310\\LOG_CONFIG\\CSP";
constexpr const char* CSP_LOG_MODULE_NAME = "QPD310_CSPIMPL";

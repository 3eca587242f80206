#pragma once
// The token layer's share of the module's attach and detach.
#include "CVPlatform/WinTypes.h"

// DLL_PROCESS_ATTACH keeps the module handle for the device-change monitor's window and makes the
// holder of the token manager and registers the PKCS#11 layer with the tokens; DLL_PROCESS_DETACH takes the token
// layer's process-wide objects down. Other reasons do nothing. Always TRUE.
BOOL TokenLayerDllMain(HMODULE hModule, DWORD dwReason);

// The module handle kept at attach (null before).
HMODULE GetTokenLayerModule();

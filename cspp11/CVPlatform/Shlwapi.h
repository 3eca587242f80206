#pragma once
// The shell's string helpers the system uses.
#include "CVPlatform/CVPlatformApi.h"
#include "CVPlatform/WinTypes.h"

extern "C" {

// The first occurrence of lpSrch in lpFirst, letters compared without case (ASCII letters only,
// whatever the locale); NULL when there is none or either is NULL. An empty lpSrch is found at
// the start.
CVPLATFORM_API LPSTR StrStrIA(LPCSTR lpFirst, LPCSTR lpSrch);

}  // extern "C"

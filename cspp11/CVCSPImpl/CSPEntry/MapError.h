#pragma once
// The mapping of the system's result codes to the Windows codes that the provider's entry points
// set as the thread's last error.
#include "CVCommon/CVRV.h"
#include "CVPlatform/WinTypes.h"

// The Windows code for rv; every value the table does not name (0, card status words other than
// 69 82, unmapped codes of the family, Windows codes, 33, 0xE0320002) is returned unchanged.
DWORD MapError(CVRV rv);

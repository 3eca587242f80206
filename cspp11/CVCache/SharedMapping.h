#pragma once
// Opening or creating the named file mappings of the shared blocks and caches.
#include <cstdint>

#include "CVCommon/CVRV.h"
#include "CVPlatform/WinTypes.h"

// Opens the mapping of that name, or creates it with dwSize bytes when it does not exist; which of
// the two happened is decided atomically by the system, so exactly one process is the creator. A
// new mapping is zero-filled by the system and is never zeroed again here (others may already be
// writing it), and it gets the security of SetObjectSecurity (its user and group). An existing
// mapping that others could tamper with is refused, with a log line that names it, its owner and
// mode. The whole mapping is mapped read-write; one smaller than dwSize fails. On failure nothing
// is left open.
// 0, or CVR_GENERAL_FAILURE (GetLastError tells why).
CVRV CVOpenOrCreateMapping(const char* szName, uint32_t dwSize, HANDLE* phMapping, uint8_t** ppView, bool* pbCreated);

// Unmaps the view and closes the mapping handle; both become null.
void CVCloseMapping(HANDLE* phMapping, uint8_t** ppView);

#pragma once
// UUIDs as the RPC run time gives them: a new random UUID, its 36-character lower-case text form
// and the release of that text. Generation goes through a replaceable generator, so that tests can
// name what they create; by default it is the operating system's (random, version 4).
#include "CVPlatform/CVPlatformApi.h"
#include "CVPlatform/WinTypes.h"

#ifndef CV_GUID_DEFINED
#define CV_GUID_DEFINED
struct GUID {
  DWORD Data1;
  WORD Data2;
  WORD Data3;
  BYTE Data4[8];
};
#endif
typedef GUID UUID;

typedef LONG RPC_STATUS;
typedef unsigned char* RPC_CSTR;
constexpr RPC_STATUS RPC_S_OK = 0;
constexpr RPC_STATUS RPC_S_OUT_OF_MEMORY = 14;
constexpr RPC_STATUS RPC_S_INVALID_ARG = 87;
constexpr RPC_STATUS RPC_S_UUID_NO_ADDRESS = 1739;
// The length of the text form without its terminator.
constexpr DWORD CV_UUID_TEXT_LEN = 36;

// Fills *pUuid (a generator); RPC_S_OK or a failure.
typedef RPC_STATUS (*PFN_CV_UUID_GENERATOR)(UUID* pUuid);

extern "C" {

// A new UUID from the current generator. RPC_S_INVALID_ARG for a NULL pointer.
CVPLATFORM_API RPC_STATUS UuidCreate(UUID* pUuid);
// The text form "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx" (lower-case hex, the fields in the order
// and byte order of the RPC run time) in a new string the caller frees with RpcStringFreeA.
CVPLATFORM_API RPC_STATUS UuidToStringA(const UUID* pUuid, RPC_CSTR* pszString);
// Frees a string of UuidToStringA and sets *pszString to NULL.
CVPLATFORM_API RPC_STATUS RpcStringFreeA(RPC_CSTR* pszString);

// Replaces the generator of UuidCreate (NULL restores the operating system's); the previous one
// (NULL when it was the operating system's) is returned.
CVPLATFORM_API PFN_CV_UUID_GENERATOR CVSetUuidGenerator(PFN_CV_UUID_GENERATOR pfnGenerator);

}  // extern "C"

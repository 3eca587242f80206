#pragma once
// The certificate cache folder: every certificate registered for a token is also appended to
// that token's cache file, so that reinitialising the token can unregister all of them.
#include "CVCommon/CVRV.h"
#include "CVPlatform/WinTypes.h"

// The folder (made on first use) and the cache file of a serial, each in a 260-byte buffer. A folder
// that is not this user's own or that others may write gives an empty folder and empty file names;
// so does a serial that is empty, holds a '/' or a control character, or does not fit.
void GetCertCacheDir(char szOut[260]);
void GetCertCacheFileName(char szOut[260], const char* szSerial);
// Unregisters every certificate the file lists from the current user's "MY" store and deletes the
// file. 0, CVR_INVALID_PARAMETER (empty name), CVR_GENERAL_FAILURE (not valid; deleted all the same).
CVRV UnRegisterAndClearCertCacheByFileName(const char* szFileName);
// The same for the cache file of a serial; CVR_INVALID_PARAMETER for a null or empty serial.
CVRV ClearCertCache(const char* szSerial);
// Clears every cache file whose serial is not among the dwCount 33-byte serial texts.
CVRV ClearStaleCertCaches(const char (*pSerials)[33], DWORD dwCount);
// Appends at most 2048 bytes of a certificate to the cache file of a serial, with log lines.
// 0, CVR_INVALID_PARAMETER (null or empty serial or certificate), CVR_GENERAL_FAILURE (the file
// cannot be opened or written, or was not valid: it is then cleared).
CVRV AddToCache(const char* szSerial, const BYTE* pbCert, const DWORD* pdwLength);

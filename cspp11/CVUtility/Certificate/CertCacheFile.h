#pragma once
// The append that both forms of AddToCache share.
#include "CVCommon/CVRV.h"
#include "CVPlatform/WinTypes.h"

// A cache file is a sequence of records of this size, each one DER certificate from its first byte,
// zero-filled; it is valid while its size is a multiple of the record and at most 100 records.
constexpr DWORD CV_CERT_CACHE_RECORD = 2048;
constexpr DWORD CV_CERT_CACHE_MAX_SIZE = 204800;

// Appends min(dwLength, 2048) bytes of pbCert as one record to the serial's cache file under the
// file's lock; with bLog the failures are logged.
CVRV AppendToCertCache(const char* szSerial, const BYTE* pbCert, DWORD dwLength, bool bLog);

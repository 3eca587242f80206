#pragma once
// The on-card layout the device layer creates: file parameters of CREATE FILE, the file classes,
// the identifiers and sizes of the application's files, and the key records of its key file.
#include <cstddef>
#include <cstdint>

#include "CVPlatform/WinTypes.h"

// PIN types: the security officer; any other value is the user.
constexpr DWORD CV_PIN_TYPE_SO = 0;
constexpr DWORD CV_PIN_TYPE_USER = 1;

// File classes of CREATE FILE, each with its own command template.
constexpr DWORD FILE_CLASS_MF = 0;
constexpr DWORD FILE_CLASS_DF = 1;
constexpr DWORD FILE_CLASS_EF = 2;           // transparent EF, type 00
constexpr DWORD FILE_CLASS_PRIVATE_KEY = 3;  // private-key file, type 04
constexpr DWORD FILE_CLASS_EF_01 = 4;
constexpr DWORD FILE_CLASS_EF_02 = 5;
constexpr DWORD FILE_CLASS_EF_03 = 6;
constexpr DWORD FILE_CLASS_KEY = 7;  // key file, type 1E
constexpr DWORD FILE_CLASS_MAX = 7;

// CREATE FILE prints sizes as four hex digits.
constexpr DWORD CV_MAX_FILE_SIZE = 0xFFFF;
// Try counters are a nibble of the key record; 0 would make a PIN that is blocked from the start.
constexpr DWORD CV_MIN_PIN_TRIES = 1;
constexpr DWORD CV_MAX_PIN_TRIES = 15;
constexpr bool CVIsValidPinTries(DWORD dwTries) { return dwTries >= CV_MIN_PIN_TRIES && dwTries <= CV_MAX_PIN_TRIES; }

// Input of _CreateFile. a0 and a1 are the access bytes, a2 the running file number.
struct FILEPARAMS {
  DWORD dwClass;
  DWORD dwSize;
  BYTE a[7];
};

// One record of the key file: five header bytes and a 16-byte key, written under an identifier.
#pragma pack(push, 1)
struct CV_KEYRECORD {
  BYTE bID;
  BYTE header[5];
  BYTE key[16];
};
#pragma pack(pop)
static_assert(sizeof(CV_KEYRECORD) == 22 && offsetof(CV_KEYRECORD, key) == 6, "CV_KEYRECORD layout");

// Files of the application DF.
constexpr WORD FID_KEYFILE = 0x0000;
constexpr WORD FID_DATAINFO = 0xEF60;
constexpr WORD FID_PRIKEY_BASE = 0xEF11;    // + 2i + k
constexpr WORD FID_PUBKEY_BASE = 0xEF21;    // + 2i + k
constexpr WORD FID_CERT_BASE = 0xEF31;      // + 2i + k
constexpr WORD FID_CONTDATA_BASE = 0xEF41;  // + i
constexpr WORD FID_DATAOBJ_BASE = 0xEF61;
constexpr DWORD CV_MAX_CONTAINERS = 6;

constexpr DWORD CV_KEYFILE_SIZE = 768;
constexpr DWORD CV_TOKENINFO_FILE_SIZE = 512;
constexpr DWORD CV_CONTAINERINFO_SIZE = 1590;          // six records of 265 bytes
constexpr DWORD CV_CONTAINERINFO_SIZE_DEFAULT = 1060;  // the default layout's file
constexpr DWORD CV_DATAINFO_SIZE = 32;
constexpr DWORD CV_KEY_FILE_SIZE = 1024;  // public- and private-key files
constexpr DWORD CV_CERT_SIZE_DEFAULT = 2048;
constexpr DWORD CV_CONTDATA_SIZE_DEFAULT = 3072;
constexpr DWORD CV_DATAOBJ_SIZE_DEFAULT = 256;
constexpr DWORD CV_DATAOBJ_COUNT_DEFAULT = 24;
constexpr DWORD CV_DEFAULT_APP_TRIES = 14;

#pragma once
// Records and constants shared by the device layer and its callers: device types, the enumeration
// record, and the binary records that device operations fill. The layouts are contracts with other
// modules (the user-interface library reads the device-information record), so each is a packed
// struct with its size and offsets asserted.
#include <cstddef>
#include <cstdint>

#include "CVPlatform/WinTypes.h"

// Device types: bit flags, a request may combine them.
constexpr DWORD CV_DEV_TYPE_UDISK = 1;   // USB mass storage presenting a disk
constexpr DWORD CV_DEV_TYPE_UCDROM = 2;  // USB mass storage presenting a CD-ROM
constexpr DWORD CV_DEV_TYPE_HID = 4;     // HID device
constexpr DWORD CV_DEV_TYPE_CCID = 8;    // PC/SC smart-card reader
constexpr DWORD CV_DEV_TYPE_SD = 16;     // removable drive with the mailbox file
constexpr DWORD CV_DEV_TYPE_ALL =
    CV_DEV_TYPE_UDISK | CV_DEV_TYPE_UCDROM | CV_DEV_TYPE_HID | CV_DEV_TYPE_CCID | CV_DEV_TYPE_SD;
// What every caller of the system asks for: CD-ROM, PC/SC reader, mailbox drive.
constexpr DWORD CV_DEV_TYPE_DEFAULT = CV_DEV_TYPE_UCDROM | CV_DEV_TYPE_CCID | CV_DEV_TYPE_SD;

// Device slots are 1 to 12 (0 is accepted by Open for a device outside the slot list).
constexpr DWORD CV_MAX_DEV_SUM = 12;
// Device names: at most 259 characters plus the terminating NUL.
constexpr DWORD CV_MAX_DEV_NAME = 260;
// Each transport enumerator lists at most this many devices.
constexpr DWORD CV_MAX_DEV_PER_TRANSPORT = 12;

// Text outputs of IDevice: the buffer sizes callers provide.
constexpr DWORD CV_LABEL_MAX_LEN = 32;  // label characters
constexpr DWORD CV_LABEL_BUFFER = CV_LABEL_MAX_LEN + 1;
constexpr DWORD CV_SN_BUFFER = 36;    // 16 or 32 hex digits and NUL
constexpr DWORD CV_ATR_MAX_LEN = 33;  // longest answer to reset (ISO/IEC 7816-3)
constexpr DWORD CV_ATR_TEXT_BUFFER = 2 * CV_ATR_MAX_LEN + 1;
constexpr DWORD CV_TOKEN_INFO_LEN = 160;  // bytes of EF01 kept by the device

// File identifiers the device layer itself uses.
constexpr WORD FID_MF = 0x3F00;
constexpr WORD FID_SAFEAPP = 0xDF01;
constexpr WORD FID_TOKENINFO = 0xEF01;
constexpr WORD FID_CONTAINERINFO = 0xEF02;

// Modes of ReadFile and WriteFile.
constexpr DWORD CV_FILE_MODE_PLAIN = 1;
constexpr DWORD CV_FILE_MODE_SM = 2;

#pragma pack(push, 1)

// One enumerated device.
struct DEVRECORD {
  char szName[CV_MAX_DEV_NAME];
  DWORD dwType;   // one bit of the device types
  DWORD dwIndex;  // position of the record in the caller's array
};

// Output of GetDevInfo (292 bytes).
struct CV_DEVINFO {
  BYTE bVersionMajor;
  BYTE bVersionMinor;
  char szManufacturer[64];
  char szIssuer[64];
  char szLabel[32];
  char szSerialNumber[32];
  BYTE bFirmwareHigh;
  BYTE bFirmwareLow;
  BYTE bDeviceByte;
  BYTE reserved1[3];
  DWORD dwCaps1;
  DWORD dwCaps2;
  DWORD dwCaps3;
  DWORD dwConst768;
  DWORD dwConst256;
  DWORD dwConst32;
  DWORD dwConst128;
  BYTE reserved2[64];
};

// Output of GetFileInfo: the first ten answer bytes of the file-information command.
struct CV_FILEINFO {
  WORD wValue1;   // answer bytes 0-1, big-endian
  WORD wSize;     // answer bytes 2-3: file size in bytes
  WORD wValue3;   // answer bytes 4-5
  BYTE bRest[4];  // answer bytes 6-9
};

// Output of GetPINInfo.
struct CV_PININFO {
  DWORD dwFlag;       // 1 when bit 7 of the second answer byte is set
  BYTE bMaxTries;     // high nibble of the first answer byte
  BYTE bRemainTries;  // low nibble of the first answer byte
  BYTE reserved[2];
};

// A caller's SM2 public key; each coordinate is right-aligned in its 64 bytes.
struct ECCPubKeyBlob {
  DWORD BitLen;
  BYTE X[64];
  BYTE Y[64];
};

// SM2 cipher text; CipherLen bytes of Cipher follow the fixed part.
struct ECCCipherBlob {
  BYTE X[64];
  BYTE Y[64];
  BYTE HASH[32];
  DWORD CipherLen;
  BYTE Cipher[1];
};

#pragma pack(pop)

static_assert(sizeof(DEVRECORD) == 268, "DEVRECORD layout");
static_assert(offsetof(DEVRECORD, dwType) == 260 && offsetof(DEVRECORD, dwIndex) == 264, "DEVRECORD layout");
static_assert(sizeof(CV_DEVINFO) == 292, "CV_DEVINFO layout");
static_assert(offsetof(CV_DEVINFO, szManufacturer) == 2 && offsetof(CV_DEVINFO, szIssuer) == 66, "CV_DEVINFO layout");
static_assert(offsetof(CV_DEVINFO, szLabel) == 130 && offsetof(CV_DEVINFO, szSerialNumber) == 162, "CV_DEVINFO layout");
static_assert(offsetof(CV_DEVINFO, bFirmwareHigh) == 194 && offsetof(CV_DEVINFO, bDeviceByte) == 196,
              "CV_DEVINFO layout");
static_assert(offsetof(CV_DEVINFO, dwCaps1) == 200 && offsetof(CV_DEVINFO, dwConst768) == 212, "CV_DEVINFO layout");
static_assert(offsetof(CV_DEVINFO, dwConst128) == 224 && offsetof(CV_DEVINFO, reserved2) == 228, "CV_DEVINFO layout");
static_assert(sizeof(CV_FILEINFO) == 10, "CV_FILEINFO layout");
static_assert(sizeof(CV_PININFO) == 8, "CV_PININFO layout");
static_assert(sizeof(ECCPubKeyBlob) == 132, "ECCPubKeyBlob layout");
static_assert(offsetof(ECCCipherBlob, CipherLen) == 160 && offsetof(ECCCipherBlob, Cipher) == 164,
              "ECCCipherBlob layout");

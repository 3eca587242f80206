#pragma once
// The container-information file of the card application: six records of 265 bytes, record i at
// offset 265 * i of file EF02. Each record describes one key container and the card files it owns.
// Other programs and the PKCS#11 objects read and write the same bytes.
#include <cstddef>
#include <cstdint>

#include "CVPlatform/WinTypes.h"

constexpr DWORD CV_CONTAINER_RECORD_LEN = 265;
constexpr DWORD CV_CONTAINER_RECORD_COUNT = 6;
constexpr DWORD CV_CONTAINER_FILE_LEN = CV_CONTAINER_RECORD_LEN * CV_CONTAINER_RECORD_COUNT;  // 1590
constexpr DWORD CV_CONTAINER_RECORD_NAME_LEN = 64;
constexpr BYTE CV_CONTAINER_NO_INDEX = 0xFF;

// Record states: every scan but delete-all treats a state other than 0 as a used record.
constexpr BYTE CV_CONTAINER_STATE_FREE = 0;
constexpr BYTE CV_CONTAINER_STATE_CREATED = 1;
constexpr BYTE CV_CONTAINER_STATE_CERT = 2;
// Key family of a container the provider made.
constexpr BYTE CV_CONTAINER_FAMILY_PROVIDER = 1;
// Key flags of a key: public-key file written, private-key file written.
constexpr BYTE CV_CONTAINER_KEY_PUBLIC = 0x01;
constexpr BYTE CV_CONTAINER_KEY_PRIVATE = 0x10;

#pragma pack(push, 1)
struct ContainerKeyInfo {
  char subject[64];  // the certificate's subject as text, cut to 64 bytes
  BYTE id[24];       // a length byte and up to 23 bytes of the subject key identifier
  BYTE bDerive;
  BYTE bWrap;
  BYTE bUnwrap;
  BYTE bEncrypt;
  BYTE bDecrypt;
  BYTE bSign;
  BYTE bVerify;
};

struct ContainerRecord {
  char name[CV_CONTAINER_RECORD_NAME_LEN];  // NUL-padded; 64 characters have no terminator
  BYTE bState;
  BYTE bKeyFamily;
  BYTE bCardAlg[2];  // k = 0 exchange, 1 signature
  BYTE bUsage[2];
  BYTE bKeyFlags[2];
  BYTE bCert[2];   // 1 when certificate file EF31 + 2i + k holds a certificate
  BYTE bDataFile;  // 1 when data file EF41 + i holds data
  ContainerKeyInfo keyInfo[2];
};
#pragma pack(pop)

static_assert(sizeof(ContainerKeyInfo) == 95, "ContainerKeyInfo layout");
static_assert(offsetof(ContainerKeyInfo, id) == 64 && offsetof(ContainerKeyInfo, bDerive) == 88,
              "ContainerKeyInfo layout");
static_assert(offsetof(ContainerKeyInfo, bVerify) == 94, "ContainerKeyInfo layout");
static_assert(sizeof(ContainerRecord) == CV_CONTAINER_RECORD_LEN, "ContainerRecord layout");
static_assert(offsetof(ContainerRecord, bState) == 64 && offsetof(ContainerRecord, bKeyFamily) == 65,
              "ContainerRecord layout");
static_assert(offsetof(ContainerRecord, bCardAlg) == 66 && offsetof(ContainerRecord, bUsage) == 68,
              "ContainerRecord layout");
static_assert(offsetof(ContainerRecord, bKeyFlags) == 70 && offsetof(ContainerRecord, bCert) == 72,
              "ContainerRecord layout");
static_assert(offsetof(ContainerRecord, bDataFile) == 74 && offsetof(ContainerRecord, keyInfo) == 75,
              "ContainerRecord layout");

// The whole file as read from the card.
struct ContainerFile {
  ContainerRecord records[CV_CONTAINER_RECORD_COUNT];
};
static_assert(sizeof(ContainerFile) == CV_CONTAINER_FILE_LEN, "container-information file layout");

// True when the record is used and its first min(strlen(szName), 64) bytes equal the name's: the
// prefix rule of opening and finding ("AB" finds "ABC").
bool ContainerNameMatches(const ContainerRecord& record, const char* szName);
// True when the record is used and holds exactly the name (delete).
bool ContainerNameEquals(const ContainerRecord& record, const char* szName);
// True for a record a creation may take: state 0 and no name (the PKCS#11 creation leaves state 0
// with a name until its first key is written, and that record is taken already).
bool ContainerRecordIsFree(const ContainerRecord& record);
// Copies the record's name into a 65-byte buffer, terminated.
void ContainerRecordName(const ContainerRecord& record, char szOut[CV_CONTAINER_RECORD_NAME_LEN + 1]);

// The key slot of a key written into a container, from its two usage flags (CKA_ENCRYPT and
// CKA_VERIFY of a public key, CKA_DECRYPT and CKA_SIGN of a private key), and the usage byte:
// both set, the exchange key (0) with usage 3; only the first, the exchange key with usage 1;
// otherwise the signature key (1) with usage 2.
DWORD ContainerKeySlotFor(BYTE bFirst, BYTE bSecond, BYTE* pbUsage);
// The record of a new container: zeroed, the name's first min(dwNameLen, 64) bytes, state 1 and the
// provider's key family.
void ContainerRecordInitNew(ContainerRecord* pRecord, const char* pName, DWORD dwNameLen);
// True while the record holds anything: a key half of either key, a certificate or the data file.
bool ContainerRecordHoldsObjects(const ContainerRecord& record);
// Takes key flag bits off key k. When nothing is left in the container the record is zeroed, so
// that it is free again; otherwise it stays as it is. True when the record was freed.
bool ContainerRecordRemoveKey(ContainerRecord* pRecord, DWORD k, BYTE bFlags);

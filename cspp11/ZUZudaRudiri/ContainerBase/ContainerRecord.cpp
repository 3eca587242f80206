/*
 * Holds the rules for container records in memory, without touching the card: when a name matches,
 * when a record is free, how a new one looks and when an emptied one is given back. A free record
 * needs both state 0 and an empty name, so removing the last object zeroes the whole record.
 */
#include "ZUZudaRudiri/ContainerBase/ContainerRecord.h"

#include <cstring>

namespace {
// Returns 0 to 64, or 65 for any longer name, and never looks past the 65th byte.
DWORD NameLen(const char* szName) {
  const void* pEnd = std::memchr(szName, 0, CV_CONTAINER_RECORD_NAME_LEN + 1);
  return pEnd ? static_cast<DWORD>(static_cast<const char*>(pEnd) - szName) : CV_CONTAINER_RECORD_NAME_LEN + 1;
}
}  // namespace

bool ContainerNameMatches(const ContainerRecord& record, const char* szName) {
  if (record.bState == CV_CONTAINER_STATE_FREE || szName == nullptr) return false;
  DWORD len = NameLen(szName);
  // A 70-character name is compared by its first 64. An empty name would compare zero bytes and
  // match every used record, so the searches reject it beforehand.
  if (len > CV_CONTAINER_RECORD_NAME_LEN) len = CV_CONTAINER_RECORD_NAME_LEN;
  return std::memcmp(record.name, szName, len) == 0;
}

bool ContainerNameEquals(const ContainerRecord& record, const char* szName) {
  if (record.bState == CV_CONTAINER_STATE_FREE || szName == nullptr) return false;
  const DWORD len = NameLen(szName);
  if (len > CV_CONTAINER_RECORD_NAME_LEN) return false;
  if (std::memcmp(record.name, szName, len) != 0) return false;
  // With "A" asked for and "ABC" stored, name[1] is 'B' and the match fails. A full 64-byte name
  // has no terminator to test.
  return len == CV_CONTAINER_RECORD_NAME_LEN || record.name[len] == '\0';
}

void ContainerRecordName(const ContainerRecord& record, char szOut[CV_CONTAINER_RECORD_NAME_LEN + 1]) {
  std::memcpy(szOut, record.name, CV_CONTAINER_RECORD_NAME_LEN);
  szOut[CV_CONTAINER_RECORD_NAME_LEN] = '\0';
}

bool ContainerRecordIsFree(const ContainerRecord& record) {
  return record.bState == CV_CONTAINER_STATE_FREE && record.name[0] == '\0';
}

DWORD ContainerKeySlotFor(BYTE bFirst, BYTE bSecond, BYTE* pbUsage) {
  BYTE bUsage = 2;
  DWORD k = 1;
  if (bFirst) {
    k = 0;
    bUsage = bSecond ? 3 : 1;
  }
  if (pbUsage) *pbUsage = bUsage;
  return k;
}

void ContainerRecordInitNew(ContainerRecord* pRecord, const char* pName, DWORD dwNameLen) {
  std::memset(pRecord, 0, sizeof(*pRecord));
  if (pName != nullptr) {
    const DWORD len = dwNameLen < CV_CONTAINER_RECORD_NAME_LEN ? dwNameLen : CV_CONTAINER_RECORD_NAME_LEN;
    std::memcpy(pRecord->name, pName, len);
  }
  pRecord->bState = CV_CONTAINER_STATE_CREATED;
  pRecord->bKeyFamily = CV_CONTAINER_FAMILY_PROVIDER;
}

bool ContainerRecordHoldsObjects(const ContainerRecord& record) {
  const BYTE kKeyBits = CV_CONTAINER_KEY_PUBLIC | CV_CONTAINER_KEY_PRIVATE;
  return (record.bKeyFlags[0] & kKeyBits) != 0 || (record.bKeyFlags[1] & kKeyBits) != 0 || record.bCert[0] == 1 ||
         record.bCert[1] == 1 || record.bDataFile == 1;
}

bool ContainerRecordRemoveKey(ContainerRecord* pRecord, DWORD k, BYTE bFlags) {
  if (pRecord == nullptr || k > 1) return false;
  // Flags 0x11 without 0x01 leave 0x10: the private half remains and the record stays in use.
  pRecord->bKeyFlags[k] = static_cast<BYTE>(pRecord->bKeyFlags[k] & ~bFlags);
  if (ContainerRecordHoldsObjects(*pRecord)) return false;
  std::memset(pRecord, 0, sizeof(*pRecord));
  return true;
}

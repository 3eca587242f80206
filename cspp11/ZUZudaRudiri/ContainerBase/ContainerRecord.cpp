#include "ZUZudaRudiri/ContainerBase/ContainerRecord.h"

#include <cstring>

namespace {
DWORD NameLen(const char* szName) {
  const void* pEnd = std::memchr(szName, 0, CV_CONTAINER_RECORD_NAME_LEN + 1);
  return pEnd ? static_cast<DWORD>(static_cast<const char*>(pEnd) - szName) : CV_CONTAINER_RECORD_NAME_LEN + 1;
}
}  // namespace

bool ContainerNameMatches(const ContainerRecord& record, const char* szName) {
  if (record.bState == CV_CONTAINER_STATE_FREE || szName == nullptr) return false;
  DWORD len = NameLen(szName);
  if (len > CV_CONTAINER_RECORD_NAME_LEN) len = CV_CONTAINER_RECORD_NAME_LEN;
  return std::memcmp(record.name, szName, len) == 0;
}

bool ContainerNameEquals(const ContainerRecord& record, const char* szName) {
  if (record.bState == CV_CONTAINER_STATE_FREE || szName == nullptr) return false;
  const DWORD len = NameLen(szName);
  if (len > CV_CONTAINER_RECORD_NAME_LEN) return false;
  if (std::memcmp(record.name, szName, len) != 0) return false;
  return len == CV_CONTAINER_RECORD_NAME_LEN || record.name[len] == '\0';
}

void ContainerRecordName(const ContainerRecord& record, char szOut[CV_CONTAINER_RECORD_NAME_LEN + 1]) {
  std::memcpy(szOut, record.name, CV_CONTAINER_RECORD_NAME_LEN);
  szOut[CV_CONTAINER_RECORD_NAME_LEN] = '\0';
}

bool ContainerRecordIsFree(const ContainerRecord& record) {
  return record.bState == CV_CONTAINER_STATE_FREE && record.name[0] == '\0';
}

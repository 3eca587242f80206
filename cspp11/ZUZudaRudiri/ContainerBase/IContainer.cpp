// The container directory: the static operations of IContainer over the container-information file.
#include "ZUZudaRudiri/ContainerBase/IContainer.h"

#include <cstring>

#include "CVCommon/CVLog.h"
#include "CVKeyMgr/Device/CardLayout.h"
#include "CVKeyMgr/Device/IDevice.h"
#include "ZUZudaRudiri/ContainerBase/ContainerChangeNotify.h"
#include "ZUZudaRudiri/Token/IToken.h"

namespace {

constexpr CVRV kSwFileExists = CVR_CARD_STATUS(0x6A, 0x89);

// Folds a missing token and a token without a device into one null test for the callers.
IDevice* DeviceOf(IToken* pToken) { return pToken ? pToken->GetDevice() : nullptr; }

bool EmptyName(const char* szName) { return szName == nullptr || szName[0] == '\0'; }

bool IsFreeRecord(const ContainerRecord& record) { return ContainerRecordIsFree(record); }

bool HasCertOrData(const ContainerRecord& record) {
  return record.bCert[0] == 1 || record.bCert[1] == 1 || record.bDataFile == 1;
}

// Reads the file afresh on each call and returns the first record that matches by prefix;
// *pdwIndex is untouched on failure.
CVRV FindIndex(IDevice* pDevice, const char* szName, DWORD* pdwIndex) {
  if (EmptyName(szName) || pdwIndex == nullptr) return CVR_INVALID_PARAMETER;
  ContainerFile file;
  DWORD records = 0;
  const CVRV rv = IContainer::ReadContainerFile(pDevice, &file, &records);
  if (rv != CVR_OK) return rv;
  for (DWORD i = 0; i < records; ++i) {
    if (ContainerNameMatches(file.records[i], szName)) {
      *pdwIndex = i;
      return CVR_OK;
    }
  }
  return CVR_CONTAINER_NOT_FOUND;
}

// Takes the lowest free record. Nothing is reserved: the record stays free until someone writes
// it.
CVRV FreeIndex(IDevice* pDevice, DWORD* pdwIndex) {
  if (pdwIndex == nullptr) return CVR_INVALID_PARAMETER;
  ContainerFile file;
  DWORD records = 0;
  const CVRV rv = IContainer::ReadContainerFile(pDevice, &file, &records);
  if (rv != CVR_OK) return rv;
  for (DWORD i = 0; i < records; ++i) {
    if (IsFreeRecord(file.records[i])) {
      *pdwIndex = i;
      return CVR_OK;
    }
  }
  return CVR_CONTAINER_FULL;
}

// Removes container i's card files: its certificate files, its four key files and its data file.
// The key files' result.
CVRV DeleteContainerCardFiles(IDevice* pDevice, BYTE bIndex) {
  // For index 2 these are files EF35 and EF36, and the data file below is EF43.
  pDevice->DeleteEF(static_cast<WORD>(FID_CERT_BASE + 2 * bIndex));
  pDevice->DeleteEF(static_cast<WORD>(FID_CERT_BASE + 2 * bIndex + 1));
  const CVRV rv = pDevice->DeleteContainerFiles(bIndex);
  pDevice->DeleteEF(static_cast<WORD>(FID_CONTDATA_BASE + bIndex));
  return rv;
}

// Deletes the container at an index whose record was read as *pOld. With a token the record is
// zeroed whatever the file deletions gave and a new object-change stamp is published; on a bare
// device the record is zeroed only when the key files went.
CVRV DeleteAt(IToken* pToken, IDevice* pDevice, BYTE bIndex, const ContainerRecord& old) {
  // Files go before the record. On a bare device a failure here leaves the record in place, so the
  // container can still be found by name and the deletion repeated.
  const CVRV rvFiles = DeleteContainerCardFiles(pDevice, bIndex);
  if (pToken == nullptr && rvFiles != CVR_OK) return rvFiles;
  ContainerRecord zero;
  std::memset(&zero, 0, sizeof(zero));
  const CVRV rv = IContainer::WriteContainerRecord(pDevice, bIndex, &zero);
  // Asks the copy read earlier, since the record on the card has been overwritten by now. A
  // container with keys alone triggers no notification.
  if (HasCertOrData(old)) {
    if (pToken) pToken->NotifyObjectChanged();
    BroadcastContainerChange();
  }
  return rv;
}

CVRV DeleteByName(IToken* pToken, IDevice* pDevice, const char* szName) {
  if (pDevice == nullptr || EmptyName(szName)) return CVR_INVALID_PARAMETER;
  ContainerFile file;
  DWORD records = 0;
  const CVRV rv = IContainer::ReadContainerFile(pDevice, &file, &records);
  if (rv != CVR_OK) return rv;
  // Deleting takes the container of exactly this name: the prefix rule of opening would let "A"
  // destroy "ABC" with its keys.
  for (DWORD i = 0; i < records; ++i) {
    // DeleteAt gets the record from this same read, so it needs no second one to learn what the
    // container held.
    if (ContainerNameEquals(file.records[i], szName))
      return DeleteAt(pToken, pDevice, static_cast<BYTE>(i), file.records[i]);
  }
  return CVR_CONTAINER_NOT_FOUND;
}

}  // namespace

// Reads the whole file in one go. On success *pdwRecords counts the complete records and the rest
// of *pFile is zero; on a failed read the count stays 0.
CVRV IContainer::ReadContainerFile(IDevice* pDevice, ContainerFile* pFile, DWORD* pdwRecords) {
  if (pDevice == nullptr || pFile == nullptr || pdwRecords == nullptr) return CVR_INVALID_PARAMETER;
  std::memset(pFile, 0, sizeof(*pFile));
  *pdwRecords = 0;
  DWORD len = CV_CONTAINER_FILE_LEN;
  const CVRV rv = pDevice->ReadFile(FID_CONTAINERINFO, 0, reinterpret_cast<BYTE*>(pFile), &len, CV_FILE_MODE_PLAIN);
  if (rv != CVR_OK) return rv;
  // A longer length would spoil the arithmetic below: 1855 / 265 gives 7 records, and the unsigned
  // size of the area to clear would wrap.
  if (len > CV_CONTAINER_FILE_LEN) return CVR_DATA_INVALID;
  // A record cut short is not a record: its bytes are cleared so that nothing of it is trusted.
  *pdwRecords = len / CV_CONTAINER_RECORD_LEN;
  // With 800 bytes read there are 3 records, and bytes 795 to 1589 are cleared, among them the 5
  // bytes of the cut record.
  std::memset(reinterpret_cast<BYTE*>(pFile) + *pdwRecords * CV_CONTAINER_RECORD_LEN, 0,
              CV_CONTAINER_FILE_LEN - *pdwRecords * CV_CONTAINER_RECORD_LEN);
  return CVR_OK;
}

// Reads one record at its own offset, 265 * bIndex, so record 3 starts at 795. The buffer is all
// zero when the file ends too early.
CVRV IContainer::ReadContainerRecord(IDevice* pDevice, BYTE bIndex, ContainerRecord* pRecord) {
  if (pDevice == nullptr || pRecord == nullptr || bIndex >= CV_CONTAINER_RECORD_COUNT) return CVR_INVALID_PARAMETER;
  std::memset(pRecord, 0, sizeof(*pRecord));
  DWORD len = CV_CONTAINER_RECORD_LEN;
  const CVRV rv = pDevice->ReadFile(FID_CONTAINERINFO, static_cast<WORD>(CV_CONTAINER_RECORD_LEN * bIndex),
                                    reinterpret_cast<BYTE*>(pRecord), &len, CV_FILE_MODE_PLAIN);
  if (rv != CVR_OK) return rv;
  // A record the file does not hold whole (a short file) is not there.
  if (len != CV_CONTAINER_RECORD_LEN) {
    std::memset(pRecord, 0, sizeof(*pRecord));
    return CVR_NO_CONTAINER_RECORD;
  }
  return CVR_OK;
}

CVRV IContainer::WriteContainerRecord(IDevice* pDevice, BYTE bIndex, const ContainerRecord* pRecord) {
  if (pDevice == nullptr || pRecord == nullptr || bIndex >= CV_CONTAINER_RECORD_COUNT) return CVR_INVALID_PARAMETER;
  // Replaces the full 265 bytes, so a caller changing one field has to pass a record whose other
  // fields are current.
  return pDevice->WriteFile(FID_CONTAINERINFO, static_cast<WORD>(CV_CONTAINER_RECORD_LEN * bIndex),
                            reinterpret_cast<const BYTE*>(pRecord), CV_CONTAINER_RECORD_LEN, CV_FILE_MODE_PLAIN);
}

// Works in two steps: a null pNames returns the number of used records, and a second call with
// that many rows gets the names. Rows are 64 bytes and lack a terminator when a name fills them.
CVRV IContainer::EnumIContainer(IToken* pToken, char (*pNames)[CV_CONTAINER_RECORD_NAME_LEN], DWORD* pdwCount) {
  if (pdwCount == nullptr) return CVR_INVALID_PARAMETER;
  IDevice* pDevice = DeviceOf(pToken);
  if (pDevice == nullptr) {
    *pdwCount = 0;
    return CVR_INVALID_PARAMETER;
  }
  ContainerFile file;
  DWORD records = 0;
  const CVRV rv = ReadContainerFile(pDevice, &file, &records);
  if (rv != CVR_OK) {
    *pdwCount = 0;
    return rv;
  }
  DWORD used = 0;
  // Goes by state alone, so a record with a name but state 0 is not listed.
  for (DWORD i = 0; i < records; ++i)
    if (file.records[i].bState != CV_CONTAINER_STATE_FREE) ++used;
  if (pNames == nullptr) {
    *pdwCount = used;
    return CVR_OK;
  }
  // Checked before copying, so a short array is left untouched. With 4 containers and room for 3
  // the caller gets the count 4.
  if (*pdwCount < used) {
    *pdwCount = used;
    return CVR_BUFFER_TOO_SMALL;
  }
  DWORD n = 0;
  for (DWORD i = 0; i < records; ++i)
    if (file.records[i].bState != CV_CONTAINER_STATE_FREE)
      std::memcpy(pNames[n++], file.records[i].name, CV_CONTAINER_RECORD_NAME_LEN);
  *pdwCount = n;
  return CVR_OK;
}

// pbIndex may be null when the caller just wants to know whether the name exists; the local index
// satisfies FindIndex, which insists on a pointer.
CVRV IContainer::FindIContainer(IToken* pToken, const char* szName, BYTE* pbIndex) {
  if (EmptyName(szName)) return CVR_INVALID_PARAMETER;
  IDevice* pDevice = DeviceOf(pToken);
  if (pDevice == nullptr) return CVR_INVALID_PARAMETER;
  DWORD index = 0;
  const CVRV rv = FindIndex(pDevice, szName, &index);
  if (rv == CVR_OK && pbIndex) *pbIndex = static_cast<BYTE>(index);
  return rv;
}

CVRV IContainer::FindIContainer(IDevice* pDevice, const char* szName, DWORD* pdwIndex) {
  if (EmptyName(szName) || pDevice == nullptr) return CVR_INVALID_PARAMETER;
  DWORD index = 0;
  const CVRV rv = FindIndex(pDevice, szName, &index);
  if (rv == CVR_OK && pdwIndex) *pdwIndex = index;
  return rv;
}

CVRV IContainer::GetFreeIndex(IToken* pToken, BYTE* pbIndex) {
  IDevice* pDevice = DeviceOf(pToken);
  if (pDevice == nullptr || pbIndex == nullptr) return CVR_INVALID_PARAMETER;
  DWORD index = 0;
  const CVRV rv = FreeIndex(pDevice, &index);
  // On failure the caller's value is kept, so an index preset to CV_CONTAINER_NO_INDEX still says
  // that none was found.
  if (rv == CVR_OK) *pbIndex = static_cast<BYTE>(index);
  return rv;
}

CVRV IContainer::GetFreeIndex(IDevice* pDevice, DWORD* pdwIndex) {
  if (pDevice == nullptr) return CVR_INVALID_PARAMETER;
  return FreeIndex(pDevice, pdwIndex);
}

// Creates in a fixed order: choose a record, make its files, check the record once more, write the
// name. *pdwIndex is set after the last step has succeeded.
CVRV IContainer::CreateIContainer(IDevice* pDevice, const char* szName, DWORD* pdwIndex) {
  if (pDevice == nullptr) {
    CVLOG_ERR("Handle invalid!");
    return CVR_INVALID_HANDLE;
  }
  if (EmptyName(szName) || pdwIndex == nullptr) {
    CVLOG_ERR("Param invalid! Container : %s, container name length : %d", szName ? szName : "",
              szName ? static_cast<int>(strnlen(szName, 260)) : 0);
    return CVR_INVALID_PARAMETER;
  }
  ContainerFile file;
  DWORD records = 0;
  CVRV rv = ReadContainerFile(pDevice, &file, &records);
  // One past the last index, 5, stands for "none found yet".
  DWORD index = CV_CONTAINER_RECORD_COUNT;
  if (rv == CVR_OK) {
    for (DWORD i = 0; i < records; ++i) {
      if (ContainerNameMatches(file.records[i], szName)) {
        CVLOG_ERR("Container %s is already exist!", szName);
        return CVR_CONTAINER_EXISTS;
      }
    }
    // The file just read answers the search for a free record as well.
    for (DWORD i = 0; i < records && index == CV_CONTAINER_RECORD_COUNT; ++i)
      if (IsFreeRecord(file.records[i])) index = i;
    if (index == CV_CONTAINER_RECORD_COUNT) return CVR_CONTAINER_FULL;
  } else {
    // Reads the file a second time. If that fails too, its code is returned before anything has
    // been created on the card.
    rv = FreeIndex(pDevice, &index);
    if (rv != CVR_OK) return rv;
  }
  const BYTE bIndex = static_cast<BYTE>(index);

  rv = pDevice->CreateContainerFiles(bIndex, 1);
  // Status 6A 89 is accepted: key files already present under a free record do not stop the
  // creation.
  if (rv != CVR_OK && rv != kSwFileExists) {
    CVLOG_ERR("CreateContainer failed! rv = 0x%08x, Container : %s", rv, szName);
    return rv;
  }
  // The record is read again after the files exist: another program may have taken it meanwhile.
  ContainerRecord current;
  rv = ReadContainerRecord(pDevice, bIndex, &current);
  if (rv != CVR_OK) {
    CVLOG_ERR("ReadFile FID_CONTAINERINFO failed! cvrv = 0x%08x, Container : %s", rv, szName);
    // The record cannot be judged, so the creation is undone; the read error is what the caller
    // sees.
    pDevice->DeleteContainerFiles(bIndex);
    return rv;
  }
  if (!IsFreeRecord(current)) {
    CVLOG_ERR("Container status is wrong! Container %s", szName);
    pDevice->DeleteContainerFiles(bIndex);
    return CVR_INVALID_PARAMETER;
  }
  ContainerRecord record;
  std::memset(&record, 0, sizeof(record));
  // bState stays 0 from the memset, yet the name alone keeps ContainerRecordIsFree from offering
  // this record again.
  std::memcpy(record.name, szName, strnlen(szName, CV_CONTAINER_RECORD_NAME_LEN));
  rv = WriteContainerRecord(pDevice, bIndex, &record);
  if (rv != CVR_OK) {
    CVLOG_ERR("UpdateContainerInfo failed! cvrv = 0x%08x, Container : %s", rv, szName);
    pDevice->DeleteContainerFiles(bIndex);
    return rv;
  }
  *pdwIndex = index;
  return CVR_OK;
}

CVRV IContainer::DeleteIContainer(IToken* pToken, const char* szName) {
  // A null token has to be refused here, because DeleteByName takes it to mean a bare device.
  if (pToken == nullptr || EmptyName(szName)) return CVR_INVALID_PARAMETER;
  return DeleteByName(pToken, pToken->GetDevice(), szName);
}

CVRV IContainer::DeleteIContainerOnDevice(IDevice* pDevice, const char* szName) {
  // With no token there is no object-change stamp to publish, and the record survives if the key
  // files could not be deleted. DeleteByName does the checks for null and empty arguments.
  return DeleteByName(nullptr, pDevice, szName);
}

CVRV IContainer::DeleteAllIContainers(IToken* pToken) {
  IDevice* pDevice = DeviceOf(pToken);
  if (pDevice == nullptr) return CVR_INVALID_PARAMETER;
  ContainerFile file;
  DWORD records = 0;
  // One snapshot serves the whole loop; DeleteAt zeroes a record in place, so the remaining
  // indexes stay valid.
  CVRV rv = ReadContainerFile(pDevice, &file, &records);
  if (rv != CVR_OK) return rv;
  // By index: a name shared by two records must not make one deletion hit the other record.
  for (DWORD i = 0; i < records; ++i) {
    // Takes state 1 alone: free records are passed over, and so are those in state 2.
    if (file.records[i].bState != CV_CONTAINER_STATE_CREATED) continue;
    rv = DeleteAt(pToken, pDevice, static_cast<BYTE>(i), file.records[i]);
    // The first failure ends the loop. Containers deleted before it stay deleted, and later ones
    // are not touched.
    if (rv != CVR_OK) return rv;
  }
  return CVR_OK;
}

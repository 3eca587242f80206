/*
 * Opens a file or device node by name and moves data through its one descriptor, m_fd, in two
 * ways: plain file reads and writes at an offset, and SCSI command blocks handed to CVScsiPort().
 * Both open calls meet in __Open and the SCSI calls in __Command, with sector transfers passing
 * through __Sectors first. A caller opens before it transfers; opening again closes the earlier
 * descriptor.
 */
#include "CVKeyMgr/DeviceSD/CRawDevice.h"

#include <cstring>

#include "CVKeyMgr/DeviceUDK/IScsiPort.h"
#include "CVPlatform/DeviceErrors.h"
#include "CVPlatform/Settings.h"
#include "CVPlatform/Sleeper.h"
#include "CVPlatform/UnbufferedFile.h"

namespace {

constexpr char kDevicePrefix[] = "\\\\.\\";

// "\\.\name" on this system: the name below the device folder.
std::string DevicePath(const std::string& windowsPath) {
  // The setting is read at each open. With the default root, "\\.\sg0" becomes "/dev/sg0". The
  // path must begin with the four-character prefix, which OpenDevice puts there, because substr
  // throws when it starts past the end of the string.
  std::string root = cvplatform::GetSetting("DeviceNodeRoot");
  if (root.empty()) root = "/dev";
  return root + "/" + windowsPath.substr(sizeof(kDevicePrefix) - 1);
}

}  // namespace

CRawDevice::CRawDevice() : m_fd(-1), m_dwSectorSize(SECTOR_SIZE) {}

CRawDevice::~CRawDevice() {
  Close();
  m_strPath.clear();
}

void CRawDevice::Close() {
  if (m_fd >= 0) CVFileClose(m_fd);
  m_fd = -1;
}

DWORD CRawDevice::__Open(const std::string& path, bool bDevice) {
  // Closing first keeps a second open from leaking the old descriptor. m_strPath then keeps the
  // name as given, not the translated one, even if the open fails.
  Close();
  m_strPath = path;
  const std::string local = bDevice ? DevicePath(path) : path;
  const DWORD flags = CV_FILE_READ | CV_FILE_WRITE | (bDevice ? CV_FILE_SHARED_CHECK : 0);
  const DWORD attempts = bDevice ? OPEN_ATTEMPTS : 1;
  for (DWORD attempt = 0; attempt < attempts; ++attempt) {
    const DWORD err = CVFileOpen(local.c_str(), flags, &m_fd);
    if (err == ERROR_SUCCESS) {
      m_dwSectorSize = SECTOR_SIZE;
      return CV_RAW_OK;
    }
    // Only a sharing violation on a device can pass with time, so every other error ends the loop
    // at once.
    if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) return CV_RAW_NOT_FOUND;
    if (err != ERROR_SHARING_VIOLATION || !bDevice) return CV_RAW_OPEN_FAILED;
    // No wait follows the last attempt: 8 attempts have 7 waits, 3500 ms in all.
    if (attempt + 1 < attempts) CVGetSleeper()->SleepMs(OPEN_RETRY_WAIT);
  }
  return CV_RAW_OPEN_FAILED;
}

DWORD CRawDevice::OpenFile(const char* szPath) {
  if (szPath == nullptr) return CV_RAW_OPEN_FAILED;
  return __Open(szPath, false);
}

DWORD CRawDevice::OpenDevice(const char* szName) {
  if (szName == nullptr) return CV_RAW_OPEN_FAILED;
  return __Open(std::string(kDevicePrefix) + szName, true);
}

DWORD CRawDevice::__Command(const BYTE* pbCdb, BYTE bCdbLen, BYTE* pbBuffer, DWORD dwLen, DWORD* pdwTransferred,
                            bool bDataIn, DWORD dwTimeoutMs) {
  // The request's command-block field holds 16 bytes.
  if (pbCdb == nullptr || bCdbLen == 0 || bCdbLen > MAX_CDB_LEN) return CV_RAW_IO_FAILED;
  BYTE sense[SENSE_LEN] = {};
  CV_SCSI_REQUEST request{pbCdb,     bCdbLen,    bDataIn ? CV_SCSI_DATA_IN : CV_SCSI_DATA_OUT, pbBuffer, dwLen, sense,
                          SENSE_LEN, dwTimeoutMs};
  // A command without data must not announce a transfer, so a null buffer or a zero length clears
  // direction, pointer and count together, whatever bDataIn says.
  if (pbBuffer == nullptr || dwLen == 0) {
    request.direction = CV_SCSI_DATA_NONE;
    request.pvData = nullptr;
    request.cbData = 0;
  }
  CV_SCSI_RESULT result{};
  if (CVScsiPort()->PassThrough(m_fd, &request, &result) != ERROR_SUCCESS) return CV_RAW_IO_FAILED;
  // The count may be below dwLen; callers that need the full length compare it themselves, as
  // ReadCapacity and __Sectors do.
  if (pdwTransferred != nullptr) *pdwTransferred = result.cbTransferred;
  return CV_RAW_OK;
}

DWORD CRawDevice::ScsiCommand10(const BYTE* pbCdb10, BYTE* pbBuffer, DWORD dwLen, DWORD* pdwTransferred, bool bDataIn) {
  return __Command(pbCdb10, 10, pbBuffer, dwLen, pdwTransferred, bDataIn, TIMEOUT_CMD10);
}

DWORD CRawDevice::ScsiCommand(const BYTE* pbCdb, BYTE bCdbLen, BYTE* pbBuffer, DWORD dwLen, DWORD* pdwTransferred,
                              bool bDataIn) {
  if (!IsOpen()) return CV_RAW_NOT_OPEN;
  return __Command(pbCdb, bCdbLen, pbBuffer, dwLen, pdwTransferred, bDataIn, TIMEOUT_CMD);
}

DWORD CRawDevice::ReadCapacity(DWORD* pdwLastLBA, DWORD* pdwBlockLen) {
  if (!IsOpen()) return CV_RAW_NOT_OPEN;
  if (pdwLastLBA == nullptr || pdwBlockLen == nullptr) return CV_RAW_IO_FAILED;
  const BYTE cdb[10] = {0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  BYTE data[8] = {};
  DWORD got = 0;
  // All eight bytes are needed before either output is set. For example, 00 00 07 FF 00 00 02 00
  // gives last block 2047 and block length 512, a device of 2048 blocks.
  if (__Command(cdb, sizeof(cdb), data, sizeof(data), &got, true, TIMEOUT_CMD10) != CV_RAW_OK || got < sizeof(data)) {
    return CV_RAW_IO_FAILED;
  }
  *pdwLastLBA = BytesToUInt32(data);
  *pdwBlockLen = BytesToUInt32(data + 4);
  return CV_RAW_OK;
}

DWORD CRawDevice::__Sectors(BYTE bOpcode, BYTE* pbBuffer, DWORD dwLen, DWORD dwLBA, DWORD* pdwTransferred,
                            bool bDataIn) {
  if (!IsOpen()) return CV_RAW_NOT_OPEN;
  // The count field moves whole sectors, at most 65535 of them; any other length can never be
  // moved exactly.
  const DWORD count = dwLen / m_dwSectorSize;
  // With 512-byte sectors, 1024 bytes give a count of 2, 1000 bytes are refused for the remainder,
  // and the largest transfer is 65535 * 512 = 33553920 bytes.
  if (pbBuffer == nullptr || dwLen % m_dwSectorSize != 0 || count == 0 || count > 0xFFFF) return CV_RAW_IO_FAILED;
  // The block address goes big-endian into bytes 2 to 5 and the sector count into bytes 7 and 8.
  // Reading 1024 bytes at block 0x12345 gives 28 00 00 01 23 45 00 00 02 00.
  BYTE cdb[10] = {bOpcode, 0};
  UIntToBytes(cdb + 2, 4, dwLBA);
  UIntToBytes(cdb + 7, 2, count);
  DWORD got = 0;
  // A partial transfer counts as a failure and leaves *pdwTransferred untouched.
  if (__Command(cdb, sizeof(cdb), pbBuffer, dwLen, &got, bDataIn, TIMEOUT_CMD10) != CV_RAW_OK || got != dwLen) {
    return CV_RAW_IO_FAILED;
  }
  if (pdwTransferred != nullptr) *pdwTransferred = got;
  return CV_RAW_OK;
}

DWORD CRawDevice::ReadSectors(BYTE* pbBuffer, DWORD dwLen, DWORD dwLBA, DWORD* pdwTransferred) {
  return __Sectors(0x28, pbBuffer, dwLen, dwLBA, pdwTransferred, true);
}

DWORD CRawDevice::WriteSectors(const BYTE* pbBuffer, DWORD dwLen, DWORD dwLBA, DWORD* pdwTransferred) {
  // A data-out transfer only reads the buffer.
  return __Sectors(0x2A, const_cast<BYTE*>(pbBuffer), dwLen, dwLBA, pdwTransferred, false);
}

// A short read still succeeds, so the caller has to compare *pdwRead with dwLen.
DWORD CRawDevice::ReadAt(BYTE* pbBuffer, DWORD dwLen, DWORD dwOffset, DWORD* pdwRead) {
  DWORD done = 0;
  if (pbBuffer == nullptr || CVFileReadAt(m_fd, dwOffset, pbBuffer, dwLen, &done) != ERROR_SUCCESS) {
    return CV_RAW_IO_FAILED;
  }
  if (pdwRead != nullptr) *pdwRead = done;
  return CV_RAW_OK;
}

DWORD CRawDevice::WriteAt(const BYTE* pbBuffer, DWORD dwLen, DWORD dwSector, DWORD* pdwWritten) {
  // The sector number counts 512-byte sectors: the byte offset needs 64 bits.
  const uint64_t offset = static_cast<uint64_t>(dwSector) * SECTOR_SIZE;
  DWORD done = 0;
  // The tests run in order, so the flush happens only after a complete write. A failure does not
  // mean that nothing was written: a short write or a failed flush ends here too.
  if (pbBuffer == nullptr || CVFileWriteAt(m_fd, offset, pbBuffer, dwLen, &done) != ERROR_SUCCESS || done != dwLen ||
      CVFileFlush(m_fd) != ERROR_SUCCESS) {
    return CV_RAW_IO_FAILED;
  }
  if (pdwWritten != nullptr) *pdwWritten = done;
  return CV_RAW_OK;
}

void CRawDevice::UIntToBytes(BYTE* pbOut, DWORD n, DWORD dwValue) {
  if (pbOut == nullptr || (n != 1 && n != 2 && n != 4)) return;
  // The highest byte goes first: 0x0102 with n = 2 is shifted by 8, then by 0, and gives 01 02.
  // Bits above n bytes are dropped.
  for (DWORD i = 0; i < n; ++i) pbOut[i] = static_cast<BYTE>(dwValue >> (8 * (n - 1 - i)));
}

DWORD CRawDevice::BytesToUInt32(const BYTE* pbBytes) {
  if (pbBytes == nullptr) return 0;
  // The casts come before the shifts because a byte promotes to int, where a top byte of 0x80 or
  // more shifted by 24 would reach the sign bit.
  return (static_cast<DWORD>(pbBytes[0]) << 24) | (static_cast<DWORD>(pbBytes[1]) << 16) |
         (static_cast<DWORD>(pbBytes[2]) << 8) | pbBytes[3];
}

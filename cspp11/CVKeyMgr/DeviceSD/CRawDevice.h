#pragma once
// A small block-device helper: a file or device opened by name, read and written through plain
// file I/O (by byte offset or sector number) or through SCSI commands (READ CAPACITY(10), READ(10),
// WRITE(10), any command block of at most 16 bytes). Every mailbox session holds one.
//
// Results are a family of their own: 0, CV_RAW_NOT_FOUND, CV_RAW_OPEN_FAILED, CV_RAW_NOT_OPEN,
// CV_RAW_IO_FAILED.
#include <cstdint>
#include <string>

#include "CVPlatform/WinTypes.h"

constexpr DWORD CV_RAW_OK = 0;
constexpr DWORD CV_RAW_NOT_FOUND = 0x2002;
constexpr DWORD CV_RAW_OPEN_FAILED = 0x2003;
constexpr DWORD CV_RAW_NOT_OPEN = 0x2004;
constexpr DWORD CV_RAW_IO_FAILED = 0x2005;

class CRawDevice {
 public:
  static constexpr DWORD SECTOR_SIZE = 512;
  static constexpr DWORD OPEN_ATTEMPTS = 8;
  static constexpr DWORD OPEN_RETRY_WAIT = 500;
  static constexpr DWORD TIMEOUT_CMD10 = 40000;
  static constexpr DWORD TIMEOUT_CMD = 120000;
  static constexpr BYTE SENSE_LEN = 32;
  static constexpr BYTE MAX_CDB_LEN = 16;

  CRawDevice();
  ~CRawDevice();
  CRawDevice(const CRawDevice&) = delete;
  CRawDevice& operator=(const CRawDevice&) = delete;

  bool IsOpen() const { return m_fd >= 0; }
  // An existing file or device by its path, for reading and writing, shared.
  DWORD OpenFile(const char* szPath);
  // A device by name ("\\.\" and the name, the device folder on this system); a device that
  // another holder has open exclusively is tried again, 8 times in all, 500 ms apart.
  DWORD OpenDevice(const char* szName);
  void Close();

  DWORD ScsiCommand10(const BYTE* pbCdb10, BYTE* pbBuffer, DWORD dwLen, DWORD* pdwTransferred, bool bDataIn);
  DWORD ReadCapacity(DWORD* pdwLastLBA, DWORD* pdwBlockLen);
  DWORD ReadSectors(BYTE* pbBuffer, DWORD dwLen, DWORD dwLBA, DWORD* pdwTransferred);
  DWORD WriteSectors(const BYTE* pbBuffer, DWORD dwLen, DWORD dwLBA, DWORD* pdwTransferred);
  // ReadAt counts bytes; WriteAt counts sectors and flushes the file's buffers.
  DWORD ReadAt(BYTE* pbBuffer, DWORD dwLen, DWORD dwOffset, DWORD* pdwRead);
  DWORD WriteAt(const BYTE* pbBuffer, DWORD dwLen, DWORD dwSector, DWORD* pdwWritten);
  DWORD ScsiCommand(const BYTE* pbCdb, BYTE bCdbLen, BYTE* pbBuffer, DWORD dwLen, DWORD* pdwTransferred, bool bDataIn);

  // A value as 1, 2 or 4 big-endian bytes (other n: nothing), and 4 big-endian bytes as a value.
  static void UIntToBytes(BYTE* pbOut, DWORD n, DWORD dwValue);
  static DWORD BytesToUInt32(const BYTE* pbBytes);

  const std::string& Path() const { return m_strPath; }
  DWORD SectorSize() const { return m_dwSectorSize; }

 private:
  DWORD __Open(const std::string& path, bool bDevice);
  DWORD __Command(const BYTE* pbCdb, BYTE bCdbLen, BYTE* pbBuffer, DWORD dwLen, DWORD* pdwTransferred, bool bDataIn,
                  DWORD dwTimeoutMs);
  DWORD __Sectors(BYTE bOpcode, BYTE* pbBuffer, DWORD dwLen, DWORD dwLBA, DWORD* pdwTransferred, bool bDataIn);

  int m_fd;
  std::string m_strPath;
  DWORD m_dwSectorSize;
};

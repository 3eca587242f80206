#pragma once
// Drives of the mailbox transport's tests, in place of the system's drive table and files: each
// drive has a type, a size and files; a placeholder file can carry a mailbox sector played by the
// token simulator's firmware, byte for byte as the file of a real token. Unbuffered handles take
// sector-aligned transfers only, as the system's do. Faults can be put on the mailbox sector.
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "CVKeyMgr/DeviceSD/ISDSystem.h"
#include "CVPlatform/DeviceErrors.h"
#include "CVPlatform/UnbufferedFile.h"
#include "TransportTestSupport.h"
#include "framing/MailboxFirmware.h"

namespace transporttest {

struct FakeFile {
  Bytes bytes;
  uint64_t mailbox = 0;  // offset of the firmware's sector; 0: none
  tokensim::MailboxFirmware* firmware = nullptr;
};

struct FakeDrive {
  DWORD type = DRIVE_REMOVABLE;
  uint64_t totalBytes = 8u << 20;
  std::map<std::string, FakeFile> files;
};

// A placeholder file whose second sector holds the signature, the mailbox offset and two values.
FakeFile PlaceholderFile(uint32_t mailbox, tokensim::MailboxFirmware* firmware, bool goodSignature = true);

class FakeDrives : public ISDSystem {
 public:
  FakeDrives() { m_pOld = CVSetSDSystem(this); }
  ~FakeDrives() override { CVSetSDSystem(m_pOld); }

  bool GetLogicalDriveStrings(DWORD cchBuffer, char* pszBuffer) override;
  bool failDriveList = false;
  DWORD GetDriveType(const char* szRoot) override;
  bool GetDriveTotalBytes(const char* szRoot, uint64_t* pqwTotal) override;
  DWORD OpenFile(const char* szPath, DWORD dwFlags, int* pfd) override;
  DWORD ReadAt(int fd, uint64_t qwOffset, void* pvBuffer, DWORD dwLen, DWORD* pdwDone) override;
  DWORD WriteAt(int fd, uint64_t qwOffset, const void* pvBuffer, DWORD dwLen, DWORD* pdwDone) override;
  DWORD GetFileSize(int fd, uint64_t* pqwSize) override;
  void Close(int fd) override { m_open.erase(fd); }

  std::map<char, FakeDrive> drives;
  // Every sector written to a mailbox, in order.
  std::vector<Bytes> mailboxWrites;
  // Changes a mailbox sector the host reads (after the firmware made it).
  std::function<void(uint8_t* sector)> tamperRead;
  // The n-th mailbox write (counted from 1) fails with this error; 0: none.
  uint32_t failWrite = 0;
  DWORD failWriteError = ERROR_IO_DEVICE;
  size_t OpenHandles() const { return m_open.size(); }

 private:
  struct Handle {
    FakeFile* file;
    bool unbuffered;
  };
  FakeDrive* Drive(const char* szRoot);

  ISDSystem* m_pOld;
  std::map<int, Handle> m_open;
  int m_next = 10;
};

}  // namespace transporttest

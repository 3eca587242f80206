/*
 * Serves drive queries and file transfers from maps in memory, with one sector of a file
 * optionally played by firmware. Paths are resolved through Drive, and OpenFile turns a found file
 * into a number kept in m_open, which the transfers look up. A transfer of exactly 512 bytes at
 * the mailbox offset goes to the firmware, and other transfers use the file's stored bytes. Open
 * handles point into the drives map, so a test must not remove a file that is still open.
 */
#include "FakeDrives.h"

#include <cctype>

namespace transporttest {

// The file reaches one sector past the mailbox sector and has at least 2048 bytes: a mailbox at
// 4096 gives 5120. The firmware is only pointed to and must outlive the file's use.
FakeFile PlaceholderFile(uint32_t mailbox, tokensim::MailboxFirmware* firmware, bool goodSignature) {
  FakeFile file;
  file.bytes.assign(std::max<uint64_t>(mailbox + 1024, 2048), 0);
  uint8_t* second = file.bytes.data() + 512;
  std::memcpy(second, tokensim::MailboxFirmware::kSignature, 16);
  // One flipped bit is enough to break the signature while the rest of the sector stays valid.
  if (!goodSignature) second[0] ^= 0x01;
  // The offset is stored low byte first: 1024 becomes 00 04 00 00.
  for (int i = 0; i < 4; ++i) second[16 + i] = static_cast<uint8_t>(mailbox >> (8 * i));
  for (int i = 0; i < 16; ++i) second[20 + i] = static_cast<uint8_t>(0xA0 + i);
  file.mailbox = mailbox;
  file.firmware = firmware;
  return file;
}

// Only the letter and colon count, so "e:" and "E:\" find the same drive, provided the map key is
// upper case. The cast keeps toupper defined for negative chars.
FakeDrive* FakeDrives::Drive(const char* szRoot) {
  if (szRoot == nullptr || szRoot[0] == '\0' || szRoot[1] != ':') return nullptr;
  const auto it = drives.find(static_cast<char>(std::toupper(static_cast<unsigned char>(szRoot[0]))));
  return it == drives.end() ? nullptr : &it->second;
}

bool FakeDrives::GetLogicalDriveStrings(DWORD cchBuffer, char* pszBuffer) {
  if (failDriveList) return false;
  // Each root ends in a NUL and one more closes the list, so two drives take 2 * 4 + 1 = 9 bytes.
  // A smaller buffer is refused untouched.
  std::string list;
  for (const auto& entry : drives) {
    list.push_back(entry.first);
    list += ":\\";
    list.push_back('\0');
  }
  if (cchBuffer < list.size() + 1) return false;
  std::memcpy(pszBuffer, list.data(), list.size());
  pszBuffer[list.size()] = '\0';
  return true;
}

DWORD FakeDrives::GetDriveType(const char* szRoot) {
  FakeDrive* drive = Drive(szRoot);
  return drive == nullptr ? DRIVE_NO_ROOT_DIR : drive->type;
}

bool FakeDrives::GetDriveTotalBytes(const char* szRoot, uint64_t* pqwTotal) {
  FakeDrive* drive = Drive(szRoot);
  if (drive == nullptr) return false;
  *pqwTotal = drive->totalBytes;
  return true;
}

DWORD FakeDrives::OpenFile(const char* szPath, DWORD dwFlags, int* pfd) {
  *pfd = -1;
  FakeDrive* drive = Drive(szPath);
  // Drive has already checked the first two characters, so reading the third stays inside the
  // string. What follows the backslash must equal the file's key, case included.
  if (drive == nullptr || szPath[2] != '\\') return ERROR_PATH_NOT_FOUND;
  const auto it = drive->files.find(szPath + 3);
  if (it == drive->files.end()) return ERROR_FILE_NOT_FOUND;
  *pfd = m_next++;
  m_open[*pfd] = Handle{&it->second, (dwFlags & CV_FILE_NO_BUFFERING) != 0};
  return ERROR_SUCCESS;
}

DWORD FakeDrives::ReadAt(int fd, uint64_t qwOffset, void* pvBuffer, DWORD dwLen, DWORD* pdwDone) {
  *pdwDone = 0;
  const auto it = m_open.find(fd);
  if (it == m_open.end()) return ERROR_INVALID_HANDLE;
  FakeFile& file = *it->second.file;
  if (it->second.unbuffered && (qwOffset % 512 != 0 || dwLen % 512 != 0)) return ERROR_INVALID_PARAMETER;
  // Reading at or past the end succeeds with zero bytes, and a read across the end is cut short.
  if (qwOffset >= file.bytes.size()) return ERROR_SUCCESS;
  const DWORD n = static_cast<DWORD>(std::min<uint64_t>(dwLen, file.bytes.size() - qwOffset));
  if (file.firmware != nullptr && qwOffset == file.mailbox && n == 512) {
    file.firmware->Read(static_cast<uint8_t*>(pvBuffer));
    if (tamperRead) tamperRead(static_cast<uint8_t*>(pvBuffer));
  } else {
    std::memcpy(pvBuffer, file.bytes.data() + qwOffset, n);
  }
  *pdwDone = n;
  return ERROR_SUCCESS;
}

DWORD FakeDrives::GetFileSize(int fd, uint64_t* pqwSize) {
  const auto it = m_open.find(fd);
  if (it == m_open.end()) return ERROR_INVALID_HANDLE;
  *pqwSize = it->second.file->bytes.size();
  return ERROR_SUCCESS;
}

DWORD FakeDrives::WriteAt(int fd, uint64_t qwOffset, const void* pvBuffer, DWORD dwLen, DWORD* pdwDone) {
  *pdwDone = 0;
  const auto it = m_open.find(fd);
  if (it == m_open.end()) return ERROR_INVALID_HANDLE;
  FakeFile& file = *it->second.file;
  if (it->second.unbuffered && (qwOffset % 512 != 0 || dwLen % 512 != 0)) return ERROR_INVALID_PARAMETER;
  // Files do not grow: a write reaching past the end fails whole, with nothing stored.
  if (qwOffset + dwLen > file.bytes.size()) return ERROR_HANDLE_EOF;
  if (file.firmware != nullptr && qwOffset == file.mailbox && dwLen == 512) {
    const uint8_t* sector = static_cast<const uint8_t*>(pvBuffer);
    mailboxWrites.emplace_back(sector, sector + 512);
    // The sector was recorded just before, so the count is this write's own number, and failWrite
    // = 2 fails the second one. The firmware does not see a failed write, though mailboxWrites
    // does.
    if (failWrite != 0 && mailboxWrites.size() == failWrite) return failWriteError;
    file.firmware->Write(sector);
  } else {
    std::memcpy(file.bytes.data() + qwOffset, pvBuffer, dwLen);
  }
  *pdwDone = dwLen;
  return ERROR_SUCCESS;
}

}  // namespace transporttest

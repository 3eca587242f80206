/*
 * Exchanges APDUs with a token on a removable drive by writing and reading one sector of a
 * placeholder file, the mailbox. The file name comes from a process-wide configuration that must
 * be set before Connect; EnumSDDevices sets the defaults if nobody has. Connect checks the file's
 * signature, takes the mailbox offset from it and builds a session with an open handle and a
 * sector buffer. __SendAPDU writes the command sector, and __Exchange polls the same place until a
 * finished reply appears. Open sessions are listed in a locked process-wide set, which decides
 * whether a session may still be used or freed.
 */
#include "CVKeyMgr/DeviceSD/CDevSD.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <set>
#include <string>

#include "CVCommon/CNSMutexGuard.h"
#include "CVCommon/CNSMutexInProcess.h"
#include "CVCommon/CVLog.h"
#include "CVKeyMgr/Device/AnswerFrame.h"
#include "CVKeyMgr/DeviceSD/ISDSystem.h"
#include "CVPlatform/DeviceErrors.h"
#include "CVPlatform/Sleeper.h"
#include "CVPlatform/UnbufferedFile.h"

namespace {

// Expected at the start of the file's second sector; a file without it is not used as a mailbox.
const BYTE kSignature[16] = {0x7C, 0xD7, 0xEB, 0x3E, 0xDA, 0x06, 0x76, 0x81,
                             0xFD, 0xE0, 0x18, 0x78, 0x03, 0x9C, 0x03, 0x17};
// Commands and replies share one place in the file, so the 16 leading bytes tell whether a sector
// read back is still the command or already the reply.
const BYTE kCommandMarker[16] = {0x45, 0x80, 0x77, 0x8D, 0x18, 0xBB, 0x16, 0x2B,
                                 0xC7, 0x0D, 0xD8, 0xD5, 0xB0, 0x28, 0x55, 0x57};
const BYTE kReplyMarker[16] = {0xE6, 0x80, 0xC9, 0xFD, 0x18, 0xBB, 0x16, 0x2B,
                               0xC7, 0x0D, 0xD8, 0xD5, 0xB0, 0x28, 0x55, 0x52};
const BYTE kApduCommand[4] = {0x01, 0x80, 0x00, 0x00};
constexpr BYTE kReloadByte = 0xE1;
constexpr BYTE kBusy = 0xEE;
// A command sector holds the marker in bytes 0 to 15, the kind in 16 to 19 and the APDU from 20.
// In a reply, byte 16 is the busy flag and the length starts at byte 20.
constexpr DWORD kKindPos = 16;
constexpr DWORD kApduPos = 20;
constexpr DWORD kBusyPos = 16;
constexpr DWORD kLengthPos = 20;
constexpr DWORD kDriveListSize = 256;
// Milliseconds to sleep before each round of reads. The first three rounds do not wait, the ten
// together take 1300, and later rounds repeat 500.
const DWORD kPollDelays[] = {0, 0, 0, 100, 100, 100, 100, 200, 200, 500};

// The lock guards all the other fields. They are meaningful only while bSet is true.
struct PlaceholderState {
  std::mutex lock;
  bool bSet = false;
  char szFileName[CV_PLACEHOLDER_NAME_MAX + 1] = {};
  WORD wValue1 = 0;
  WORD wValue2 = 0;
};

PlaceholderState& Placeholder() {
  static PlaceholderState s_state;
  return s_state;
}

// Sessions that are completely built and not yet closed. The set holds bare addresses; the lock
// also covers freeing, so that looking a session up and releasing it cannot interleave.
struct LiveSessions {
  CNSMutexInProcess lock;
  std::set<const SDSession*> sessions;
};

LiveSessions& Live() {
  static LiveSessions s_live;
  return s_live;
}

CVRV SetConfig(const char* szFileName, WORD wValue1, WORD wValue2) {
  // The bounded length call reads at most one character beyond the limit, so an overlong text is
  // refused without being scanned to its end. A name of exactly the limit still fits with its NUL.
  if (szFileName == nullptr || strnlen(szFileName, CV_PLACEHOLDER_NAME_MAX + 1) > CV_PLACEHOLDER_NAME_MAX) {
    return CVR_INVALID_PARAMETER;
  }
  PlaceholderState& state = Placeholder();
  std::lock_guard<std::mutex> guard(state.lock);
  // The first configuration stays in force: a later call changes nothing and is told so.
  if (state.bSet) return CVR_ALREADY_INITIALIZED;
  std::memset(state.szFileName, 0, sizeof(state.szFileName));
  std::memcpy(state.szFileName, szFileName, std::strlen(szFileName));
  state.wValue1 = wValue1;
  state.wValue2 = wValue2;
  state.bSet = true;
  return CVR_OK;
}

// A copy of the configuration; false when it is not set.
bool GetConfig(std::string* pFileName, WORD* pwValue1, WORD* pwValue2) {
  PlaceholderState& state = Placeholder();
  std::lock_guard<std::mutex> guard(state.lock);
  if (!state.bSet) return false;
  if (pFileName != nullptr) *pFileName = state.szFileName;
  if (pwValue1 != nullptr) *pwValue1 = state.wValue1;
  if (pwValue2 != nullptr) *pwValue2 = state.wValue2;
  return true;
}

void LogBytes32(const char* szTitle, const BYTE* pb) {
  // Three characters for each of 32 bytes and a final NUL make 97. Each snprintf may write four,
  // its NUL being overwritten by the next byte's digits.
  char text[32 * 3 + 1];
  for (int i = 0; i < 32; ++i) std::snprintf(text + 3 * i, 4, "%02X ", pb[i]);
  CVLOG_WRN("%s%s", szTitle, text);
}

// Assembled byte by byte, so the result depends on neither the host's byte order nor the pointer's
// alignment: 00 04 00 00 gives 1024. The casts come before the shifts to keep a high top byte out
// of a signed int.
uint32_t LoadU32LE(const BYTE* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}

uint64_t LoadU64LE(const BYTE* p) { return LoadU32LE(p) | (static_cast<uint64_t>(LoadU32LE(p + 4)) << 32); }

// The path of the placeholder file on a drive text: "E:" gets '\' and the name; a text of three
// characters, or one whose third is '\' ("E:\", "E:\dir\"), gets the name directly; any other
// text names no file.
bool PlaceholderPath(const char* szDrive, const std::string& fileName, std::string* pPath) {
  const size_t len = strnlen(szDrive, CV_PLACEHOLDER_NAME_MAX + 1);
  if (len == 2) {
    *pPath = std::string(szDrive) + "\\" + fileName;
  } else if (len == 3 || (len > 3 && len <= CV_PLACEHOLDER_NAME_MAX && szDrive[2] == '\\')) {
    *pPath = std::string(szDrive, len) + fileName;
  } else {
    return false;
  }
  return true;
}

// ReadAt and WriteAt report a failed positioning and a failed transfer through the same return
// value; this separates the two for the log and the result code.
bool IsSeekError(DWORD err) { return err == ERROR_NEGATIVE_SEEK || err == ERROR_SEEK; }

// Closes and frees a session's resources (not its membership of the live set).
void FreeSession(SDSession* pSession) {
  // Connect also passes half-built sessions, in which the handle may still be -1 and the buffer
  // null.
  if (pSession->hFile >= 0) CVSDSystem()->Close(pSession->hFile);
  pSession->hFile = -1;
  if (pSession->CommBuffer != nullptr) {
    // Wiped before it is freed, because the buffer has carried commands and replies.
    explicit_bzero(pSession->CommBuffer, CDevSD::SECTOR);
    CVFreeAligned(pSession->CommBuffer);
  }
  pSession->CommBuffer = nullptr;
  delete pSession;
}

}  // namespace

CDevSD::CDevSD() : m_pSession(nullptr), m_bClosed(false) {}

CDevSD::~CDevSD() { Disconnect(); }

CVRV CDevSD::GetDevType(DWORD* pdwType) {
  if (pdwType == nullptr) return CVR_INVALID_PARAMETER;
  *pdwType = CV_DEV_TYPE_SD;
  return CVR_OK;
}

CVRV CDevSD::SetPlaceholderDefaults() { return SetConfig("PlaceHolder.key", 0x1015, 0x7A3E); }

CVRV CDevSD::SetPlaceholderConfig(const PLACEHOLDER_CONFIG* pConfig) {
  if (pConfig == nullptr) return CVR_INVALID_PARAMETER;
  // Refused only when both tests fail: bFlag1 = 1 passes with any bFlag2, and bFlag2 = 0 passes
  // with any bFlag1, but 0 and 1 together do not.
  if (pConfig->bFlag1 != 1 && pConfig->bFlag2 != 0) return CVR_INVALID_PARAMETER;
  char name[CV_MAX_DEV_NAME] = {};
  std::memcpy(name, pConfig->szFileName, strnlen(pConfig->szFileName, sizeof(pConfig->szFileName) - 1));
  return SetConfig(name, pConfig->wValue1, pConfig->wValue2);
}

bool CDevSD::IsPlaceholderConfigured() { return GetConfig(nullptr, nullptr, nullptr); }

void CDevSD::ResetPlaceholderConfigForTests() {
  PlaceholderState& state = Placeholder();
  std::lock_guard<std::mutex> guard(state.lock);
  // Clearing the flag is enough, since SetConfig zeroes the old name before it stores a new one.
  state.bSet = false;
}

DWORD CDevSD::PollDelay(DWORD dwRound) {
  const DWORD n = sizeof(kPollDelays) / sizeof(kPollDelays[0]);
  return dwRound < n ? kPollDelays[dwRound] : kPollDelays[n - 1];
}

CVRV CDevSD::EnumSDDevices(char* pszBuffer, DWORD* pdwSize, DWORD* pdwCount) {
  // Comes before the argument checks, so even a refused call leaves a configuration behind. The
  // result is ignored: if another thread set one in between, that one is used.
  if (!IsPlaceholderConfigured()) SetPlaceholderDefaults();
  if (pdwSize == nullptr || (pszBuffer != nullptr && pdwCount == nullptr)) return CVR_INVALID_PARAMETER;
  char drives[kDriveListSize] = {};
  // Offering one byte less than the zeroed array keeps its last byte NUL. The loop below stops at
  // the empty string that ends the list.
  if (!CVSDSystem()->GetLogicalDriveStrings(sizeof(drives) - 1, drives)) return CVR_DRIVE_ENUM_FAILED;

  const DWORD capacity = *pdwSize;
  DWORD used = 0;
  DWORD count = 0;
  for (const char* root = drives; *root != '\0'; root += std::strlen(root) + 1) {
    const char letter = static_cast<char>(std::toupper(static_cast<unsigned char>(root[0])));
    // Leaves only removable drives with the letters C to Z. The comparison uses the upper-case
    // letter, while the listed name keeps the case the system gave.
    if (CVSDSystem()->GetDriveType(root) != DRIVE_REMOVABLE || letter <= 'B' || letter > 'Z' || root[1] != ':') {
      continue;
    }
    uint64_t total = 0;
    if (!CVSDSystem()->GetDriveTotalBytes(root, &total) || total < MIN_DRIVE_BYTES) continue;
    const char drive[3] = {root[0], ':', '\0'};
    DWORD offset = 0;
    uint64_t v1 = 0, v2 = 0;
    // A drive without a usable placeholder file is passed over and does not fail the listing. The
    // loaded values are not needed here; Connect loads them again.
    if (CheckPHFileAndLoadCommOffset(drive, &offset, &v1, &v2) != CVR_OK) continue;
    // Each drive takes "X:" and its NUL; the list still needs its final NUL.
    if (pszBuffer != nullptr) {
      // Two drives need 3 + 3 + 1 = 7 bytes. With a capacity of 6 the second one fails here, since
      // 3 + 4 exceeds 6, and *pdwSize keeps its value.
      if (used + 3 + 1 > capacity) return CVR_BUFFER_TOO_SMALL;
      std::memcpy(pszBuffer + used, drive, 3);
    }
    // Counted without a buffer too, so a first call with a null pszBuffer learns the size for the
    // second.
    used += 3;
    ++count;
  }
  if (pszBuffer != nullptr) {
    // An empty list is written as two NULs, which is why its size is 2 and not used + 1.
    if (count == 0) {
      if (capacity < 2) return CVR_BUFFER_TOO_SMALL;
      pszBuffer[0] = '\0';
      pszBuffer[1] = '\0';
    } else {
      pszBuffer[used] = '\0';
    }
  }
  *pdwSize = count == 0 ? 2 : used + 1;
  if (pdwCount != nullptr) *pdwCount = count;
  return CVR_OK;
}

CVRV CDevSD::CheckPHFileAndLoadCommOffset(const char* szDrive, DWORD* pdwOffset, uint64_t* pqwValue1,
                                          uint64_t* pqwValue2) {
  std::string fileName;
  if (szDrive == nullptr || pdwOffset == nullptr || pqwValue1 == nullptr || pqwValue2 == nullptr ||
      !GetConfig(&fileName, nullptr, nullptr)) {
    return CVR_INVALID_PARAMETER;
  }
  std::string path;
  if (!PlaceholderPath(szDrive, fileName, &path)) return CVR_INVALID_PARAMETER;
  int fd = -1;
  if (CVSDSystem()->OpenFile(path.c_str(), CV_FILE_READ, &fd) != ERROR_SUCCESS) return CVR_MAILBOX_READ_OPEN_FAILED;
  BYTE sector[SECTOR] = {};
  DWORD got = 0;
  // Reads the second sector. This handle is opened without CV_FILE_NO_BUFFERING, so an ordinary
  // stack buffer will do.
  const DWORD err = CVSDSystem()->ReadAt(fd, SECTOR, sector, SECTOR, &got);
  uint64_t fileSize = 0;
  const DWORD sizeErr = CVSDSystem()->GetFileSize(fd, &fileSize);
  // Closed before the results are judged, so that none of the returns below can leak the handle.
  CVSDSystem()->Close(fd);
  if (IsSeekError(err)) return CVR_DEVICE_UNREACHABLE;
  if (err != ERROR_SUCCESS || got != SECTOR || sizeErr != ERROR_SUCCESS) return CVR_RECEIVE_FAILED;
  if (std::memcmp(sector, kSignature, sizeof(kSignature)) != 0) {
    CVLOG_WRN("The PlaceHolderFile can not recognized!");
    LogBytes32("BuffInPlaceHolder-32:", sector);
    return CVR_MAILBOX_NOT_RECOGNISED;
  }
  // The mailbox offset comes from the drive: the command sectors must land inside the file and
  // after its first two sectors, never over the signature or past the end (which would grow the
  // file on the drive).
  const uint64_t mailbox = LoadU32LE(sector + 16);
  // The sum is formed in 64 bits, so an offset near 0xFFFFFFFF cannot wrap round to a small value
  // and pass. The accepted range runs from 2 * SECTOR to fileSize - SECTOR, both included.
  if (mailbox < 2 * SECTOR || mailbox + SECTOR > fileSize) {
    CVLOG_WRN("The PlaceHolderFile mailbox offset 0x%08x lies outside its %llu bytes!", static_cast<DWORD>(mailbox),
              static_cast<unsigned long long>(fileSize));
    return CVR_MAILBOX_NOT_RECOGNISED;
  }
  *pdwOffset = LoadU32LE(sector + 16);
  *pqwValue1 = LoadU64LE(sector + 20);
  *pqwValue2 = LoadU64LE(sector + 28);
  return CVR_OK;
}

CVRV CDevSD::Connect(const char* szDrive) {
  std::string fileName;
  WORD v1 = 0, v2 = 0;
  if (!GetConfig(&fileName, &v1, &v2)) return CVR_MAILBOX_NOT_INITIALIZED;
  if (szDrive == nullptr || szDrive[0] == '\0' ||
      strnlen(szDrive, CV_PLACEHOLDER_NAME_MAX + 1) > CV_PLACEHOLDER_NAME_MAX) {
    return CVR_INVALID_PARAMETER;
  }
  // A refused argument leaves the earlier session open, whereas a failure from here on leaves the
  // device without one.
  Disconnect();
  SDSession* pSession = new (std::nothrow) SDSession();
  if (pSession == nullptr) return CVR_MAILBOX_NO_COMM;
  // Set at once, because FreeSession reads both fields whichever step fails.
  pSession->hFile = -1;
  pSession->CommBuffer = nullptr;
  CVRV rv = CheckPHFileAndLoadCommOffset(szDrive, &pSession->dwCommOffset, &pSession->qwValue1, &pSession->qwValue2);
  if (rv != CVR_OK) {
    CVLOG_ERR("CheckPHFileAndLoadCommOffset failed, resultInfo = 0x%08x", rv);
    CNSMutexGuard guard(Live().lock);
    // Freed directly: the session has not joined the live set yet, so CloseSDSession would not
    // find it and would free nothing.
    FreeSession(pSession);
    return rv;
  }
  std::memcpy(pSession->szDrive, szDrive, std::strlen(szDrive) + 1);
  pSession->wValue1 = v1;
  pSession->wValue2 = v2;
  // The mailbox handle below is opened unbuffered, and such transfers need an aligned buffer;
  // memory from plain new might not qualify.
  pSession->CommBuffer = static_cast<BYTE*>(CVAllocAligned(SECTOR));
  if (pSession->CommBuffer == nullptr) {
    CVLOG_ERR("VirtualAlloc CommBuffer failed. LastError:0x%08x", static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY));
    CNSMutexGuard guard(Live().lock);
    FreeSession(pSession);
    return CVR_COMM_BUFFER_FAILED;
  }
  std::string path;
  PlaceholderPath(szDrive, fileName, &path);  // the drive text passed the check above
  const DWORD err =
      CVSDSystem()->OpenFile(path.c_str(), CV_FILE_READ | CV_FILE_WRITE | CV_FILE_NO_BUFFERING, &pSession->hFile);
  if (err != ERROR_SUCCESS) {
    CVLOG_ERR("CreateFile %s failed. LastError:0x%08x", path.c_str(), err);
    CNSMutexGuard guard(Live().lock);
    FreeSession(pSession);
    return CVR_MAILBOX_OPEN_FAILED;
  }
  {
    // Joins the set only after every step has succeeded, so a session found there has had both its
    // handle and its buffer set up.
    CNSMutexGuard guard(Live().lock);
    Live().sessions.insert(pSession);
  }
  m_pSession = pSession;
  m_bClosed = false;
  return CVR_OK;
}

void CDevSD::CloseSDSession(SDSession* pSession) {
  if (!IsPlaceholderConfigured() || pSession == nullptr) return;
  CNSMutexGuard guard(Live().lock);
  // Erasing doubles as the ownership test: of two calls with the same pointer, only the one that
  // removes it goes on to free it. An unknown pointer is never dereferenced.
  if (Live().sessions.erase(pSession) == 0) return;
  FreeSession(pSession);
}

void CDevSD::MakeProcessObjects() {
  // Calling the accessors constructs their statics now, which fixes their place in the reverse
  // order of destruction at exit.
  Placeholder();
  Live();
}

bool CDevSD::IsLiveSDSession(const SDSession* pSession) {
  CNSMutexGuard guard(Live().lock);
  // Compares addresses only, so it may be asked about a session that is already freed.
  return pSession != nullptr && Live().sessions.count(pSession) != 0;
}

void CDevSD::Disconnect() {
  if (m_pSession == nullptr) return;
  CloseSDSession(m_pSession);
  // The pointer goes with the session, so that a later session at the same address is never
  // mistaken for this one.
  m_pSession = nullptr;
  m_bClosed = true;
}

CVRV CDevSD::SendReloadResponseCmd(int hFile, DWORD dwOffset, BYTE* pbBuffer) {
  CVLOG_INF("Call SendReloadResponseCmd");
  if (pbBuffer == nullptr) return CVR_SEND_FAILED;
  // Destroys whatever the buffer held. __Exchange passes its own read buffer, so it must read
  // again before looking at a reply. The kind bytes stay zero, unlike in an APDU command.
  std::memset(pbBuffer, 0, SECTOR);
  std::memcpy(pbBuffer, kCommandMarker, sizeof(kCommandMarker));
  pbBuffer[kApduPos] = kReloadByte;
  DWORD done = 0;
  const DWORD err = CVSDSystem()->WriteAt(hFile, dwOffset, pbBuffer, SECTOR, &done);
  if (IsSeekError(err)) {
    CVLOG_ERR("CDevSD::SendReloadResponseCmd#SetFilePointer-W failed! LastError : 0x%08x", err);
    return CVR_SEND_FAILED;
  }
  if (err != ERROR_SUCCESS || done != SECTOR) {
    CVLOG_ERR("CDevSD::SendReloadResponseCmd#WriteFile failed! LastError : 0x%08x", err);
    return CVR_SEND_FAILED;
  }
  return CVR_OK;
}

CVRV CDevSD::__SendAPDU(const BYTE* pbAPDU, DWORD dwAPDULen, BYTE* pbAnswer, DWORD* pdwAnswerLen) {
  if (pdwAnswerLen == nullptr || pbAPDU == nullptr || pbAnswer == nullptr || dwAPDULen < 5) {
    return CVR_INVALID_PARAMETER;
  }
  // A device whose session was closed is no longer live.
  if (m_pSession == nullptr) return m_bClosed ? CVR_INVALID_HANDLE : CVR_INVALID_PARAMETER;
  if (!IsPlaceholderConfigured()) return CVR_MAILBOX_NOT_INITIALIZED;
  if (!IsLiveSDSession(m_pSession)) return CVR_INVALID_HANDLE;
  // Must precede the copy below, which places the APDU at byte 20 of a single sector.
  if (dwAPDULen > MAX_APDU) return CVR_INVALID_PARAMETER;
  SDSession* pSession = m_pSession;
  BYTE* buf = pSession->CommBuffer;

  // The command sector: the APDU has no length of its own, so the bytes after it are zero.
  std::memset(buf, 0, SECTOR);
  std::memcpy(buf, kCommandMarker, sizeof(kCommandMarker));
  std::memcpy(buf + kKindPos, kApduCommand, sizeof(kApduCommand));
  std::memcpy(buf + kApduPos, pbAPDU, dwAPDULen);
  DWORD done = 0;
  const DWORD err = CVSDSystem()->WriteAt(pSession->hFile, pSession->dwCommOffset, buf, SECTOR, &done);
  // Done before the write's result is looked at, so the command is wiped on the failure paths too;
  // the reads that follow refill the buffer.
  explicit_bzero(buf, SECTOR);
  if (IsSeekError(err)) {
    CVLOG_ERR("CDevSD::__SendAPDU#SetFilePointer-W failed! LastError : 0x%08x", err);
    return CVR_SEND_FAILED;
  }
  if (err != ERROR_SUCCESS || done != SECTOR) {
    CVLOG_ERR("CDevSD::__SendAPDU#WriteFile failed! LastError : 0x%08x", err);
    return CVR_SEND_FAILED;
  }
  const CVRV rv = __Exchange(pSession, pbAnswer, pdwAnswerLen);
  // The reply has been delivered or rejected by now, so the shared buffer need not keep it.
  explicit_bzero(buf, SECTOR);
  return rv;
}

// Works in two loops. The inner one reads until a sector starts with the reply marker, asking for
// the reply again after each complete sector that does not. The outer one repeats this, with
// growing delays, as long as the reply is marked busy.
CVRV CDevSD::__Exchange(SDSession* pSession, BYTE* pbAnswer, DWORD* pdwAnswerLen) {
  BYTE* buf = pSession->CommBuffer;
  DWORD slept = 0;
  for (DWORD round = 0;; ++round) {
    // The delays of one exchange add up to at most the poll limit.
    if (slept >= POLL_LIMIT_MS) return CVR_RECEIVE_FAILED;
    DWORD delay = PollDelay(round);
    // Shortens the last delay so that the sum lands exactly on the limit; the test above then ends
    // the exchange in the next round.
    if (delay > POLL_LIMIT_MS - slept) delay = POLL_LIMIT_MS - slept;
    if (delay != 0) CVGetSleeper()->SleepMs(delay);
    slept += delay;

    bool bReply = false;
    DWORD lastError = ERROR_SUCCESS;
    for (DWORD read = 0; read < READS_PER_ROUND && !bReply; ++read) {
      DWORD done = 0;
      lastError = CVSDSystem()->ReadAt(pSession->hFile, pSession->dwCommOffset, buf, SECTOR, &done);
      if (IsSeekError(lastError)) {
        CVLOG_ERR("CDevSD::__SendAPDU#SetFilePointer-R failed! LastError : 0x%08x", lastError);
        return CVR_RECEIVE_FAILED;
      }
      // A failed or short read uses up one of the round's reads and is simply repeated, with no
      // reload request.
      if (lastError != ERROR_SUCCESS || done != SECTOR) continue;
      if (std::memcmp(buf, kReplyMarker, sizeof(kReplyMarker)) == 0) {
        bReply = true;
        break;
      }
      // Not a reply (typically the command read back): ask the firmware for its last reply.
      const CVRV rv = SendReloadResponseCmd(pSession->hFile, pSession->dwCommOffset, buf);
      if (rv != CVR_OK) {
        CVLOG_ERR("CDevSD::__SendAPDU#SendReloadResponseCmd failed! resultInfo : 0x%08x", rv);
        return CVR_RECEIVE_FAILED;
      }
    }
    // Running out of reads ends the exchange at once; only a busy reply earns another round.
    if (!bReply) {
      CVLOG_ERR("CDevSD::__SendAPDU#ReadFile failed! LastError : 0x%08x", lastError);
      return CVR_RECEIVE_FAILED;
    }
    if (buf[kBusyPos] == kBusy) continue;

    // L counts the data only and is bounded by the sector it came in.
    CV_ANSWER_FRAME answer{};
    if (CVUnpackAnswerFrame(buf, SECTOR, kLengthPos, false, &answer) != CVR_OK) {
      CVLOG_ERR("CDevSD::__SendAPDU: the reply's length %u does not fit the sector.",
                (static_cast<DWORD>(buf[kLengthPos]) << 8) | buf[kLengthPos + 1]);
      return CVR_RECEIVE_FAILED;
    }
    // *pdwAnswerLen is still the caller's capacity here. Testing it before delivery lets the start
    // of the oversized reply be logged.
    if (answer.dwDataLen > *pdwAnswerLen) {
      LogBytes32("BuffTooSmall-32:", buf);
      return CVR_BUFFER_TOO_SMALL;
    }
    // The last argument asks for the status check on every command; the HID transport leaves it
    // out for the reset command.
    return CVDeliverAnswer(answer, pbAnswer, pdwAnswerLen, true);
  }
}

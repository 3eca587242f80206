#include "CVCommon/CLogger.h"

#include <cerrno>
#include <ctime>
#include <cwchar>
#include <vector>

#include "CVCommon/CLogManager.h"
#include "CVCommon/CVTextConv.h"
#include "CVCommon/LogState.h"
#include "CVPlatform/PrivateFolder.h"
#include "CVPlatform/Settings.h"
#include "CVPlatform/WinBase.h"

namespace {

constexpr int kOpenAttempts = 100;
constexpr DWORD kBusyRetryMs = 20;
constexpr int32_t kMaxFileIndexCount = 9999;  // file indexes have at most four digits
constexpr size_t kMaxWideMessage = 1u << 20;
// How long a line waits for "LogMutex" before it is counted as missed: a process that holds the
// mutex and never gives it back must not freeze every other process at its next line.
constexpr uint32_t kDefaultMutexWaitMs = 5000;

std::string FormatNarrow(const char* fmt, va_list ap) {
  if (!fmt) return std::string();
  va_list copy;
  va_copy(copy, ap);
  char small[512];
  const int n = std::vsnprintf(small, sizeof small, fmt, copy);
  va_end(copy);
  if (n < 0) return std::string();
  if (static_cast<size_t>(n) < sizeof small) return std::string(small, static_cast<size_t>(n));
  std::vector<char> big(static_cast<size_t>(n) + 1);
  va_copy(copy, ap);
  std::vsnprintf(big.data(), big.size(), fmt, copy);
  va_end(copy);
  return std::string(big.data(), static_cast<size_t>(n));
}

std::wstring FormatWide(const wchar_t* fmt, va_list ap) {
  if (!fmt) return std::wstring();
  // vswprintf does not report the length it needs: grow until the text fits (bounded).
  for (size_t cap = 512; cap <= kMaxWideMessage; cap *= 4) {
    std::vector<wchar_t> buf(cap);
    va_list copy;
    va_copy(copy, ap);
    const int n = std::vswprintf(buf.data(), buf.size(), fmt, copy);
    va_end(copy);
    if (n >= 0) return std::wstring(buf.data(), static_cast<size_t>(n));
  }
  return std::wstring();
}

std::string FormatNarrowArgs(const char* fmt, ...) CV_PRINTF_FORMAT(1, 2);
std::string FormatNarrowArgs(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string text = FormatNarrow(fmt, ap);
  va_end(ap);
  return text;
}

std::wstring FormatWideArgs(const wchar_t* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::wstring text = FormatWide(fmt, ap);
  va_end(ap);
  return text;
}

// Lines are written as UTF-8 text, wide text converted.
void PutText(FILE* stream, const std::string& text) { std::fputs(text.c_str(), stream); }

void PutText(FILE* stream, const std::wstring& text) { std::fputs(CVWideToUtf8(text).c_str(), stream); }

std::string LocalTimeText() {
  const std::time_t now = std::time(nullptr);
  std::tm parts{};
  localtime_r(&now, &parts);
  char text[32];
  if (std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &parts) == 0) text[0] = '\0';
  return text;
}

// The source file's name without its folders (either separator).
const char* FileNameOnly(const char* path) {
  if (!path) return "";
  const char* name = path;
  for (const char* p = path; *p; ++p)
    if (*p == '\\' || *p == '/') name = p + 1;
  return name;
}

std::string IndexName(const std::string& base, int32_t index) { return base + std::to_string(index) + ".log"; }

// Finishes the open line of the calling thread when the scope is left by an exception.
class CFinishOnThrow {
 public:
  explicit CFinishOnThrow(CLogger* pLogger) : m_pLogger(pLogger) {}
  ~CFinishOnThrow() {
    if (m_pLogger) m_pLogger->AbandonLine();
  }
  void Dismiss() { m_pLogger = nullptr; }
  CFinishOnThrow(const CFinishOnThrow&) = delete;
  CFinishOnThrow& operator=(const CFinishOnThrow&) = delete;

 private:
  CLogger* m_pLogger;
};

}  // namespace

CLogger::CLogger(const std::wstring& folder, const std::wstring& module, const std::wstring& name, int32_t maxFileSize,
                 int32_t maxFileNumber, int32_t maxLevel, uint8_t separateByName, uint8_t logFileInfo)
    : m_folder(folder),
      m_module(module),
      m_name(name),
      m_maxFileSize(maxFileSize),
      m_maxFileNumber(maxFileNumber),
      m_maxLevel(maxLevel),
      m_separateByName(separateByName),
      m_logFileInfo(logFileInfo),
      m_mutexWaitMs(cvplatform::GetSettingU32("LogMutexWaitMs", kDefaultMutexWaitMs)) {}

CLogger::~CLogger() { FinishLine(); }

bool CLogger::OwnFile() const { return m_separateByName != 0 && !m_name.empty(); }

uint32_t& CLogger::MissedCounter() { return OwnFile() ? m_missedLines : cvlog::SharedMissedLines(); }

void CLogger::ReleaseHolds() {
  HANDLE hMutex = cvlog::LogMutexHandle();
  // The count is taken while the mutex is still held: once the last hold is given back, another
  // thread may open its line and count its own hold in m_holds.
  uint32_t holds = m_holds;
  m_holds = 0;
  for (; holds > 0; --holds)
    if (hMutex) ReleaseMutex(hMutex);
}

void CLogger::FinishLine() {
  if (m_stream) {
    std::fclose(m_stream);
    m_stream = nullptr;
  }
  // Cleared before the holds go back: from then on another thread may open its line.
  m_lineThread.store(0, std::memory_order_release);
  ReleaseHolds();
}

bool CLogger::OwnsLine() const { return m_lineThread.load(std::memory_order_acquire) == GetCurrentThreadId(); }

void CLogger::AbandonLine() noexcept {
  if (!OwnsLine()) return;
  // The line ends here, so that the file keeps one entry per line.
  if (m_stream) std::fputc('\n', m_stream);
  FinishLine();
}

std::string CLogger::ChooseFile(const cvplatform::CPrivateFolder& folder) {
  std::string base = CVWideToUtf8(m_module) + "_";
  if (OwnFile()) base += CVWideToUtf8(m_name) + "_";
  if (m_maxFileSize < 1) return IndexName(base, 0);
  if (m_maxFileNumber < 2) m_maxFileNumber = 2;
  if (m_maxFileNumber > kMaxFileIndexCount) m_maxFileNumber = kMaxFileIndexCount;
  for (int32_t i = 0; i < m_maxFileNumber; ++i) {
    const std::string name = IndexName(base, i);
    int64_t size = 0;
    if (!folder.Entry(name, &size) || size < static_cast<int64_t>(m_maxFileSize)) return name;
  }
  // All full: the oldest goes, every other moves one index down, the line starts the last file.
  folder.Remove(IndexName(base, 0));
  for (int32_t k = 1; k <= m_maxFileNumber; ++k) {
    const std::string from = IndexName(base, k);
    int64_t size = 0;
    if (!folder.Entry(from, &size)) break;
    folder.Rename(from, IndexName(base, k - 1));
  }
  return IndexName(base, m_maxFileNumber - 1);
}

bool CLogger::OpenLine() {
  uint32_t& missed = MissedCounter();
  // After six lost lines only every hundredth line tries again.
  if (missed >= 6 && missed % 100 != 0) {
    ++missed;
    return false;
  }
  HANDLE hMutex = cvlog::LogMutexHandle();
  // A line that cannot get the mutex in time is lost and counted like one whose file did not open.
  const DWORD wait = hMutex ? WaitForSingleObject(hMutex, m_mutexWaitMs) : WAIT_FAILED;
  if (wait != WAIT_OBJECT_0 && wait != WAIT_ABANDONED) {
    ++missed;
    return false;
  }
  ++m_holds;
  if (m_stream) {
    // A line is still open: one of this thread (a nested Begin), or one that a thread which ended
    // between Begin and Write left behind (no live thread of this process can hold the mutex now
    // that this one has it). Either way it ends here with its newline and every hold is given back.
    m_lineThread.store(GetCurrentThreadId(), std::memory_order_release);
    AbandonLine();
    return false;
  }
  m_lineThread.store(GetCurrentThreadId(), std::memory_order_release);
  CFinishOnThrow guard(this);  // an allocation that fails below still gives the hold back
  // The folder is checked for every line: one that another user could write, or a link in its
  // place, is refused, and the line is lost rather than written anywhere else.
  cvplatform::CPrivateFolder folder;
  std::string why;
  if (folder.Open(CVWideToUtf8(m_folder), &why)) {
    for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
      const std::string name = ChooseFile(folder);
      errno = 0;
      // Wide lines are appended as UTF-8 text, the encoding a "ccs=UTF-8" stream would write; the
      // stream itself stays narrow (wide streams of the C library keep converter state per open).
      m_stream = folder.OpenAppend(name);
      if (m_stream) {
        missed = 0;
        guard.Dismiss();
        return true;
      }
      if (errno != EACCES) break;
      Sleep(kBusyRetryMs);
    }
  }
  guard.Dismiss();
  FinishLine();
  ++missed;
  return false;
}

bool CLogger::Begin(int32_t level, int32_t line, const char* file) {
  if (level > m_maxLevel) return false;
  const char* fileName = FileNameOnly(file);
  const uint32_t noted = MissedCounter();
  if (!OpenLine()) return false;
  CFinishOnThrow guard(this);
  const std::string now = LocalTimeText();
  const long pid = static_cast<long>(GetCurrentProcessId());
  const long tid = static_cast<long>(GetCurrentThreadId());
  const std::string name = CVWideToUtf8(m_name);
  const std::string levelText = CVWideToUtf8(LogLevelName(level));
  const bool own = OwnFile();
  const bool column = m_logFileInfo != 0 && line >= 1 && *fileName != '\0';
  std::string text;
  if (noted > 0) {
    if (own)
      text = FormatNarrowArgs("%s - %ld: ...ERROR: This file could not be opened. %ld logging line(s) are missing...\n",
                              now.c_str(), pid, static_cast<long>(noted));
    else
      text = FormatNarrowArgs(
          "%s - %ld - %s: ...ERROR: This file could not be opened. %ld logging line(s) are missing...\n", now.c_str(),
          pid, name.c_str(), static_cast<long>(noted));
  }
  if (own && column)
    text += FormatNarrowArgs("%s - %04ld|%04ld - %s -'%14s'[%03d] - ", now.c_str(), pid, tid, levelText.c_str(),
                             fileName, line);
  else if (own)
    text += FormatNarrowArgs("%s - %04ld|%04ld - %s - ", now.c_str(), pid, tid, levelText.c_str());
  else if (column)
    text += FormatNarrowArgs("%s - %04ld|%04ld - %s - %s -'%14s'[%03d] - ", now.c_str(), pid, tid, name.c_str(),
                             levelText.c_str(), fileName, line);
  else
    text += FormatNarrowArgs("%s - %04ld|%04ld - %s - %s - ", now.c_str(), pid, tid, name.c_str(), levelText.c_str());
  PutText(m_stream, text);
  guard.Dismiss();
  return true;
}

bool CLogger::Begin(int32_t level, int32_t line, const wchar_t* file) {
  if (level > m_maxLevel) return false;
  const wchar_t* fileName = file ? file : L"";
  const uint32_t noted = MissedCounter();
  if (!OpenLine()) return false;
  CFinishOnThrow guard(this);
  const std::wstring now = CVUtf8ToWide(LocalTimeText());
  const long pid = static_cast<long>(GetCurrentProcessId());
  const long tid = static_cast<long>(GetCurrentThreadId());
  const wchar_t* levelText = LogLevelName(level);
  const bool own = OwnFile();
  const bool column = m_logFileInfo != 0 && line >= 1 && *fileName != L'\0';
  std::wstring text;
  if (noted > 0) {
    if (own)
      text = FormatWideArgs(L"%ls - %ld: ...ERROR: This file could not be opened. %ld logging line(s) are missing...\n",
                            now.c_str(), pid, static_cast<long>(noted));
    else
      text = FormatWideArgs(
          L"%ls - %ld - %ls: ...ERROR: This file could not be opened. %ld logging line(s) are missing...\n",
          now.c_str(), pid, m_name.c_str(), static_cast<long>(noted));
  }
  if (own && column)
    text += FormatWideArgs(L"%ls - %ld|%ld - %ls -'%ls'-line=%d: ", now.c_str(), pid, tid, levelText, fileName, line);
  else if (own)
    text += FormatWideArgs(L"%ls - %ld|%ld - %ls: ", now.c_str(), pid, tid, levelText);
  else if (column)
    text += FormatWideArgs(L"%ls - %ld|%ld - %ls - %ls -'%ls'-line=%d: ", now.c_str(), pid, tid, m_name.c_str(),
                           levelText, fileName, line);
  else
    text += FormatWideArgs(L"%ls - %ld|%ld - %ls - %ls: ", now.c_str(), pid, tid, m_name.c_str(), levelText);
  PutText(m_stream, text);
  guard.Dismiss();
  return true;
}

bool CLogger::WriteV(const char* fmt, va_list ap) {
  if (!OwnsLine()) return false;
  CFinishOnThrow guard(this);
  PutText(m_stream, FormatNarrow(fmt, ap) + "\n");
  guard.Dismiss();
  FinishLine();
  return true;
}

bool CLogger::WriteV(const wchar_t* fmt, va_list ap) {
  if (!OwnsLine()) return false;
  CFinishOnThrow guard(this);
  PutText(m_stream, FormatWide(fmt, ap) + L"\n");
  guard.Dismiss();
  FinishLine();
  return true;
}

bool CLogger::Write(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  const bool written = WriteV(fmt, ap);
  va_end(ap);
  return written;
}

bool CLogger::Write(const wchar_t* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  const bool written = WriteV(fmt, ap);
  va_end(ap);
  return written;
}

bool CLogger::HexDump(const void* buffer, uint32_t length, const char* fmt, ...) {
  if (!OwnsLine()) return false;
  CFinishOnThrow guard(this);
  va_list ap;
  va_start(ap, fmt);
  std::string text = FormatNarrow(fmt, ap);
  va_end(ap);
  text += FormatNarrowArgs("  BufSize:%08x. %c", length, '\n');
  const auto* bytes = static_cast<const unsigned char*>(buffer);
  if (!bytes) length = 0;
  // 64-bit positions: row + 16 never wraps, whatever the length.
  for (uint64_t row = 0; row < length; row += 16) {
    text += FormatNarrowArgs("%04x : ", static_cast<uint32_t>(row));
    for (uint64_t i = row; i < length && i < row + 16; ++i) text += FormatNarrowArgs("%02x ", bytes[i]);
    text += '\n';
  }
  PutText(m_stream, text);
  guard.Dismiss();
  FinishLine();
  return true;
}

bool CLogger::LogV(int32_t level, int32_t line, const char* file, const char* fmt, va_list ap) {
  if (!Begin(level, line, file)) return false;
  return WriteV(fmt, ap);
}

bool CLogger::LogV(int32_t level, int32_t line, const wchar_t* file, const wchar_t* fmt, va_list ap) {
  if (!Begin(level, line, file)) return false;
  return WriteV(fmt, ap);
}

bool CLogger::LogV(int32_t level, const char* fmt, va_list ap) { return LogV(level, 0, "", fmt, ap); }

bool CLogger::LogV(int32_t level, const wchar_t* fmt, va_list ap) { return LogV(level, 0, L"", fmt, ap); }

bool CLogger::Log(int32_t level, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  const bool written = LogV(level, 0, "", fmt, ap);
  va_end(ap);
  return written;
}

bool CLogger::Log(int32_t level, int32_t line, const char* file, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  const bool written = LogV(level, line, file, fmt, ap);
  va_end(ap);
  return written;
}

bool CLogger::Log(int32_t level, const wchar_t* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  const bool written = LogV(level, 0, L"", fmt, ap);
  va_end(ap);
  return written;
}

bool CLogger::Log(int32_t level, int32_t line, const wchar_t* file, const wchar_t* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  const bool written = LogV(level, line, file, fmt, ap);
  va_end(ap);
  return written;
}

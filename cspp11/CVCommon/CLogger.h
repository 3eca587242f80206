#pragma once
// One named logging channel. A logger copies the manager's settings when it is made; later changes of
// the manager do not reach it. Every line is opened by Begin and finished by exactly one Write (or
// HexDump); the log file is open and "LogMutex" is held only between the two, by the thread that
// opened the line. However that span ends (an exception included), the line is closed and the mutex
// given back: Write and HexDump do it themselves, and CLogLineGuard covers the caller's code in
// between (the evaluation of Write's arguments).
#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <string>

namespace cvplatform {
class CPrivateFolder;
}

#define CV_PRINTF_FORMAT(fmtIndex, firstArg) __attribute__((format(printf, fmtIndex, firstArg)))

// Levels of a line; a line is written when its level is at most the logger's maximum level.
constexpr int32_t CV_LOG_CRI = 1;
constexpr int32_t CV_LOG_ERR = 2;
constexpr int32_t CV_LOG_WRN = 3;
constexpr int32_t CV_LOG_INF = 4;
constexpr int32_t CV_LOG_DBG = 5;

// The level wrappers of one level: narrow and wide, without location (line 0, no file) and with it.
#define CV_LOGGER_LEVEL_FORMS(NAME, LEVEL)                                                 \
  bool NAME(const char* fmt, ...) CV_PRINTF_FORMAT(2, 3) {                                 \
    va_list ap;                                                                            \
    va_start(ap, fmt);                                                                     \
    const bool written = LogV(LEVEL, 0, "", fmt, ap);                                      \
    va_end(ap);                                                                            \
    return written;                                                                        \
  }                                                                                        \
  bool NAME(int32_t line, const char* file, const char* fmt, ...) CV_PRINTF_FORMAT(4, 5) { \
    va_list ap;                                                                            \
    va_start(ap, fmt);                                                                     \
    const bool written = LogV(LEVEL, line, file, fmt, ap);                                 \
    va_end(ap);                                                                            \
    return written;                                                                        \
  }                                                                                        \
  bool NAME(const wchar_t* fmt, ...) {                                                     \
    va_list ap;                                                                            \
    va_start(ap, fmt);                                                                     \
    const bool written = LogV(LEVEL, 0, L"", fmt, ap);                                     \
    va_end(ap);                                                                            \
    return written;                                                                        \
  }                                                                                        \
  bool NAME(int32_t line, const wchar_t* file, const wchar_t* fmt, ...) {                  \
    va_list ap;                                                                            \
    va_start(ap, fmt);                                                                     \
    const bool written = LogV(LEVEL, line, file, fmt, ap);                                 \
    va_end(ap);                                                                            \
    return written;                                                                        \
  }

class CLogger {
 public:
  CLogger(const std::wstring& folder, const std::wstring& module, const std::wstring& name, int32_t maxFileSize,
          int32_t maxFileNumber, int32_t maxLevel, uint8_t separateByName, uint8_t logFileInfo);
  ~CLogger();
  CLogger(const CLogger&) = delete;
  CLogger& operator=(const CLogger&) = delete;

  // Opens a line: true when the file is open and the line's prefix is written; the caller then calls
  // Write exactly once. The narrow form prints the source file's name without its folders.
  bool Begin(int32_t level, int32_t line, const char* file);
  bool Begin(int32_t level, int32_t line, const wchar_t* file);

  // Finishes the open line with the message and a newline, closes the file and releases "LogMutex".
  // False, and nothing done, when no line is open.
  bool Write(const char* fmt, ...) CV_PRINTF_FORMAT(2, 3);
  bool Write(const wchar_t* fmt, ...);
  bool WriteV(const char* fmt, va_list ap);
  bool WriteV(const wchar_t* fmt, va_list ap);

  // As Write, followed by the buffer's length and its bytes in rows of 16.
  bool HexDump(const void* buffer, uint32_t length, const char* fmt, ...) CV_PRINTF_FORMAT(4, 5);

  // Begin followed by Write when Begin opened the line.
  bool Log(int32_t level, const char* fmt, ...) CV_PRINTF_FORMAT(3, 4);
  bool Log(int32_t level, int32_t line, const char* file, const char* fmt, ...) CV_PRINTF_FORMAT(5, 6);
  bool Log(int32_t level, const wchar_t* fmt, ...);
  bool Log(int32_t level, int32_t line, const wchar_t* file, const wchar_t* fmt, ...);
  bool LogV(int32_t level, const char* fmt, va_list ap);
  bool LogV(int32_t level, int32_t line, const char* file, const char* fmt, va_list ap);
  bool LogV(int32_t level, const wchar_t* fmt, va_list ap);
  bool LogV(int32_t level, int32_t line, const wchar_t* file, const wchar_t* fmt, va_list ap);

  CV_LOGGER_LEVEL_FORMS(Critical, CV_LOG_CRI)
  CV_LOGGER_LEVEL_FORMS(Error, CV_LOG_ERR)
  CV_LOGGER_LEVEL_FORMS(Warning, CV_LOG_WRN)
  CV_LOGGER_LEVEL_FORMS(Info, CV_LOG_INF)
  CV_LOGGER_LEVEL_FORMS(Debug, CV_LOG_DBG)

  const std::wstring& GetName() const { return m_name; }
  const std::wstring& GetFolder() const { return m_folder; }
  int32_t GetMaxLevel() const { return m_maxLevel; }
  // Whether a line of this level is written at all; the first thing every line asks.
  bool IsEnabled(int32_t level) const { return level <= m_maxLevel; }

  // Ends the calling thread's open line, if it has one, with a newline, closes the file and gives
  // "LogMutex" back; nothing for a line of another thread.
  void AbandonLine() noexcept;

 private:
  bool OwnFile() const;
  bool OwnsLine() const;
  uint32_t& MissedCounter();
  std::string ChooseFile(const cvplatform::CPrivateFolder& folder);
  bool OpenLine();
  void ReleaseHolds();
  void FinishLine();

  std::wstring m_folder;
  std::wstring m_module;
  std::wstring m_name;
  int32_t m_maxFileSize;
  int32_t m_maxFileNumber;
  int32_t m_maxLevel;
  uint8_t m_separateByName;
  uint32_t m_missedLines = 0;
  uint8_t m_logFileInfo;
  FILE* m_stream = nullptr;
  // Waits on "LogMutex" this logger holds for its open line; a nested Begin of the same thread adds
  // one, and all of them are given back together so that no hold outlives its line.
  uint32_t m_holds = 0;
  // The thread whose line is open (0: none); only that thread touches the stream and the holds.
  std::atomic<uint32_t> m_lineThread{0};
  uint32_t m_mutexWaitMs;
};

// Held from a successful Begin to its Write: if the code in between throws, the line still ends.
class CLogLineGuard {
 public:
  explicit CLogLineGuard(CLogger* pLogger) : m_pLogger(pLogger) {}
  ~CLogLineGuard() { m_pLogger->AbandonLine(); }
  CLogLineGuard(const CLogLineGuard&) = delete;
  CLogLineGuard& operator=(const CLogLineGuard&) = delete;

 private:
  CLogger* m_pLogger;
};

#pragma once
// The process-wide log manager: the settings new loggers copy and the loggers it owns, in creation
// order. Lines of every logger in every process that loads the module are written under the
// cross-process mutex "LogMutex" into rotating files "<folder>/<module>_[<name>_]<i>.log".
#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "CVCommon/CLogger.h"
#include "CVPlatform/WinTypes.h"

class CLogManager {
 public:
  // The defaults of a manager that no configuration has reached yet (the folder is the default log
  // folder below the temporary folder, never the working folder).
  CLogManager();
  ~CLogManager();
  CLogManager(const CLogManager&) = delete;
  CLogManager& operator=(const CLogManager&) = delete;

  void Configure(const std::wstring& folder, const std::wstring& module, int32_t maxFileSize, int32_t maxFileNumber,
                 int32_t maxLevel, uint8_t separateByName, uint8_t logFileInfo);
  // Narrow text is UTF-8.
  void Configure(const char* folder, const char* module, int32_t maxFileSize, int32_t maxFileNumber, int32_t maxLevel,
                 uint8_t separateByName, uint8_t logFileInfo);

  // The logger of exactly this name; made with the current settings when there is none yet.
  CLogger* GetLogger(const wchar_t* name);
  CLogger* GetLogger(const char* name);
  // The logger with the empty name, which all code of the system uses; kept once it is made, so
  // that a line costs no name conversion or search.
  CLogger* GetDefaultLogger() {
    if (CLogger* logger = m_default.load(std::memory_order_acquire)) return logger;
    return GetLogger(L"");
  }

  // A line through the logger of the given name, or of the empty name.
  bool Log(const char* name, int32_t level, const char* fmt, ...) CV_PRINTF_FORMAT(4, 5);
  bool Log(int32_t level, const char* fmt, ...) CV_PRINTF_FORMAT(3, 4);
  bool Log(const wchar_t* name, int32_t level, const wchar_t* fmt, ...);
  bool Log(int32_t level, const wchar_t* fmt, ...);
  bool LogV(const char* name, int32_t level, const char* fmt, va_list ap);
  bool LogV(const wchar_t* name, int32_t level, const wchar_t* fmt, va_list ap);

  const std::wstring& GetFolder() const { return m_folder; }
  const std::wstring& GetModule() const { return m_module; }
  int32_t GetMaxFileSize() const { return m_maxFileSize; }
  int32_t GetMaxFileNumber() const { return m_maxFileNumber; }
  int32_t GetMaxLevel() const { return m_maxLevel; }
  uint8_t GetSeparateByName() const { return m_separateByName; }
  uint8_t GetLogFileInfo() const { return m_logFileInfo; }

 private:
  std::wstring m_folder;
  std::wstring m_module;
  int32_t m_maxFileSize;
  int32_t m_maxFileNumber;
  int32_t m_maxLevel;
  uint8_t m_separateByName;
  std::vector<std::unique_ptr<CLogger>> m_loggers;
  uint8_t m_logFileInfo;
  std::atomic<CLogger*> m_default{nullptr};
  std::mutex m_lock;  // the list and the settings, for threads that log before start-up is over
};

// The manager; the first call makes "LogMutex" and then the manager with its defaults.
CLogManager* GetLogManager();

// Reads the configuration below root\subkey and configures the manager. Folder mode 0 takes the
// folder of the module's file, mode 1 the folder "QPD310Log" in the temporary folder.
void LogInit(HKEY hRootKey, const char* szSubKey, int32_t folderMode, HMODULE hModule, const char* szModuleName);

// The start line: process, program, build time and system version, at level INF.
void WriteStartBanner();

// Deletes every logger and the manager and closes "LogMutex"; a later line starts afresh.
void LogShutdown();

// "CRI", "ERR", "WRN", "INF", "DBG" for 1 to 5; "ERR" for any other level.
const wchar_t* LogLevelName(int32_t level);

// "critical" 1 ... "debug" 5 (exact, case-sensitive), "none" 0, any other word 2.
int32_t ParseLogLevel(const wchar_t* word);

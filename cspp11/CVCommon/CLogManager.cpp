#include "CVCommon/CLogManager.h"

#include <atomic>
#include <cwchar>

#include "CVCommon/CVSecurity.h"
#include "CVCommon/CVTextConv.h"
#include "CVCommon/LogState.h"
#include "CVPlatform/WinBase.h"

namespace {

HANDLE g_hLogMutex = nullptr;
uint32_t g_sharedMissedLines = 0;

std::atomic<CLogManager*> g_manager{nullptr};
std::mutex g_createLock;
// While a thread makes "LogMutex", lines that this writes (its security helper logs its failures)
// reach a scratch manager: they make no second manager and no logger of the real one, whose
// settings the configuration would then not reach. They are lost and counted, because the mutex
// is not there yet; the first line written later reports them.
thread_local CLogManager* t_building = nullptr;

// Deletes the manager at process exit if the module's detach did not. It is made when the first
// manager is, so its exit-time destructor runs after those of every object made before that (the
// module's lifetime object among them), and a line written during the module's detach still finds
// the configured manager.
struct LogManagerExitHolder {
  ~LogManagerExitHolder() { LogShutdown(); }
};

void RegisterExitHolder() { static LogManagerExitHolder holder; }

std::wstring NameOf(const wchar_t* name) { return name ? std::wstring(name) : std::wstring(); }

}  // namespace

namespace cvlog {

HANDLE LogMutexHandle() { return g_hLogMutex; }
uint32_t& SharedMissedLines() { return g_sharedMissedLines; }

}  // namespace cvlog

CLogManager::CLogManager()
    : m_folder(CVUtf8ToWide(cvlog::DefaultLogFolder())),
      m_module(L"QM"),
      m_maxFileSize(100000),
      m_maxFileNumber(2),
      m_maxLevel(2),
      m_separateByName(0),
      m_logFileInfo(1) {}

CLogManager::~CLogManager() = default;

void CLogManager::Configure(const std::wstring& folder, const std::wstring& module, int32_t maxFileSize,
                            int32_t maxFileNumber, int32_t maxLevel, uint8_t separateByName, uint8_t logFileInfo) {
  std::lock_guard<std::mutex> guard(m_lock);
  m_folder = folder;
  m_module = module;
  m_maxFileSize = maxFileSize;
  m_maxFileNumber = maxFileNumber;
  m_maxLevel = maxLevel;
  m_separateByName = separateByName;
  m_logFileInfo = logFileInfo;
}

void CLogManager::Configure(const char* folder, const char* module, int32_t maxFileSize, int32_t maxFileNumber,
                            int32_t maxLevel, uint8_t separateByName, uint8_t logFileInfo) {
  Configure(CVUtf8ToWide(folder), CVUtf8ToWide(module), maxFileSize, maxFileNumber, maxLevel, separateByName,
            logFileInfo);
}

CLogger* CLogManager::GetLogger(const wchar_t* name) {
  const std::wstring wanted = NameOf(name);
  std::lock_guard<std::mutex> guard(m_lock);
  for (const auto& logger : m_loggers)
    if (logger->GetName() == wanted) return logger.get();
  m_loggers.push_back(std::make_unique<CLogger>(m_folder, m_module, wanted, m_maxFileSize, m_maxFileNumber, m_maxLevel,
                                                m_separateByName, m_logFileInfo));
  CLogger* logger = m_loggers.back().get();
  if (wanted.empty()) m_default.store(logger, std::memory_order_release);
  return logger;
}

CLogger* CLogManager::GetLogger(const char* name) { return GetLogger(CVUtf8ToWide(name).c_str()); }

bool CLogManager::LogV(const char* name, int32_t level, const char* fmt, va_list ap) {
  return GetLogger(name)->LogV(level, fmt, ap);
}

bool CLogManager::LogV(const wchar_t* name, int32_t level, const wchar_t* fmt, va_list ap) {
  return GetLogger(name)->LogV(level, fmt, ap);
}

bool CLogManager::Log(const char* name, int32_t level, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  const bool written = LogV(name, level, fmt, ap);
  va_end(ap);
  return written;
}

bool CLogManager::Log(int32_t level, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  const bool written = LogV("", level, fmt, ap);
  va_end(ap);
  return written;
}

bool CLogManager::Log(const wchar_t* name, int32_t level, const wchar_t* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  const bool written = LogV(name, level, fmt, ap);
  va_end(ap);
  return written;
}

bool CLogManager::Log(int32_t level, const wchar_t* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  const bool written = LogV(L"", level, fmt, ap);
  va_end(ap);
  return written;
}

CLogManager* GetLogManager() {
  if (CLogManager* manager = g_manager.load(std::memory_order_acquire)) return manager;
  if (t_building) return t_building;
  std::lock_guard<std::mutex> guard(g_createLock);
  if (CLogManager* manager = g_manager.load(std::memory_order_acquire)) return manager;
  if (!g_hLogMutex) {
    CLogManager scratch;
    t_building = &scratch;
    g_hLogMutex = CVCreateMutexAdv(nullptr, FALSE, "LogMutex");
    t_building = nullptr;
  }
  RegisterExitHolder();
  auto* manager = new CLogManager();
  g_manager.store(manager, std::memory_order_release);
  return manager;
}

void LogShutdown() {
  std::lock_guard<std::mutex> guard(g_createLock);
  CLogManager* manager = g_manager.exchange(nullptr, std::memory_order_acq_rel);
  delete manager;  // each logger closes an open line and gives back its holds
  if (g_hLogMutex) {
    CloseHandle(g_hLogMutex);
    g_hLogMutex = nullptr;
  }
}

const wchar_t* LogLevelName(int32_t level) {
  switch (level) {
    case 1:
      return L"CRI";
    case 2:
      return L"ERR";
    case 3:
      return L"WRN";
    case 4:
      return L"INF";
    case 5:
      return L"DBG";
    default:
      return L"ERR";
  }
}

int32_t ParseLogLevel(const wchar_t* word) {
  static const struct {
    const wchar_t* word;
    int32_t level;
  } kWords[] = {{L"critical", 1}, {L"error", 2}, {L"warning", 3}, {L"info", 4}, {L"debug", 5}, {L"none", 0}};
  if (!word) return 2;
  for (const auto& entry : kWords)
    if (std::wcscmp(entry.word, word) == 0) return entry.level;
  return 2;
}

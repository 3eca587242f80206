#include <cstring>
#include <string>

#include "CVCommon/CLogManager.h"
#include "CVCommon/CVSysVersion.h"
#include "CVCommon/LogState.h"
#include "CVPlatform/PrivateFolder.h"
#include "CVPlatform/WinBase.h"

namespace {

// Defaults of the configuration that LogInit reads.
constexpr uint32_t kInitMaxFileSize = 0xA00000;
constexpr uint32_t kInitMaxFileNumber = 2;
constexpr uint32_t kInitMaxLogLevel = 2;
constexpr uint32_t kMaxFileNumberLimit = 9999;  // file indexes have at most four digits
constexpr const char* kLogFolderName = "QPD310Log";
constexpr DWORD kRegBufferSize = 260;

bool EndsWithNoCase(const std::string& text, const char* tail) {
  const size_t n = std::strlen(tail);
  if (text.size() < n) return false;
  for (size_t i = 0; i < n; ++i) {
    char a = text[text.size() - n + i];
    char b = tail[i];
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
    if (b >= 'A' && b <= 'Z') b = static_cast<char>(b - 'A' + 'a');
    if (a != b) return false;
  }
  return true;
}

std::string TempFolder() {
  char buffer[MAX_PATH] = {};
  const DWORD n = GetTempPathA(MAX_PATH, buffer);
  if (n == 0 || n >= MAX_PATH) return "/tmp/";
  return std::string(buffer, n);
}

// The folder of a module's file without its trailing separator; empty when the path has none.
std::string ModuleFolder(HMODULE hModule) {
  char buffer[MAX_PATH] = {};
  const DWORD n = GetModuleFileNameA(hModule, buffer, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return std::string();
  const std::string path(buffer, n);
  const size_t cut = path.find_last_of("\\/");
  if (cut == std::string::npos) return std::string();
  return path.substr(0, cut);
}

std::string DefaultFolder(int32_t folderMode, HMODULE hModule, bool lowIntegrity) {
  const std::string temp = TempFolder();
  if (lowIntegrity) {
    // A low-integrity process can write only below the "Low" temporary folder.
    if (EndsWithNoCase(temp, "\\Low\\") || EndsWithNoCase(temp, "/Low/")) return temp + kLogFolderName;
    return temp + "Low/" + kLogFolderName;
  }
  if (folderMode == 0) {
    const std::string folder = ModuleFolder(hModule);
    if (!folder.empty()) return folder;
    folderMode = 1;
  }
  // Modes other than 0 and 1 have no folder of their own: they take that of mode 1.
  return temp + kLogFolderName;
}

// The first four bytes of a value; false when it is missing or cannot be read.
bool QueryNumber(HKEY hKey, const char* name, uint32_t* value) {
  BYTE data[kRegBufferSize] = {};
  DWORD cb = sizeof data;
  DWORD type = 0;
  if (RegQueryValueExA(hKey, name, nullptr, &type, data, &cb) != ERROR_SUCCESS || cb < sizeof(uint32_t)) return false;
  std::memcpy(value, data, sizeof(uint32_t));
  return true;
}

// A string value, terminated here whatever the stored data holds.
bool QueryString(HKEY hKey, const char* name, std::string* value) {
  char data[kRegBufferSize] = {};
  DWORD cb = sizeof data - 1;
  DWORD type = 0;
  if (RegQueryValueExA(hKey, name, nullptr, &type, reinterpret_cast<BYTE*>(data), &cb) != ERROR_SUCCESS) return false;
  if (type != REG_SZ && type != REG_EXPAND_SZ) return false;
  data[cb < sizeof data ? cb : sizeof data - 1] = '\0';
  *value = data;
  return true;
}

}  // namespace

namespace cvlog {
std::string DefaultLogFolder() { return TempFolder() + kLogFolderName; }
}  // namespace cvlog

void LogInit(HKEY hRootKey, const char* szSubKey, int32_t folderMode, HMODULE hModule, const char* szModuleName) {
  const bool lowIntegrity = IsLowIntegrityProcess() != 0;
  std::string folder = DefaultFolder(folderMode, hModule, lowIntegrity);
  uint32_t maxFileSize = kInitMaxFileSize;
  uint32_t maxFileNumber = kInitMaxFileNumber;
  uint32_t maxLogLevel = kInitMaxLogLevel;
  uint32_t isLogFileInfo = 0;
  HKEY hKey = nullptr;
  if (RegOpenKeyExA(hRootKey, szSubKey, 0, KEY_QUERY_VALUE, &hKey) == ERROR_SUCCESS) {
    if (!lowIntegrity) QueryString(hKey, "LogFolder", &folder);
    QueryNumber(hKey, "MaxFileNumber", &maxFileNumber);
    QueryNumber(hKey, "MaxFileSize", &maxFileSize);
    QueryNumber(hKey, "MaxLogLevel", &maxLogLevel);
    QueryNumber(hKey, "IsLogFileInfo", &isLogFileInfo);
    RegCloseKey(hKey);
  }
  if (maxFileNumber > kMaxFileNumberLimit) maxFileNumber = kMaxFileNumberLimit;
  // Made now (one level, mode 0700) and checked again by every line: a folder that is missing or
  // that another user could write loses the lines, which are never written anywhere else.
  cvplatform::CPrivateFolder logFolder;
  std::string why;
  logFolder.Open(folder, &why);
  GetLogManager()->Configure(folder.c_str(), szModuleName ? szModuleName : "", static_cast<int32_t>(maxFileSize),
                             static_cast<int32_t>(maxFileNumber), static_cast<int32_t>(maxLogLevel), 0,
                             isLogFileInfo != 0 ? 1 : 0);
}

void WriteStartBanner() {
  CLogger* logger = GetLogManager()->GetLogger("");
  char path[MAX_PATH] = {};
  const DWORD n = GetModuleFileNameA(nullptr, path, MAX_PATH);
  const char* exeName = path;
  for (DWORD i = 0; i < n && i < MAX_PATH; ++i)
    if (path[i] == '\\' || path[i] == '/') exeName = path + i + 1;
  OSVERSIONINFOA version{};
  version.dwOSVersionInfoSize = sizeof version;
  GetVersionExA(&version);
  logger->Info("----- PID : %04d | ProcessName : %s [%s] | CompileTime : %s %s | OS:%d.%d Build:%d---------",
               static_cast<int>(GetCurrentProcessId()), exeName, "x64", __DATE__, __TIME__,
               static_cast<int>(version.dwMajorVersion), static_cast<int>(version.dwMinorVersion),
               static_cast<int>(version.dwBuildNumber));
}

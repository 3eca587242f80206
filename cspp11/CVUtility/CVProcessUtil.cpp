#include <cctype>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "CVPlatform/SystemInfo.h"
#include "CVPlatform/ThreadLanguage.h"
#include "CVPlatform/WinBase.h"
#include "CVUtility/CVUtil.h"

namespace {

constexpr const char* kDeletedSuffix = " (deleted)";
constexpr WORD kProcessorArm64 = 12;  // PROCESSOR_ARCHITECTURE_ARM64

bool EqualsNoCase(const std::string& a, const char* b) {
  const size_t n = std::strlen(b);
  if (a.size() != n) return false;
  for (size_t i = 0; i < n; ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

std::string BaseName(const std::string& path) {
  const size_t cut = path.find_last_of('/');
  return cut == std::string::npos ? path : path.substr(cut + 1);
}

// The executable file name of a process: its executable link, or, for a process of another user
// whose link cannot be read, the first word of its command line.
std::string ExecutableName(const std::filesystem::path& processFolder) {
  std::error_code ec;
  std::string target = std::filesystem::read_symlink(processFolder / "exe", ec).string();
  if (!ec && !target.empty()) {
    const size_t n = std::strlen(kDeletedSuffix);
    if (target.size() > n && target.compare(target.size() - n, n, kDeletedSuffix) == 0)
      target.resize(target.size() - n);
    return BaseName(target);
  }
  std::ifstream cmdline(processFolder / "cmdline", std::ios::binary);
  std::string first;
  std::getline(cmdline, first, '\0');
  return BaseName(first);
}

bool IsProcessFolder(const std::filesystem::directory_entry& entry) {
  const std::string name = entry.path().filename().string();
  if (name.empty()) return false;
  for (char c : name)
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace

char* GetModuleDir(HMODULE hModule, char* szOut) {
  if (!szOut) return szOut;
  const DWORD n = GetModuleFileNameA(hModule, szOut, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) {
    szOut[0] = '\0';
    return szOut;
  }
  // The folder keeps its trailing separator.
  char* cut = nullptr;
  for (char* p = szOut; *p; ++p)
    if (*p == '/' || *p == '\\') cut = p;
  if (cut)
    cut[1] = '\0';
  else
    szOut[0] = '\0';
  return szOut;
}

BOOL IsProcessRunning(const char* szExecutableName) {
  if (!szExecutableName) return 0;
  std::error_code ec;
  std::filesystem::directory_iterator processes("/proc", ec);
  if (ec) return 0;
  for (const auto& entry : processes) {
    if (!IsProcessFolder(entry)) continue;
    // Kernel threads have neither an executable nor a command line: no name, so no match.
    const std::string name = ExecutableName(entry.path());
    if (!name.empty() && EqualsNoCase(name, szExecutableName)) return 1;
  }
  return 0;
}

BOOL IsWow64ProgramFiles() {
  // The folder of 32-bit programs beside the system directory exists on a system of a 64-bit
  // processor, as the emulated system record gives it.
  SYSTEM_INFO info{};
  GetNativeSystemInfo(&info);
  const WORD arch = info.wProcessorArchitecture;
  return arch == PROCESSOR_ARCHITECTURE_AMD64 || arch == PROCESSOR_ARCHITECTURE_IA64 || arch == kProcessorArm64 ? 1 : 0;
}

DWORD SetThreadUILanguageBySystem() {
  OSVERSIONINFOA info{};
  info.dwOSVersionInfoSize = sizeof info;
  if (!GetVersionExA(&info)) return 0;
  LANGID language = GetSystemDefaultLangID();
  if (language != LANG_ID_CHINESE_PRC && language != LANG_ID_CHINESE_TAIWAN) language = LANG_ID_ENGLISH_US;
  // Systems of version 6.1 to 6.x take the thread's user-interface language; the others its locale
  // (the locale id of a language with the default sort is the language id).
  if (info.dwPlatformId == VER_PLATFORM_WIN32_NT && info.dwMajorVersion == 6 && info.dwMinorVersion != 0)
    return SetThreadUILanguage(language);
  return SetThreadLocale(language);
}

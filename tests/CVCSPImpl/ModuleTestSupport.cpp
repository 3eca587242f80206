/*
 * Gives the provider tests their access to the built module: where it lies, its factory function,
 * its log and the output of shell commands. Logging is switched on through the registry, so
 * EnableDebugLog has to run before LoadModule for the log to hold what ReadLog and CountLines look
 * for. Failures come back as null or empty results, not exceptions.
 */
#include "ModuleTestSupport.h"

#include <dlfcn.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "CVCSPImpl/CSPEntry/CSPDllMain.h"
#include "CVPlatform/WinBase.h"
#include "support/TestEnvironment.h"

namespace moduletest {

namespace {
// Joins this program's own world (name prefix, registry, temporary folder) before any test runs.
const bool kWorldJoined = !testsupport::RunFolder().empty();
}  // namespace

std::string BinDir() {
  const char* szBin = std::getenv("CSPP11_BIN");
  std::string dir = szBin ? szBin : ".";
  if (dir.empty() || dir.back() != '/') dir += '/';
  return dir;
}

void EnableDebugLog() {
  // Keeps the write below from happening unless the run has a registry of its own.
  if (!kWorldJoined) return;
  HKEY hKey = nullptr;
  if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, CSP_LOG_CONFIG_KEY, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS,
                      nullptr, &hKey, nullptr) != 0)
    return;
  const DWORD dwLevel = 5;
  RegSetValueExA(hKey, "MaxLogLevel", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&dwLevel), sizeof(dwLevel));
  RegCloseKey(hKey);
}

// The handle is never closed, so the returned function stays valid until the program ends. On
// success *pError is left untouched.
PFN_CreateICSPImpl LoadModule(const std::string& path, std::string* pError) {
  void* hModule = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!hModule) {
    if (pError) *pError = dlerror();
    return nullptr;
  }
  void* pfn = dlsym(hModule, "CreateICSPImpl");
  if (!pfn && pError) *pError = "no CreateICSPImpl in " + path;
  return reinterpret_cast<PFN_CreateICSPImpl>(pfn);
}

std::string ReadLog() {
  char szTemp[MAX_PATH] = {0};
  GetTempPathA(MAX_PATH, szTemp);
  std::string text;
  // A log file that can't be opened adds nothing, and the fresh buffer keeps that failure from
  // affecting the next one.
  for (const char* szIndex : {"0", "1"}) {
    std::ifstream in(std::string(szTemp) + "QPD310Log/QPD310_CSPIMPL_" + szIndex + ".log", std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    text += buffer.str();
  }
  return text;
}

size_t CountLines(const std::string& log, const std::string& lineEnd) {
  // The newline ties the match to a line's end: for "Leave", the log "A Leave\nLeave B\n" counts
  // 1.
  const std::string needle = lineEnd + "\n";
  size_t count = 0;
  for (size_t pos = log.find(needle); pos != std::string::npos; pos = log.find(needle, pos + 1)) ++count;
  return count;
}

// The shell runs the command, so quotes and redirections work. Only standard output is captured
// and the exit status is dropped, so a caller needing it must echo it.
std::string RunCommand(const std::string& command) {
  std::string output;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return output;
  std::array<char, 512> chunk;
  size_t n = 0;
  while ((n = std::fread(chunk.data(), 1, chunk.size(), pipe)) > 0) output.append(chunk.data(), n);
  pclose(pipe);
  return output;
}

}  // namespace moduletest

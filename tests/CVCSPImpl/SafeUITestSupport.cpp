/*
 * Loads the dialog library, makes dialogs through its export, and prepares the script file that
 * answers them. WriteScript names the script in an environment variable, and Journal reads the
 * ".shown" file beside it, so a test writes the script before showing a dialog and reads the
 * journal afterwards.
 */
#include "SafeUITestSupport.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "CVPlatform/WinBase.h"
#include "ModuleTestSupport.h"
#include "support/TestEnvironment.h"

namespace safeuitest {

PFN_CreateSafeUI LoadCreateSafeUI() {
  HMODULE hModule =
      LoadLibraryExA((moduletest::BinDir() + "DE_DI32.dll").c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  if (!hModule) return nullptr;
  FARPROC pfn = GetProcAddress(hModule, "CreateSafeUI");
  return reinterpret_cast<PFN_CreateSafeUI>(reinterpret_cast<void (*)()>(pfn));
}

ISafeUI* Create(DWORD dwKind, void* pParam) {
  // The static keeps the first lookup for the whole process, so a failed load is not retried.
  static PFN_CreateSafeUI pfnCreate = LoadCreateSafeUI();
  if (!pfnCreate) return nullptr;
  DWORD dwReserved = 0;
  return pfnCreate(&dwReserved, &dwKind, pParam);
}

SAFEUI_TOKEN_LIST TokenList(const std::vector<std::string>& names) {
  SAFEUI_TOKEN_LIST list{};
  list.bCount = static_cast<BYTE>(names.size());
  for (size_t i = 0; i < names.size() && i < SAFEUI_MAX_ITEMS; ++i)
    std::strncpy(list.szNames[i], names[i].c_str(), sizeof(list.szNames[i]) - 1);
  return list;
}

std::string WriteScript(const std::string& name, const std::vector<std::string>& lines) {
  const std::string path = testsupport::RunFolder() + "/script-" + name;
  // A leftover journal holds a position in the script, so the new answers would not start at the
  // first line.
  std::filesystem::remove(path + ".shown");
  {
    std::ofstream out(path);
    for (const std::string& line : lines) out << line << "\n";
  }
  // Set explicitly, whatever the umask, because a script that others can write is refused.
  std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  setenv("CSPP11_SAFEUI_SCRIPT", path.c_str(), 1);
  return path;
}

std::vector<std::string> Journal(const std::string& scriptPath) {
  std::ifstream in(scriptPath + ".shown");
  std::vector<std::string> lines;
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

}  // namespace safeuitest

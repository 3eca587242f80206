// The provider's registration through the exported interface, read back from the registry store's
// hive file: the provider key with exactly the front end's path, the type and the signature
// resource; the missing resource; registration before the front end is known; unregistration.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "CVPlatform/Resource.h"
#include "CVPlatform/WinBase.h"
#include "ModuleTestSupport.h"
#include "support/TestEnvironment.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kProviderKey =
    "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Cryptography\\Defaults\\Provider\\Calvorin Base CSP V1.0]";

std::string HiveText() {
  std::ifstream in(testsupport::RunFolder() + "/registry/HKEY_LOCAL_MACHINE.reg", std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The value lines of the provider key in the hive file (continuation lines joined); empty when the
// key is absent.
std::vector<std::string> ProviderValueLines() {
  std::istringstream lines(HiveText());
  std::vector<std::string> values;
  std::string line;
  bool inKey = false;
  while (std::getline(lines, line)) {
    if (!line.empty() && line[0] == '[') {
      inKey = line == kProviderKey;
      continue;
    }
    if (!inKey || line.empty()) continue;
    if (line[0] == ' ' && !values.empty())
      values.back() += line.substr(2);
    else
      values.push_back(line);
    if (!values.back().empty() && values.back().back() == '\\') values.back().pop_back();
  }
  return values;
}

// A copy of the module in a folder of its own, loaded for one test and unloaded after it.
struct ModuleCopy {
  explicit ModuleCopy(const std::string& name) {
    char szTemp[MAX_PATH] = {0};
    GetTempPathA(MAX_PATH, szTemp);
    folder = fs::path(szTemp) / ("register-" + name);
    fs::create_directories(folder);
    folder = fs::canonical(folder);
    for (const char* file : {"libqpd310_cspimpl.so", "libDE_DI32.so"})
      fs::copy_file(moduletest::BinDir() + file, folder / file, fs::copy_options::overwrite_existing);
    hModule = dlopen((folder / "libqpd310_cspimpl.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    pfnCreate = hModule ? reinterpret_cast<PFN_CreateICSPImpl>(dlsym(hModule, "CreateICSPImpl")) : nullptr;
  }
  ~ModuleCopy() {
    if (hModule) dlclose(hModule);
  }
  fs::path folder;
  void* hModule = nullptr;
  PFN_CreateICSPImpl pfnCreate = nullptr;
};

HMODULE ThisProgram() { return CVGetModuleOfAddress(reinterpret_cast<const void*>(&ThisProgram)); }

std::string ThisProgramPath() {
  char szPath[MAX_PATH] = {0};
  GetModuleFileNameA(nullptr, szPath, MAX_PATH);
  return szPath;
}

std::string SignatureLine(const BYTE* pb, DWORD cb) {
  std::string line = "\"Signature\"=hex:";
  char hex[4];
  for (DWORD i = 0; i < cb; ++i) {
    std::snprintf(hex, sizeof hex, i + 1 < cb ? "%02x," : "%02x", pb[i]);
    line += hex;
  }
  return line;
}

TEST(RegisterProvider, WritesExactlyThePathTheTypeAndTheSignatureResource) {
  ModuleCopy module("full");
  ASSERT_NE(nullptr, module.pfnCreate) << dlerror();
  ICSPImpl* p = module.pfnCreate();
  ASSERT_NE(nullptr, p);
  ASSERT_EQ(0u, p->UnregisterProvider());

  // Before the front end's module is known nothing is written.
  EXPECT_EQ(87u, p->RegisterProvider());
  EXPECT_TRUE(ProviderValueLines().empty()) << HiveText();

  p->SetModule(ThisProgram());
  ASSERT_EQ(0u, p->RegisterProvider());
  // The module's own resource, as the registration must have copied it.
  HMODULE hOwn = CVGetModuleOfAddress(reinterpret_cast<const void*>(module.pfnCreate));
  HRSRC hRes = FindResourceA(hOwn, MAKEINTRESOURCEA(110), MAKEINTRESOURCEA(RT_RCDATA));
  ASSERT_NE(nullptr, hRes);
  ASSERT_EQ(136u, SizeofResource(hOwn, hRes));
  const BYTE* pbRes = static_cast<const BYTE*>(LockResource(LoadResource(hOwn, hRes)));
  // The string form in the hive is the one of a REG_SZ that ends with its NUL.
  const std::vector<std::string> expected = {"\"Image Path\"=\"" + ThisProgramPath() + "\"", SignatureLine(pbRes, 136),
                                             "\"Type\"=dword:00000001"};
  std::vector<std::string> values = ProviderValueLines();
  std::sort(values.begin(), values.end());
  EXPECT_EQ(expected, values) << HiveText();

  // A second registration leaves the same three values.
  ASSERT_EQ(0u, p->RegisterProvider());
  values = ProviderValueLines();
  std::sort(values.begin(), values.end());
  EXPECT_EQ(expected, values);

  // Unregistration removes the key, and succeeds again when it is gone.
  EXPECT_EQ(0u, p->UnregisterProvider());
  EXPECT_EQ(std::string::npos, HiveText().find(kProviderKey)) << HiveText();
  EXPECT_EQ(0u, p->UnregisterProvider());
  p->Release();
}

TEST(RegisterProvider, MissingSignatureResourceGivesInvalidDataAfterThePathAndType) {
  ModuleCopy module("no-resource");
  ASSERT_NE(nullptr, module.pfnCreate) << dlerror();
  CVUnregisterResources(reinterpret_cast<const void*>(module.pfnCreate));
  ICSPImpl* p = module.pfnCreate();
  ASSERT_NE(nullptr, p);
  ASSERT_EQ(0u, p->UnregisterProvider());
  p->SetModule(ThisProgram());
  EXPECT_EQ(ERROR_INVALID_DATA, p->RegisterProvider());
  std::vector<std::string> values = ProviderValueLines();
  std::sort(values.begin(), values.end());
  const std::vector<std::string> expected = {"\"Image Path\"=\"" + ThisProgramPath() + "\"", "\"Type\"=dword:00000001"};
  EXPECT_EQ(expected, values) << HiveText();
  EXPECT_EQ(0u, p->UnregisterProvider());
  p->Release();
}

// The front end registers itself: the path written is the program's own.
TEST(RegisterProvider, FrontEndRegistersAndUnregistersItself) {
  const std::string cli = fs::canonical(moduletest::BinDir() + "cspcli").string();
  std::string out = moduletest::RunCommand("'" + cli + "' register; echo \"exit=$?\"");
  EXPECT_NE(std::string::npos, out.find("RegisterProvider: 0x00000000 ERROR_SUCCESS: ")) << out;
  EXPECT_NE(std::string::npos, out.find("exit=0")) << out;
  std::vector<std::string> values = ProviderValueLines();
  ASSERT_EQ(3u, values.size()) << HiveText();
  EXPECT_NE(values.end(), std::find(values.begin(), values.end(), "\"Image Path\"=\"" + cli + "\"")) << HiveText();
  out = moduletest::RunCommand("'" + cli + "' unregister; echo \"exit=$?\"");
  EXPECT_NE(std::string::npos, out.find("exit=0")) << out;
  EXPECT_TRUE(ProviderValueLines().empty()) << HiveText();
}

}  // namespace

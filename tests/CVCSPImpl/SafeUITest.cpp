// The user-interface library as the provider reaches it: "DE_DI32.dll" beside the module, its one
// export, and dialog objects that report that no dialog can be shown, never a success.
#include <gtest/gtest.h>

#include <set>
#include <sstream>

#include "CVCSPImpl/CSPEntry/ISafeUI.h"
#include "CVCommon/CVRV.h"
#include "CVPlatform/WinBase.h"
#include "ModuleTestSupport.h"

namespace {

PFN_CreateSafeUI LoadCreateSafeUI() {
  HMODULE hModule =
      LoadLibraryExA((moduletest::BinDir() + "DE_DI32.dll").c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  if (!hModule) return nullptr;
  FARPROC pfn = GetProcAddress(hModule, "CreateSafeUI");
  return reinterpret_cast<PFN_CreateSafeUI>(reinterpret_cast<void (*)()>(pfn));
}

int g_callbackCalls = 0;
DWORD CountingCallback(IContainer*, DWORD, DWORD, HCRYPTKEY*) {
  ++g_callbackCalls;
  return 0;
}

TEST(SafeUI, ExportsExactlyCreateSafeUI) {
  const std::string out =
      moduletest::RunCommand("nm -D --defined-only '" + moduletest::BinDir() + "libDE_DI32.so' 2>&1");
  std::set<std::string> symbols;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string address, type, name;
    if (fields >> address >> type >> name) symbols.insert(name);
  }
  EXPECT_EQ(std::set<std::string>{"CreateSafeUI"}, symbols) << out;
}

TEST(SafeUI, EveryKindIsMadeAndReportsNoDialog) {
  PFN_CreateSafeUI pfnCreate = LoadCreateSafeUI();
  ASSERT_NE(nullptr, pfnCreate);
  for (DWORD dwKind :
       {SAFEUI_KIND_PIN, SAFEUI_KIND_GENKEY_PROGRESS, SAFEUI_KIND_SELECT_TOKEN, SAFEUI_KIND_SELECT_CONTAINER}) {
    DWORD dwReserved = 0;
    ISafeUI* pUI = pfnCreate(&dwReserved, &dwKind, nullptr);
    ASSERT_NE(nullptr, pUI) << dwKind;
    EXPECT_NE(SAFEUI_OK, pUI->DoModal()) << "a PIN that nobody entered counts as verified";
    EXPECT_NE(SAFEUI_CANCELLED, pUI->DoModal()) << "the user did not cancel anything";
    EXPECT_EQ(SAFEUI_NONE, pUI->GetSelectedIndex());
    EXPECT_LT(pUI->SelectContainer(), 0);
    HCRYPTKEY hKey = 0x1234;
    g_callbackCalls = 0;
    EXPECT_EQ(CVR_NOT_SUPPORTED, pUI->RunWithProgress(&CountingCallback, nullptr, 0x201, 1, &hKey));
    EXPECT_EQ(0, g_callbackCalls);
    EXPECT_EQ(0x1234u, hKey);
    pUI->Release();
  }
}

TEST(SafeUI, UnknownOrMissingKindMakesNothing) {
  PFN_CreateSafeUI pfnCreate = LoadCreateSafeUI();
  ASSERT_NE(nullptr, pfnCreate);
  DWORD dwReserved = 0;
  for (DWORD dwKind : {1u, 2u, 3u, 7u, 0xFFFFFFFFu}) EXPECT_EQ(nullptr, pfnCreate(&dwReserved, &dwKind, nullptr));
  EXPECT_EQ(nullptr, pfnCreate(&dwReserved, nullptr, nullptr));
}

// The front end loads the module, obtains the provider object and drives it.
TEST(CspCli, DrivesTheModuleAndReportsEachStep) {
  const std::string out =
      moduletest::RunCommand("'" + moduletest::BinDir() + "cspcli' acquire - F0000000 random 8; echo \"exit=$?\"");
  // Without a token: a verification context without a device, which has no card to ask.
  EXPECT_NE(std::string::npos, out.find("CPAcquireContext: TRUE (last error 0x00000000)")) << out;
  EXPECT_NE(std::string::npos, out.find("CPGenRandom: FALSE (last error 0x8009000D)")) << out;
  EXPECT_NE(std::string::npos, out.find("exit=1")) << out;
  const std::string usage =
      moduletest::RunCommand("'" + moduletest::BinDir() + "cspcli' random 2>&1; echo \"exit=$?\"");
  EXPECT_NE(std::string::npos, usage.find("usage: cspcli")) << usage;
  EXPECT_NE(std::string::npos, usage.find("exit=2")) << usage;
}

}  // namespace

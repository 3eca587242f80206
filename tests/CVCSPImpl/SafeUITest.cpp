// The user-interface library as the provider reaches it: "DE_DI32.dll" beside the module, its one
// export, and its dialogs in the scriptable mode; the front end.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>

#include "CVCSPImpl/CSPEntry/ISafeUI.h"
#include "CVCommon/CVRV.h"
#include "CVKeyMgr/Device/IDevice.h"
#include "CVPlatform/WinBase.h"
#include "CVPlatform/WinCrypt.h"
#include "CardOracle.h"
#include "CertFixtures.h"
#include "ModuleTestSupport.h"
#include "SafeUITestSupport.h"

namespace {

using devtest::PersonalisedCard;
using safeuitest::LoadCreateSafeUI;

int g_callbackCalls = 0;
// Counts its calls and leaves the arguments in the handle.
DWORD CountingCallback(IContainer*, DWORD dwAlgId, DWORD dwKeySpec, HCRYPTKEY* phKey) {
  ++g_callbackCalls;
  if (phKey) *phKey = (static_cast<HCRYPTKEY>(dwAlgId) << 12) | dwKeySpec;
  return 0xE2000123;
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

// Every kind in the scriptable mode: each answer-taking dialog takes the next answer, the progress
// dialog none; the journal counts every dialog shown, in order.
TEST(SafeUIScript, DialogsTakeTheAnswersInTurnAndAreCounted) {
  PersonalisedCard card;
  ASSERT_EQ(CVR_OK, card.createResult);
  const std::string script =
      safeuitest::WriteScript("turns", {"# token choices", "index 1", "cancel", "", "index -1", "index 5", "none",
                                        "# PIN dialogs", "pin 00000000", "pin 12345678", "result 7", "cancel", "none",
                                        "# answers that fit no dialog", "index 1", "pin", "result 0"});
  SAFEUI_TOKEN_LIST tokens = safeuitest::TokenList({"Token A(0001)", "Token B(0002)"});

  const int expectedChoices[] = {1, SAFEUI_CANCELLED, SAFEUI_NONE, 5, SAFEUI_NONE};
  for (int expected : expectedChoices) {
    ISafeUI* pUI = safeuitest::Create(SAFEUI_KIND_SELECT_TOKEN, &tokens);
    ASSERT_NE(nullptr, pUI);
    EXPECT_EQ(expected, pUI->GetSelectedIndex());
    pUI->Release();
  }

  // The progress dialog takes no answer and runs the work once with its arguments.
  ISafeUI* pProgress = safeuitest::Create(SAFEUI_KIND_GENKEY_PROGRESS, nullptr);
  ASSERT_NE(nullptr, pProgress);
  g_callbackCalls = 0;
  HCRYPTKEY hKey = 0;
  EXPECT_EQ(0xE2000123u, pProgress->RunWithProgress(&CountingCallback, nullptr, 514, 2, &hKey));
  EXPECT_EQ(1, g_callbackCalls);
  EXPECT_EQ((514u << 12) | 2u, hKey);
  pProgress->Release();

  // The PIN dialogs verify on the card: the wrong PIN costs a try, the right one logs in.
  struct PinCase {
    int result;
    DWORD triesAfter;
  };
  const PinCase pinCases[] = {{SAFEUI_NONE, 2},      {SAFEUI_OK, 3},   {7, 3},
                              {SAFEUI_CANCELLED, 3}, {SAFEUI_NONE, 3}, {SAFEUI_NONE, 3},
                              {SAFEUI_NONE, 3},      {SAFEUI_NONE, 3}, {SAFEUI_NONE, 3}};
  for (const PinCase& c : pinCases) {
    ISafeUI* pUI = safeuitest::Create(SAFEUI_KIND_PIN, static_cast<IDevice*>(card.device.get()));
    ASSERT_NE(nullptr, pUI);
    EXPECT_EQ(c.result, pUI->DoModal());
    DWORD dwTries = 0;
    EXPECT_EQ(CVR_OK, card.device->GetUserPINRetry(&dwTries));
    EXPECT_EQ(c.triesAfter, dwTries);
    pUI->Release();
  }

  const std::vector<std::string> expected = {"token", "token", "token", "token", "token", "progress", "pin", "pin",
                                             "pin",   "pin",   "pin",   "pin",   "pin",   "pin",      "pin"};
  EXPECT_EQ(expected, safeuitest::Journal(script));
}

// The operations by their place in the table, as a library built apart from this header is called:
// slot N is table entry N + 1 (the destructor, slot 0, has two entries).
TEST(SafeUIScript, OperationsSitInTheirSlots) {
  const std::string script = safeuitest::WriteScript("slots", {"result 7", "index 1", "index 4"});
  typedef int (*IntSlot)(ISafeUI*);
  typedef void (*ReleaseSlot)(ISafeUI*);
  typedef DWORD (*ProgressSlot)(ISafeUI*, PFN_GENKEYPAIR_CALLBACK, IContainer*, DWORD, DWORD, HCRYPTKEY*);
  auto slot = [](ISafeUI* pUI, int n) { return (*reinterpret_cast<void***>(pUI))[n + 1]; };

  int dummy = 0;
  ISafeUI* pUI = safeuitest::Create(SAFEUI_KIND_PIN, &dummy);  // the PIN answer never reaches a device
  ASSERT_NE(nullptr, pUI);
  EXPECT_EQ(SAFEUI_NONE, reinterpret_cast<IntSlot>(slot(pUI, 5))(pUI));
  EXPECT_EQ(7, reinterpret_cast<IntSlot>(slot(pUI, 1))(pUI));
  reinterpret_cast<ReleaseSlot>(slot(pUI, 2))(pUI);

  SAFEUI_TOKEN_LIST tokens = safeuitest::TokenList({"A", "B"});
  pUI = safeuitest::Create(SAFEUI_KIND_SELECT_TOKEN, &tokens);
  ASSERT_NE(nullptr, pUI);
  EXPECT_EQ(1, reinterpret_cast<IntSlot>(slot(pUI, 3))(pUI));
  reinterpret_cast<ReleaseSlot>(slot(pUI, 2))(pUI);

  auto containers = std::make_unique<SAFEUI_CONTAINER_LIST>();
  *containers = {};
  containers->dwCount = 1;
  std::strcpy(containers->records[0].szName, "only");
  pUI = safeuitest::Create(SAFEUI_KIND_SELECT_CONTAINER, containers.get());
  ASSERT_NE(nullptr, pUI);
  EXPECT_EQ(4, reinterpret_cast<IntSlot>(slot(pUI, 4))(pUI));
  reinterpret_cast<ReleaseSlot>(slot(pUI, 2))(pUI);

  pUI = safeuitest::Create(SAFEUI_KIND_GENKEY_PROGRESS, nullptr);
  ASSERT_NE(nullptr, pUI);
  g_callbackCalls = 0;
  HCRYPTKEY hKey = 0;
  EXPECT_EQ(0xE2000123u, reinterpret_cast<ProgressSlot>(slot(pUI, 6))(pUI, &CountingCallback, nullptr, 513, 1, &hKey));
  EXPECT_EQ(1, g_callbackCalls);
  EXPECT_EQ((513u << 12) | 1u, hKey);
  reinterpret_cast<ReleaseSlot>(slot(pUI, 2))(pUI);
  EXPECT_EQ((std::vector<std::string>{"pin", "token", "container", "progress"}), safeuitest::Journal(script));
}

// An operation of another kind, or a list outside its bounds, shows nothing and chooses nothing.
TEST(SafeUIScript, WrongKindOrBadListShowsNothing) {
  const std::string script = safeuitest::WriteScript("wrong-kind", {"index 0", "index 0", "index 0"});
  SAFEUI_TOKEN_LIST tokens = safeuitest::TokenList({"A", "B"});
  ISafeUI* pUI = safeuitest::Create(SAFEUI_KIND_SELECT_TOKEN, &tokens);
  ASSERT_NE(nullptr, pUI);
  EXPECT_EQ(SAFEUI_NONE, pUI->DoModal());
  EXPECT_LT(pUI->SelectContainer(), 0);
  g_callbackCalls = 0;
  HCRYPTKEY hKey = 0x1234;
  EXPECT_EQ(CVR_NOT_SUPPORTED, pUI->RunWithProgress(&CountingCallback, nullptr, 513, 1, &hKey));
  EXPECT_EQ(0, g_callbackCalls);
  EXPECT_EQ(0x1234u, hKey);
  pUI->Release();

  for (BYTE bCount : {0, 13, 255}) {
    tokens.bCount = bCount;
    pUI = safeuitest::Create(SAFEUI_KIND_SELECT_TOKEN, &tokens);
    EXPECT_EQ(SAFEUI_NONE, pUI->GetSelectedIndex()) << int(bCount);
    pUI->Release();
  }
  auto containers = std::make_unique<SAFEUI_CONTAINER_LIST>();
  *containers = {};
  containers->dwCount = 13;
  pUI = safeuitest::Create(SAFEUI_KIND_SELECT_CONTAINER, containers.get());
  EXPECT_EQ(SAFEUI_NONE, pUI->SelectContainer());
  pUI->Release();
  pUI = safeuitest::Create(SAFEUI_KIND_PIN, nullptr);
  EXPECT_EQ(SAFEUI_NONE, pUI->DoModal());
  pUI->Release();
  EXPECT_TRUE(safeuitest::Journal(script).empty());

  // A container list in bounds is offered.
  containers->dwCount = 2;
  std::strcpy(containers->records[0].szName, "first");
  std::strcpy(containers->records[1].szName, "second");
  pUI = safeuitest::Create(SAFEUI_KIND_SELECT_CONTAINER, containers.get());
  EXPECT_EQ(0, pUI->SelectContainer());
  pUI->Release();
  EXPECT_EQ(std::vector<std::string>{"container"}, safeuitest::Journal(script));
}

// A script that another user could change, or that a link stands for, answers nothing.
TEST(SafeUIScript, ScriptThatOthersCouldChangeIsRefused) {
  namespace fs = std::filesystem;
  const std::string script = safeuitest::WriteScript("refused", {"index 1"});
  SAFEUI_TOKEN_LIST tokens = safeuitest::TokenList({"A", "B"});
  auto choose = [&tokens] {
    ISafeUI* pUI = safeuitest::Create(SAFEUI_KIND_SELECT_TOKEN, &tokens);
    const int index = pUI->GetSelectedIndex();
    pUI->Release();
    return index;
  };
  fs::permissions(script, fs::perms::others_write, fs::perm_options::add);
  EXPECT_EQ(SAFEUI_NONE, choose());
  fs::permissions(script, fs::perms::others_write, fs::perm_options::remove);
  const std::string link = script + "-link";
  fs::remove(link);
  fs::create_symlink(script, link);
  setenv("CSPP11_SAFEUI_SCRIPT", link.c_str(), 1);
  EXPECT_EQ(SAFEUI_NONE, choose());
  // A journal that others could write would let them pick the answer each dialog takes, or hold
  // its lock: it is refused and left as it is.
  setenv("CSPP11_SAFEUI_SCRIPT", script.c_str(), 1);
  fs::remove(script + ".shown");
  { std::ofstream(script + ".shown") << "pin\n"; }
  fs::permissions(script + ".shown", fs::perms::group_write | fs::perms::others_write, fs::perm_options::add);
  EXPECT_EQ(SAFEUI_NONE, choose());
  EXPECT_EQ(std::vector<std::string>{"pin"}, safeuitest::Journal(script));
  // The user's own file answers, from the position its journal holds.
  fs::remove(script + ".shown");
  EXPECT_EQ(1, choose());
}

// Processes that name one script take its answers in turn.
TEST(SafeUIScript, ProcessesShareTheScript) {
  const std::string script = safeuitest::WriteScript("processes", {"index 3", "index 4", "index 6"});
  SAFEUI_TOKEN_LIST tokens = safeuitest::TokenList({"A", "B"});
  for (int expected : {3, 4, 6}) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ISafeUI* pUI = safeuitest::Create(SAFEUI_KIND_SELECT_TOKEN, &tokens);
      const int index = pUI ? pUI->GetSelectedIndex() : 100;
      _exit(index);
    }
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(expected, WEXITSTATUS(status));
  }
  EXPECT_EQ(3u, safeuitest::Journal(script).size());
}

// The certificate view of the library shows the certificate's text and counts as a dialog.
TEST(SafeUIScript, CertificateViewShowsTheText) {
  // The library in use registers its view (a copy loaded and unloaded by another test took back
  // its own).
  ISafeUI* pUI = safeuitest::Create(SAFEUI_KIND_GENKEY_PROGRESS, nullptr);
  ASSERT_NE(nullptr, pUI);
  pUI->Release();
  const std::string script = safeuitest::WriteScript("certificate", {});
  certfixtures::CertSpec params;
  params.subjectCN = "Viewer Subject";
  const certfixtures::Bytes der = certfixtures::MakeCert(params);
  PCCERT_CONTEXT c = CertCreateCertificateContext(X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()));
  ASSERT_NE(nullptr, c);
  CRYPTUI_VIEWCERTIFICATE_STRUCTA view{};
  view.dwSize = sizeof view;
  view.pCertContext = c;
  ::testing::internal::CaptureStderr();
  const BOOL bShown = CryptUIDlgViewCertificateA(&view, nullptr);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(bShown);
  EXPECT_NE(std::string::npos, err.find("Viewer Subject")) << err;
  EXPECT_EQ(std::vector<std::string>{"certificate"}, safeuitest::Journal(script));
  CertFreeCertificateContext(c);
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
  EXPECT_NE(std::string::npos, out.find("CPAcquireContext: TRUE (last error 0x00000000")) << out;
  EXPECT_NE(std::string::npos, out.find("CPGenRandom: FALSE (last error 0x8009000D")) << out;
  EXPECT_NE(std::string::npos, out.find("exit=1")) << out;
  const std::string usage =
      moduletest::RunCommand("'" + moduletest::BinDir() + "cspcli' random 2>&1; echo \"exit=$?\"");
  EXPECT_NE(std::string::npos, usage.find("usage: cspcli")) << usage;
  EXPECT_NE(std::string::npos, usage.find("exit=2")) << usage;
}

}  // namespace

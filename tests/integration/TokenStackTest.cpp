// The token layer over the real stack (a private pcscd, the virtual reader and the simulator):
// slot list and lookup, two processes on one token, a PIN changed in another process, a reset by
// another PC/SC client with the re-login that follows, and a token removed under an open
// container. What the host did is checked against the card image afterwards.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "CVCache/CSlotInfoShareMemory.h"
#include "CVCache/CacheInstances.h"
#include "CVKeyMgr/Device/CardLayout.h"
#include "CVKeyMgr/Device/IDevice.h"
#include "CVPlatform/SCard.h"
#include "ZUZudaRudiri/ContainerBase/IContainer.h"
#include "ZUZudaRudiri/Token/CToken.h"
#include "ZUZudaRudiri/Token/ITokenPkcs11Layer.h"
#include "integration/CardImage.h"
#include "integration/StackSuite.h"
#include "support/TestEnvironment.h"

namespace {

constexpr char kSerial[] = "1A2B3C4D5E6F7081";
constexpr char kLabel[] = "Stack Token";
constexpr char kSOPIN[] = "12345678";
constexpr char kUserPIN[] = "87654321";

// Sessions as the token sees them: flags and a login state.
class MiniLayer : public ITokenPkcs11Layer {
 public:
  struct Session {
    DWORD flags = 0, login = 0;
  };
  CVRV CreateSession(IToken*, DWORD dwFlags, void*, void*, ISession** pp) override {
    Session* p = new Session;
    p->flags = dwFlags;
    *pp = reinterpret_cast<ISession*>(p);
    return CVR_OK;
  }
  void DestroySession(ISession* p) override { delete reinterpret_cast<Session*>(p); }
  void SetSessionLoginState(ISession* p, DWORD s) override { reinterpret_cast<Session*>(p)->login = s; }
  CVRV GetSessionInfo(ISession* p, CV_TOKEN_SESSION_INFO* pInfo) override {
    const Session* s = reinterpret_cast<Session*>(p);
    pInfo->dwState = s->login == 1 ? 3 : s->login == 2 ? 4 : 2;
    pInfo->dwFlags = s->flags;
    pInfo->dwDeviceError = 0;
    return CVR_OK;
  }
  CVRV LoadObjects(IToken*, std::list<IObject*>*) override { return CVR_OK; }
  void GetObjectLabel(IObject*, char* sz, DWORD n) override {
    if (n) sz[0] = 0;
  }
  void DestroyObject(IObject*, BOOL) override {}
};

MiniLayer g_layer;

using namespace integration;

// The one slot's token, looked up by its slot ID.
IToken* Lookup() { return LookupToken(CV_SLOT_FLAG_CSP | CV_SLOT_FLAG_PKCS11); }

ISession* LoggedIn(IToken* pToken) {
  ISession* pSession = nullptr;
  if (pToken->OpenSession(CKF_SERIAL_SESSION_ | CKF_RW_SESSION_, nullptr, nullptr, &pSession) != CKR_OK_)
    return nullptr;
  if (pToken->Login(pSession, CKU_USER_, reinterpret_cast<const BYTE*>(kUserPIN), 8) != CKR_OK_) return nullptr;
  return pSession;
}

CVRV CreateContainer(IToken* pToken, const char* szName) {
  DWORD dwFlags = CV_CRYPT_NEWKEYSET;
  IContainer* pContainer = nullptr;
  const CVRV rv = pToken->CreateContainer(szName, &dwFlags, &pContainer);
  if (rv == CVR_OK) pToken->CloseContainer(pContainer);
  return rv;
}

DWORD UserTries(IToken* pToken) {
  DWORD dwRetry = 0;
  return pToken->GetDevice()->GetUserPINRetry(&dwRetry) == CVR_OK ? dwRetry : 99;
}

// Runs a child test of this program in a new process (its own smart-card context) and waits.
int RunChild(const char* szTest, const std::vector<std::pair<std::string, std::string>>& env) {
  return testsupport::RunChildTest(std::string("TokenStackChild.DISABLED_") + szTest, env);
}

class TokenStack : public StackSuite {
 protected:
  static void SetUpTestSuite() {
    StartStack({PersonalisedCard(kSerial, kSOPIN, kUserPIN, {"--label", kLabel})}, &g_layer);
  }
  static void TearDownTestSuite() { StopStack(); }
};

TEST_F(TokenStack, SlotListAndLookupByEveryKey) {
  BOOL bPresent = FALSE;
  DWORD ids[CV_MAX_DEV_SUM] = {};
  DWORD n = 11;
  EXPECT_EQ(CVR_BUFFER_TOO_SMALL, Mgr()->GetSlotList(CV_SLOT_FLAG_CSP, &bPresent, ids, &n));
  EXPECT_EQ(12u, n);

  IToken* pToken = Lookup();
  ASSERT_NE(nullptr, pToken);
  EXPECT_TRUE(pToken->IsTokenInitialized());
  EXPECT_EQ(3, pToken->GetCreateStatus()) << "the manufactured card offers both interfaces";

  // The description is label(serial); a prefix finds it. The device name ignores case.
  DWORD dwType = CV_TOKEN_NAME_DISPLAY;
  char names[CV_MAX_DEV_SUM][CV_MAX_DEV_NAME] = {};
  n = CV_MAX_DEV_SUM;
  ASSERT_EQ(CVR_OK, Mgr()->EnumTokens(&dwType, CV_SLOT_FLAG_CSP, nullptr, names, &n));
  ASSERT_EQ(1u, n);
  EXPECT_EQ(std::string("STACK TOKEN(") + kSerial + ")", names[0]);
  dwType = CV_TOKEN_NAME_DEVICE;
  n = CV_MAX_DEV_SUM;
  ASSERT_EQ(CVR_OK, Mgr()->EnumTokens(&dwType, CV_SLOT_FLAG_CSP, nullptr, names, &n));
  EXPECT_EQ(harness->ReaderName(0), names[0]);
  dwType = 4;
  EXPECT_EQ(CVR_INVALID_PARAMETER, Mgr()->EnumTokens(&dwType, CV_SLOT_FLAG_CSP, nullptr, names, &n));

  DWORD dwKeyType = CV_TOKEN_KEY_DESCRIPTION;
  IToken* pByDescription = nullptr;
  const std::string prefix = std::string("STACK TOKEN(") + std::string(kSerial, 2);
  ASSERT_EQ(CVR_OK, Mgr()->GetToken(prefix.c_str(), &dwKeyType, &pByDescription));
  EXPECT_EQ(pToken, pByDescription) << "one token object per slot";
  std::string lower = harness->ReaderName(0);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  dwKeyType = CV_TOKEN_KEY_DEVNAME;
  IToken* pByName = nullptr;
  ASSERT_EQ(CVR_OK, Mgr()->GetToken(lower.c_str(), &dwKeyType, &pByName));
  EXPECT_EQ(pToken, pByName);
  dwKeyType = CV_TOKEN_KEY_DESCRIPTION;
  IToken* pNone = pToken;
  EXPECT_EQ(CVR_GENERAL_FAILURE, Mgr()->GetToken("NO SUCH TOKEN", &dwKeyType, &pNone));
  EXPECT_EQ(nullptr, pNone);
  EXPECT_EQ(CVR_OK, Mgr()->CheckToken(pToken));
  for (IToken* p : {pToken, pByDescription, pByName}) EXPECT_EQ(CVR_OK, Mgr()->ReleaseToken(p));
}

// Byte 2 of the card's format information decides the lists a token is in; a card that is not
// formatted is left out of them, and a lookup by device name makes its token all the same, without
// an application.
TEST_F(TokenStack, FormatInformationDecidesTheSlotLists) {
  IToken* pToken = Lookup();
  ASSERT_NE(nullptr, pToken);
  IDevice* pDevice = pToken->GetDevice();
  auto setFormat = [&](BYTE b0, BYTE b1, BYTE b2) {
    const BYTE bytes[3] = {b0, b1, b2};
    ASSERT_EQ(CVR_OK, pDevice->SelectFile(FID_MF));
    ASSERT_EQ(CVR_OK, pDevice->WriteFile(0x0001, 0, bytes, 3, CV_FILE_MODE_PLAIN));
    uint32_t len = 16;
    CCacheInstances::GetFormatInfo()->Delete(kSerial, &len);
  };
  auto listed = [&](DWORD dwFlags) {
    BOOL bPresent = TRUE;
    DWORD ids[CV_MAX_DEV_SUM];
    DWORD n = CV_MAX_DEV_SUM;
    return Mgr()->GetSlotList(dwFlags, &bPresent, ids, &n) == CVR_OK ? n : 99u;
  };
  struct Case {
    BYTE b0, b1, b2;
    DWORD dwCSP, dwPKCS11;
  };
  // A token that leaves the lists loses its slot (and the map its token, marked removed).
  for (const Case& c :
       {Case{1, 0, 0x02, 1, 0}, Case{1, 0, 0x01, 0, 1}, Case{0, 0, 0x03, 1, 1}, Case{0, 1, 0x03, 0, 0}}) {
    setFormat(c.b0, c.b1, c.b2);
    EXPECT_EQ(c.dwCSP, listed(CV_SLOT_FLAG_CSP)) << int(c.b0) << int(c.b1) << int(c.b2);
    EXPECT_EQ(c.dwPKCS11, listed(CV_SLOT_FLAG_PKCS11)) << int(c.b0) << int(c.b1) << int(c.b2);
  }
  EXPECT_TRUE(pToken->IsRemoved()) << "its slot went with the last list";
  Mgr()->ReleaseToken(pToken);

  // Not formatted: back in a slot by hand, the lookup makes a token without an application.
  CSlotInfoShareMemory::GetInstance()->AddSlot(harness->ReaderName(0).c_str());
  DWORD dwKeyType = CV_TOKEN_KEY_DEVNAME;
  IToken* pBare = nullptr;
  ASSERT_EQ(CVR_OK, Mgr()->GetToken(harness->ReaderName(0).c_str(), &dwKeyType, &pBare));
  EXPECT_FALSE(pBare->IsTokenInitialized());
  EXPECT_EQ(7, pBare->GetCreateStatus());
  DWORD dwLen = 8;
  EXPECT_EQ(CVR_NOT_FORMATTED, pBare->InitToken(kSOPIN, &dwLen, "X")) << "no application DF to initialise";
  Mgr()->ReleaseToken(pBare);
  // The token stays as it was made until its slot changes; the test drops it.
  uint32_t dwSlot = 0;
  ASSERT_TRUE(CSlotInfoShareMemory::GetInstance()->FindSlotByDevName(harness->ReaderName(0).c_str(), &dwSlot));
  EXPECT_EQ(CVR_OK, Mgr()->RemoveToken(dwSlot));
  uint32_t len = 16;
  CCacheInstances::GetFormatInfo()->Delete(kSerial, &len);
  len = 16;
  CCacheInstances::GetDev()->Delete(kSerial, &len);
  {
    std::unique_ptr<IDevice, void (*)(IDevice*)> device(nullptr, [](IDevice* p) { p->Release(); });
    IDevice* pRaw = nullptr;
    ASSERT_EQ(CVR_OK, IDevice::CreateIDevice(harness->ReaderName(0).c_str(), 0, &pRaw));
    device.reset(pRaw);
    const BYTE bytes[3] = {1, 0, 3};
    ASSERT_EQ(CVR_OK, pRaw->SelectFile(FID_MF));
    ASSERT_EQ(CVR_OK, pRaw->WriteFile(0x0001, 0, bytes, 3, CV_FILE_MODE_PLAIN));
  }
  EXPECT_EQ(1u, listed(CV_SLOT_FLAG_CSP));
  IToken* pBack = Lookup();
  ASSERT_NE(nullptr, pBack);
  EXPECT_TRUE(pBack->IsTokenInitialized());
  Mgr()->ReleaseToken(pBack);
}

// Two processes log in and create containers on one token; each finds the other's container, and
// the card holds both records.
TEST_F(TokenStack, TwoProcessesShareTheContainerDirectory) {
  IToken* pToken = Lookup();
  ASSERT_NE(nullptr, pToken);
  ISession* pSession = LoggedIn(pToken);
  ASSERT_NE(nullptr, pSession);
  ASSERT_EQ(CVR_OK, CreateContainer(pToken, "parent-box"));
  EXPECT_EQ(0, RunChild("CreatesAndFinds", {{"TOKENSTACK_FIND", "parent-box"}, {"TOKENSTACK_CREATE", "child-box"}}));
  EXPECT_EQ(CVR_OK, pToken->ReLogin(0));
  EXPECT_EQ(CVR_OK, pToken->FindContainer("child-box"));
  DWORD dwCount = 0;
  EXPECT_EQ(CVR_OK, pToken->EnumContainer(nullptr, &dwCount));
  EXPECT_EQ(2u, dwCount);
  pToken->CloseAllSessions();

  // The card image, read by the simulator's own engine: both records with their key files.
  CardImage reader;
  std::string error;
  ASSERT_TRUE(reader.Open(harness->ImagePath(0), "tokenstack-image.copy", &error)) << error;
  ContainerFile file;
  DWORD dwRecords = 0;
  ASSERT_EQ(CVR_OK, IContainer::ReadContainerFile(reader.Device(), &file, &dwRecords));
  int found = 0;
  for (DWORD i = 0; i < dwRecords; ++i) {
    if (ContainerNameEquals(file.records[i], "parent-box") || ContainerNameEquals(file.records[i], "child-box")) {
      EXPECT_EQ(CV_CONTAINER_STATE_CREATED, file.records[i].bState);
      EXPECT_EQ(CVR_OK, reader->SelectFile(static_cast<WORD>(FID_PRIKEY_BASE + 2 * i)));
      EXPECT_EQ(CVR_OK, reader->SelectFile(FID_SAFEAPP));
      ++found;
    }
  }
  EXPECT_EQ(2, found);
  ASSERT_EQ(CVR_OK, pToken->DeleteContainer("parent-box"));
  ASSERT_EQ(CVR_OK, pToken->DeleteContainer("child-box"));
  Mgr()->ReleaseToken(pToken);
}

// Another process changes the user PIN. This process learns it at its next re-login after a reset:
// the card refuses the old copy once, the copy is dropped, and no further try is burnt.
TEST_F(TokenStack, APINChangedElsewhereCostsOneTry) {
  IToken* pToken = Lookup();
  ASSERT_NE(nullptr, pToken);
  ISession* pSession = LoggedIn(pToken);
  ASSERT_NE(nullptr, pSession);
  ASSERT_EQ(0, RunChild("ChangesPIN", {{"TOKENSTACK_OLD", kUserPIN}, {"TOKENSTACK_NEW", "11223344"}}));
  const DWORD dwTries = UserTries(pToken);
  ASSERT_EQ(CVR_OK, pToken->GetDevice()->ClearSecurityState());
  ASSERT_EQ(CVR_OK, pToken->GetDevice()->SelectFile(FID_MF));
  EXPECT_EQ(CVR_CARD_STATUS(0x63, 0xC0) + dwTries - 1, pToken->ReLogin(0));
  EXPECT_FALSE(static_cast<CToken*>(pToken)->HasCachedUserPIN());
  ASSERT_EQ(CVR_OK, pToken->GetDevice()->SelectFile(FID_MF));
  EXPECT_EQ(CVR_OK, pToken->ReLogin(0)) << "re-selected; nothing to verify any more";
  EXPECT_EQ(dwTries - 1, UserTries(pToken));
  // Back to the PIN the other tests use.
  DWORD dwPinType = CV_PIN_TYPE_USER;
  ASSERT_EQ(CVR_OK, pToken->ChangePIN("11223344", kUserPIN, &dwPinType));
  pToken->CloseAllSessions();
  Mgr()->ReleaseToken(pToken);
}

// Another PC/SC client resets the card: the next re-login selects the application again and
// verifies the cached user PIN, so the card is logged in as before.
TEST_F(TokenStack, AResetByAnotherClientIsFollowedByARelogin) {
  IToken* pToken = Lookup();
  ASSERT_NE(nullptr, pToken);
  ISession* pSession = LoggedIn(pToken);
  ASSERT_NE(nullptr, pSession);
  CVSCARDCONTEXT ctx = 0;
  ASSERT_EQ(cvscard::S_SUCCESS, CVSCardEstablishContext(cvscard::SCOPE_USER, &ctx));
  CVSCARDHANDLE other = 0;
  DWORD protocol = 0;
  ASSERT_EQ(cvscard::S_SUCCESS, CVSCardConnectA(ctx, harness->ReaderName(0).c_str(), cvscard::SHARE_SHARED,
                                                cvscard::PROTOCOL_T0 | cvscard::PROTOCOL_T1, &other, &protocol));
  ASSERT_EQ(cvscard::S_SUCCESS,
            CVSCardReconnect(other, cvscard::SHARE_SHARED, cvscard::PROTOCOL_T0, cvscard::RESET_CARD, &protocol));
  CVSCardDisconnect(other, cvscard::LEAVE_CARD);
  CVSCardReleaseContext(ctx);

  const size_t verifiesBefore = harness->CountCommands(0, "0420");
  EXPECT_EQ(CVR_OK, pToken->ReLogin(0));
  EXPECT_EQ(verifiesBefore + 1, harness->CountCommands(0, "0420"));
  EXPECT_EQ(1u, pToken->GetDevice()->GetCachedLogin()) << "the login record follows the card again";
  // The card's own state: a command that needs the user PIN succeeds.
  DWORD dwFlags = CV_CRYPT_NEWKEYSET;
  IContainer* pContainer = nullptr;
  ASSERT_EQ(CVR_OK, pToken->CreateContainer("after-reset", &dwFlags, &pContainer));
  pToken->CloseContainer(pContainer);
  EXPECT_EQ(CVR_OK, pToken->DeleteContainer("after-reset"));
  pToken->CloseAllSessions();
  Mgr()->ReleaseToken(pToken);
}

// The token is pulled out under an open container: the monitor's removal reaches the manager,
// the container and the token answer the no-device code, and giving them back frees them.
TEST_F(TokenStack, ARemovalUnderAnOpenContainerAnswersNoDevice) {
  ASSERT_EQ(CVR_OK, Mgr()->Initialize());
  IToken* pToken = Lookup();
  ASSERT_NE(nullptr, pToken);
  ASSERT_EQ(CVR_OK, CreateContainer(pToken, "pulled"));
  DWORD dwFlags = 0;
  IContainer* pContainer = nullptr;
  ASSERT_EQ(CVR_OK, pToken->OpenContainer("pulled", &dwFlags, &pContainer));

  ASSERT_TRUE(harness->RemoveCard(0));
  ASSERT_TRUE(harness->WaitForCard(0, false));
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (!pContainer->IsDeviceRemoved() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(pContainer->IsDeviceRemoved()) << "the monitor's removal did not reach the token";
  EXPECT_EQ(CVR_INVALID_HANDLE, Mgr()->CheckToken(pToken));
  EXPECT_EQ(CVR_NO_DEVICE, pToken->FindContainer("pulled"));
  BYTE info[CV_CK_TOKEN_INFO_LEN];
  EXPECT_EQ(CVR_NO_DEVICE, pToken->GetTokenInfo(info));
  EXPECT_EQ(CVR_OK, pToken->CloseContainer(pContainer));
  EXPECT_EQ(CVR_OK, Mgr()->ReleaseToken(pToken));

  ASSERT_TRUE(harness->InsertCard(0));
  ASSERT_TRUE(harness->WaitForCard(0, true));
  IToken* pAgain = nullptr;
  for (int i = 0; i < 40 && pAgain == nullptr; ++i) {
    pAgain = Lookup();
    if (!pAgain) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_NE(nullptr, pAgain);
  EXPECT_NE(CVR_NO_DEVICE, pAgain->FindContainer("pulled"));
  EXPECT_EQ(CVR_OK, pAgain->DeleteContainer("pulled"));
  Mgr()->ReleaseToken(pAgain);
  EXPECT_EQ(CVR_OK, Mgr()->Finalize());
}

// The last Finalize while the monitor's thread delivers a removal that waits for the token-manager
// mutex (held by another provider call): once that call ends, the removal and the Finalize both
// finish; neither holds what the other waits for.
TEST_F(TokenStack, FinalizeWhileTheMonitorDeliversARemoval) {
  ASSERT_EQ(CVR_OK, Mgr()->Finalize());  // the suite's use: the next Finalize is the last one
  ASSERT_EQ(CVR_OK, Mgr()->Initialize());
  IToken* pToken = Lookup();
  ASSERT_NE(nullptr, pToken);
  std::promise<void> locked, release;
  std::thread call([&] {
    Mgr()->Lock(30000);
    locked.set_value();
    release.get_future().wait();
    Mgr()->Unlock();
  });
  locked.get_future().wait();
  ASSERT_TRUE(harness->RemoveCard(0));
  ASSERT_TRUE(harness->WaitForCard(0, false));
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // the monitor's refresh and its wait
  auto finalize = std::async(std::launch::async, [] { return Mgr()->Finalize(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  release.set_value();
  call.join();
  ASSERT_EQ(std::future_status::ready, finalize.wait_for(std::chrono::seconds(20))) << "Finalize hangs";
  EXPECT_EQ(CVR_OK, finalize.get());
  EXPECT_TRUE(pToken->IsRemoved()) << "the removal was delivered";
  EXPECT_EQ(CVR_OK, Mgr()->ReleaseToken(pToken));
  ASSERT_TRUE(harness->InsertCard(0));
  ASSERT_TRUE(harness->WaitForCard(0, true));
  ASSERT_EQ(CVR_OK, Mgr()->Initialize());  // the suite's use again
}

// ---- Children: a second process on the token --------------------------------------------------------

class TokenStackChild : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("TOKENSTACK_FIND") == nullptr && std::getenv("TOKENSTACK_OLD") == nullptr)
      GTEST_SKIP() << "run by the TokenStack tests";
    AttachTokenLayer(&g_layer);
  }
  void TearDown() override { DetachTokenLayer(); }
};

TEST_F(TokenStackChild, DISABLED_CreatesAndFinds) {
  IToken* pToken = Lookup();
  ASSERT_NE(nullptr, pToken);
  ISession* pSession = LoggedIn(pToken);
  ASSERT_NE(nullptr, pSession);
  EXPECT_EQ(CVR_OK, pToken->FindContainer(std::getenv("TOKENSTACK_FIND")));
  EXPECT_EQ(CVR_OK, CreateContainer(pToken, std::getenv("TOKENSTACK_CREATE")));
  pToken->CloseAllSessions();
  Mgr()->ReleaseToken(pToken);
}

TEST_F(TokenStackChild, DISABLED_ChangesPIN) {
  IToken* pToken = Lookup();
  ASSERT_NE(nullptr, pToken);
  DWORD dwPinType = CV_PIN_TYPE_USER;
  EXPECT_EQ(CVR_OK, pToken->ChangePIN(std::getenv("TOKENSTACK_OLD"), std::getenv("TOKENSTACK_NEW"), &dwPinType));
  Mgr()->ReleaseToken(pToken);
}

}  // namespace

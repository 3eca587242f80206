// The token object over a simulated card: login and its codes, the PIN copy and the re-login that
// uses it, PIN change, token information, initialisation, sessions and their shared counters.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <memory>

#include "CVCache/CacheInstances.h"
#include "CVKeyMgr/Device/CardLayout.h"
#include "CVKeyMgr/Device/IDevice.h"
#include "TokenTestSupport.h"
#include "ZUZudaRudiri/Container/CContainer.h"

namespace {

using namespace tokentest;

struct TokenRef {
  explicit TokenRef(CToken* p) : token(p) {}
  ~TokenRef() {
    if (token) token->Release();
  }
  CToken* operator->() const { return token; }
  CToken* token;
};

class TokenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ForgetSerial(kSerial);
    PrepareDevCache(kSerial);
    PrepareFormatInfo(kSerial, 3);
  }
  void TearDown() override { ForgetSerial(kSerial); }

  // The user PIN's tries left, read from the card.
  DWORD UserTries() {
    std::unique_ptr<SimDevice> device(card.NewDevice());
    DWORD dwRetry = 0;
    EXPECT_EQ(CVR_OK, device->GetUserPINRetry(&dwRetry));
    return dwRetry;
  }

  Card card;
  FakeLayer layer;
};

ISession* OpenRW(CToken* pToken) {
  ISession* pSession = nullptr;
  EXPECT_EQ(CKR_OK_, pToken->OpenSession(CKF_SERIAL_SESSION_ | CKF_RW_SESSION_, nullptr, nullptr, &pSession));
  return pSession;
}

TEST_F(TokenTest, LoginCodesAndTheirCardCommands) {
  TokenRef token(MakeToken(card));
  ISession* pSession = OpenRW(token.token);
  ASSERT_NE(nullptr, pSession);
  const BYTE* pin = reinterpret_cast<const BYTE*>(kUserPIN);

  // Lengths outside 6 to 16 never reach the card's VERIFY.
  card.ClearLog();
  EXPECT_EQ(CKR_PIN_LEN_RANGE_, token->Login(pSession, CKU_USER_, pin, 5));
  EXPECT_EQ(CKR_PIN_LEN_RANGE_,
            token->Login(pSession, CKU_USER_, reinterpret_cast<const BYTE*>("12345678901234567"), 17));
  EXPECT_EQ(0u, card.CountCommands("0420"));
  EXPECT_EQ(CKR_USER_TYPE_INVALID_, token->Login(pSession, 7, pin, 8));
  EXPECT_EQ(CKR_ARGUMENTS_BAD_, token->Login(nullptr, CKU_USER_, pin, 8));

  // A wrong PIN with three tries left, then the right one, then a second login of the session.
  const DWORD dwTries = UserTries();
  ASSERT_GT(dwTries, 3u);
  for (DWORD i = 0; i + 3 < dwTries; ++i)
    EXPECT_EQ(CKR_PIN_INCORRECT_, token->Login(pSession, CKU_USER_, reinterpret_cast<const BYTE*>("00000000"), 8));
  EXPECT_EQ(3u, UserTries());
  EXPECT_EQ(CKR_OK_, token->Login(pSession, CKU_USER_, pin, 8));
  EXPECT_EQ(CV_LOGIN_USER, token->GetLoginState());
  EXPECT_TRUE(token->HasCachedUserPIN());
  EXPECT_EQ(CKR_USER_ALREADY_LOGGED_IN_, token->Login(pSession, CKU_USER_, pin, 8));
  EXPECT_EQ(CKR_USER_ANOTHER_ALREADY_LOGGED_IN_,
            token->Login(pSession, CKU_SO_, reinterpret_cast<const BYTE*>(kSOPIN), 8));

  EXPECT_EQ(CKR_OK_, token->Logout(pSession));
  EXPECT_FALSE(token->HasCachedUserPIN());
  EXPECT_EQ(CKR_USER_NOT_LOGGED_IN_, token->Logout(pSession));

  // Blocked: every try burnt.
  for (DWORD i = 0; i < 20 && UserTries() > 0; ++i)
    token->Login(pSession, CKU_USER_, reinterpret_cast<const BYTE*>("00000000"), 8);
  EXPECT_EQ(CKR_PIN_LOCKED_, token->Login(pSession, CKU_USER_, pin, 8));
  EXPECT_EQ(CVR_OK, token->CloseAllSessions());
}

TEST_F(TokenTest, SessionOpenTable) {
  TokenRef token(MakeToken(card));
  ISession* pSession = nullptr;
  EXPECT_EQ(CKR_SESSION_PARALLEL_NOT_SUPPORTED_, token->OpenSession(CKF_RW_SESSION_, nullptr, nullptr, &pSession));
  EXPECT_EQ(0, layer.live);
  ISession* pRW = OpenRW(token.token);
  ASSERT_EQ(CKR_OK_, token->Login(pRW, CKU_SO_, reinterpret_cast<const BYTE*>(kSOPIN), 8));
  EXPECT_EQ(CKR_SESSION_READ_WRITE_SO_EXISTS_, token->OpenSession(CKF_SERIAL_SESSION_, nullptr, nullptr, &pSession));
  EXPECT_EQ(nullptr, pSession);
  EXPECT_EQ(1, layer.live);
  // Closing the last session logs the token out.
  EXPECT_EQ(CVR_OK, token->CloseSession(pRW));
  EXPECT_EQ(CV_LOGIN_NONE, token->GetLoginState());
  EXPECT_EQ(0, layer.live);
}

// The PC/SC re-login after the card lost its selection: SELECT MF, SELECT the application, then the
// cached PIN verified again (challenge and VERIFY).
TEST_F(TokenTest, ReLoginReselectsAndVerifiesTheCachedPIN) {
  TokenRef token(MakeToken(card));
  ISession* pSession = OpenRW(token.token);
  ASSERT_EQ(CKR_OK_, token->Login(pSession, CKU_USER_, reinterpret_cast<const BYTE*>(kUserPIN), 8));
  card.engine->Reset();  // another client reset the card: MF selected, security state gone
  card.ClearLog();
  EXPECT_EQ(CVR_OK, token->ReLogin(0));
  const auto cmds = card.Commands();
  size_t selectApp = cmds.size(), verify = cmds.size();
  for (size_t i = 0; i < cmds.size(); ++i) {
    if (cmds[i].rfind("00A4000002DF01", 0) == 0) selectApp = i;
    if (cmds[i].rfind("0420", 0) == 0 && verify == cmds.size()) verify = i;
  }
  EXPECT_EQ(1u, card.CountCommands("80A60000")) << "the current DF asked of the card";
  EXPECT_EQ(1u, card.CountCommands("00A4000002DF01"));
  EXPECT_EQ(0u, card.CountCommands("00A40000023F00")) << "the card had the master file selected";
  EXPECT_EQ(1u, card.CountCommands("0420000"));
  EXPECT_LT(selectApp, verify);

  // Selected already: nothing but the question for the current DF.
  card.ClearLog();
  EXPECT_EQ(CVR_OK, token->ReLogin(0));
  EXPECT_EQ(0u, card.CountCommands("00A4"));
  EXPECT_EQ(0u, card.CountCommands("0420"));
  token->CloseAllSessions();
}

// The login flag under the token's own serial: what the device's GetCachedLogin answers, without
// asking the card for the serial; it follows the card (gone with a DF selection, back with VERIFY).
TEST_F(TokenTest, CachedLoginUnderTheTokensSerial) {
  TokenRef token(MakeToken(card));
  IDevice* pDevice = token->GetDevice();
  ASSERT_EQ(CVR_OK, pDevice->VerifyPIN(kUserPIN, CV_PIN_TYPE_USER));
  struct Step {
    const char* what;
    std::function<CVRV()> act;
    DWORD login;
  } steps[] = {{"verified", [] { return CVR_OK; }, 1},
               {"DF selected", [&] { return pDevice->SelectFile(FID_SAFEAPP); }, 0},
               {"verified again", [&] { return pDevice->VerifyPIN(kUserPIN, CV_PIN_TYPE_USER); }, 1}};
  for (const Step& step : steps) {
    ASSERT_EQ(CVR_OK, step.act()) << step.what;
    card.ClearLog();
    EXPECT_EQ(step.login, token->GetCachedLogin()) << step.what;
    EXPECT_TRUE(card.Commands().empty()) << step.what;
    EXPECT_EQ(step.login, pDevice->GetCachedLogin()) << step.what;
    EXPECT_EQ(1u, card.CountCommands("80320000")) << "the device reads the serial; " << step.what;
  }
  // A token object that outlives its removal vouches for nothing, whatever the PIN cache still
  // holds under its serial.
  token->SetRemoved();
  EXPECT_EQ(0u, token->GetCachedLogin());
  EXPECT_EQ(1u, pDevice->GetCachedLogin()) << "the record itself is still there";
}

TEST_F(TokenTest, ReLoginWithoutReselectSendsNothing) {
  TokenRef token(MakeToken(card, 0));
  card.ClearLog();
  EXPECT_EQ(CVR_OK, token->ReLogin(1));
  EXPECT_TRUE(card.Commands().empty());
}

// A PIN changed elsewhere: the copy the card refuses is dropped after one try, not retried down to
// a blocked PIN.
TEST_F(TokenTest, ARefusedPINCopyIsDroppedAtOnce) {
  TokenRef token(MakeToken(card));
  ISession* pSession = OpenRW(token.token);
  ASSERT_EQ(CKR_OK_, token->Login(pSession, CKU_USER_, reinterpret_cast<const BYTE*>(kUserPIN), 8));
  {
    std::unique_ptr<SimDevice> other(card.NewDevice());
    ASSERT_EQ(CVR_OK, other->SelectFile(FID_SAFEAPP));
    ASSERT_EQ(CVR_OK, other->ChangePIN(kUserPIN, "11223344", CV_PIN_TYPE_USER));
  }
  const DWORD dwTries = UserTries();
  card.engine->Reset();
  EXPECT_EQ(CVR_CARD_STATUS(0x63, 0xC0) + dwTries - 1, token->ReLogin(0));
  EXPECT_FALSE(token->HasCachedUserPIN());
  card.engine->Reset();
  card.ClearLog();
  EXPECT_EQ(CVR_OK, token->ReLogin(0));
  EXPECT_EQ(0u, card.CountCommands("0420"));
  EXPECT_EQ(dwTries - 1, UserTries());
  token->CloseAllSessions();
}

TEST_F(TokenTest, AFailedApplicationSelectIsTheResult) {
  TokenRef token(MakeToken(card, 1, 0x4F09));
  ISession* pSession = OpenRW(token.token);
  // The login runs on the selected DF01 (as after a lookup); the token's own DF does not exist.
  std::unique_ptr<SimDevice> device(card.NewDevice());
  ASSERT_EQ(CVR_OK, device->SelectFile(FID_SAFEAPP));
  ASSERT_EQ(CKR_OK_, token->Login(pSession, CKU_USER_, reinterpret_cast<const BYTE*>(kUserPIN), 8));
  card.ClearLog();
  EXPECT_EQ(CVR_CARD_STATUS(0x6A, 0x82), token->ReLogin(1));
  EXPECT_EQ(0u, card.CountCommands("0420"));
  token->CloseAllSessions();
}

TEST_F(TokenTest, ChangePINKeepsTheNewCopy) {
  TokenRef token(MakeToken(card));
  ISession* pSession = OpenRW(token.token);
  ASSERT_EQ(CKR_OK_, token->Login(pSession, CKU_USER_, reinterpret_cast<const BYTE*>(kUserPIN), 8));
  DWORD dwType = CV_PIN_TYPE_USER;
  EXPECT_EQ(CKR_PIN_INCORRECT_, token->ChangePIN("00000000", "1122334455", &dwType));
  EXPECT_EQ(CVR_OK, token->ChangePIN(kUserPIN, "1122334455", &dwType));
  card.engine->Reset();
  EXPECT_EQ(CVR_OK, token->ReLogin(0));
  EXPECT_TRUE(token->HasCachedUserPIN());
  token->CloseAllSessions();
}

// The card took a new PIN that the copy cannot hold (5 characters): the change happened and is
// reported so; no copy is kept, so the next re-login verifies nothing and burns no try.
TEST_F(TokenTest, AChangeTheCardTookIsASuccessEvenWithoutACopy) {
  TokenRef token(MakeToken(card));
  ISession* pSession = OpenRW(token.token);
  ASSERT_EQ(CKR_OK_, token->Login(pSession, CKU_USER_, reinterpret_cast<const BYTE*>(kUserPIN), 8));
  DWORD dwType = CV_PIN_TYPE_USER;
  EXPECT_EQ(CVR_OK, token->ChangePIN(kUserPIN, "12345", &dwType));
  EXPECT_FALSE(token->HasCachedUserPIN());
  const DWORD dwTries = UserTries();
  card.engine->Reset();
  card.ClearLog();
  EXPECT_EQ(CVR_OK, token->ReLogin(0));
  EXPECT_EQ(0u, card.CountCommands("0420"));
  EXPECT_EQ(dwTries, UserTries());
  {
    std::unique_ptr<SimDevice> device(card.NewDevice());
    ASSERT_EQ(CVR_OK, device->SelectFile(FID_SAFEAPP));
    EXPECT_EQ(CVR_OK, device->VerifyPIN("12345", CV_PIN_TYPE_USER)) << "the card holds the new PIN";
    EXPECT_EQ(CVR_OK, device->ChangePIN("12345", kUserPIN, CV_PIN_TYPE_USER));
  }
  token->CloseAllSessions();
}

TEST_F(TokenTest, TokenInformation) {
  struct Case {
    const char* serial;
    DWORD dwAppPresent;
    uint32_t flags;
    Bytes serialField;
  };
  const Case cases[] = {
      {"0123456789ABCDEF", 1, 0x40D, Bytes(kSerial, kSerial + 16)},
      {"00112233445566778899AABBCCDDEEFF", 0, 0x1,
       Bytes{0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF}},
  };
  for (const Case& c : cases) {
    Card local(true, c.serial);
    ForgetSerial(c.serial);
    PrepareDevCache(c.serial);
    {
      std::unique_ptr<SimDevice> device(local.NewDevice());
      ASSERT_EQ(CVR_OK, device->SetLabel("ABC"));
    }
    TokenRef token(MakeToken(local, 1, FID_SAFEAPP, c.dwAppPresent));
    BYTE info[CV_CK_TOKEN_INFO_LEN];
    ASSERT_EQ(CVR_OK, token->GetTokenInfo(info)) << c.serial;
    EXPECT_EQ(0, std::memcmp(info, "ABC                             ", 32));
    EXPECT_EQ(0, std::memcmp(info + 32, "Calvorin                        ", 32));
    EXPECT_EQ(c.serialField, Bytes(info + 80, info + 96)) << c.serial;
    uint32_t flags, maxPin, minPin, freePrivate;
    std::memcpy(&flags, info + 96, 4);
    std::memcpy(&maxPin, info + 116, 4);
    std::memcpy(&minPin, info + 120, 4);
    std::memcpy(&freePrivate, info + 136, 4);
    EXPECT_EQ(c.flags, flags);
    EXPECT_EQ(16u, maxPin);
    EXPECT_EQ(6u, minPin);
    EXPECT_EQ(c.dwAppPresent ? 8u : 0u, freePrivate) << "the user PIN's tries";
    ForgetSerial(c.serial);
  }
}

TEST_F(TokenTest, InitTokenRefusesAShortSOPINWithoutTouchingTheCard) {
  TokenRef token(MakeToken(card));
  card.ClearLog();
  DWORD dwLen = 5;
  EXPECT_EQ(CVR_PIN_LEN_RANGE, token->InitToken("12345", &dwLen, "NEW"));
  EXPECT_TRUE(card.Commands().empty());
  // Never the master file as "the application".
  TokenRef mf(MakeToken(card, 1, FID_MF));
  dwLen = 8;
  EXPECT_EQ(CVR_NOT_FORMATTED, mf->InitToken(kSOPIN, &dwLen, "NEW"));
  EXPECT_TRUE(card.Commands().empty());
}

TEST_F(TokenTest, InitTokenRecreatesTheApplicationWithTheDefaultUserPIN) {
  TokenRef token(MakeToken(card));
  ISession* pSession = OpenRW(token.token);
  // A container that the initialisation must take away.
  IContainer* pContainer = nullptr;
  DWORD dwFlags = 8;
  ASSERT_EQ(CVR_OK, token->CreateContainer("gone", &dwFlags, &pContainer));
  token->CloseContainer(pContainer);
  ASSERT_EQ(CKR_OK_, token->Login(pSession, CKU_USER_, reinterpret_cast<const BYTE*>(kUserPIN), 8));
  DWORD dwLen = 8;
  ASSERT_EQ(CVR_OK, token->InitToken(kSOPIN, &dwLen, "Fresh"));
  EXPECT_FALSE(token->HasCachedUserPIN());
  EXPECT_EQ(CVR_CONTAINER_NOT_FOUND, token->FindContainer("gone"));
  std::unique_ptr<SimDevice> device(card.NewDevice());
  char label[CV_LABEL_BUFFER] = {};
  ASSERT_EQ(CVR_OK, device->GetLabel(label));
  EXPECT_STREQ("Fresh", label);
  ASSERT_EQ(CVR_OK, device->SelectFile(FID_SAFEAPP));
  EXPECT_EQ(CVR_OK, device->VerifyPIN("57203918", CV_PIN_TYPE_USER)) << "the default user PIN of the settings";
  token->CloseAllSessions();
}

// Session counters are shared by every process on the token: two processes open three sessions
// (one read-write) and a third process sees them.
TEST_F(TokenTest, SessionCountersAcrossProcesses) {
  auto child = [](const std::function<int()>& fn) {
    const pid_t pid = fork();
    if (pid == 0) _exit(fn());
    return pid;
  };
  auto wait = [](pid_t pid) {
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
  };
  int toChild[2], fromChild[2];
  ASSERT_EQ(0, pipe(toChild));
  ASSERT_EQ(0, pipe(fromChild));
  const pid_t holder = child([&] {
    FakeLayer childLayer;
    TokenRef token(MakeToken(card));
    ISession* pSession = nullptr;
    if (token->OpenSession(CKF_SERIAL_SESSION_, nullptr, nullptr, &pSession) != CKR_OK_) return 1;
    char c = 'o';
    if (write(fromChild[1], &c, 1) != 1 || read(toChild[0], &c, 1) != 1) return 2;
    return token->CloseAllSessions() == CVR_OK ? 0 : 3;
  });
  char c = 0;
  ASSERT_EQ(1, read(fromChild[0], &c, 1));
  TokenRef token(MakeToken(card));
  ISession* a = OpenRW(token.token);
  ISession* b = nullptr;
  ASSERT_EQ(CKR_OK_, token->OpenSession(CKF_SERIAL_SESSION_, nullptr, nullptr, &b));
  BYTE info[CV_CK_TOKEN_INFO_LEN];
  ASSERT_EQ(CVR_OK, token->GetTokenInfo(info));
  uint32_t sessions, rwSessions;
  std::memcpy(&sessions, info + 104, 4);
  std::memcpy(&rwSessions, info + 112, 4);
  EXPECT_EQ(3u, sessions);
  EXPECT_EQ(1u, rwSessions);
  const pid_t observer = child([&] {
    TokenRef other(MakeToken(card));
    BYTE has = 0;
    return other->HasSession(&has) == CVR_OK && has == 1 ? 0 : 4;
  });
  EXPECT_EQ(0, wait(observer));
  c = 'c';
  ASSERT_EQ(1, write(toChild[1], &c, 1));
  EXPECT_EQ(0, wait(holder));
  EXPECT_EQ(CVR_OK, token->CloseSession(a));
  EXPECT_EQ(CVR_OK, token->CloseSession(b));
  BYTE has = 1;
  EXPECT_EQ(CVR_OK, token->HasSession(&has));
  EXPECT_EQ(0, has);
  for (int fd : {toChild[0], toChild[1], fromChild[0], fromChild[1]}) close(fd);
}

TEST_F(TokenTest, CloseContainerLeavesForeignContainersAlone) {
  TokenRef token(MakeToken(card));
  TokenRef other(MakeToken(card));
  IContainer* pForeign = nullptr;
  DWORD dwFlags = CV_CRYPT_VERIFYCONTEXT;
  ASSERT_EQ(CVR_OK, other->OpenContainer(nullptr, &dwFlags, &pForeign));
  EXPECT_EQ(CVR_OK, token->CloseContainer(pForeign));
  // Still alive and still listed by its own token.
  EXPECT_EQ(other.token, pForeign->GetToken());
  EXPECT_EQ(CVR_OK, other->CloseContainer(pForeign));
}

TEST_F(TokenTest, ARemovedTokenAnswersNoDevice) {
  TokenRef token(MakeToken(card));
  token->SetRemoved();
  DWORD dwFlags = 0;
  IContainer* pContainer = nullptr;
  BYTE info[CV_CK_TOKEN_INFO_LEN];
  EXPECT_EQ(CVR_NO_DEVICE, token->OpenContainer("x", &dwFlags, &pContainer));
  EXPECT_EQ(CVR_NO_DEVICE, token->GetTokenInfo(info));
  EXPECT_EQ(CVR_NO_DEVICE, token->FindContainer("x"));
  ISession* pSession = nullptr;
  EXPECT_EQ(CVR_NO_DEVICE, token->OpenSession(CKF_SERIAL_SESSION_, nullptr, nullptr, &pSession));
  card.ClearLog();
  EXPECT_EQ(CVR_OK, token->ReLogin(1));
  EXPECT_TRUE(card.Commands().empty());
}

}  // namespace

// PKCS#11 sessions over the real stack (a private pcscd, the virtual reader and the simulator),
// driven in handles through the test front end: login with the card's PINs, the SO PIN copy, PIN
// initialisation and change as the card receives them, data objects created, copied, found,
// changed and destroyed on the card with the card image read back, and two processes that share
// the object-change stamp and the session counters.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "CVKeyMgr/Device/CardLayout.h"
#include "CVKeyMgr/Device/IDevice.h"
#include "ZUZudaRudiri/Object/DataObjectRecord.h"
#include "ZUZudaRudiri/Session/CPkcs11Layer.h"
#include "ZUZudaRudiri/Session/ISession.h"
#include "ZUZudaRudiri/SessionFacade.h"
#include "ZUZudaRudiri/Token/IToken.h"
#include "integration/CardImage.h"
#include "integration/StackSuite.h"
#include "support/TestEnvironment.h"

namespace {

using sessiontest::Attr;
using sessiontest::Facade;

constexpr char kSerial[] = "5E5510A0B1C2D3E4";
constexpr char kSOPIN[] = "12345678";
constexpr char kUserPIN[] = "87654321";
constexpr CK_FLAGS kRW = CKF_SERIAL_SESSION | CKF_RW_SESSION;
constexpr CK_FLAGS kRO = CKF_SERIAL_SESSION;
const CK_ULONG kData = CKO_DATA;
const CK_BBOOL kTrue = 1, kFalse = 0;

using Bytes = std::vector<uint8_t>;

using namespace integration;

IToken* Lookup() { return LookupToken(CV_SLOT_FLAG_CSP | CV_SLOT_FLAG_PKCS11); }

// The module's own layer, whatever an earlier suite left registered.
void Attach() { AttachTokenLayer(CPkcs11Layer::Instance()); }

std::vector<CK_ATTRIBUTE> DataTemplate(const CK_BBOOL* pToken, const CK_BBOOL* pPrivate, const char* label,
                                       const char* value) {
  return {Attr(CKA_CLASS, &kData, 4), Attr(CKA_TOKEN, pToken, 1), Attr(CKA_PRIVATE, pPrivate, 1),
          Attr(CKA_LABEL, label, static_cast<CK_ULONG>(std::strlen(label))),
          Attr(CKA_VALUE, value, static_cast<CK_ULONG>(std::strlen(value)))};
}

// The session counters of the token information, as every process sees them.
void SessionCounts(IToken* pToken, CK_ULONG* pulSessions, CK_ULONG* pulRw) {
  CK_TOKEN_INFO info = {};
  ASSERT_EQ(CVR_OK, pToken->GetTokenInfo(reinterpret_cast<BYTE*>(&info)));
  *pulSessions = info.ulSessionCount;
  *pulRw = info.ulRwSessionCount;
}

std::string Value(CK_ULONG hSession, CK_OBJECT_HANDLE hObject, CK_ATTRIBUTE_TYPE type = CKA_VALUE) {
  std::vector<CK_BYTE> v;
  EXPECT_EQ(CKR_OK, Facade::ReadAttribute(hSession, hObject, type, &v));
  return std::string(v.begin(), v.end());
}

// The card's object storage as the card image holds it, read by the simulator's own engine: the
// data-object table and the content of each used data file.
struct Storage {
  Bytes table;
  std::vector<Bytes> files;
};

Storage ReadImage(const std::string& imagePath) {
  Storage out;
  CardImage reader;
  std::string error;
  EXPECT_TRUE(reader.Open(imagePath, "sessionstack-image.copy", &error)) << error;
  if (!reader.Device()) return out;
  auto readAll = [&](WORD fid) {
    Bytes data(4096);
    DWORD len = static_cast<DWORD>(data.size());
    if (reader->ReadFile(fid, 0, data.data(), &len, CV_FILE_MODE_PLAIN) != CVR_OK) return Bytes();
    data.resize(len);
    return data;
  };
  out.table = readAll(FID_DATAINFO);
  for (DWORD i = 0; i < CV_DATAOBJ_FILE_COUNT && i < out.table.size(); ++i)
    if (out.table[i] == 1) out.files.push_back(readAll(static_cast<WORD>(FID_DATAOBJ_BASE + i)));
  return out;
}

bool Holds(const Bytes& file, const std::string& text) {
  return std::search(file.begin(), file.end(), text.begin(), text.end()) != file.end();
}

class SessionStack : public StackSuite {
 protected:
  static void SetUpTestSuite() {
    StartStack({PersonalisedCard(kSerial, kSOPIN, kUserPIN, {"--label", "Session Token"})}, CPkcs11Layer::Instance());
  }
  static void TearDownTestSuite() { StopStack(); }
  void SetUp() override {
    HarnessSuite::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    token = Lookup();
    ASSERT_NE(nullptr, token);
  }
  void TearDown() override {
    if (token) {
      token->CloseAllSessions();
      Mgr()->ReleaseToken(token);
    }
  }
  CK_ULONG Open(CK_FLAGS flags = kRW) {
    CK_ULONG h = 0;
    EXPECT_EQ(CKR_OK, Facade::OpenSession(token, flags, &h));
    return h;
  }
  size_t Count(const char* prefix) { return harness->CountCommands(0, prefix); }

  IToken* token = nullptr;
};

TEST_F(SessionStack, LoginAndPinOperationsWithTheCard) {
  const CK_ULONG a = Open(), b = Open();
  EXPECT_EQ(CKR_PIN_INCORRECT, Facade::Login(a, CKU_USER, "00000000"));
  ASSERT_EQ(CKR_OK, Facade::Login(a, CKU_USER, kUserPIN));
  CK_SESSION_INFO info = {};
  ASSERT_EQ(CKR_OK, Facade::GetSessionInfo(b, &info));
  EXPECT_EQ(CKS_RW_USER_FUNCTIONS, info.state);
  const size_t verifies = Count("042000");
  ASSERT_EQ(CKR_OK, Facade::Logout(a));
  EXPECT_EQ(verifies, Count("042000")) << "logout sends nothing";

  // The SO login keeps a copy enciphered under 16 bytes of the card's randomness.
  const size_t challenges16 = Count("0084000010");
  ASSERT_EQ(CKR_OK, Facade::Login(a, CKU_SO, kSOPIN));
  EXPECT_EQ(challenges16 + 1, Count("0084000010"));
  EXPECT_EQ(CVR_DATA_INVALID, Facade::InitPIN(b, "55667788")) << "b holds no copy";
  const size_t unblocks = Count("842400013C");
  ASSERT_EQ(CKR_OK, Facade::InitPIN(a, "55667788"));
  EXPECT_EQ(unblocks + 1, Count("842400013C"));
  // SO PIN changed and changed back through the card's change command.
  const size_t changes = Count("845E");
  ASSERT_EQ(CKR_OK, Facade::SetPIN(a, kSOPIN, "13572468"));
  ASSERT_EQ(CKR_OK, Facade::Logout(a));
  EXPECT_EQ(CKR_PIN_INCORRECT, Facade::Login(a, CKU_SO, kSOPIN));
  ASSERT_EQ(CKR_OK, Facade::Login(a, CKU_SO, "13572468"));
  ASSERT_EQ(CKR_OK, Facade::SetPIN(b, "13572468", kSOPIN)) << "the SO PIN from any session in the SO state";
  ASSERT_EQ(CKR_OK, Facade::Logout(b));

  // The user PIN the SO set, then back to the old one from a public session.
  ASSERT_EQ(CKR_OK, Facade::Login(b, CKU_USER, "55667788"));
  ASSERT_EQ(CKR_OK, Facade::Logout(b));
  ASSERT_EQ(CKR_OK, Facade::SetPIN(a, "55667788", kUserPIN));
  EXPECT_EQ(changes + 3, Count("845E"));
  ASSERT_EQ(CKR_OK, Facade::Login(a, CKU_SO, kSOPIN));
  ASSERT_EQ(CKR_OK, Facade::Logout(a));
  ASSERT_EQ(CKR_OK, Facade::Login(a, CKU_USER, kUserPIN));
  ASSERT_EQ(CKR_OK, Facade::Logout(a));
}

TEST_F(SessionStack, DataObjectsOnTheCard) {
  const CK_ULONG rw = Open(), ro = Open(kRO);
  const Storage before = ReadImage(harness->ImagePath(0));
  CK_OBJECT_HANDLE h = 0;
  EXPECT_EQ(CKR_SESSION_READ_ONLY, Facade::CreateObject(ro, DataTemplate(&kTrue, &kFalse, "RO", "NEVER"), &h));
  ASSERT_EQ(CKR_OK, Facade::Login(rw, CKU_USER, kUserPIN));
  CK_OBJECT_HANDLE hPub = 0, hPriv = 0, hCopy = 0;
  ASSERT_EQ(CKR_OK, Facade::CreateObject(rw, DataTemplate(&kTrue, &kFalse, "PUB", "PUBLIC-VALUE"), &hPub));
  ASSERT_EQ(CKR_OK, Facade::CreateObject(rw, DataTemplate(&kTrue, &kTrue, "PRIV", "PRIVATE-VALUE"), &hPriv));
  ASSERT_EQ(CKR_OK, Facade::CopyObject(rw, hPub, {Attr(CKA_LABEL, "COPY", 4)}, &hCopy));
  EXPECT_EQ(CKR_OK, Facade::SetAttributeValue(rw, hPub, {Attr(CKA_LABEL, "PUB2", 4)}));
  EXPECT_EQ("PUB2", Value(rw, hPub, CKA_LABEL));

  std::vector<CK_OBJECT_HANDLE> found;
  ASSERT_EQ(CKR_OK, Facade::FindAll(rw, {Attr(CKA_LABEL, "COPY", 4)}, &found));
  ASSERT_EQ(1u, found.size());
  EXPECT_EQ(hCopy, found[0]);
  EXPECT_EQ("PUBLIC-VALUE", Value(rw, hCopy));
  ASSERT_EQ(CKR_OK, Facade::FindAll(ro, {}, &found));
  EXPECT_EQ(3u, found.size()) << "the read-only session is a user session too";

  Storage now = ReadImage(harness->ImagePath(0));
  ASSERT_EQ(before.files.size() + 3, now.files.size());
  size_t pub = 0, priv = 0;
  for (const Bytes& f : now.files) {
    pub += Holds(f, "PUBLIC-VALUE");
    priv += Holds(f, "PRIVATE-VALUE");
  }
  EXPECT_EQ(2u, pub) << "the source and its copy";
  EXPECT_EQ(1u, priv);

  // After logout the private object is hidden and cannot be destroyed; the copy goes.
  ASSERT_EQ(CKR_OK, Facade::Logout(rw));
  ASSERT_EQ(CKR_OK, Facade::FindAll(rw, {}, &found));
  EXPECT_EQ(found.end(), std::find(found.begin(), found.end(), hPriv));
  EXPECT_EQ(CKR_USER_NOT_LOGGED_IN, Facade::DestroyObject(rw, hPriv));
  EXPECT_EQ(CKR_SESSION_READ_ONLY, Facade::DestroyObject(ro, hCopy));
  ASSERT_EQ(CKR_OK, Facade::DestroyObject(rw, hCopy));
  ASSERT_EQ(CKR_OK, Facade::Login(rw, CKU_USER, kUserPIN));
  ASSERT_EQ(CKR_OK, Facade::DestroyObject(rw, hPriv));
  ASSERT_EQ(CKR_OK, Facade::DestroyObject(rw, hPub));
  now = ReadImage(harness->ImagePath(0));
  EXPECT_EQ(before.table, now.table) << "every data file given back";
  ASSERT_EQ(CKR_OK, Facade::Logout(rw));
}

// A token layer detached and attached again makes new tokens: the first session of each loads its
// token's objects, so an object created before any search keeps its handle when searched.
TEST_F(SessionStack, ATokenOfAReattachedLayerLoadsItsObjectsAtItsFirstSession) {
  CK_OBJECT_HANDLE hPub = 0;
  {
    const CK_ULONG rw = Open();
    ASSERT_EQ(CKR_OK, Facade::CreateObject(rw, DataTemplate(&kTrue, &kFalse, "KEPT", "ON-THE-CARD"), &hPub));
  }
  token->CloseAllSessions();
  Mgr()->ReleaseToken(token);
  DetachTokenLayer();
  Attach();
  token = Lookup();
  ASSERT_NE(nullptr, token);
  const CK_ULONG rw = Open();
  CK_OBJECT_HANDLE hNew = 0;
  ASSERT_EQ(CKR_OK, Facade::CreateObject(rw, DataTemplate(&kTrue, &kFalse, "NEW", "MADE-NOW"), &hNew));
  std::vector<CK_OBJECT_HANDLE> found;
  ASSERT_EQ(CKR_OK, Facade::FindAll(rw, {Attr(CKA_LABEL, "NEW", 3)}, &found));
  ASSERT_EQ(1u, found.size());
  EXPECT_EQ(hNew, found[0]);
  EXPECT_EQ("MADE-NOW", Value(rw, hNew));
  ASSERT_EQ(CKR_OK, Facade::FindAll(rw, {Attr(CKA_LABEL, "KEPT", 4)}, &found));
  ASSERT_EQ(1u, found.size());
  EXPECT_EQ("ON-THE-CARD", Value(rw, found[0]));
  EXPECT_EQ(CKR_OK, Facade::DestroyObject(rw, found[0]));
  EXPECT_EQ(CKR_OK, Facade::DestroyObject(rw, hNew));
}

// Another process opens sessions and creates a token object: the counters are the token's in
// every process, and this process finds the object at its next search (the object-change stamp).
TEST_F(SessionStack, TwoProcessesShareCountersAndObjects) {
  const CK_ULONG rw = Open(), ro = Open(kRO);
  CK_ULONG sessions = 0, rwSessions = 0;
  SessionCounts(token, &sessions, &rwSessions);
  EXPECT_EQ(2u, sessions);
  EXPECT_EQ(1u, rwSessions);
  std::vector<CK_OBJECT_HANDLE> found;
  ASSERT_EQ(CKR_OK, Facade::FindAll(ro, {Attr(CKA_LABEL, "CHILD", 5)}, &found));
  EXPECT_TRUE(found.empty());

  EXPECT_EQ(0, testsupport::RunChildTest("SessionStackChild.DISABLED_CountsAndCreates",
                                         {{"SESSIONSTACK_CHILD", "1"}, {"SESSIONSTACK_SESSIONS", "2"}}));
  SessionCounts(token, &sessions, &rwSessions);
  EXPECT_EQ(2u, sessions) << "the child's session went with it";
  EXPECT_EQ(1u, rwSessions);
  ASSERT_EQ(CKR_OK, Facade::FindAll(ro, {Attr(CKA_LABEL, "CHILD", 5)}, &found));
  ASSERT_EQ(1u, found.size());
  EXPECT_EQ("FROM-THE-CHILD", Value(ro, found[0]));
  ASSERT_EQ(CKR_OK, Facade::DestroyObject(rw, found[0]));
}

class SessionStackChild : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("SESSIONSTACK_CHILD") == nullptr) GTEST_SKIP() << "run by the SessionStack tests";
    Attach();
  }
  void TearDown() override { DetachTokenLayer(); }
};

TEST_F(SessionStackChild, DISABLED_CountsAndCreates) {
  IToken* pToken = Lookup();
  ASSERT_NE(nullptr, pToken);
  CK_ULONG h = 0;
  ASSERT_EQ(CKR_OK, Facade::OpenSession(pToken, kRW, &h));
  CK_ULONG sessions = 0, rwSessions = 0;
  SessionCounts(pToken, &sessions, &rwSessions);
  const CK_ULONG parent = static_cast<CK_ULONG>(std::atoi(std::getenv("SESSIONSTACK_SESSIONS")));
  EXPECT_EQ(parent + 1, sessions);
  EXPECT_EQ(2u, rwSessions);
  CK_OBJECT_HANDLE hObject = 0;
  EXPECT_EQ(CKR_OK, Facade::CreateObject(h, DataTemplate(&kTrue, &kFalse, "CHILD", "FROM-THE-CHILD"), &hObject));
  EXPECT_EQ(CKR_OK, Facade::CloseSession(h));
  Mgr()->ReleaseToken(pToken);
}

}  // namespace

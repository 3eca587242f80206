// The token's object list between two real processes over the real stack (a private pcscd, the
// virtual reader and the simulator): an object another process adds is seen after a refresh even
// when this process changed its own objects first, an object another process destroys goes from
// this process's list, and the card image holds what the list shows. A card written by the
// provider (both key pairs of a container, a certificate on one) and by token objects (data
// objects, a public-only container) loads in both processes with the real classes; the other
// process's deletions (a key, then a container object, which reloads its list) reach this one's
// list at its next refresh.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "CEngineDevice.h"
#include "CVCache/CSlotInfoShareMemory.h"
#include "CVCrypto/RsaTestKeys.h"
#include "CVKeyMgr/Device/CardLayout.h"
#include "CVKeyMgr/Device/DeviceDefs.h"
#include "CVKeyMgr/Device/IDevice.h"
#include "CVUtility/CertFixtures.h"
#include "CVUtility/Certificate/CertCache.h"
#include "ZUZudaRudiri/ContainerBase/ContainerRecord.h"
#include "ZUZudaRudiri/ContainerBase/IContainer.h"
#include "ZUZudaRudiri/Object/DataObjectRecord.h"
#include "ZUZudaRudiri/Object/IObject.h"
#include "ZUZudaRudiri/Object/ObjCertPubKey.h"
#include "ZUZudaRudiri/Object/ObjKeyPriRSA.h"
#include "ZUZudaRudiri/Object/ObjKeyPubRSA.h"
#include "ZUZudaRudiri/Object/TokenObjectLoader.h"
#include "ZUZudaRudiri/Token/CToken.h"
#include "ZUZudaRudiri/Token/ITokenPkcs11Layer.h"
#include "ZUZudaRudiri/TokenMgr/CTokenMgr.h"
#include "ZUZudaRudiri/TokenMgr/TokenLayerDllMain.h"
#include "ZUZudaRudiri/TokenObjectCard.h"
#include "engine/CardEngine.h"
#include "integration/PcscHarness.h"
#include "support/TestEnvironment.h"

namespace {

// Each suite personalises a card of its own, and the two serials differ so that the certificate
// cache, which is cleared by serial, cannot mix the two cards.
constexpr char kSerial[] = "5A6B7C8D9EAF0011";
constexpr char kProviderSerial[] = "5A6B7C8D9EAF0022";
constexpr char kSOPIN[] = "12345678";
// Eight characters, and LoggedIn passes the literal length 8 with it, so a PIN of another length
// needs a change there too.
constexpr char kUserPIN[] = "87654321";

// Sessions as the token sees them, and the object part of the layer as the sessions layer
// forwards it.
class ObjectListLayer : public ITokenPkcs11Layer {
 public:
  // Stands in for a session object: it keeps the flags given at opening and the login state the
  // token sets later. GetSessionInfo answers from these two values alone.
  struct Session {
    DWORD flags = 0, login = 0;
  };
  // The pointer handed out is a Session cast to ISession, with no ISession behind it. Only the
  // methods of this layer may look inside it, as they cast it back; a virtual call through it
  // would be undefined. The token gives it back through DestroySession, which frees it.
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
    // Maps the login state to the PKCS#11 session states: 1 gives 3 (read-write user), 2 gives 4
    // (read-write security officer), anything else 2 (read-write public). The read-only states are
    // not produced whatever the flags say, which suits this file because LoggedIn opens read-write
    // sessions.
    pInfo->dwState = s->login == 1 ? 3 : s->login == 2 ? 4 : 2;
    pInfo->dwFlags = s->flags;
    pInfo->dwDeviceError = 0;
    return CVR_OK;
  }
  // Objects go through the real loader, label and destroy functions, so the lists compared in the
  // tests are built by the same code for parent and child; only the sessions are simplified.
  CVRV LoadObjects(IToken* pToken, std::list<IObject*>* pList) override { return LoadTokenObjects(pToken, pList); }
  void GetObjectLabel(IObject* p, char* sz, DWORD n) override { GetTokenObjectLabel(p, sz, n); }
  void DestroyObject(IObject* p, BOOL bRemoveStorage) override { DestroyTokenObject(p, bRemoveStorage); }
};

// Registered by address in both suites and in the child, so it has static lifetime. Each tear-down
// registers null again.
ObjectListLayer g_layer;

ITokenMgr* Mgr() { return CTokenMgr::GetInstance(); }

// Finds the one token of the stack, or returns null unless exactly one slot is listed. The caller
// gives the token back with ReleaseToken.
IToken* Lookup() {
  BOOL bPresent = TRUE;
  DWORD ids[CV_MAX_DEV_SUM] = {};
  DWORD n = CV_MAX_DEV_SUM;
  for (int attempt = 0; attempt < 3; ++attempt) {
    // The count goes in as the capacity of ids and comes out as the number of slots, so it is set
    // again before each attempt; otherwise a first answer of 0 would leave the next call no room.
    n = CV_MAX_DEV_SUM;
    if (Mgr()->GetSlotList(CV_SLOT_FLAG_CSP | CV_SLOT_FLAG_PKCS11, &bPresent, ids, &n) == CVR_OK && n == 1) break;
  }
  if (n != 1) return nullptr;
  DWORD dwKeyType = CV_TOKEN_KEY_SLOTID;
  IToken* pToken = nullptr;
  return Mgr()->GetToken(&ids[0], &dwKeyType, &pToken) == CVR_OK ? pToken : nullptr;
}

// Opens a read-write session and logs the user in; null if either step fails. Several callers only
// check the result and drop the pointer, since they need the login and end it with
// CloseAllSessions.
ISession* LoggedIn(IToken* pToken) {
  ISession* pSession = nullptr;
  if (pToken->OpenSession(CKF_SERIAL_SESSION_ | CKF_RW_SESSION_, nullptr, nullptr, &pSession) != CKR_OK_)
    return nullptr;
  if (pToken->Login(pSession, CKU_USER_, reinterpret_cast<const BYTE*>(kUserPIN), 8) != CKR_OK_) return nullptr;
  return pSession;
}

// A token data object with this label, written to the card and handed to the token's list.
bool AddDataObject(IToken* pToken, const char* szLabel) {
  const CK_ULONG cls = CKO_DATA;
  CK_BBOOL yes = 1;
  // The class goes in with a length of 4 bytes and the value as 5 characters without a terminating
  // zero. The first test adds these 5 bytes into the record length it reads back from the card
  // image, so another value needs another sum there.
  CK_ATTRIBUTE t[] = {{CKA_CLASS, const_cast<CK_ULONG*>(&cls), 4},
                      {CKA_TOKEN, &yes, 1},
                      {CKA_LABEL, const_cast<char*>(szLabel), static_cast<CK_ULONG>(std::strlen(szLabel))},
                      {CKA_VALUE, const_cast<char*>("value"), 5}};
  CK_ULONG n = 4;
  IObject* p = nullptr;
  // CreateIObject makes the object from the template and Create then writes it to the card. Until
  // AddObject the object belongs to this function, which is why a failed Create deletes it; after
  // AddObject it is the list's and must not be deleted here.
  if (IObject::CreateIObject(pToken->GetDevice(), t, &n, &p) != CKR_OK) return false;
  if (p->Create(t, &n) != CKR_OK) {
    delete p;
    return false;
  }
  pToken->AddObject(p);
  return true;
}

// A token RSA key pair of the 1024-bit test key, labelled with its container, written to the
// card through the key objects and handed to the token's list.
bool AddKeyPair(IToken* pToken, const char* szLabel) {
  const RsaTestKey& key = TestKey(1024);
  const CK_ULONG pub = CKO_PUBLIC_KEY, pri = CKO_PRIVATE_KEY, rsa = CKK_RSA;
  CK_BBOOL yes = 1;
  // The public exponent 65537 with its highest byte first: 1 * 65536 + 0 * 256 + 1.
  const BYTE e[] = {1, 0, 1};
  // Builds one attribute and drops the const that CK_ATTRIBUTE's pointer does not accept. Only the
  // pointer is stored, so the key, the constants and the label must stay alive until both objects
  // have been created.
  auto a = [](CK_ATTRIBUTE_TYPE t, const void* pv, size_t n) {
    return CK_ATTRIBUTE{t, const_cast<void*>(pv), static_cast<CK_ULONG>(n)};
  };
  const CK_ULONG labelLen = static_cast<CK_ULONG>(std::strlen(szLabel));
  std::vector<CK_ATTRIBUTE> tPub = {a(CKA_CLASS, &pub, 4),
                                    a(CKA_KEY_TYPE, &rsa, 4),
                                    a(CKA_TOKEN, &yes, 1),
                                    a(CKA_LABEL, szLabel, labelLen),
                                    a(CKA_MODULUS, key.n.data(), key.n.size()),
                                    a(CKA_PUBLIC_EXPONENT, e, 3),
                                    a(CKA_VERIFY, &yes, 1)};
  std::vector<CK_ATTRIBUTE> tPri = {a(CKA_CLASS, &pri, 4),
                                    a(CKA_KEY_TYPE, &rsa, 4),
                                    a(CKA_TOKEN, &yes, 1),
                                    a(CKA_LABEL, szLabel, labelLen),
                                    a(CKA_MODULUS, key.n.data(), key.n.size()),
                                    a(CKA_PUBLIC_EXPONENT, e, 3),
                                    a(CKA_PRIVATE_EXPONENT, key.d.data(), key.d.size()),
                                    a(CKA_PRIME_1, key.p.data(), key.p.size()),
                                    a(CKA_PRIME_2, key.q.data(), key.q.size()),
                                    a(CKA_EXPONENT_1, key.dp.data(), key.dp.size()),
                                    a(CKA_EXPONENT_2, key.dq.data(), key.dq.size()),
                                    a(CKA_COEFFICIENT, key.qinv.data(), key.qinv.size()),
                                    a(CKA_SIGN, &yes, 1)};
  // The public half is created and listed before the private one. A failure at the private half
  // returns false but does not take the public half back, so the card and the list then hold half
  // a pair.
  for (std::vector<CK_ATTRIBUTE>* t : {&tPub, &tPri}) {
    CK_ULONG n = static_cast<CK_ULONG>(t->size());
    IObject* p = nullptr;
    if (IObject::CreateIObject(pToken->GetDevice(), t->data(), &n, &p) != CKR_OK) return false;
    if (p->Create(t->data(), &n) != CKR_OK) {
      delete p;
      return false;
    }
    pToken->AddObject(p);
  }
  return true;
}

// A multiset, because the two keys of a container share one label: with a plain set "child-pair"
// would show once and a missing key would go unnoticed.
std::multiset<std::string> Labels(const std::list<IObject*>& list) {
  std::multiset<std::string> labels;
  for (IObject* p : list) {
    char sz[65];
    GetTokenObjectLabel(p, sz, sizeof(sz));
    labels.insert(sz);
  }
  return labels;
}

// The certificate and key classes register with the object factory from their files; naming them
// links them into this program.
void LinkObjectClasses() {
  CCerificateX509::Register();
  CPublicKeyRSA::Register();
  CPrivateKeyRSA::Register();
}

// Writes two upper-case digits a byte (0x6E becomes "6E"), so that binary values can pass to the
// child in environment variables. Unhex reads them back there.
std::string Hex(const objcard::Bytes& b) {
  static const char d[] = "0123456789ABCDEF";
  std::string s;
  for (uint8_t v : b) s += {d[v >> 4], d[v & 15]};
  return s;
}
// A null pointer, as getenv gives for an unset variable, yields no bytes. A last single digit is
// dropped: "6E8" gives only 6E. The check of s[i] before s[i + 1] keeps the loop from reading past
// the terminating zero.
objcard::Bytes Unhex(const char* s) {
  objcard::Bytes b;
  for (size_t i = 0; s && s[i] && s[i + 1]; i += 2)
    b.push_back(static_cast<uint8_t>(std::stoi(std::string(s + i, 2), nullptr, 16)));
  return b;
}

// Runs one child test in a second process and returns its result, 0 for success. The DISABLED_
// prefix keeps googletest from running the children in an ordinary run, and their arguments travel
// in env.
int RunChild(const char* szTest, const std::vector<std::pair<std::string, std::string>>& env) {
  return testsupport::RunChildTest(std::string("TokenObjectListChild.DISABLED_") + szTest, env);
}

// One stack and one card serve all tests of the suite. Each test starts by asserting an empty
// object list, so each must remove what it and its child put on the card before it ends.
class TokenObjectListStack : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    harness = new integration::PcscHarness();
    std::vector<integration::SimulatedCard> cards(1);
    cards[0].args = {"--serial", kSerial, "--personalise", std::string(kSOPIN) + ":" + kUserPIN};
    // When the stack cannot start, harness goes back to null and the reason stays in skipReason.
    // SetUp tests that pointer for every test, and TearDownTestSuite uses it to leave out the
    // steps that never had their counterpart.
    if (!harness->Start(cards, &skipReason)) {
      delete harness;
      harness = nullptr;
      return;
    }
    LinkObjectClasses();
    // The layer is registered before the token layer is attached, and the manager is initialised
    // last, after the listing below has found the reader. The tear-down undoes this in the
    // opposite order.
    SetTokenPkcs11Layer(&g_layer);
    TokenLayerDllMain(nullptr, DLL_PROCESS_ATTACH);
    char names[CV_MAX_DEV_PER_TRANSPORT][CV_MAX_DEV_NAME];
    DWORD dwCount = 0;
    // A smart-card context left by an earlier service in this program is given up by the first
    // listing that meets it, so that listing may fail or come back empty. Up to three attempts are
    // made here so that this does not fall on the manager's own enumeration. A failed call sets
    // the count to 0, so a stale value cannot end the loop.
    for (int attempt = 0; attempt < 3 && dwCount != 1; ++attempt) {
      if (IDevice::EnumDevice(CV_DEV_TYPE_CCID, nullptr, names, CV_MAX_DEV_PER_TRANSPORT, &dwCount) != CVR_OK)
        dwCount = 0;
    }
    Mgr()->Initialize();
  }
  static void TearDownTestSuite() {
    if (harness) {
      // Finalize releases the tokens the manager holds, so it comes while the token layer is still
      // attached and the stack still runs. The harness is deleted last.
      Mgr()->Finalize();
      TokenLayerDllMain(nullptr, DLL_PROCESS_DETACH);
    }
    SetTokenPkcs11Layer(nullptr);
    delete harness;
    harness = nullptr;
  }
  void SetUp() override {
    if (!harness) PCSC_HARNESS_NOT_STARTED(skipReason);
  }

  // Static because googletest makes a new fixture object for each test, while the stack lasts for
  // the whole suite.
  static integration::PcscHarness* harness;
  static std::string skipReason;
};

integration::PcscHarness* TokenObjectListStack::harness = nullptr;
std::string TokenObjectListStack::skipReason;

// GetObjectList(1) refreshes from the card first, GetObjectList(0) returns the list as it stands.
// The list goes from empty to {from-parent} without a refresh, to {from-child, from-parent} with
// one, and to {from-child} once the child has destroyed the parent's object.
TEST_F(TokenObjectListStack, ChangesOfAnotherProcessReachThisOnesList) {
  IToken* pToken = Lookup();
  ASSERT_NE(nullptr, pToken);
  ISession* pSession = LoggedIn(pToken);
  ASSERT_NE(nullptr, pSession);
  ASSERT_TRUE(pToken->GetObjectList(1).empty()) << "a fresh card has no objects";

  // The other process adds an object; this one then adds one of its own before it refreshes.
  ASSERT_EQ(0, RunChild("AddsAnObject", {{"OBJLIST_ADD", "from-child"}}));
  EXPECT_TRUE(pToken->GetObjectList(0).empty()) << "no refresh, no reload";
  // The order matters: the child's change is already on the card, unseen, when this process makes
  // its own. Refreshing before this line would remove the case under test, in which the own change
  // could pass for the only one.
  ASSERT_TRUE(AddDataObject(pToken, "from-parent"));
  EXPECT_EQ((std::multiset<std::string>{"from-parent"}), Labels(pToken->GetObjectList(0)));
  EXPECT_EQ((std::multiset<std::string>{"from-child", "from-parent"}), Labels(pToken->GetObjectList(1)))
      << "the other process's object is not hidden by this one's later change";

  // The other process destroys this one's object.
  ASSERT_EQ(0, RunChild("DestroysAnObject", {{"OBJLIST_DESTROY", "from-parent"}}));
  EXPECT_EQ((std::multiset<std::string>{"from-child"}), Labels(pToken->GetObjectList(1)));
  pToken->CloseAllSessions();

  // The card image, read by the simulator's own engine: one data file in use, with the child's
  // record.
  const std::string copy = testsupport::RunFolder() + "/objlist-image.copy";
  // The engine opens a copy, so reading it does not touch the image file of the simulator that is
  // still running. Overwriting lets the test run again in the same folder.
  std::filesystem::copy_file(harness->ImagePath(0), copy, std::filesystem::copy_options::overwrite_existing);
  std::string error;
  auto engine = tokensim::CardEngine::Open(copy, tokensim::CardOptions(), &error);
  ASSERT_NE(nullptr, engine) << error;
  CEngineDevice reader(engine.get());
  ASSERT_EQ(CVR_OK, reader.Open("Calvorin SmartCard Reader 9 00 00", 0));
  ASSERT_EQ(CVR_OK, reader.SelectFile(FID_SAFEAPP));
  // One byte for each data-object file, 0 meaning free. Entry i stands for the file
  // FID_DATAOBJ_BASE + i, which is how the loop below finds the record.
  BYTE table[CV_DATAOBJ_FILE_COUNT] = {};
  DWORD n = sizeof(table);
  ASSERT_EQ(CVR_OK, reader.ReadFile(FID_DATAINFO, 0, table, &n, CV_FILE_MODE_PLAIN));
  int used = 0;
  for (DWORD i = 0; i < CV_DATAOBJ_FILE_COUNT; ++i) {
    if (table[i] == 0) continue;
    ++used;
    BYTE record[64] = {};
    // The sum is 34 bytes: 10 for the label, 5 for the value "value", 1 for a one-byte field and
    // six groups of 3 around them. A different label or value in AddDataObject changes it.
    DWORD cb = 3 + 3 + 10 + 3 + 3 + 1 + 3 + 3 + 5;  // "from-child", no application or object id
    ASSERT_EQ(CVR_OK, reader.ReadFile(static_cast<WORD>(FID_DATAOBJ_BASE + i), 0, record, &cb, CV_FILE_MODE_PLAIN));
    DataObjectParts parts;
    ASSERT_TRUE(ParseDataObjectRecord(record, cb, &parts));
    EXPECT_EQ("from-child", std::string(reinterpret_cast<const char*>(parts.label.pb), parts.label.cb));
  }
  EXPECT_EQ(1, used);

  // Clean up for the tests after this one.
  ISession* pAgain = LoggedIn(pToken);
  ASSERT_NE(nullptr, pAgain);
  // A reference to the token's own list, so every DeleteObject shortens it and the loop ends.
  // Taking the front anew each time also holds when a deletion reloads the list, which would leave
  // a stored iterator dangling.
  std::list<IObject*>& list = pToken->GetObjectList(1);
  while (!list.empty()) pToken->DeleteObject(list.front());
  pToken->CloseAllSessions();
  Mgr()->ReleaseToken(pToken);
}

// A key pair another process stores through the key objects is listed here with its card values;
// destroying its container object here deletes the container on the card.
TEST_F(TokenObjectListStack, AKeyPairOfAnotherProcessIsListedAndItsContainerDestroyed) {
  IToken* pToken = Lookup();
  ASSERT_NE(nullptr, pToken);
  ASSERT_NE(nullptr, LoggedIn(pToken));
  ASSERT_TRUE(pToken->GetObjectList(1).empty());
  ASSERT_EQ(0, RunChild("AddsAKeyPair", {{"OBJLIST_PAIR", "child-pair"}}));
  std::list<IObject*>& list = pToken->GetObjectList(1);
  ASSERT_EQ(3u, list.size());
  // Copied so that the objects can be reached by position: the container object first, then the
  // public key, then the private key. The pointers hold only until the container is deleted below,
  // which reloads the list.
  std::vector<IObject*> v(list.begin(), list.end());
  EXPECT_EQ((std::multiset<std::string>{"CONTAINER", "child-pair", "child-pair"}), Labels(list));
  ASSERT_NE(nullptr, dynamic_cast<CPublicKeyRSA*>(v[1]));
  ASSERT_NE(nullptr, dynamic_cast<CPrivateKeyRSA*>(v[2]));
  // Both keys read the modulus of the card's public-key file (the child's key: 6E 80, then the
  // 128 bytes of the modulus).
  BYTE fidBytes[2] = {};
  CK_ATTRIBUTE fid = {CKA_CV_OBJECT_FID, fidBytes, 2};
  const CK_ULONG one = 1;
  // The object itself names its card file; the two bytes are copied into a WORD and used to read
  // that file directly. The keys are thus compared with what the card holds, not with the test
  // key.
  ASSERT_EQ(CKR_OK, v[1]->GetAttributeValue(&fid, &one));
  WORD wFid = 0;
  std::memcpy(&wFid, fidBytes, 2);
  BYTE file[130] = {};
  DWORD cb = sizeof(file);
  ASSERT_EQ(CVR_OK, pToken->GetDevice()->ReadFile(wFid, 0, file, &cb, CV_FILE_MODE_PLAIN));
  ASSERT_EQ(0x6E, file[0]);
  const Bytes cardModulus(file + 2, file + 130);
  for (IObject* p : {v[1], v[2]}) {
    // The buffer is larger than the 128 bytes expected. The call puts the real length in
    // ulValueLen, and the comparison uses it, so a modulus of the wrong length fails too.
    BYTE modulus[256] = {};
    CK_ATTRIBUTE a = {CKA_MODULUS, modulus, sizeof(modulus)};
    ASSERT_EQ(CKR_OK, p->GetAttributeValue(&a, &one));
    EXPECT_EQ(cardModulus, Bytes(modulus, modulus + a.ulValueLen));
  }
  // Starts at 0, so the 1 expected below has to come from the object, which was loaded from what
  // the child stored.
  CK_BBOOL sign = 0;
  CK_ATTRIBUTE a = {CKA_SIGN, &sign, 1};
  ASSERT_EQ(CKR_OK, v[2]->GetAttributeValue(&a, &one));
  EXPECT_EQ(1, sign) << "the key information kept on the card";

  pToken->DeleteObject(v[0]);
  EXPECT_TRUE(pToken->GetObjectList(0).empty()) << "reloaded without the container";
  // Asks for the container by name as well, because an empty object list alone would not show that
  // the container itself is gone.
  EXPECT_EQ(CVR_CONTAINER_NOT_FOUND, pToken->FindContainer("child-pair"));
  pToken->CloseAllSessions();
  Mgr()->ReleaseToken(pToken);
}

// A card of its own, written by the provider and by token objects.
class TokenObjectListProviderStack : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    harness = new integration::PcscHarness();
    std::vector<integration::SimulatedCard> cards(1);
    cards[0].args = {"--serial", kProviderSerial, "--personalise", std::string(kSOPIN) + ":" + kUserPIN};
    if (!harness->Start(cards, &skipReason)) {
      delete harness;
      harness = nullptr;
      return;
    }
    LinkObjectClasses();
    SetTokenPkcs11Layer(&g_layer);
    TokenLayerDllMain(nullptr, DLL_PROCESS_ATTACH);
    char names[CV_MAX_DEV_PER_TRANSPORT][CV_MAX_DEV_NAME];
    DWORD dwCount = 0;
    for (int attempt = 0; attempt < 3 && dwCount != 1; ++attempt) {
      if (IDevice::EnumDevice(CV_DEV_TYPE_CCID, nullptr, names, CV_MAX_DEV_PER_TRANSPORT, &dwCount) != CVR_OK)
        dwCount = 0;
    }
    Mgr()->Initialize();
  }
  static void TearDownTestSuite() {
    if (harness) {
      // The slot block lives as long as the program, so the slot of this reader is removed; a
      // later suite using the same reader name would otherwise meet this card's token. It is done
      // while the harness still exists, as the reader name comes from it.
      uint32_t slot = 0;
      CSlotInfoShareMemory* block = CSlotInfoShareMemory::GetInstance();
      if (block->FindSlotByDevName(harness->ReaderName(0).c_str(), &slot)) block->RemoveSlot(slot);
      Mgr()->Finalize();
      TokenLayerDllMain(nullptr, DLL_PROCESS_DETACH);
    }
    SetTokenPkcs11Layer(nullptr);
    delete harness;
    harness = nullptr;
  }
  void SetUp() override {
    if (!harness) PCSC_HARNESS_NOT_STARTED(skipReason);
  }

  static integration::PcscHarness* harness;
  static std::string skipReason;
};

integration::PcscHarness* TokenObjectListProviderStack::harness = nullptr;
std::string TokenObjectListProviderStack::skipReason;

TEST_F(TokenObjectListProviderStack, ProviderCardLoadsInBothProcessesAndTheirDeletionsMeet) {
  certfixtures::ScopedStoreRoot store;
  // Cleared before and after, so that no certificate cached under this serial by an earlier run
  // reaches the checks and none is left behind. The card itself is not emptied: a second test in
  // this suite would fail at the assertion of an empty list.
  ClearCertCache(kProviderSerial);
  IToken* pToken = Lookup();
  ASSERT_NE(nullptr, pToken);
  ISession* pSession = LoggedIn(pToken);
  ASSERT_NE(nullptr, pSession);
  ASSERT_TRUE(pToken->GetObjectList(1).empty()) << "a fresh card has no objects";

  objcard::WrittenCard written;
  objcard::WriteCard(pToken, pToken->GetDevice(), kUserPIN, &written);
  // A failed ASSERT inside a helper returns only from that helper, so the test has to ask for it
  // before going on with a half-written card.
  ASSERT_FALSE(HasFatalFailure());
  // Written past the list (as another program would): this process loads them itself.
  CToken* pCToken = dynamic_cast<CToken*>(pToken);
  ASSERT_NE(nullptr, pCToken);
  EXPECT_EQ(CVR_OK, pCToken->LoadObjects());
  // Read without a refresh, so the check sees what LoadObjects itself produced.
  objcard::CheckList(pToken->GetObjectList(0), objcard::ExpectedObjects(written));

  // The other process loads the same objects and deletes the signature key's private half, then the
  // public-only container's object.
  ASSERT_EQ(0, RunChild("LoadsAndDeletes", {{"OBJLIST_PAIR", std::to_string(written.pairIndex)},
                                            {"OBJLIST_PUBLIC", std::to_string(written.publicIndex)},
                                            {"OBJLIST_PUBLIC_K", std::to_string(written.publicK)},
                                            {"OBJLIST_CERT", Hex(written.exchangeCert)},
                                            {"OBJLIST_EXCH_N", Hex(written.exchangeN)},
                                            {"OBJLIST_SIG_N", Hex(written.signatureN)},
                                            {"OBJLIST_PUB_N", Hex(written.publicN)}}));
  EXPECT_EQ(objcard::ExpectedObjects(written).size(), pToken->GetObjectList(0).size()) << "no refresh, no reload";
  // The two false arguments leave out the signature private key and the public-only container, the
  // two things the child has deleted.
  objcard::CheckList(pToken->GetObjectList(1), objcard::ExpectedObjects(written, false, false));
  pToken->CloseAllSessions();

  // The card image, read by the simulator's own engine.
  const std::string copy = testsupport::RunFolder() + "/objlist-provider-image.copy";
  std::filesystem::copy_file(harness->ImagePath(0), copy, std::filesystem::copy_options::overwrite_existing);
  std::string error;
  auto engine = tokensim::CardEngine::Open(copy, tokensim::CardOptions(), &error);
  ASSERT_NE(nullptr, engine) << error;
  CEngineDevice reader(engine.get());
  ASSERT_EQ(CVR_OK, reader.Open("Calvorin SmartCard Reader 9 00 00", 0));
  ASSERT_EQ(CVR_OK, reader.SelectFile(FID_SAFEAPP));
  objcard::CheckCardImage(&reader, written, false, false);

  ClearCertCache(kProviderSerial);
  Mgr()->ReleaseToken(pToken);
}

// ---- Children: the other process ----------------------------------------------------------------

class TokenObjectListChild : public ::testing::Test {
 protected:
  void SetUp() override {
    // A child test needs its variable from the parent, so it skips when someone runs the disabled
    // tests by hand. LoadsAndDeletes shares OBJLIST_PAIR with AddsAKeyPair and is let through by
    // it. No harness is started here: the stack is the parent's.
    if (std::getenv("OBJLIST_ADD") == nullptr && std::getenv("OBJLIST_DESTROY") == nullptr &&
        std::getenv("OBJLIST_PAIR") == nullptr)
      GTEST_SKIP() << "run by the TokenObjectListStack tests";
    LinkObjectClasses();
    SetTokenPkcs11Layer(&g_layer);
    TokenLayerDllMain(nullptr, DLL_PROCESS_ATTACH);
    Mgr()->Initialize();
  }
  void TearDown() override {
    Mgr()->Finalize();
    TokenLayerDllMain(nullptr, DLL_PROCESS_DETACH);
    SetTokenPkcs11Layer(nullptr);
  }
};

TEST_F(TokenObjectListChild, DISABLED_AddsAnObject) {
  IToken* pToken = Lookup();
  ASSERT_NE(nullptr, pToken);
  ASSERT_NE(nullptr, LoggedIn(pToken));
  EXPECT_TRUE(AddDataObject(pToken, std::getenv("OBJLIST_ADD")));
  pToken->CloseAllSessions();
  Mgr()->ReleaseToken(pToken);
}

TEST_F(TokenObjectListChild, DISABLED_DestroysAnObject) {
  IToken* pToken = Lookup();
  ASSERT_NE(nullptr, pToken);
  ASSERT_NE(nullptr, LoggedIn(pToken));
  const std::string label = std::getenv("OBJLIST_DESTROY");
  std::list<IObject*>& list = pToken->GetObjectList(1);
  EXPECT_EQ(2u, list.size()) << "the first session loaded both objects";
  IObject* pFound = nullptr;
  for (IObject* p : list) {
    char sz[65];
    GetTokenObjectLabel(p, sz, sizeof(sz));
    if (label == sz) pFound = p;
  }
  ASSERT_NE(nullptr, pFound);
  // Deleted after the loop and not inside it, since the deletion changes the list being walked.
  pToken->DeleteObject(pFound);
  pToken->CloseAllSessions();
  Mgr()->ReleaseToken(pToken);
}

TEST_F(TokenObjectListChild, DISABLED_AddsAKeyPair) {
  IToken* pToken = Lookup();
  ASSERT_NE(nullptr, pToken);
  ASSERT_NE(nullptr, LoggedIn(pToken));
  EXPECT_TRUE(AddKeyPair(pToken, std::getenv("OBJLIST_PAIR")));
  pToken->CloseAllSessions();
  Mgr()->ReleaseToken(pToken);
}

TEST_F(TokenObjectListChild, DISABLED_LoadsAndDeletes) {
  objcard::WrittenCard written;
  // Rebuilds the parent's record of what it wrote, so both processes check against the same
  // expectation. The three numbers go straight from getenv to atoi, so all three variables must be
  // set.
  written.pairIndex = static_cast<BYTE>(std::atoi(std::getenv("OBJLIST_PAIR")));
  written.publicIndex = static_cast<BYTE>(std::atoi(std::getenv("OBJLIST_PUBLIC")));
  written.publicK = static_cast<BYTE>(std::atoi(std::getenv("OBJLIST_PUBLIC_K")));
  written.exchangeCert = Unhex(std::getenv("OBJLIST_CERT"));
  written.exchangeN = Unhex(std::getenv("OBJLIST_EXCH_N"));
  written.signatureN = Unhex(std::getenv("OBJLIST_SIG_N"));
  written.publicN = Unhex(std::getenv("OBJLIST_PUB_N"));
  IToken* pToken = Lookup();
  ASSERT_NE(nullptr, pToken);
  ASSERT_NE(nullptr, LoggedIn(pToken));
  std::list<IObject*>& list = pToken->GetObjectList(1);
  objcard::CheckList(list, objcard::ExpectedObjects(written));
  ASSERT_FALSE(HasFatalFailure());

  // A key goes alone: the other objects stay the same objects.
  IObject* pSigPrivate =
      objcard::FindObject(list, CKO_PRIVATE_KEY, static_cast<WORD>(FID_PRIKEY_BASE + 2 * written.pairIndex + 1));
  // The file looked for is FID_PRIKEY_BASE + 2 * pairIndex + 1: two private-key files for each
  // container, the + 1 choosing the signature half. For pairIndex 1 that is base + 3.
  ASSERT_NE(nullptr, pSigPrivate);
  // Handles, not pointers, are kept, as a new object could get the address of a freed one.
  // Comparing the vectors also checks that the order has not changed.
  std::vector<CK_OBJECT_HANDLE> kept;
  for (IObject* p : list)
    if (p != pSigPrivate) kept.push_back(p->GetHandle());
  pToken->DeleteObject(pSigPrivate);
  std::vector<CK_OBJECT_HANDLE> after;
  for (IObject* p : list) after.push_back(p->GetHandle());
  EXPECT_EQ(kept, after);
  objcard::CheckList(list, objcard::ExpectedObjects(written, false));

  // A container object reloads the list: its container and its key are gone, the others are new
  // objects.
  IObject* pBox = objcard::FindObject(list, CKO_DATA, static_cast<WORD>(written.publicIndex + 1));
  // A container object is a data object whose file id is the container index plus one, so index 0
  // is found under 1.
  ASSERT_NE(nullptr, pBox);
  pToken->DeleteObject(pBox);
  objcard::CheckList(list, objcard::ExpectedObjects(written, false, false));
  ASSERT_FALSE(list.empty());
  // The first object's handle is not among those noted before the deletion, so the objects were
  // built anew; a list changed in place would still start with an old handle.
  EXPECT_EQ(after.end(), std::find(after.begin(), after.end(), list.front()->GetHandle())) << "reloaded";
  pToken->CloseAllSessions();
  Mgr()->ReleaseToken(pToken);
}

}  // namespace

// PKCS#11 sessions over a simulated card, driven through the test front end in handles: the state
// table, the SO PIN copy, login, logout, PIN initialisation and change with their card commands,
// and the object operations with the access rules of every path (search, handles, attributes,
// destruction, copies), checked against the card's own files.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "CVCache/CPKCSObjectChangeEventShareMemory.h"
#include "CVKeyMgr/Device/CardLayout.h"
#include "CVKeyMgr/Device/IDevice.h"
#include "CVPlatform/WinBase.h"
#include "SessionFacade.h"
#include "TokenTestSupport.h"
#include "ZUZudaRudiri/Object/DataObjectRecord.h"
#include "ZUZudaRudiri/Object/IObject.h"
#include "ZUZudaRudiri/Object/TokenObjectLoader.h"
#include "ZUZudaRudiri/Session/CPkcs11Layer.h"
#include "ZUZudaRudiri/Session/CSession.h"
#include "ZUZudaRudiri/TokenMgr/CTokenMgr.h"
#include "ZUZudaRudiri/TokenMgr/TokenLayerDllMain.h"

namespace {

using namespace tokentest;
using sessiontest::Attr;
using sessiontest::Facade;

constexpr CK_FLAGS kRW = CKF_SERIAL_SESSION | CKF_RW_SESSION;
constexpr CK_FLAGS kRO = CKF_SERIAL_SESSION;
const CK_ULONG kData = CKO_DATA;
const CK_BBOOL kTrue = 1, kFalse = 0;

CK_ULONG State(CK_ULONG hSession) {
  CK_SESSION_INFO info = {};
  EXPECT_EQ(CKR_OK, Facade::GetSessionInfo(hSession, &info));
  return info.state;
}

CSession* Of(CK_ULONG hSession) { return dynamic_cast<CSession*>(Facade::Session(hSession)); }

// A data object template: token or session object, private or public, with a label and a value.
std::vector<CK_ATTRIBUTE> DataTemplate(const CK_BBOOL* pToken, const CK_BBOOL* pPrivate, const char* label,
                                       const char* value) {
  return {Attr(CKA_CLASS, &kData, 4), Attr(CKA_TOKEN, pToken, 1), Attr(CKA_PRIVATE, pPrivate, 1),
          Attr(CKA_LABEL, label, static_cast<CK_ULONG>(std::strlen(label))),
          Attr(CKA_VALUE, value, static_cast<CK_ULONG>(std::strlen(value)))};
}

// A token object of any class with no storage: it counts its destructions, so a table can tell a
// destroyed object from one that stays.
class FakeObject : public IObject {
 public:
  FakeObject(CK_OBJECT_CLASS ulClass, CK_BBOOL bPrivate, int* pDestroyed)
      : m_ulClass(ulClass), m_bPrivate(bPrivate), m_pDestroyed(pDestroyed) {
    m_hObject = CTokenMgr::GetInstance()->AddObjectHandle(this);
  }
  ~FakeObject() override { CTokenMgr::GetInstance()->RemoveObjectHandle(m_hObject); }
  void Destroy() override {
    ++*m_pDestroyed;
    delete this;
  }
  bool Match(const CK_ATTRIBUTE*, const CK_ULONG* pulCount) override { return pulCount == nullptr || *pulCount == 0; }
  CK_RV GetIKey(IKey**) override { return CKR_GENERAL_ERROR; }
  CK_RV Create(const CK_ATTRIBUTE*, const CK_ULONG*) override { return CKR_GENERAL_ERROR; }
  CK_RV Generate(const CK_ATTRIBUTE*, const CK_ULONG*) override { return CKR_GENERAL_ERROR; }
  CK_RV CreateWithoutValue(const CK_ATTRIBUTE*, const CK_ULONG*) override { return CKR_GENERAL_ERROR; }
  CK_RV Copy(const CK_ATTRIBUTE*, const CK_ULONG*, IObject**) override { return CKR_GENERAL_ERROR; }
  CK_RV GetObjectSize(CK_ULONG*) override { return CKR_GENERAL_ERROR; }
  CK_RV GetAttributeValue(CK_ATTRIBUTE* pTemplate, const CK_ULONG* pulCount) override {
    for (CK_ULONG i = 0; i < *pulCount; ++i) {
      const CK_BBOOL bToken = CK_TRUE;
      if (pTemplate[i].type == CKA_CLASS)
        std::memcpy(pTemplate[i].pValue, &m_ulClass, 4);
      else if (pTemplate[i].type == CKA_TOKEN)
        std::memcpy(pTemplate[i].pValue, &bToken, 1);
      else if (pTemplate[i].type == CKA_PRIVATE)
        std::memcpy(pTemplate[i].pValue, &m_bPrivate, 1);
      else
        return CKR_ATTRIBUTE_TYPE_INVALID;
    }
    return CKR_OK;
  }
  CK_RV SetAttributeValue(const CK_ATTRIBUTE*, const CK_ULONG*) override { return CKR_OK; }
  CK_OBJECT_HANDLE GetHandle() override { return m_hObject; }

 private:
  CK_OBJECT_CLASS m_ulClass;
  CK_BBOOL m_bPrivate;
  int* m_pDestroyed;
  CK_OBJECT_HANDLE m_hObject;
};

class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ForgetSerial(kSerial);
    PrepareDevCache(kSerial);
    PrepareFormatInfo(kSerial, 3);
    SetTokenPkcs11Layer(CPkcs11Layer::Instance());
    // The block through which the token learns that its objects changed elsewhere.
    CPKCSObjectChangeEventShareMemory::GetInstance()->Create();
    token = MakeToken(card);
    device.reset(card.NewDevice());
    // As the first session of a process does: the list built from the card (this token is new,
    // while the stamp is of the tokens that earlier tests made).
    token->GetObjectList(1);
  }
  void TearDown() override {
    token->CloseAllSessions();
    token->ClearObjects();
    token->Release();
    SetTokenPkcs11Layer(nullptr);
    ForgetSerial(kSerial);
  }

  CK_ULONG Open(CK_FLAGS flags = kRW) {
    CK_ULONG h = 0;
    EXPECT_EQ(CKR_OK, Facade::OpenSession(token, flags, &h));
    return h;
  }

  // The data-object table and every data file, as one image of the card's object storage.
  std::vector<Bytes> ObjectStorage() {
    std::vector<Bytes> image = {card.File(FID_DATAINFO)};
    for (WORD i = 0; i < CV_DATAOBJ_FILE_COUNT; ++i)
      image.push_back(card.File(static_cast<WORD>(FID_DATAOBJ_BASE + i)));
    return image;
  }
  size_t UsedDataFiles() {
    const Bytes t = card.File(FID_DATAINFO);
    return static_cast<size_t>(std::count(t.begin(), t.begin() + std::min<size_t>(t.size(), CV_DATAOBJ_FILE_COUNT), 1));
  }
  std::string Value(CK_ULONG hSession, CK_OBJECT_HANDLE hObject) {
    std::vector<CK_BYTE> v;
    EXPECT_EQ(CKR_OK, Facade::ReadAttribute(hSession, hObject, CKA_VALUE, &v));
    return std::string(v.begin(), v.end());
  }
  bool InTokenList(CK_OBJECT_HANDLE hObject) {
    for (IObject* p : token->GetObjectList(0))
      if (p->GetHandle() == hObject) return true;
    return false;
  }
  DWORD UserTries() {
    DWORD n = 0;
    EXPECT_EQ(CVR_OK, device->GetUserPINRetry(&n));
    return n;
  }
  void Fault(const char* matchHex, uint16_t sw) {
    tokensim::Fault f;
    f.kind = tokensim::FaultKind::StatusWord;
    for (size_t i = 0; matchHex[i] && matchHex[i + 1]; i += 2)
      f.match.push_back(static_cast<uint8_t>(std::stoi(std::string(matchHex + i, 2), nullptr, 16)));
    f.sw = sw;
    card.engine->AddFault(f);
  }

  Card card;
  CToken* token = nullptr;
  std::unique_ptr<SimDevice> device;
};

// ---- Session states and the SO PIN copy --------------------------------------------------------------

TEST_F(SessionTest, StateTableAndFixedAnswers) {
  struct Row {
    CK_FLAGS flags;
    DWORD login;
    CK_RV rv;
    CK_STATE state;
  } rows[] = {
      {kRO, 0, CKR_OK, CKS_RO_PUBLIC_SESSION},
      {kRW, 0, CKR_OK, CKS_RW_PUBLIC_SESSION},
      {kRO, 1, CKR_OK, CKS_RO_USER_FUNCTIONS},
      {kRW, 1, CKR_OK, CKS_RW_USER_FUNCTIONS},
      {kRO, 2, CKR_ARGUMENTS_BAD, CKS_RO_USER_FUNCTIONS},
      {kRW, 2, CKR_OK, CKS_RW_SO_FUNCTIONS},
      {kRW, 3, CKR_ARGUMENTS_BAD, CKS_RW_SO_FUNCTIONS},
  };
  CSession ro(token), rw(token);
  ro.Init(kRO);
  rw.Init(kRW);
  for (const Row& row : rows) {
    CSession& s = row.flags == kRO ? ro : rw;
    EXPECT_EQ(row.rv, s.SetLoginState(row.login)) << row.flags << " " << row.login;
    EXPECT_EQ(row.state, s.GetInfo().state) << "a refused state leaves the one before";
  }
  EXPECT_EQ(1u, rw.GetSlotID());
  EXPECT_NE(0u, rw.GetHandle());
  EXPECT_EQ(&rw, CTokenMgr::GetInstance()->GetSession(rw.GetHandle()));
  EXPECT_EQ(1u, rw.Reserved());
  EXPECT_EQ(CKR_FUNCTION_NOT_SUPPORTED, rw.GetOperationState(nullptr, nullptr));
  EXPECT_EQ(CKR_FUNCTION_NOT_SUPPORTED, rw.SetOperationState(nullptr, 0, 0, 0));
  EXPECT_EQ(CKR_ARGUMENTS_BAD, rw.GetSessionInfo(nullptr));
  rw.SetDeviceError(1);
  CK_SESSION_INFO info;
  EXPECT_EQ(CKR_DEVICE_REMOVED, rw.GetSessionInfo(&info));
  token->SetRemoved();
  EXPECT_EQ(CVR_NO_DEVICE, rw.GetSessionInfo(&info));
  const CK_OBJECT_HANDLE h = rw.GetHandle();
  { CSession gone(token); }
  EXPECT_EQ(&rw, CTokenMgr::GetInstance()->GetSession(h));
}

// The copy is the PIN padded to whole blocks (PKCS#5 style) and enciphered with two-key triple DES
// in ECB mode under 16 random bytes from the card; OpenSSL deciphers it.
TEST_F(SessionTest, PinHolderLayoutLengthsAndDamage) {
  SessionPinHolder holder;
  EXPECT_EQ(CVR_DATA_INVALID, holder.SavePin(reinterpret_cast<const BYTE*>("12345678"), 8)) << "no device";
  holder.SetDevice(device.get());
  struct Case {
    const char* pin;
    DWORD padded;
  } cases[] = {{"1234567", 8}, {"12345678", 16}, {"1234567890123456", 24}};
  for (const Case& c : cases) {
    const DWORD len = static_cast<DWORD>(std::strlen(c.pin));
    card.ClearLog();
    ASSERT_EQ(CVR_OK, holder.SavePin(reinterpret_cast<const BYTE*>(c.pin), len));
    EXPECT_EQ(1u, card.CountCommands("0084000010")) << "16 bytes of the card's randomness";
    EXPECT_EQ(c.padded, holder.GetPaddedLen());
    EXPECT_EQ(len, holder.GetPinLen());
    // OpenSSL's two-key triple DES is K1 K2 K1 as three 8-byte keys.
    BYTE key3[24];
    std::memcpy(key3, holder.GetKey(), 16);
    std::memcpy(key3 + 16, holder.GetKey(), 8);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    ASSERT_EQ(1, EVP_DecryptInit_ex(ctx, EVP_des_ede3_ecb(), nullptr, key3, nullptr));
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    BYTE plain[32];
    int n = 0;
    ASSERT_EQ(1, EVP_DecryptUpdate(ctx, plain, &n, holder.GetCipher(), static_cast<int>(c.padded)));
    EVP_CIPHER_CTX_free(ctx);
    ASSERT_EQ(static_cast<int>(c.padded), n);
    EXPECT_EQ(0, std::memcmp(plain, c.pin, len));
    for (DWORD i = len; i < c.padded; ++i) EXPECT_EQ(c.padded - len, plain[i]);
    BYTE out[16] = {};
    DWORD outLen = 0;
    EXPECT_EQ(CVR_OK, holder.GetPin(nullptr, &outLen));
    EXPECT_EQ(len, outLen);
    EXPECT_EQ(CVR_OK, holder.GetPin(out, &outLen));
    EXPECT_EQ(std::string(c.pin), std::string(reinterpret_cast<char*>(out), outLen));
  }
  EXPECT_EQ(CVR_DATA_INVALID, holder.SavePin(reinterpret_cast<const BYTE*>("12345678901234567"), 17));
  ASSERT_EQ(CVR_OK, holder.SavePin(reinterpret_cast<const BYTE*>("12345678"), 8));
  // A changed last block deciphers to a padding that does not fit.
  const_cast<BYTE*>(holder.GetCipher())[15] ^= 0x5A;
  BYTE out[16];
  DWORD outLen = sizeof(out);
  EXPECT_EQ(CVR_GENERAL_FAILURE, holder.GetPin(out, &outLen));
  holder.Clear();
  EXPECT_EQ(CVR_DATA_INVALID, holder.GetPin(nullptr, &outLen));
  const BYTE zero[32] = {};
  EXPECT_EQ(0, std::memcmp(zero, holder.GetCipher(), 32));
  EXPECT_EQ(0, std::memcmp(zero, holder.GetKey(), 16));
  EXPECT_EQ(nullptr, holder.GetDevice());
}

// ---- Login, logout, PIN initialisation and change ----------------------------------------------------------

TEST_F(SessionTest, SOLoginStatesAndPinInitialisation) {
  const CK_ULONG a = Open(), b = Open();
  EXPECT_EQ(CKR_USER_NOT_LOGGED_IN, Facade::InitPIN(a, "12345")) << "state 2, before the length";
  ASSERT_EQ(CKR_OK, Facade::Login(a, CKU_SO, kSOPIN));
  EXPECT_EQ(CKS_RW_SO_FUNCTIONS, State(a));
  EXPECT_EQ(CKS_RW_SO_FUNCTIONS, State(b));
  EXPECT_EQ(CVR_DATA_INVALID, Facade::InitPIN(b, "11223344")) << "the SO logged in through the other session";
  EXPECT_EQ(CKR_PIN_LEN_RANGE, Facade::InitPIN(a, "12345"));
  EXPECT_EQ(CKR_PIN_LEN_RANGE, Facade::InitPIN(a, "12345678901234567"));
  EXPECT_EQ(0u, card.CountCommands("8424"));

  // Burn a user try first: the initialisation gives the new PIN its whole count again.
  ASSERT_EQ(CKR_OK, Facade::Logout(a));
  EXPECT_EQ(CKR_PIN_INCORRECT, Facade::Login(a, CKU_USER, "00000000"));
  const DWORD dwTries = UserTries();
  ASSERT_EQ(CKR_OK, Facade::Login(a, CKU_SO, kSOPIN));
  card.ClearLog();
  ASSERT_EQ(CKR_OK, Facade::InitPIN(a, "11223344"));
  EXPECT_EQ(1u, card.CountCommands("842400013C"));
  EXPECT_GT(UserTries(), dwTries);
  ASSERT_EQ(CKR_OK, Facade::Logout(a));
  EXPECT_EQ(CKR_OK, Facade::Login(b, CKU_USER, "11223344"));
  EXPECT_EQ(CKS_RW_USER_FUNCTIONS, State(a));
  EXPECT_EQ(CKR_USER_NOT_LOGGED_IN, Facade::InitPIN(a, "11223344")) << "state 3";

  // A new read-write session starts public, whoever is logged in, until the next push.
  const CK_ULONG c = Open();
  EXPECT_EQ(CKS_RW_PUBLIC_SESSION, State(c));
}

TEST_F(SessionTest, LogoutEmptiesEverySessionsPinCopyAndSendsNothing) {
  const CK_ULONG a = Open(), b = Open();
  ASSERT_EQ(CKR_OK, Facade::Login(a, CKU_SO, kSOPIN));
  EXPECT_EQ(8u, Of(a)->GetPinHolder().GetPinLen());
  card.ClearLog();
  ASSERT_EQ(CKR_OK, Facade::Logout(b)) << "the login state is the token's";
  EXPECT_TRUE(card.Commands().empty()) << "logout sends nothing to the card";
  EXPECT_EQ(0u, Of(a)->GetPinHolder().GetPinLen());
  EXPECT_EQ(nullptr, Of(a)->GetPinHolder().GetDevice());
  EXPECT_EQ(CKS_RW_PUBLIC_SESSION, State(a));
  EXPECT_EQ(CKR_USER_NOT_LOGGED_IN, Facade::Logout(a));
  // The next SO login through b: a has no copy to send, stale or not.
  ASSERT_EQ(CKR_OK, Facade::Login(b, CKU_SO, kSOPIN));
  card.ClearLog();
  EXPECT_EQ(CVR_DATA_INVALID, Facade::InitPIN(a, "11223344"));
  EXPECT_EQ(0u, card.CountCommands("8424"));
}

TEST_F(SessionTest, UnblockAnswersAreMapped) {
  struct Case {
    uint16_t sw;
    CK_RV rv;
  } cases[] = {{0x63C0, CVR_PIN_LOCKED}, {0x63C3, CVR_PIN_INCORRECT}, {0x6983, CVR_PIN_LOCKED}};
  const CK_ULONG a = Open();
  ASSERT_EQ(CKR_OK, Facade::Login(a, CKU_SO, kSOPIN));
  for (const Case& c : cases) {
    card.engine->ClearFaults();
    Fault("8424", c.sw);
    EXPECT_EQ(c.rv, Facade::InitPIN(a, "11223344")) << std::hex << c.sw;
  }
}

TEST_F(SessionTest, SetPINChecksAndTargets) {
  const CK_ULONG ro = Open(kRO);
  EXPECT_EQ(CKR_PIN_LEN_RANGE, Facade::SetPIN(ro, kUserPIN, "12345")) << "the length before the state";
  EXPECT_EQ(CKR_PIN_LEN_RANGE, Facade::SetPIN(ro, "12345678901234567", "11223344"));
  EXPECT_EQ(CKR_SESSION_READ_ONLY, Facade::SetPIN(ro, kUserPIN, "11223344"));
  ASSERT_EQ(CKR_OK, Facade::CloseSession(ro));

  // Public read-write and user sessions change the user PIN; the SO copy stays empty.
  const CK_ULONG a = Open(), b = Open();
  ASSERT_EQ(CKR_OK, Facade::SetPIN(a, kUserPIN, "22334455"));
  ASSERT_EQ(CKR_OK, Facade::Login(a, CKU_USER, "22334455"));
  // An SO login the token refuses still records the SO type; the session is a user session and
  // changes the user PIN.
  EXPECT_EQ(CKR_USER_ANOTHER_ALREADY_LOGGED_IN, Facade::Login(a, CKU_SO, kSOPIN));
  EXPECT_EQ(CKU_SO, Of(a)->GetUserType());
  ASSERT_EQ(CKR_OK, Facade::SetPIN(a, "22334455", "33445566"));
  EXPECT_EQ(0u, Of(a)->GetPinHolder().GetPinLen());
  ASSERT_EQ(CKR_OK, Facade::Logout(a));
  EXPECT_EQ(CKR_PIN_INCORRECT, Facade::Login(a, CKU_SO, "33445566")) << "the SO PIN did not change";
  ASSERT_EQ(CKR_OK, Facade::Login(a, CKU_USER, "33445566"));
  ASSERT_EQ(CKR_OK, Facade::Logout(a));

  // In the SO state the SO PIN changes, also from a session whose copy was empty (b): the change
  // is a success, b now holds the new PIN and a's old copy is gone.
  ASSERT_EQ(CKR_OK, Facade::Login(a, CKU_SO, kSOPIN));
  ASSERT_EQ(CKR_OK, Facade::SetPIN(b, kSOPIN, "99887766"));
  EXPECT_EQ(0u, Of(a)->GetPinHolder().GetPinLen());
  BYTE pin[16];
  DWORD len = sizeof(pin);
  ASSERT_EQ(CVR_OK, Of(b)->GetPinHolder().GetPin(pin, &len));
  EXPECT_EQ("99887766", std::string(reinterpret_cast<char*>(pin), len));
  EXPECT_EQ(CVR_DATA_INVALID, Facade::InitPIN(a, "44556677"));
  EXPECT_EQ(CKR_OK, Facade::InitPIN(b, "44556677"));
  ASSERT_EQ(CKR_OK, Facade::Logout(b));
  EXPECT_EQ(CKR_OK, Facade::Login(a, CKU_SO, "99887766"));
  ASSERT_EQ(CKR_OK, Facade::SetPIN(a, "99887766", kSOPIN));
  ASSERT_EQ(CKR_OK, Facade::Logout(a));
  EXPECT_EQ(CKR_OK, Facade::Login(a, CKU_USER, "44556677"));
}

// ---- Objects -------------------------------------------------------------------------------------------

TEST_F(SessionTest, CreationFollowsTheSessionStateBeforeAnyCardWrite) {
  const CK_ULONG ro = Open(kRO);
  const std::vector<Bytes> before = ObjectStorage();
  CK_OBJECT_HANDLE h = 99;
  card.ClearLog();
  EXPECT_EQ(CKR_SESSION_READ_ONLY, Facade::CreateObject(ro, DataTemplate(&kTrue, &kFalse, "T", "V"), &h));
  EXPECT_EQ(0u, h);
  EXPECT_EQ(0u, card.CountCommands("00D6")) << "nothing written";
  EXPECT_EQ(0u, card.CountCommands("80E0")) << "no file made";
  const CK_ULONG rw = Open();
  EXPECT_EQ(CKR_USER_NOT_LOGGED_IN, Facade::CreateObject(rw, DataTemplate(&kTrue, &kTrue, "T", "V"), &h));
  EXPECT_EQ(CKR_USER_NOT_LOGGED_IN, Facade::CreateObject(rw, DataTemplate(&kFalse, &kTrue, "S", "V"), &h));
  // A template error still comes before the state's.
  std::vector<CK_ATTRIBUTE> bad = DataTemplate(&kTrue, &kFalse, "T", "V");
  bad.push_back(Attr(CKA_CV_OBJECT_FID, "\xEF\x61", 2));
  EXPECT_EQ(CKR_ATTRIBUTE_TYPE_INVALID, Facade::CreateObject(ro, bad, &h));
  EXPECT_EQ(before, ObjectStorage()) << "refused creations leave the card's objects as they were";

  // Null pointers are refused.
  ISession* pSession = Facade::Session(rw);
  std::vector<CK_ATTRIBUTE> t = DataTemplate(&kFalse, &kFalse, "S", "V");
  CK_ULONG n = static_cast<CK_ULONG>(t.size());
  EXPECT_EQ(CKR_ARGUMENTS_BAD, pSession->CreateObject(t.data(), nullptr, &h));
  EXPECT_EQ(CKR_ARGUMENTS_BAD, pSession->CreateObject(nullptr, &n, &h));
  EXPECT_EQ(CKR_ARGUMENTS_BAD, pSession->CreateObject(t.data(), &n, nullptr));

  // Public token object in a read-write session: on the card, in the token's list.
  const size_t used = UsedDataFiles();
  ASSERT_EQ(CKR_OK, Facade::CreateObject(rw, DataTemplate(&kTrue, &kFalse, "T", "VAL"), &h));
  EXPECT_TRUE(InTokenList(h));
  EXPECT_EQ(used + 1, UsedDataFiles());
  EXPECT_EQ("VAL", Value(rw, h));
  EXPECT_EQ("VAL", Value(ro, h)) << "a token object is seen by every session";

  // Private session object after a user login: in this session only.
  ASSERT_EQ(CKR_OK, Facade::Login(rw, CKU_USER, kUserPIN));
  CK_OBJECT_HANDLE hPriv = 0;
  ASSERT_EQ(CKR_OK, Facade::CreateObject(rw, DataTemplate(&kFalse, &kTrue, "S", "SECRET"), &hPriv));
  EXPECT_FALSE(InTokenList(hPriv));
  EXPECT_EQ("SECRET", Value(rw, hPriv));
  std::vector<CK_BYTE> v;
  EXPECT_EQ(CKR_OBJECT_HANDLE_INVALID, Facade::ReadAttribute(ro, hPriv, CKA_VALUE, &v)) << "another session's";
  EXPECT_EQ(used + 1, UsedDataFiles());
}

TEST_F(SessionTest, PrivateObjectsOnlyForTheUserThroughEveryPath) {
  const CK_ULONG rw = Open(), ro = Open(kRO);
  ASSERT_EQ(CKR_OK, Facade::Login(rw, CKU_USER, kUserPIN));
  CK_OBJECT_HANDLE hPriv = 0, hPub = 0, hSess = 0;
  ASSERT_EQ(CKR_OK, Facade::CreateObject(rw, DataTemplate(&kTrue, &kTrue, "P", "SECRET"), &hPriv));
  ASSERT_EQ(CKR_OK, Facade::CreateObject(rw, DataTemplate(&kTrue, &kFalse, "Q", "OPEN"), &hPub));
  ASSERT_EQ(CKR_OK, Facade::CreateObject(rw, DataTemplate(&kFalse, &kTrue, "S", "MINE"), &hSess));
  std::vector<CK_OBJECT_HANDLE> found;
  ASSERT_EQ(CKR_OK, Facade::FindAll(ro, {}, &found));
  EXPECT_NE(found.end(), std::find(found.begin(), found.end(), hPriv)) << "state 1 finds private objects";
  ASSERT_EQ(CKR_OK, Facade::Logout(rw));

  // States 0 and 2: not found, not readable or changeable by handle, not destroyed or copied.
  for (CK_ULONG s : {ro, rw}) {
    ASSERT_EQ(CKR_OK, Facade::FindAll(s, {}, &found));
    EXPECT_EQ(found.end(), std::find(found.begin(), found.end(), hPriv));
    EXPECT_EQ(found.end(), std::find(found.begin(), found.end(), hSess));
    EXPECT_NE(found.end(), std::find(found.begin(), found.end(), hPub));
    char buf[16] = "untouched";
    std::vector<CK_ATTRIBUTE> t = {Attr(CKA_VALUE, buf, sizeof(buf))};
    EXPECT_EQ(CKR_USER_NOT_LOGGED_IN, Facade::GetAttributeValue(s, hPriv, t));
    EXPECT_STREQ("untouched", buf);
    EXPECT_EQ(CKR_USER_NOT_LOGGED_IN, Facade::SetAttributeValue(s, hPriv, {Attr(CKA_LABEL, "X", 1)}));
    CK_OBJECT_HANDLE hCopy = 0;
    EXPECT_EQ(CKR_USER_NOT_LOGGED_IN,
              Facade::CopyObject(s, hPriv, {Attr(CKA_TOKEN, &kFalse, 1), Attr(CKA_PRIVATE, &kFalse, 1)}, &hCopy));
    EXPECT_EQ(0u, hCopy);
  }
  const size_t used = UsedDataFiles();
  EXPECT_EQ(CKR_SESSION_READ_ONLY, Facade::DestroyObject(ro, hPriv));
  EXPECT_EQ(CKR_USER_NOT_LOGGED_IN, Facade::DestroyObject(rw, hPriv));
  EXPECT_EQ(CKR_USER_NOT_LOGGED_IN, Facade::DestroyObject(rw, hSess)) << "the session's own private object";
  EXPECT_TRUE(InTokenList(hPriv));
  EXPECT_EQ(used, UsedDataFiles());

  // The user again: readable, and destroyed from the card.
  ASSERT_EQ(CKR_OK, Facade::Login(rw, CKU_USER, kUserPIN));
  EXPECT_EQ("SECRET", Value(rw, hPriv));
  EXPECT_EQ(CKR_SESSION_READ_ONLY, Facade::DestroyObject(ro, hPriv)) << "state 1 changes no token object";
  EXPECT_EQ(CKR_SESSION_READ_ONLY, Facade::SetAttributeValue(ro, hPub, {Attr(CKA_LABEL, "X", 1)}));
  EXPECT_EQ(CKR_OK, Facade::DestroyObject(rw, hPriv));
  EXPECT_FALSE(InTokenList(hPriv));
  EXPECT_EQ(used - 1, UsedDataFiles());
  std::vector<CK_BYTE> v;
  EXPECT_EQ(CKR_OBJECT_HANDLE_INVALID, Facade::ReadAttribute(rw, hPriv, CKA_VALUE, &v)) << "the handle is gone";
  EXPECT_EQ(CKR_OK, Facade::DestroyObject(rw, hSess));
}

TEST_F(SessionTest, CopiesPlacedOnceAndCheckedBeforeTheCard) {
  const CK_ULONG rw = Open(), ro = Open(kRO);
  CK_OBJECT_HANDLE hSrc = 0, hCopy = 0, hSess = 0;
  ASSERT_EQ(CKR_OK, Facade::CreateObject(rw, DataTemplate(&kTrue, &kFalse, "SRC", "ONE"), &hSrc));
  const size_t used = UsedDataFiles();
  ASSERT_EQ(CKR_OK, Facade::CopyObject(rw, hSrc, {Attr(CKA_LABEL, "CPY", 3)}, &hCopy));
  EXPECT_NE(hSrc, hCopy);
  EXPECT_EQ(1, std::count_if(token->GetObjectList(0).begin(), token->GetObjectList(0).end(),
                             [&](IObject* p) { return p->GetHandle() == hCopy; }));
  EXPECT_EQ(used + 1, UsedDataFiles()) << "the copy has a data file of its own";
  EXPECT_EQ("ONE", Value(rw, hCopy));
  std::vector<CK_BYTE> label;
  ASSERT_EQ(CKR_OK, Facade::ReadAttribute(rw, hCopy, CKA_LABEL, &label));
  EXPECT_EQ("CPY", std::string(label.begin(), label.end()));

  // A read-only session copies into a session object, not onto the card.
  const std::vector<Bytes> before = ObjectStorage();
  EXPECT_EQ(CKR_SESSION_READ_ONLY, Facade::CopyObject(ro, hSrc, {Attr(CKA_LABEL, "X", 1)}, &hSess))
      << "the source's CKA_TOKEN counts";
  ASSERT_EQ(CKR_OK, Facade::CopyObject(ro, hSrc, {Attr(CKA_TOKEN, &kFalse, 1)}, &hSess));
  EXPECT_FALSE(InTokenList(hSess));
  EXPECT_EQ(CKR_SESSION_READ_ONLY, Facade::CopyObject(ro, hSess, {Attr(CKA_TOKEN, &kTrue, 1)}, &hCopy));
  EXPECT_EQ(CKR_USER_NOT_LOGGED_IN, Facade::CopyObject(ro, hSess, {Attr(CKA_PRIVATE, &kTrue, 1)}, &hCopy));
  EXPECT_EQ(before, ObjectStorage());
  EXPECT_EQ(CKR_ARGUMENTS_BAD, Facade::Session(ro)->CopyObject(nullptr, nullptr, nullptr, &hCopy));
}

TEST_F(SessionTest, SearchOrderLimitsAndErrors) {
  const CK_ULONG rw = Open();
  CK_OBJECT_HANDLE t1 = 0, t2 = 0, s1 = 0;
  ASSERT_EQ(CKR_OK, Facade::CreateObject(rw, DataTemplate(&kTrue, &kFalse, "T1", "1"), &t1));
  ASSERT_EQ(CKR_OK, Facade::CreateObject(rw, DataTemplate(&kTrue, &kFalse, "T2", "2"), &t2));
  ASSERT_EQ(CKR_OK, Facade::CreateObject(rw, DataTemplate(&kFalse, &kFalse, "S1", "3"), &s1));
  std::vector<CK_OBJECT_HANDLE> expected = {s1};
  for (IObject* p : token->GetObjectList(0)) expected.push_back(p->GetHandle());

  ASSERT_EQ(CKR_OK, Facade::FindObjectsInit(rw, {}));
  EXPECT_EQ(CKR_OPERATION_ACTIVE, Facade::FindObjectsInit(rw, {}));
  CK_OBJECT_HANDLE hs[8] = {};
  CK_ULONG found = 9;
  EXPECT_EQ(CKR_ARGUMENTS_BAD, Facade::FindObjects(rw, hs, 0, &found));
  ISession* pSession = Facade::Session(rw);
  CK_ULONG max = 2;
  EXPECT_EQ(CKR_ARGUMENTS_BAD, pSession->FindObjects(nullptr, &max, &found));
  EXPECT_EQ(CKR_ARGUMENTS_BAD, pSession->FindObjects(hs, nullptr, &found));
  EXPECT_EQ(CKR_ARGUMENTS_BAD, pSession->FindObjects(hs, &max, nullptr));
  ASSERT_EQ(CKR_OK, Facade::FindObjects(rw, hs, 2, &found));
  ASSERT_EQ(2u, found);
  EXPECT_EQ(expected[0], hs[0]) << "session objects first";
  EXPECT_EQ(expected[1], hs[1]);
  std::vector<CK_OBJECT_HANDLE> rest;
  while (Facade::FindObjects(rw, hs, 1, &found) == CKR_OK && found == 1) rest.push_back(hs[0]);
  EXPECT_EQ(0u, found);
  EXPECT_EQ(std::vector<CK_OBJECT_HANDLE>(expected.begin() + 2, expected.end()), rest);
  EXPECT_EQ(CKR_OK, Facade::FindObjects(rw, hs, 1, &found)) << "exhausted: nothing more, no error";
  EXPECT_EQ(0u, found);
  ASSERT_EQ(CKR_OK, Facade::FindObjectsFinal(rw));
  EXPECT_EQ(CKR_OPERATION_NOT_INITIALIZED, Facade::FindObjects(rw, hs, 1, &found));
  EXPECT_EQ(CKR_OPERATION_NOT_INITIALIZED, Facade::FindObjectsFinal(rw));
  EXPECT_EQ(CKR_ARGUMENTS_BAD, pSession->FindObjectsInit(nullptr, 1));

  // A template narrows the search; objects made after the init do not join it.
  std::vector<CK_OBJECT_HANDLE> byLabel;
  ASSERT_EQ(CKR_OK, Facade::FindObjectsInit(rw, {Attr(CKA_LABEL, "T2", 2)}));
  CK_OBJECT_HANDLE late = 0;
  ASSERT_EQ(CKR_OK, Facade::CreateObject(rw, DataTemplate(&kFalse, &kFalse, "T2", "4"), &late));
  ASSERT_EQ(CKR_OK, Facade::FindObjects(rw, hs, 8, &found));
  EXPECT_EQ(1u, found);
  EXPECT_EQ(t2, hs[0]);
  ASSERT_EQ(CKR_OK, Facade::FindObjectsFinal(rw));

  Of(rw)->SetDeviceError(1);
  EXPECT_EQ(CKR_DEVICE_ERROR, Facade::FindObjectsInit(rw, {}));
  EXPECT_EQ(CKR_DEVICE_REMOVED, Facade::CreateObject(rw, DataTemplate(&kFalse, &kFalse, "X", "X"), &late));
  Of(rw)->SetDeviceError(0);
}

// Destruction of token objects by class and session state; a class the session cannot remove is
// refused, never reported as destroyed.
TEST_F(SessionTest, DestroyRightsByClassAndState) {
  struct Case {
    CK_OBJECT_CLASS ulClass;
    CK_BBOOL bPrivate;
    CK_RV rv[5];  // states 0 to 4
  } cases[] = {
      {CKO_PUBLIC_KEY, CK_FALSE, {CKR_SESSION_READ_ONLY, CKR_SESSION_READ_ONLY, CKR_OK, CKR_OK, CKR_OK}},
      {CKO_CERTIFICATE, CK_FALSE, {CKR_SESSION_READ_ONLY, CKR_SESSION_READ_ONLY, CKR_OK, CKR_OK, CKR_OK}},
      {CKO_PRIVATE_KEY,
       CK_TRUE,
       {CKR_SESSION_READ_ONLY, CKR_SESSION_READ_ONLY, CKR_USER_NOT_LOGGED_IN, CKR_OK, CKR_USER_NOT_LOGGED_IN}},
      {CKO_DATA,
       CK_TRUE,
       {CKR_SESSION_READ_ONLY, CKR_SESSION_READ_ONLY, CKR_USER_NOT_LOGGED_IN, CKR_OK, CKR_USER_NOT_LOGGED_IN}},
      {CKO_SECRET_KEY,
       CK_FALSE,
       {CKR_SESSION_READ_ONLY, CKR_SESSION_READ_ONLY, CKR_FUNCTION_NOT_SUPPORTED, CKR_FUNCTION_NOT_SUPPORTED,
        CKR_FUNCTION_NOT_SUPPORTED}},
  };
  // Each state as the token's login state and the session's flag make it.
  const struct {
    CK_FLAGS flags;
    DWORD login;
  } states[] = {{kRO, 0}, {kRO, 1}, {kRW, 0}, {kRW, 1}, {kRW, 2}};
  for (const Case& c : cases) {
    for (int st = 0; st < 5; ++st) {
      CSession session(token);
      session.Init(states[st].flags);
      ASSERT_EQ(CKR_OK, session.SetLoginState(states[st].login));
      ASSERT_EQ(static_cast<CK_STATE>(st), session.GetInfo().state);
      int destroyed = 0;
      FakeObject* pObject = new FakeObject(c.ulClass, c.bPrivate, &destroyed);
      const CK_OBJECT_HANDLE h = pObject->GetHandle();
      token->AddObject(pObject);
      EXPECT_EQ(c.rv[st], session.DestroyObject(pObject)) << "class " << c.ulClass << " state " << st;
      EXPECT_EQ(c.rv[st] == CKR_OK ? 1 : 0, destroyed) << "class " << c.ulClass << " state " << st;
      EXPECT_EQ(c.rv[st] != CKR_OK, InTokenList(h));
      if (c.rv[st] != CKR_OK) token->DeleteObject(pObject);
    }
  }
}

// A removed token cannot take an object's storage off the card: the destruction is refused and the
// object stays, instead of leaving the list now and coming back with the next reload.
TEST_F(SessionTest, DestroyOnARemovedTokenIsRefused) {
  CSession session(token);
  session.Init(kRW);
  ASSERT_EQ(CKR_OK, session.SetLoginState(0));
  std::vector<CK_ATTRIBUTE> t = DataTemplate(&kTrue, &kFalse, "T", "V");
  CK_ULONG n = static_cast<CK_ULONG>(t.size());
  CK_OBJECT_HANDLE h = 0;
  ASSERT_EQ(CKR_OK, session.CreateObject(t.data(), &n, &h));
  const size_t used = UsedDataFiles();
  token->SetRemoved();
  EXPECT_EQ(CVR_NO_DEVICE, session.DestroyObject(CTokenMgr::GetInstance()->GetObject(h)));
  EXPECT_TRUE(InTokenList(h));
  EXPECT_EQ(used, UsedDataFiles());
}

// A card that refuses to delete an object's file, or is pulled out while it does, fails the
// destruction: the card's answer comes back, never a success, and the file stays used. A later
// destruction that the card carries out is a success again.
TEST_F(SessionTest, DestroyThatTheCardFailsIsReported) {
  const CK_ULONG rw = Open();
  struct Case {
    tokensim::FaultKind kind;
    const char* what;
  } cases[] = {{tokensim::FaultKind::StatusWord, "refused"}, {tokensim::FaultKind::Remove, "removed"}};
  for (const Case& c : cases) {
    CK_OBJECT_HANDLE h = 0;
    ASSERT_EQ(CKR_OK, Facade::CreateObject(rw, DataTemplate(&kTrue, &kFalse, "T", "V"), &h));
    const size_t used = UsedDataFiles();
    tokensim::Fault f;
    f.kind = c.kind;
    f.match = {0x80, 0xEE};
    f.sw = 0x6A82;
    card.engine->AddFault(f);
    // Another call has left a success of its own behind: the destruction's result is its own.
    SetLastError(ERROR_SUCCESS);
    const CK_RV rv = Facade::DestroyObject(rw, h);
    card.engine->ClearFaults();
    if (c.kind == tokensim::FaultKind::Remove) {
      // Back in, with the application selected again as a new token would have it.
      card.engine->Insert();
      ASSERT_EQ(CVR_OK, card.Raw("00A4000002DF01"));
    }
    EXPECT_NE(CKR_OK, rv) << c.what;
    if (c.kind == tokensim::FaultKind::StatusWord) {
      EXPECT_EQ(CVR_CARD_STATUS(0x6A, 0x82), rv);
    }
    EXPECT_EQ(1u, card.CountCommands("80EE")) << c.what;
    card.ClearLog();
    EXPECT_EQ(used, UsedDataFiles()) << c.what << ": the card still holds the object";
  }
  CK_OBJECT_HANDLE h = 0;
  ASSERT_EQ(CKR_OK, Facade::CreateObject(rw, DataTemplate(&kTrue, &kFalse, "U", "V"), &h));
  size_t used = UsedDataFiles();
  SetLastError(0xE2000002);
  EXPECT_EQ(CKR_OK, Facade::DestroyObject(rw, h)) << "a value left by an earlier call is not this result";
  EXPECT_EQ(--used, UsedDataFiles());
  // The objects the card kept are listed again after the next refresh, and go when the card lets them.
  std::vector<CK_OBJECT_HANDLE> found;
  ASSERT_EQ(CKR_OK, Facade::FindAll(rw, {Attr(CKA_LABEL, "T", 1)}, &found));
  EXPECT_EQ(2u, found.size());
  for (CK_OBJECT_HANDLE hKept : found) EXPECT_EQ(CKR_OK, Facade::DestroyObject(rw, hKept));
  EXPECT_EQ(used - found.size(), UsedDataFiles());
}

// A search holds the token objects it has not handed out yet, and gives each hold back when it
// hands the handle out, ends, or its session closes: no object dropped by a reload outlives them.
TEST_F(SessionTest, SearchHoldsEndWithTheSearch) {
  const CK_ULONG a = Open(), b = Open();
  CK_OBJECT_HANDLE t1 = 0, t2 = 0;
  ASSERT_EQ(CKR_OK, Facade::CreateObject(a, DataTemplate(&kTrue, &kFalse, "T1", "1"), &t1));
  ASSERT_EQ(CKR_OK, Facade::CreateObject(a, DataTemplate(&kTrue, &kFalse, "T2", "2"), &t2));
  ASSERT_EQ(CKR_OK, Facade::FindObjectsInit(a, {}));
  ASSERT_EQ(CKR_OK, Facade::FindObjectsInit(b, {}));
  EXPECT_EQ(2u, GetTokenObjectHolds(t1));
  CK_OBJECT_HANDLE h = 0;
  CK_ULONG found = 0;
  ASSERT_EQ(CKR_OK, Facade::FindObjects(a, &h, 1, &found));
  ASSERT_EQ(t1, h);
  EXPECT_EQ(1u, GetTokenObjectHolds(t1)) << "handed out by a";
  ASSERT_EQ(CKR_OK, Facade::FindObjectsFinal(b));
  EXPECT_EQ(0u, GetTokenObjectHolds(t1));
  EXPECT_EQ(1u, GetTokenObjectHolds(t2));
  ASSERT_EQ(CKR_OK, Facade::CloseSession(a));
  EXPECT_EQ(0u, GetTokenObjectHolds(t2)) << "the session closed with its search open";
}

// An object destroyed by this session or another, or dropped by a reload of the token's objects,
// while a search holds its handle is never handed out.
TEST_F(SessionTest, SearchNeverHandsOutAGoneObject) {
  const CK_ULONG a = Open(), b = Open();
  CK_OBJECT_HANDLE t1 = 0, t2 = 0, s1 = 0;
  ASSERT_EQ(CKR_OK, Facade::CreateObject(a, DataTemplate(&kFalse, &kFalse, "S", "1"), &s1));
  ASSERT_EQ(CKR_OK, Facade::CreateObject(a, DataTemplate(&kTrue, &kFalse, "T1", "2"), &t1));
  ASSERT_EQ(CKR_OK, Facade::CreateObject(a, DataTemplate(&kTrue, &kFalse, "T2", "3"), &t2));
  ASSERT_EQ(CKR_OK, Facade::FindObjectsInit(a, {Attr(CKA_CLASS, &kData, 4)}));
  ASSERT_EQ(CKR_OK, Facade::DestroyObject(a, s1)) << "own session";
  ASSERT_EQ(CKR_OK, Facade::DestroyObject(b, t1)) << "another session";
  CK_OBJECT_HANDLE hs[16];
  CK_ULONG found = 0;
  ASSERT_EQ(CKR_OK, Facade::FindObjects(a, hs, 16, &found));
  std::vector<CK_OBJECT_HANDLE> out(hs, hs + found);
  EXPECT_EQ(out.end(), std::find(out.begin(), out.end(), s1));
  EXPECT_EQ(out.end(), std::find(out.begin(), out.end(), t1));
  EXPECT_NE(out.end(), std::find(out.begin(), out.end(), t2));
  ASSERT_EQ(CKR_OK, Facade::FindObjectsFinal(a));

  // A reload (another process changed the token's objects) while a's search runs.
  ASSERT_EQ(CKR_OK, Facade::FindObjectsInit(a, {}));
  // A stamp no tick of this process gave.
  CTokenMgr::GetInstance()->SetObjectChange(kSerial, GetTickCount() + 77777);
  std::vector<CK_OBJECT_HANDLE> other;
  ASSERT_EQ(CKR_OK, Facade::FindAll(b, {}, &other)) << "b's search reloads the list";
  ASSERT_EQ(CKR_OK, Facade::FindObjects(a, hs, 16, &found));
  for (CK_ULONG i = 0; i < found; ++i) {
    EXPECT_NE(nullptr, CTokenMgr::GetInstance()->GetObject(hs[i]));
    EXPECT_TRUE(InTokenList(hs[i])) << "only objects of the list as it is now";
  }
  ASSERT_EQ(CKR_OK, Facade::FindObjectsFinal(a));
  // Destroying a token object works on what the card holds after the reload.
  ASSERT_EQ(1u, UsedDataFiles());
  for (CK_OBJECT_HANDLE h : other) EXPECT_EQ(CKR_OK, Facade::DestroyObject(b, h));
  EXPECT_EQ(0u, UsedDataFiles());
}

TEST_F(SessionTest, HandlesOutsideTheSessionsReach) {
  const CK_ULONG a = Open(), b = Open();
  CK_OBJECT_HANDLE hs = 0;
  ASSERT_EQ(CKR_OK, Facade::CreateObject(a, DataTemplate(&kFalse, &kFalse, "S", "1"), &hs));
  IObject* pObject = CTokenMgr::GetInstance()->GetObject(hs);
  ISession* pB = Facade::Session(b);
  std::vector<CK_BYTE> v;
  EXPECT_EQ(CKR_OBJECT_HANDLE_INVALID, Facade::ReadAttribute(b, hs, CKA_VALUE, &v));
  EXPECT_EQ(CKR_OBJECT_HANDLE_INVALID, Facade::SetAttributeValue(b, hs, {Attr(CKA_LABEL, "X", 1)}));
  EXPECT_EQ(CKR_OBJECT_HANDLE_INVALID, pB->DestroyObject(pObject));
  EXPECT_EQ(CKR_OBJECT_HANDLE_INVALID, static_cast<CSession*>(pB)->CheckObjectAccess(pObject));
  EXPECT_EQ(CKR_ARGUMENTS_BAD, static_cast<CSession*>(pB)->CheckObjectAccess(nullptr));
  EXPECT_EQ(CKR_ARGUMENTS_BAD, pB->DestroyObject(nullptr));
  CK_ULONG one = 1;
  EXPECT_EQ(CKR_ARGUMENTS_BAD, Facade::Session(a)->GetAttributeValue(pObject, nullptr, &one));
  CK_ATTRIBUTE attr = Attr(CKA_LABEL, nullptr, 0);
  EXPECT_EQ(CKR_ARGUMENTS_BAD, Facade::Session(a)->GetAttributeValue(pObject, &attr, nullptr));
  EXPECT_EQ(CKR_ARGUMENTS_BAD, Facade::Session(a)->SetAttributeValue(pObject, &attr, nullptr));
  // A public session object goes in every state, read-only included; its handle goes with it.
  const CK_ULONG ro = Open(kRO);
  CK_OBJECT_HANDLE hro = 0;
  ASSERT_EQ(CKR_OK, Facade::CreateObject(ro, DataTemplate(&kFalse, &kFalse, "R", "1"), &hro));
  EXPECT_EQ(CKR_OK, Facade::SetAttributeValue(ro, hro, {Attr(CKA_LABEL, "RR", 2)}));
  EXPECT_EQ(CKR_OK, Facade::DestroyObject(ro, hro));
  EXPECT_EQ(nullptr, CTokenMgr::GetInstance()->GetObject(hro));
  // Closing a session frees its objects and their handles.
  ASSERT_EQ(CKR_OK, Facade::CloseSession(a));
  EXPECT_EQ(nullptr, CTokenMgr::GetInstance()->GetObject(hs));
  EXPECT_EQ(nullptr, Facade::Session(a));
}

// The module's attach registers the session layer with the tokens (a stand-in registered before
// stays), and its detach takes back only its own.
TEST(SessionLayer, AttachRegistersTheLayer) {
  SetTokenPkcs11Layer(nullptr);
  ASSERT_TRUE(TokenLayerDllMain(nullptr, DLL_PROCESS_ATTACH));
  EXPECT_EQ(CPkcs11Layer::Instance(), GetTokenPkcs11Layer());
  ASSERT_TRUE(TokenLayerDllMain(nullptr, DLL_PROCESS_DETACH));
  EXPECT_EQ(nullptr, GetTokenPkcs11Layer());
  FakeLayer standIn;
  ASSERT_TRUE(TokenLayerDllMain(nullptr, DLL_PROCESS_ATTACH));
  EXPECT_EQ(&standIn, GetTokenPkcs11Layer());
  ASSERT_TRUE(TokenLayerDllMain(nullptr, DLL_PROCESS_DETACH));
  EXPECT_EQ(&standIn, GetTokenPkcs11Layer());
}

}  // namespace

// The provider's entry points as a front end calls them, over the real stack: the module loaded
// with dlopen from a folder of its own, a scripted user-interface library beside it, two simulated
// tokens behind a private pcscd. A second process (the token layer of this program) makes the key
// pairs the provider then uses; OpenSSL checks the signatures and makes the ciphertext the token
// decrypts; a token is taken out under an open context.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/buffer.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/provider.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "CVCSPImpl/CSPEntry/ICSPImpl.h"
#include "CVCSPImpl/CSPEntry/ISafeUI.h"
#include "CVCSPImpl/ModuleTestSupport.h"
#include "CVCrypto/AlgID.h"
#include "CVKeyMgr/Device/IDevice.h"
#include "CVPlatform/SCard.h"
#include "CVPlatform/WinBase.h"
#include "CVUtility/CertFixtures.h"
#include "ZUZudaRudiri/ContainerBase/IContainer.h"
#include "ZUZudaRudiri/KeySession/IKey.h"
#include "ZUZudaRudiri/KeyTestSupport.h"
#include "ZUZudaRudiri/Token/IToken.h"
#include "ZUZudaRudiri/TokenMgr/CTokenMgr.h"
#include "ZUZudaRudiri/TokenMgr/TokenLayerDllMain.h"
#include "integration/StackSuite.h"
#include "support/Hex.h"
#include "support/RsaOracle.h"
#include "support/TestEnvironment.h"

namespace {

using keytest::PublicBlob;
using testsupport::Hex;
using testsupport::Unhex;
namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

constexpr char kSerial0[] = "1122334455667788";
constexpr char kSerial1[] = "8877665544332211";
constexpr char kUserPIN[] = "87654321";
// On token 0: an exchange pair of 1024 bits with a certificate and a signature pair of 2048 bits.
constexpr char kKeys[] = "csp-keys";
// On token 1 only, without keys.
constexpr char kOther[] = "csp-other";

Bytes Reversed(Bytes b) {
  std::reverse(b.begin(), b.end());
  return b;
}

// ---- The key maker: a process of its own on this program's token layer ---------------------------

int RunChild(const char* szTest, const std::vector<std::pair<std::string, std::string>>& env) {
  return testsupport::RunChildTest(std::string("CspEntryKeyMaker.DISABLED_") + szTest, env);
}

class CspEntryKeyMaker : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("CSPENTRY_OUT") == nullptr) GTEST_SKIP() << "run by the CspEntryStack tests";
  }
};

IToken* TokenOfReader(const char* szReader) {
  for (int attempt = 0; attempt < 20; ++attempt) {
    // The listing brings the shared slot list in step with the readers.
    BOOL bPresent = TRUE;
    DWORD ids[CV_MAX_DEV_SUM] = {};
    DWORD n = CV_MAX_DEV_SUM;
    CTokenMgr::GetInstance()->GetSlotList(CV_SLOT_FLAG_CSP, &bPresent, ids, &n);
    DWORD dwKeyType = CV_TOKEN_KEY_DEVNAME;
    IToken* pToken = nullptr;
    if (CTokenMgr::GetInstance()->GetToken(szReader, &dwKeyType, &pToken) == CVR_OK && pToken) return pToken;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return nullptr;
}

TEST_F(CspEntryKeyMaker, DISABLED_MakeKeys) {
  integration::AttachTokenLayer(integration::NoSessionsLayer(), nullptr, 2);
  IToken* pToken = TokenOfReader(std::getenv("CSPENTRY_READER0"));
  IToken* pOther = TokenOfReader(std::getenv("CSPENTRY_READER1"));
  ASSERT_NE(nullptr, pToken);
  ASSERT_NE(nullptr, pOther);
  DWORD flags = CV_CRYPT_NEWKEYSET;
  IContainer* c = nullptr;
  ASSERT_EQ(CVR_OK, pToken->CreateContainer(kKeys, &flags, &c));
  ASSERT_EQ(CVR_OK, c->SetProvParam(PP_KEYEXCHANGE_PIN, reinterpret_cast<const BYTE*>(kUserPIN), 0));
  DWORD alg = CV_ALGID_RSA1024, params = AT_KEYEXCHANGE;
  IKey* kx = nullptr;
  ASSERT_EQ(CVR_OK, c->GenKeyPair(&alg, &params, &kx));
  certfixtures::CertSpec certSpec;
  certSpec.subjectCN = certSpec.issuerCN = "Entry User";
  const Bytes der = certfixtures::MakeCert(certSpec);
  DWORD param = KP_CERTIFICATE;
  ASSERT_EQ(CVR_OK, c->SetKeyParam(kx, &param, der.data(), static_cast<DWORD>(der.size())));
  alg = CV_ALGID_RSA2048;
  params = AT_SIGNATURE;
  IKey* ks = nullptr;
  ASSERT_EQ(CVR_OK, c->GenKeyPair(&alg, &params, &ks));
  std::ofstream out(std::getenv("CSPENTRY_OUT"));
  out << Hex(PublicBlob(kx)) << "\n" << Hex(PublicBlob(ks)) << "\n";
  out.close();
  pToken->CloseContainer(c);
  flags = CV_CRYPT_NEWKEYSET;
  ASSERT_EQ(CVR_OK, pOther->CreateContainer(kOther, &flags, &c));
  pOther->CloseContainer(c);
  CTokenMgr::GetInstance()->ReleaseToken(pToken);
  CTokenMgr::GetInstance()->ReleaseToken(pOther);
  integration::DetachTokenLayer();
}

TEST_F(CspEntryKeyMaker, DISABLED_RemoveSlots) {
  TokenLayerDllMain(nullptr, DLL_PROCESS_ATTACH);
  for (const char* szVar : {"CSPENTRY_READER0", "CSPENTRY_READER1"}) integration::ForgetSlot(std::getenv(szVar));
  TokenLayerDllMain(nullptr, DLL_PROCESS_DETACH);
}

// The second process of CspEntryStack.AnotherProcessUsesTheContainer: the module of its own, the
// container the first process made, a signature written out for the first to check.
TEST_F(CspEntryKeyMaker, DISABLED_SignsWithTheModule) {
  void* module = dlopen(std::getenv("CSPENTRY_MODULE"), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(nullptr, module) << dlerror();
  auto pfn = reinterpret_cast<PFN_CreateICSPImpl>(dlsym(module, "CreateICSPImpl"));
  ASSERT_NE(nullptr, pfn);
  ICSPImpl* p = pfn();
  HCRYPTPROV hProv = 0;
  ASSERT_TRUE(p->CPAcquireContext(&hProv, std::getenv("CSPENTRY_CONTAINER"), CRYPT_SILENT, nullptr))
      << std::hex << GetLastError();
  HCRYPTHASH hHash = 0;
  ASSERT_TRUE(p->CPCreateHash(hProv, CV_CALG_SHA_256, 0, 0, &hHash));
  ASSERT_TRUE(p->CPHashData(hProv, hHash, reinterpret_cast<const BYTE*>("second"), 6, 0));
  BYTE sig[256];
  DWORD len = sizeof(sig);
  // The PIN the first process verified is in the shared PIN cache: no dialog, no silent refusal.
  ASSERT_TRUE(p->CPSignHash(hProv, hHash, AT_SIGNATURE, nullptr, 0, sig, &len)) << std::hex << GetLastError();
  std::ofstream(std::getenv("CSPENTRY_OUT")) << Hex(Bytes(sig, sig + len)) << "\n";
  EXPECT_TRUE(p->CPReleaseContext(hProv, 0));
  p->Release();
  dlclose(module);
}

// ---- The provider ---------------------------------------------------------------------------------

typedef void (*PFN_Script)(int, const char*, int);
typedef int (*PFN_Count)(DWORD);
typedef void (*PFN_LastList)(SAFEUI_TOKEN_LIST*);
typedef void (*PFN_OnCreate)(void (*)(void*), void*);

class CspEntryStack : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    harness = new integration::PcscHarness();
    std::vector<integration::SimulatedCard> cards(2);
    const std::string personalise = std::string("12345678:") + kUserPIN;
    cards[0].args = {"--serial", kSerial0, "--label", "Entry0", "--personalise", personalise};
    cards[1].args = {"--serial", kSerial1, "--label", "Entry1", "--personalise", personalise};
    if (!harness->Start(cards, &skipReason)) {
      delete harness;
      harness = nullptr;
      return;
    }
    const std::string out = testsupport::RunFolder() + "/cspentry-pub.txt";
    if (RunChild("MakeKeys", {{"CSPENTRY_OUT", out},
                              {"CSPENTRY_READER0", harness->ReaderName(0)},
                              {"CSPENTRY_READER1", harness->ReaderName(1)}}) != 0) {
      skipReason = "the key maker failed";
      return;
    }
    std::ifstream in(out);
    std::string line;
    std::getline(in, line);
    exchangePub = Unhex(line);
    std::getline(in, line);
    signaturePub = Unhex(line);

    moduletest::EnableDebugLog();
    char szTemp[MAX_PATH] = {0};
    GetTempPathA(MAX_PATH, szTemp);
    const fs::path folder = fs::path(szTemp) / "cspentry-module";
    fs::create_directories(folder);
    fs::copy_file(moduletest::BinDir() + "libqpd310_cspimpl.so", folder / "libqpd310_cspimpl.so",
                  fs::copy_options::overwrite_existing);
    fs::copy_file(moduletest::BinDir() + "libfakesafeui.so", folder / "libDE_DI32.so",
                  fs::copy_options::overwrite_existing);
    module = dlopen((folder / "libqpd310_cspimpl.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    auto pfn = module ? reinterpret_cast<PFN_CreateICSPImpl>(dlsym(module, "CreateICSPImpl")) : nullptr;
    if (pfn == nullptr) {
      skipReason = dlerror();
      return;
    }
    csp = pfn();
    ui = dlopen((folder / "libDE_DI32.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    script = reinterpret_cast<PFN_Script>(dlsym(ui, "FakeSafeUIScript"));
    count = reinterpret_cast<PFN_Count>(dlsym(ui, "FakeSafeUICount"));
    lastList = reinterpret_cast<PFN_LastList>(dlsym(ui, "FakeSafeUILastTokenList"));
    onCreate = reinterpret_cast<PFN_OnCreate>(dlsym(ui, "FakeSafeUIOnCreate"));
  }
  static void TearDownTestSuite() {
    if (csp) csp->Release();
    csp = nullptr;
    if (ui) dlclose(ui);
    ui = nullptr;
    // The module's detach ends its token layer.
    if (module) dlclose(module);
    module = nullptr;
    // The slots of this suite's readers go with it, so that the suites after it fill them again from
    // the cards in their own readers; a process of its own does it, so that this one keeps no
    // mapping of the slot block.
    if (harness)
      RunChild("RemoveSlots", {{"CSPENTRY_OUT", "-"},
                               {"CSPENTRY_READER0", harness->ReaderName(0)},
                               {"CSPENTRY_READER1", harness->ReaderName(1)}});
    delete harness;
    harness = nullptr;
  }
  void SetUp() override {
    if (!harness || !csp || !script) PCSC_HARNESS_NOT_STARTED(skipReason);
    script(SAFEUI_CANCELLED, nullptr, SAFEUI_CANCELLED);
  }

  // Acquires a context; 0 with the last error kept when it fails.
  static HCRYPTPROV Acquire(const char* szName, DWORD dwFlags) {
    HCRYPTPROV hProv = 0xDEAD;
    if (!csp->CPAcquireContext(&hProv, szName, dwFlags, nullptr)) {
      EXPECT_EQ(0u, hProv) << "a failed acquisition leaves no handle";
      return 0;
    }
    return hProv;
  }
  static std::string Reader(size_t i) { return harness->ReaderName(i); }

 public:
  static ICSPImpl* Csp() { return csp; }
  static integration::PcscHarness* Harness() { return harness; }

 protected:
  // The slot of token 0, the only one that holds kKeys: the one slot form that opens it. Every
  // other slot has another token or none (NTE_NO_MEMORY).
  static DWORD KeysSlot() {
    DWORD found = 0;
    int opened = 0;
    for (DWORD id = 1; id <= 12; ++id) {
      HCRYPTPROV hProv = 0;
      const std::string name = "\\\\@" + std::to_string(id) + "\\" + kKeys;
      if (csp->CPAcquireContext(&hProv, name.c_str(), 0, nullptr)) {
        found = id;
        ++opened;
        csp->CPReleaseContext(hProv, 0);
      } else {
        const DWORD err = GetLastError();
        EXPECT_TRUE(err == NTE_NO_MEMORY || err == cvscard::E_NO_KEY_CONTAINER) << id << ": " << std::hex << err;
      }
    }
    EXPECT_EQ(1, opened);
    return found;
  }
  // The user PIN of the token forgotten: a wrong VERIFY clears the login, a right one restores the
  // tries and is forgotten the same way.
  static void ForgetPIN(HCRYPTPROV hProv) {
    csp->CPSetProvParam(hProv, PP_SIGNATURE_PIN, reinterpret_cast<const BYTE*>("00000000"), 0);
  }
  static void VerifyPIN(HCRYPTPROV hProv) {
    ASSERT_TRUE(csp->CPSetProvParam(hProv, PP_SIGNATURE_PIN, reinterpret_cast<const BYTE*>(kUserPIN), 0));
  }
  static Bytes Sign(HCRYPTPROV hProv, ALG_ID hashAlg, DWORD dwKeySpec, const std::string& msg, DWORD* pdwErr) {
    HCRYPTHASH hHash = 0;
    Bytes sig;
    *pdwErr = 0;
    if (!csp->CPCreateHash(hProv, hashAlg, 0, 0, &hHash)) {
      *pdwErr = GetLastError();
      return sig;
    }
    EXPECT_TRUE(
        csp->CPHashData(hProv, hHash, reinterpret_cast<const BYTE*>(msg.data()), static_cast<DWORD>(msg.size()), 0));
    DWORD len = 0;
    EXPECT_TRUE(csp->CPSignHash(hProv, hHash, dwKeySpec, nullptr, 0, nullptr, &len));
    sig.resize(len);
    if (!csp->CPSignHash(hProv, hHash, dwKeySpec, nullptr, 0, sig.data(), &len)) {
      *pdwErr = GetLastError();
      sig.clear();
    }
    csp->CPDestroyHash(hProv, hHash);
    return sig;
  }

  static integration::PcscHarness* harness;
  static std::string skipReason;
  static ICSPImpl* csp;
  static void* module;
  static void* ui;
  static PFN_Script script;
  static PFN_Count count;
  static PFN_LastList lastList;
  static PFN_OnCreate onCreate;
  static Bytes exchangePub, signaturePub;
};

integration::PcscHarness* CspEntryStack::harness = nullptr;
std::string CspEntryStack::skipReason;
ICSPImpl* CspEntryStack::csp = nullptr;
void* CspEntryStack::module = nullptr;
void* CspEntryStack::ui = nullptr;
PFN_Script CspEntryStack::script = nullptr;
PFN_Count CspEntryStack::count = nullptr;
PFN_LastList CspEntryStack::lastList = nullptr;
PFN_OnCreate CspEntryStack::onCreate = nullptr;
Bytes CspEntryStack::exchangePub;
Bytes CspEntryStack::signaturePub;

ICSPImpl* CspEntryStackCsp() { return CspEntryStack::Csp(); }

// OpenSSL's verdict on a PKCS#1 v1.5 signature (big-endian) of msg under the exported key.
bool OpenSSLVerifies(const Bytes& pub, const EVP_MD* md, const std::string& msg, const Bytes& sig) {
  auto pkey = testsupport::RsaPublicKeyFromExportBlob(pub);
  if (!pkey) return false;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok =
      EVP_DigestVerifyInit(ctx, nullptr, md, nullptr, pkey.get()) == 1 &&
      EVP_DigestVerify(ctx, sig.data(), sig.size(), reinterpret_cast<const uint8_t*>(msg.data()), msg.size()) == 1;
  EVP_MD_CTX_free(ctx);
  return ok;
}

// ---- Contexts -------------------------------------------------------------------------------------

// Every name form, by mode, on two tokens: which acquisitions open a context and which fail how.
TEST_F(CspEntryStack, ContainerNameFormsAndModes) {
  const DWORD keysSlot = KeysSlot();
  ASSERT_NE(0u, keysSlot);
  const std::string slot0 = "\\\\@" + std::to_string(keysSlot) + "\\" + kKeys;
  const std::string reader0 = "\\\\.\\" + Reader(0) + "\\" + kKeys;
  const std::string upper = [] {
    std::string r = "\\\\.\\" + Reader(0) + "\\";
    for (char& ch : r) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    return r;
  }();
  const std::string longName(260, 'n');
  struct Case {
    std::string name;
    bool null;
    DWORD flags;
    DWORD err;  // 0: a context opens
    int tokenDialogs;
  } cases[] = {
      {slot0, false, 0, 0, 0},
      {"\\\\@99\\x", false, 0, NTE_NO_MEMORY, 0},
      // Not the slot form: ordinary names, which no token holds.
      {"\\\\@" + std::to_string(keysSlot) + "\\", false, CRYPT_SILENT, NTE_BAD_KEYSET, 0},
      {"\\\\@123456\\x", false, CRYPT_SILENT, NTE_BAD_KEYSET, 0},
      {reader0, false, 0, 0, 0},
      // The reader form without a container: the default container, matched ignoring case.
      {"\\\\.\\" + Reader(0), false, 0, 0, 0},
      {upper, false, 0, 0, 0},
      {"\\\\.\\No Such Reader 0 00 00\\x", false, 0, NTE_NO_MEMORY, 0},
      // Token 1 has containers, none with a certificate.
      {"\\\\.\\" + Reader(1), false, 0, cvscard::E_NO_KEY_CONTAINER, 0},
      // A plain name, silently: the token that holds it, in list order.
      {kKeys, false, CRYPT_SILENT, 0, 0},
      {kOther, false, CRYPT_SILENT, 0, 0},
      {"absent", false, CRYPT_SILENT, NTE_BAD_KEYSET, 0},
      // Not silently, with two tokens: the choice, cancelled here.
      {kKeys, false, 0, ERROR_CANCELLED, 1},
      {"", false, CRYPT_SILENT, NTE_BAD_KEYSET, 0},
      {"", true, CRYPT_VERIFYCONTEXT | CRYPT_SILENT, 0, 0},
      {kKeys, false, CRYPT_VERIFYCONTEXT, ERROR_INVALID_PARAMETER, 0},
      {reader0, false, CRYPT_NEWKEYSET, NTE_EXISTS, 0},
      {kKeys, false, CRYPT_NEWKEYSET | CRYPT_DELETEKEYSET, NTE_BAD_FLAGS, 0},
      {longName, false, CRYPT_SILENT, NTE_BAD_KEYSET, 0},
  };
  for (const Case& c : cases) {
    script(SAFEUI_CANCELLED, nullptr, SAFEUI_CANCELLED);
    SetLastError(0);
    const HCRYPTPROV hProv = Acquire(c.null ? nullptr : c.name.c_str(), c.flags);
    const DWORD err = hProv ? 0 : GetLastError();
    EXPECT_EQ(c.err, err) << c.name << " flags " << std::hex << c.flags;
    EXPECT_EQ(c.tokenDialogs, count(SAFEUI_KIND_SELECT_TOKEN)) << c.name;
    if (hProv) {
      EXPECT_TRUE(csp->CPReleaseContext(hProv, 0)) << c.name;
    }
  }
}

// The reader form without a container opens the first container with a key pair and certificate.
TEST_F(CspEntryStack, DefaultContainerIsTheOneWithACertificate) {
  const HCRYPTPROV hProv = Acquire(("\\\\.\\" + Reader(0)).c_str(), 0);
  ASSERT_NE(0u, hProv) << std::hex << GetLastError();
  char name[65] = {};
  DWORD len = sizeof(name);
  ASSERT_TRUE(csp->CPGetProvParam(hProv, PP_CONTAINER, reinterpret_cast<BYTE*>(name), &len, 0));
  EXPECT_STREQ(kKeys, name);
  EXPECT_TRUE(csp->CPReleaseContext(hProv, 0));
}

// The token-choice dialog lists both tokens; its answer picks the token, or fails the call.
TEST_F(CspEntryStack, TokenChoiceDialog) {
  script(SAFEUI_CANCELLED, nullptr, SAFEUI_CANCELLED);
  EXPECT_EQ(0u, Acquire(kKeys, 0));
  EXPECT_EQ(static_cast<DWORD>(ERROR_CANCELLED), GetLastError());
  SAFEUI_TOKEN_LIST list;
  lastList(&list);
  ASSERT_EQ(2, list.bCount);
  const std::string first = list.szNames[0], second = list.szNames[1];
  EXPECT_NE(std::string::npos, (first + second).find(kSerial0));
  EXPECT_NE(std::string::npos, (first + second).find(kSerial1));
  EXPECT_EQ('\0', list.szNames[2][0]);
  const int holder = first.find(kSerial0) != std::string::npos ? 0 : 1;
  struct Case {
    int index;
    DWORD err;
  } cases[] = {{SAFEUI_NONE, NTE_FAIL}, {5, NTE_FAIL}, {holder, 0}, {1 - holder, NTE_BAD_KEYSET}};
  for (const Case& c : cases) {
    script(SAFEUI_CANCELLED, nullptr, c.index);
    const HCRYPTPROV hProv = Acquire(kKeys, 0);
    EXPECT_EQ(c.err, hProv ? 0 : GetLastError()) << "index " << c.index;
    EXPECT_EQ(1, count(SAFEUI_KIND_SELECT_TOKEN));
    if (hProv) csp->CPReleaseContext(hProv, 0);
  }
}

// Create until the card's records are full, and delete by the exact name only.
TEST_F(CspEntryStack, CreateAndDeleteContainers) {
  const std::string at1 = "\\\\.\\" + Reader(1) + "\\";
  std::vector<std::string> made;
  DWORD err = 0;
  for (int i = 0; i < 7 && err == 0; ++i) {
    const std::string name = "made" + std::to_string(i);
    const HCRYPTPROV hProv = Acquire((at1 + name).c_str(), CRYPT_NEWKEYSET);
    err = hProv ? 0 : GetLastError();
    if (hProv) {
      made.push_back(name);
      EXPECT_TRUE(csp->CPReleaseContext(hProv, 0));
    }
  }
  EXPECT_EQ(NTE_TOKEN_KEYSET_STORAGE_FULL, err) << "the card's records fill up";
  ASSERT_FALSE(made.empty());
  // "made" is a prefix of every "madeN", but deletion takes the exact name only.
  HCRYPTPROV hProv = 0xDEAD;
  EXPECT_FALSE(csp->CPAcquireContext(&hProv, (at1 + "made").c_str(), CRYPT_DELETEKEYSET, nullptr));
  EXPECT_EQ(cvscard::E_NO_KEY_CONTAINER, GetLastError());
  for (const std::string& name : made) {
    hProv = 0xDEAD;
    EXPECT_TRUE(csp->CPAcquireContext(&hProv, (at1 + name).c_str(), CRYPT_DELETEKEYSET, nullptr)) << name;
    EXPECT_EQ(0u, hProv) << "deletion makes no context";
  }
  EXPECT_EQ(0u, Acquire((at1 + made[0]).c_str(), 0));
  EXPECT_EQ(cvscard::E_NO_KEY_CONTAINER, GetLastError()) << "deleted";
  // A container without a name cannot be created.
  EXPECT_EQ(0u, Acquire(nullptr, CRYPT_NEWKEYSET | CRYPT_SILENT));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());
}

// Release: wrong flags keep the context; a released handle is unknown.
TEST_F(CspEntryStack, ReleaseChecksFlagsAndHandle) {
  const HCRYPTPROV hProv = Acquire(kKeys, CRYPT_SILENT);
  ASSERT_NE(0u, hProv);
  EXPECT_FALSE(csp->CPReleaseContext(hProv, 1));
  EXPECT_EQ(NTE_BAD_FLAGS, GetLastError());
  BYTE random[8];
  EXPECT_TRUE(csp->CPGenRandom(hProv, sizeof(random), random)) << "still open";
  EXPECT_TRUE(csp->CPReleaseContext(hProv, 0));
  EXPECT_FALSE(csp->CPReleaseContext(hProv, 0));
  EXPECT_EQ(NTE_BAD_UID, GetLastError());
}

// ---- Hashing and signing ----------------------------------------------------------------------------

// Signatures by both key pairs that OpenSSL verifies, and that CPVerifySignature accepts and, with a
// byte changed, refuses.
TEST_F(CspEntryStack, SignaturesVerifyWithOpenSSLAndTheProvider) {
  const HCRYPTPROV hProv = Acquire(kKeys, CRYPT_SILENT);
  ASSERT_NE(0u, hProv);
  VerifyPIN(hProv);
  const std::string msg = "a message signed on the token";
  struct Case {
    ALG_ID alg;
    const EVP_MD* md;
    DWORD params;
    const Bytes* pub;
    size_t len;
  } cases[] = {{CV_CALG_MD5, EVP_md5(), AT_KEYEXCHANGE, &exchangePub, 128},
               {CV_CALG_SHA1, EVP_sha1(), AT_KEYEXCHANGE, &exchangePub, 128},
               {CV_CALG_SHA_256, EVP_sha256(), AT_SIGNATURE, &signaturePub, 256},
               {CV_CALG_SHA1, EVP_sha1(), AT_SIGNATURE, &signaturePub, 256}};
  for (const Case& c : cases) {
    DWORD err = 0;
    const Bytes sig = Sign(hProv, c.alg, c.params, msg, &err);
    ASSERT_EQ(0u, err) << std::hex << c.alg;
    ASSERT_EQ(c.len, sig.size());
    EXPECT_TRUE(OpenSSLVerifies(*c.pub, c.md, msg, Reversed(sig))) << std::hex << c.alg;

    HCRYPTKEY hKey = 0;
    ASSERT_TRUE(csp->CPGetUserKey(hProv, c.params, &hKey));
    HCRYPTHASH hHash = 0;
    ASSERT_TRUE(csp->CPCreateHash(hProv, c.alg, 0, 0, &hHash));
    ASSERT_TRUE(
        csp->CPHashData(hProv, hHash, reinterpret_cast<const BYTE*>(msg.data()), static_cast<DWORD>(msg.size()), 0));
    EXPECT_TRUE(csp->CPVerifySignature(hProv, hHash, sig.data(), static_cast<DWORD>(sig.size()), hKey, nullptr, 0));
    Bytes bad = sig;
    bad[bad.size() / 2] ^= 0x01;
    EXPECT_FALSE(csp->CPVerifySignature(hProv, hHash, bad.data(), static_cast<DWORD>(bad.size()), hKey, nullptr, 0));
    EXPECT_EQ(NTE_BAD_SIGNATURE, GetLastError());
    for (DWORD n : {0u, 1025u}) {
      EXPECT_FALSE(csp->CPVerifySignature(hProv, hHash, sig.data(), n, hKey, nullptr, 0));
      EXPECT_EQ(NTE_BAD_SIGNATURE, GetLastError()) << n;
    }
    csp->CPDestroyHash(hProv, hHash);
    csp->CPDestroyKey(hProv, hKey);
  }
  EXPECT_TRUE(csp->CPReleaseContext(hProv, 0));
}

// Length queries touch neither the card nor a dialog; short buffers and bad arguments.
TEST_F(CspEntryStack, SignHashLengthsAndArguments) {
  const HCRYPTPROV hProv = Acquire(kKeys, 0 | CRYPT_SILENT);
  ASSERT_NE(0u, hProv);
  ForgetPIN(hProv);
  HCRYPTHASH hHash = 0;
  ASSERT_TRUE(csp->CPCreateHash(hProv, CV_CALG_SHA1, 0, 0, &hHash));
  ASSERT_TRUE(csp->CPHashData(hProv, hHash, reinterpret_cast<const BYTE*>("x"), 1, 0));
  DWORD len = 0;
  EXPECT_TRUE(csp->CPSignHash(hProv, hHash, AT_SIGNATURE, nullptr, 0, nullptr, &len));
  EXPECT_EQ(256u, len);
  BYTE sig[256];
  len = 100;
  EXPECT_FALSE(csp->CPSignHash(hProv, hHash, AT_KEYEXCHANGE, nullptr, 0, sig, &len));
  EXPECT_EQ(static_cast<DWORD>(ERROR_MORE_DATA), GetLastError());
  EXPECT_EQ(128u, len);
  EXPECT_FALSE(csp->CPSignHash(hProv, hHash, AT_KEYEXCHANGE, nullptr, 0, sig, nullptr));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());
  EXPECT_FALSE(csp->CPSignHash(hProv, hHash, 3, nullptr, 0, nullptr, &len));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());
  EXPECT_FALSE(csp->CPSignHash(hProv, hHash, AT_SIGNATURE, nullptr, 1, nullptr, &len));
  EXPECT_EQ(NTE_BAD_FLAGS, GetLastError());
  EXPECT_FALSE(csp->CPSignHash(hProv, hHash + 1, AT_SIGNATURE, nullptr, 0, nullptr, &len));
  EXPECT_EQ(NTE_BAD_HASH, GetLastError());
  // The PIN is not verified and the context is silent: no dialog, the silent-context error.
  len = sizeof(sig);
  EXPECT_FALSE(csp->CPSignHash(hProv, hHash, AT_SIGNATURE, nullptr, 0, sig, &len));
  EXPECT_EQ(NTE_SILENT_CONTEXT, GetLastError());
  EXPECT_EQ(0, count(SAFEUI_KIND_PIN));
  EXPECT_TRUE(csp->CPReleaseContext(hProv, 0));
}

// The PIN dialog: cancelled, failed, or verifying the PIN through the device; no dialog when the
// PIN was verified already (here: by the dialog before, kept in the shared PIN cache).
TEST_F(CspEntryStack, PinDialogBeforeTheSignature) {
  const HCRYPTPROV hProv = Acquire(kKeys, CRYPT_SILENT);
  ASSERT_NE(0u, hProv);
  ForgetPIN(hProv);
  csp->CPReleaseContext(hProv, 0);
  // Token choice is not silent with two tokens: the slot form picks the token without a dialog.
  const DWORD keysSlot = KeysSlot();
  const HCRYPTPROV hLoud = Acquire(("\\\\@" + std::to_string(keysSlot) + "\\" + kKeys).c_str(), 0);
  ASSERT_NE(0u, hLoud);
  struct Case {
    int result;
    const char* pin;
    DWORD err;
    int dialogs;
  } cases[] = {{SAFEUI_CANCELLED, nullptr, cvscard::W_CANCELLED_BY_USER, 1},
               {7, nullptr, NTE_FAIL, 1},
               {SAFEUI_OK, kUserPIN, 0, 1},
               {SAFEUI_CANCELLED, nullptr, 0, 0}};
  for (const Case& c : cases) {
    script(c.result, c.pin, SAFEUI_CANCELLED);
    DWORD err = 0;
    const Bytes sig = Sign(hLoud, CV_CALG_SHA_256, AT_SIGNATURE, "pin", &err);
    EXPECT_EQ(c.err, err) << c.result;
    EXPECT_EQ(c.dialogs, count(SAFEUI_KIND_PIN)) << c.result;
    if (err == 0) {
      EXPECT_TRUE(OpenSSLVerifies(signaturePub, EVP_sha256(), "pin", Reversed(sig)));
    }
  }
  EXPECT_TRUE(csp->CPReleaseContext(hLoud, 0));
}

// While the PIN dialog is being made the provider's lock is free: another call that releases the
// context then (or destroys the hash) leaves the signature to fail cleanly, not to use what is gone.
TEST_F(CspEntryStack, ContextReleasedWhileThePinDialogIsMade) {
  const HCRYPTPROV hSilent = Acquire(kKeys, CRYPT_SILENT);
  ASSERT_NE(0u, hSilent);
  ForgetPIN(hSilent);
  csp->CPReleaseContext(hSilent, 0);
  struct Case {
    bool releaseContext;
    DWORD err;
  } cases[] = {{true, NTE_BAD_UID}, {false, NTE_BAD_HASH}};
  for (const Case& c : cases) {
    const HCRYPTPROV hProv = Acquire(("\\\\.\\" + Reader(0) + "\\" + kKeys).c_str(), 0);
    ASSERT_NE(0u, hProv);
    HCRYPTHASH hHash = 0;
    ASSERT_TRUE(csp->CPCreateHash(hProv, CV_CALG_SHA1, 0, 0, &hHash));
    ASSERT_TRUE(csp->CPHashData(hProv, hHash, reinterpret_cast<const BYTE*>("x"), 1, 0));
    struct Victim {
      HCRYPTPROV hProv;
      HCRYPTHASH hHash;
      bool releaseContext;
    } victim{hProv, hHash, c.releaseContext};
    onCreate(
        [](void* p) {
          Victim* v = static_cast<Victim*>(p);
          if (v->releaseContext)
            csp->CPReleaseContext(v->hProv, 0);
          else
            csp->CPDestroyHash(v->hProv, v->hHash);
        },
        &victim);
    script(SAFEUI_OK, kUserPIN, SAFEUI_CANCELLED);
    BYTE sig[256];
    DWORD len = sizeof(sig);
    EXPECT_FALSE(csp->CPSignHash(hProv, hHash, AT_SIGNATURE, nullptr, 0, sig, &len));
    EXPECT_EQ(c.err, GetLastError());
    EXPECT_EQ(1, count(SAFEUI_KIND_PIN));
    if (!c.releaseContext) {
      EXPECT_TRUE(csp->CPReleaseContext(hProv, 0));
    }
    // The PIN the dialog verified is forgotten again for the next case.
    const HCRYPTPROV hAgain = Acquire(kKeys, CRYPT_SILENT);
    ASSERT_NE(0u, hAgain);
    ForgetPIN(hAgain);
    csp->CPReleaseContext(hAgain, 0);
  }
}

// The hash entry points' own rules.
TEST_F(CspEntryStack, HashEntryPoints) {
  const HCRYPTPROV hProv = Acquire(kKeys, CRYPT_SILENT);
  ASSERT_NE(0u, hProv);
  HCRYPTHASH hHash = 0;
  EXPECT_FALSE(csp->CPCreateHash(hProv, CV_CALG_SHA1, 0, 1, &hHash));
  EXPECT_EQ(NTE_BAD_FLAGS, GetLastError());
  EXPECT_FALSE(csp->CPCreateHash(hProv, CV_CALG_SHA1, 0, 0, nullptr));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());
  EXPECT_FALSE(csp->CPCreateHash(hProv, CALG_HMAC, 0x1234, 0, &hHash));
  EXPECT_EQ(NTE_BAD_KEY, GetLastError());
  EXPECT_FALSE(csp->CPCreateHash(hProv, 0x6601, 0, 0, &hHash));
  EXPECT_EQ(NTE_BAD_ALGID, GetLastError());
  ASSERT_TRUE(csp->CPCreateHash(hProv, CV_CALG_SHA_256, 0, 0, &hHash));
  struct FlagCase {
    DWORD flags, len, err;
  } flagCases[] = {{CRYPT_USERDATA, 0, NTE_BAD_FLAGS}, {CRYPT_USERDATA, 5, NTE_BAD_LEN}, {2, 5, NTE_BAD_FLAGS}};
  for (const FlagCase& c : flagCases) {
    EXPECT_FALSE(csp->CPHashData(hProv, hHash, reinterpret_cast<const BYTE*>("abcde"), c.len, c.flags));
    EXPECT_EQ(c.err, GetLastError()) << c.flags << "/" << c.len;
  }
  ASSERT_TRUE(csp->CPHashData(hProv, hHash, reinterpret_cast<const BYTE*>("abc"), 3, 0));
  HCRYPTHASH hCopy = 0;
  DWORD reserved = 0;
  EXPECT_FALSE(csp->CPDuplicateHash(hProv, hHash, &reserved, 0, &hCopy));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());
  BYTE value[32], again[32];
  DWORD len = sizeof(value);
  EXPECT_FALSE(csp->CPGetHashParam(hProv, hHash, HP_HASHVAL, value, nullptr, 0));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());
  // A null buffer gets the length, a short one ERROR_MORE_DATA with the length and nothing written.
  len = 0;
  ASSERT_TRUE(csp->CPGetHashParam(hProv, hHash, HP_HASHVAL, nullptr, &len, 0));
  EXPECT_EQ(32u, len);
  std::memset(value, 0xA5, sizeof(value));
  len = 31;
  EXPECT_FALSE(csp->CPGetHashParam(hProv, hHash, HP_HASHVAL, value, &len, 0));
  EXPECT_EQ(static_cast<DWORD>(ERROR_MORE_DATA), GetLastError());
  EXPECT_EQ(32u, len);
  EXPECT_EQ(Bytes(32, 0xA5), Bytes(value, value + 32));
  ASSERT_TRUE(csp->CPGetHashParam(hProv, hHash, HP_HASHVAL, value, &len, 0));
  Bytes expected(32);
  unsigned int n = 0;
  EVP_Digest("abc", 3, expected.data(), &n, EVP_sha256(), nullptr);
  EXPECT_EQ(expected, Bytes(value, value + len));
  len = sizeof(again);
  ASSERT_TRUE(csp->CPGetHashParam(hProv, hHash, HP_HASHVAL, again, &len, 0));
  EXPECT_EQ(0, std::memcmp(value, again, 32));
  EXPECT_FALSE(csp->CPHashData(hProv, hHash, reinterpret_cast<const BYTE*>("d"), 1, 0)) << "finished";
  ASSERT_TRUE(csp->CPDuplicateHash(hProv, hHash, nullptr, 0, &hCopy));
  len = sizeof(again);
  ASSERT_TRUE(csp->CPGetHashParam(hProv, hCopy, HP_HASHVAL, again, &len, 0));
  EXPECT_EQ(0, std::memcmp(value, again, 32));
  // A value set by the caller is what a signature covers.
  HCRYPTHASH hSet = 0;
  ASSERT_TRUE(csp->CPCreateHash(hProv, CV_CALG_SHA_256, 0, 0, &hSet));
  EXPECT_FALSE(csp->CPSetHashParam(hProv, hSet, HP_HASHVAL, expected.data(), 1));
  EXPECT_EQ(NTE_BAD_FLAGS, GetLastError());
  EXPECT_TRUE(csp->CPSetHashParam(hProv, hSet, HP_HASHVAL, expected.data(), 0));
  EXPECT_TRUE(csp->CPDestroyHash(hProv, hSet));
  EXPECT_TRUE(csp->CPDestroyHash(hProv, hCopy));
  EXPECT_TRUE(csp->CPDestroyHash(hProv, hHash));
  EXPECT_FALSE(csp->CPHashData(hProv, hHash, reinterpret_cast<const BYTE*>("a"), 1, 0));
  EXPECT_EQ(NTE_BAD_HASH, GetLastError());
  // Destroying it again, or a handle that never was a hash, is refused.
  for (const HCRYPTHASH gone : {hHash, static_cast<HCRYPTHASH>(0), static_cast<HCRYPTHASH>(0x1234)}) {
    EXPECT_FALSE(csp->CPDestroyHash(hProv, gone)) << gone;
    EXPECT_EQ(NTE_BAD_HASH, GetLastError()) << gone;
  }
  EXPECT_TRUE(csp->CPReleaseContext(hProv, 0));
}

// The commands token 0 received so far (from every client), as hex text without spaces.
std::vector<std::string> CommandsSent() {
  std::ifstream log(CspEntryStack::Harness()->ApduLogPath(0));
  std::vector<std::string> commands;
  for (std::string line; std::getline(log, line);) {
    if (line.compare(0, 2, "> ") != 0) continue;
    line.erase(std::remove(line.begin(), line.end(), ' '), line.end());
    commands.push_back(line.substr(1));
  }
  return commands;
}

// What another PC/SC client of the reader does to the card between two calls of the module.
bool ActOnTheCard(const std::string& reader, bool reset) {
  CVSCARDCONTEXT hContext = 0;
  CVSCARDHANDLE hCard = 0;
  DWORD protocol = 0;
  if (CVSCardEstablishContext(cvscard::SCOPE_USER, &hContext) != cvscard::S_SUCCESS) return false;
  bool ok = CVSCardConnectA(hContext, reader.c_str(), cvscard::SHARE_SHARED,
                            cvscard::PROTOCOL_T0 | cvscard::PROTOCOL_T1, &hCard, &protocol) == cvscard::S_SUCCESS;
  if (ok && reset) {
    ok = CVSCardReconnect(hCard, cvscard::SHARE_SHARED, cvscard::PROTOCOL_T0 | cvscard::PROTOCOL_T1,
                          cvscard::RESET_CARD, &protocol) == cvscard::S_SUCCESS;
  } else if (ok) {
    const BYTE selectMF[] = {0x00, 0xA4, 0x00, 0x00, 0x02, 0x3F, 0x00};
    BYTE answer[258];
    DWORD len = sizeof(answer);
    ok = CVSCardTransmit(hCard, protocol, selectMF, sizeof(selectMF), answer, &len) == cvscard::S_SUCCESS && len >= 2 &&
         answer[len - 2] == 0x90;
  }
  if (hCard) CVSCardDisconnect(hCard, cvscard::LEAVE_CARD);
  CVSCardReleaseContext(hContext);
  return ok;
}

// Hashing is done on the host and sends nothing to the card; a signature sends one check of the
// card's selection and the private-key operation, nothing else. A selection moved or a card reset
// by another client between two calls is still noticed before the signature: the application is
// selected again and, the card's PIN state being lost with it, a silent context is refused
// instead of the card being asked to sign.
TEST_F(CspEntryStack, CommandsOfHashingAndSigning) {
  const HCRYPTPROV hProv = Acquire(kKeys, CRYPT_SILENT);
  ASSERT_NE(0u, hProv);
  VerifyPIN(hProv);
  DWORD err = 0;
  ASSERT_EQ(256u, Sign(hProv, CV_CALG_SHA_256, AT_SIGNATURE, "warm", &err).size()) << std::hex << err;

  size_t mark = CommandsSent().size();
  HCRYPTHASH hHash = 0, hCopy = 0;
  ASSERT_TRUE(csp->CPCreateHash(hProv, CV_CALG_SHA_256, 0, 0, &hHash));
  ASSERT_TRUE(csp->CPHashData(hProv, hHash, reinterpret_cast<const BYTE*>("abc"), 3, 0));
  DWORD len = 0;
  ASSERT_TRUE(csp->CPGetHashParam(hProv, hHash, HP_HASHVAL, nullptr, &len, 0));
  ASSERT_TRUE(csp->CPDuplicateHash(hProv, hHash, nullptr, 0, &hCopy));
  ASSERT_TRUE(csp->CPDestroyHash(hProv, hCopy));
  EXPECT_EQ(mark, CommandsSent().size()) << "hashing sent commands to the card";

  auto signOnce = [&](DWORD* pdwErr) {
    BYTE sig[256];
    DWORD sigLen = sizeof(sig);
    *pdwErr = csp->CPSignHash(hProv, hHash, AT_SIGNATURE, nullptr, 0, sig, &sigLen) ? 0 : GetLastError();
    const std::vector<std::string> all = CommandsSent();
    std::vector<std::string> sent(all.begin() + static_cast<std::ptrdiff_t>(mark), all.end());
    mark = all.size();
    return sent;
  };
  // The selection check, then the private-key operation: its key file and two halves of the block
  // for 2048 bits, then the result.
  std::vector<std::string> sent = signOnce(&err);
  ASSERT_EQ(0u, err) << std::hex << err;
  ASSERT_EQ(5u, sent.size());
  const std::vector<std::string> kSigning = {"80A6000002", "80CA020002", "80CA000080", "80CA000180", "80CA000200"};
  for (size_t i = 0; i < sent.size(); ++i) EXPECT_EQ(kSigning[i], sent[i].substr(0, 10)) << i;

  for (const bool reset : {false, true}) {
    ASSERT_TRUE(ActOnTheCard(Reader(0), reset)) << reset;
    mark = CommandsSent().size();  // the log has the other client's commands too
    sent = signOnce(&err);
    EXPECT_EQ(NTE_SILENT_CONTEXT, err) << reset;
    ASSERT_GE(sent.size(), 2u) << reset;
    EXPECT_EQ("80A6000002", sent[0]) << reset;
    EXPECT_NE(sent.end(), std::find(sent.begin(), sent.end(), "00A4000002DF01")) << reset;
    EXPECT_EQ(sent.end(),
              std::find_if(sent.begin(), sent.end(), [](const std::string& c) { return c.compare(0, 4, "80CA") == 0; }))
        << "the card was asked to sign without the PIN; reset " << reset;
    VerifyPIN(hProv);
    mark = CommandsSent().size();
    sent = signOnce(&err);
    EXPECT_EQ(0u, err) << reset;
    EXPECT_EQ(5u, sent.size()) << reset;
  }
  EXPECT_TRUE(csp->CPDestroyHash(hProv, hHash));
  EXPECT_TRUE(csp->CPReleaseContext(hProv, 0));
}

// ---- Encryption, decryption, random numbers -------------------------------------------------------

// RSA: the k - 11 limit, length queries, a round trip through the token, OpenSSL's ciphertext
// decrypted by the token, and the hash fed with the plaintext on both ways.
TEST_F(CspEntryStack, RsaEncryptAndDecrypt) {
  const HCRYPTPROV hProv = Acquire(kKeys, CRYPT_SILENT);
  ASSERT_NE(0u, hProv);
  VerifyPIN(hProv);
  HCRYPTKEY hKey = 0;
  ASSERT_TRUE(csp->CPGetUserKey(hProv, AT_KEYEXCHANGE, &hKey));
  BYTE buf[128] = {};
  DWORD len = 117;
  EXPECT_TRUE(csp->CPEncrypt(hProv, hKey, 0, TRUE, 0, nullptr, &len, 0));
  EXPECT_EQ(128u, len);
  len = 117;
  EXPECT_FALSE(csp->CPEncrypt(hProv, hKey, 0, TRUE, 0, buf, &len, 100));
  EXPECT_EQ(static_cast<DWORD>(ERROR_MORE_DATA), GetLastError());
  EXPECT_EQ(128u, len);
  len = 118;
  EXPECT_FALSE(csp->CPEncrypt(hProv, hKey, 0, TRUE, 0, buf, &len, sizeof(buf)));
  EXPECT_EQ(NTE_BAD_DATA, GetLastError());
  EXPECT_FALSE(csp->CPEncrypt(hProv, hKey, 0, TRUE, 0, buf, nullptr, sizeof(buf)));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());

  Bytes plain(117);
  for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<uint8_t>(i * 7 + 1);
  HCRYPTHASH hEnc = 0, hDec = 0;
  ASSERT_TRUE(csp->CPCreateHash(hProv, CV_CALG_SHA1, 0, 0, &hEnc));
  ASSERT_TRUE(csp->CPCreateHash(hProv, CV_CALG_SHA1, 0, 0, &hDec));
  std::memcpy(buf, plain.data(), plain.size());
  len = 117;
  ASSERT_TRUE(csp->CPEncrypt(hProv, hKey, hEnc, TRUE, 0, buf, &len, sizeof(buf)));
  ASSERT_EQ(128u, len);
  ASSERT_TRUE(csp->CPDecrypt(hProv, hKey, hDec, TRUE, 0, buf, &len));
  EXPECT_EQ(plain, Bytes(buf, buf + len));
  BYTE h1[20], h2[20];
  DWORD l1 = 20, l2 = 20;
  ASSERT_TRUE(csp->CPGetHashParam(hProv, hEnc, HP_HASHVAL, h1, &l1, 0));
  ASSERT_TRUE(csp->CPGetHashParam(hProv, hDec, HP_HASHVAL, h2, &l2, 0));
  Bytes expected(20);
  unsigned int n = 0;
  EVP_Digest(plain.data(), plain.size(), expected.data(), &n, EVP_sha1(), nullptr);
  EXPECT_EQ(expected, Bytes(h1, h1 + 20));
  EXPECT_EQ(expected, Bytes(h2, h2 + 20));

  // OpenSSL encrypts under the exported public key; the token decrypts the reversed ciphertext.
  auto pkey = testsupport::RsaPublicKeyFromExportBlob(exchangePub);
  ASSERT_TRUE(pkey);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(pkey.get(), nullptr);
  ASSERT_EQ(1, EVP_PKEY_encrypt_init(ctx));
  ASSERT_EQ(1, EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING));
  size_t outLen = 128;
  Bytes cipher(128);
  ASSERT_EQ(1, EVP_PKEY_encrypt(ctx, cipher.data(), &outLen, plain.data(), 50));
  EVP_PKEY_CTX_free(ctx);
  Bytes reversed = Reversed(cipher);
  len = 128;
  ASSERT_TRUE(csp->CPDecrypt(hProv, hKey, 0, TRUE, 0, reversed.data(), &len));
  EXPECT_EQ(Bytes(plain.begin(), plain.begin() + 50), Bytes(reversed.begin(), reversed.begin() + len));

  // A ciphertext the token refuses leaves the caller's buffer as it was.
  Bytes junk(128, 0x5A);
  Bytes copy = junk;
  len = 128;
  EXPECT_FALSE(csp->CPDecrypt(hProv, hKey, 0, TRUE, 0, junk.data(), &len));
  EXPECT_EQ(copy, junk);
  EXPECT_EQ(0u, len);

  // Silent and not verified: the decryption needs the PIN and shows no dialog.
  ForgetPIN(hProv);
  len = 128;
  EXPECT_FALSE(csp->CPDecrypt(hProv, hKey, 0, TRUE, 0, reversed.data(), &len));
  EXPECT_EQ(NTE_SILENT_CONTEXT, GetLastError());
  EXPECT_EQ(0, count(SAFEUI_KIND_PIN));
  EXPECT_TRUE(csp->CPReleaseContext(hProv, 0));
}

// Random bytes come from the card in pieces of at most 240; none for 0; a null buffer is refused.
TEST_F(CspEntryStack, GenRandomInPiecesOfTheCard) {
  const HCRYPTPROV hProv = Acquire(("\\\\.\\" + Reader(0) + "\\" + kKeys).c_str(), 0);
  ASSERT_NE(0u, hProv);
  auto challenges = [] {
    std::ifstream log(harness->ApduLogPath(0));
    std::string line;
    std::vector<std::string> les;
    while (std::getline(log, line)) {
      line.erase(std::remove(line.begin(), line.end(), ' '), line.end());
      if (line.rfind(">00840000", 0) == 0 && line.size() >= 11) les.push_back(line.substr(9, 2));
    }
    return les;
  };
  const size_t before = challenges().size();
  Bytes random(500, 0);
  ASSERT_TRUE(csp->CPGenRandom(hProv, 500, random.data()));
  const std::vector<std::string> les = challenges();
  ASSERT_EQ(before + 3, les.size());
  EXPECT_EQ((std::vector<std::string>{"F0", "F0", "14"}), std::vector<std::string>(les.end() - 3, les.end()));
  EXPECT_NE(Bytes(500, 0), random);
  EXPECT_TRUE(csp->CPGenRandom(hProv, 0, nullptr));
  EXPECT_EQ(before + 3, challenges().size());
  EXPECT_FALSE(csp->CPGenRandom(hProv, 4, nullptr));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());
  EXPECT_TRUE(csp->CPReleaseContext(hProv, 0));
}

// ---- Keys and blobs ----------------------------------------------------------------------------------

// The value of a session key, through its PLAINTEXTKEYBLOB (header, length, key).
Bytes PlainKey(HCRYPTPROV hProv, HCRYPTKEY hKey) {
  DWORD len = 0;
  if (!CspEntryStackCsp()->CPExportKey(hProv, hKey, 0, PLAINTEXTKEYBLOB, 0, nullptr, &len)) return {};
  Bytes blob(len);
  if (!CspEntryStackCsp()->CPExportKey(hProv, hKey, 0, PLAINTEXTKEYBLOB, 0, blob.data(), &len)) return {};
  if (len < 12) return {};
  return Bytes(blob.begin() + 12, blob.begin() + len);
}

// Key generation's rules, by flags and context; key pairs on a container of their own.
TEST_F(CspEntryStack, GenKeyFlagsAndDialogs) {
  const std::string name = "\\\\.\\" + Reader(1) + "\\gen-keys";
  const HCRYPTPROV hProv = Acquire(name.c_str(), CRYPT_NEWKEYSET);
  ASSERT_NE(0u, hProv) << std::hex << GetLastError();
  VerifyPIN(hProv);
  struct Case {
    ALG_ID alg;
    DWORD flags;
    DWORD err;
    int progress;
    DWORD keyLenBits;  // of the key made
  } cases[] = {
      {AT_SIGNATURE, 0x08000000, 0, 1, 2048},
      {AT_SIGNATURE, 0x02000000, NTE_BAD_ALGID, 0, 0},
      {AT_KEYEXCHANGE, CRYPT_CREATE_SALT | CRYPT_SILENT, NTE_BAD_FLAGS, 0, 0},
      {0, 0, NTE_BAD_ALGID, 0, 0},
      {CALG_RSA_KEYX, 0x04000000, 0, 1, 1024},
      {CV_CALG_3DES, CRYPT_EXPORTABLE, 0, 0, 192},
  };
  for (const Case& c : cases) {
    script(SAFEUI_CANCELLED, nullptr, SAFEUI_CANCELLED);
    HCRYPTKEY hKey = 0xDEAD;
    const BOOL ok = csp->CPGenKey(hProv, c.alg, c.flags, &hKey);
    EXPECT_EQ(c.err, ok ? 0 : GetLastError()) << std::hex << c.alg << "/" << c.flags;
    EXPECT_EQ(c.progress, count(SAFEUI_KIND_GENKEY_PROGRESS)) << std::hex << c.alg;
    EXPECT_EQ(0, count(SAFEUI_KIND_PIN));
    if (!ok) {
      EXPECT_EQ(0u, hKey);
      continue;
    }
    DWORD bits = 0, len = sizeof(bits);
    EXPECT_TRUE(csp->CPGetKeyParam(hProv, hKey, KP_KEYLEN, reinterpret_cast<BYTE*>(&bits), &len, 0));
    EXPECT_EQ(c.keyLenBits, bits) << std::hex << c.alg;
    EXPECT_TRUE(csp->CPDestroyKey(hProv, hKey));
  }
  // The pair made is the container's: its public key is the one that verifies its signatures.
  DWORD err = 0;
  const Bytes sig = Sign(hProv, CV_CALG_SHA_256, AT_SIGNATURE, "generated", &err);
  ASSERT_EQ(0u, err);
  HCRYPTKEY hUser = 0;
  ASSERT_TRUE(csp->CPGetUserKey(hProv, AT_SIGNATURE, &hUser));
  DWORD len = 0;
  ASSERT_TRUE(csp->CPExportKey(hProv, hUser, 0, PUBLICKEYBLOB, 0, nullptr, &len));
  EXPECT_EQ(20u + 256u, len);
  Bytes blob(len);
  ASSERT_TRUE(csp->CPExportKey(hProv, hUser, 0, PUBLICKEYBLOB, 0, blob.data(), &len));
  const unsigned char* p = blob.data();
  EVP_PKEY* pkey = b2i_PublicKey(&p, static_cast<long>(len));
  ASSERT_NE(nullptr, pkey) << "OpenSSL reads the PUBLICKEYBLOB";
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  const std::string msg = "generated";
  const Bytes be = Reversed(sig);
  EXPECT_EQ(1, EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, pkey));
  EXPECT_EQ(1, EVP_DigestVerify(ctx, be.data(), be.size(), reinterpret_cast<const uint8_t*>(msg.data()), msg.size()));
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(pkey);
  EXPECT_TRUE(csp->CPReleaseContext(hProv, 0));

  // A silent context: no progress dialog, and no key the user would have to confirm.
  const HCRYPTPROV hSilent = Acquire(name.c_str(), CRYPT_SILENT);
  ASSERT_NE(0u, hSilent);
  script(SAFEUI_CANCELLED, nullptr, SAFEUI_CANCELLED);
  HCRYPTKEY hKey = 0;
  EXPECT_FALSE(csp->CPGenKey(hSilent, AT_KEYEXCHANGE, CRYPT_USER_PROTECTED, &hKey));
  EXPECT_EQ(NTE_SILENT_CONTEXT, GetLastError());
  EXPECT_TRUE(csp->CPGenKey(hSilent, AT_KEYEXCHANGE, 0, &hKey)) << std::hex << GetLastError();
  EXPECT_EQ(0, count(SAFEUI_KIND_GENKEY_PROGRESS));
  ForgetPIN(hSilent);
  EXPECT_FALSE(csp->CPGenKey(hSilent, AT_KEYEXCHANGE, 0, &hKey));
  EXPECT_EQ(NTE_SILENT_CONTEXT, GetLastError());
  EXPECT_EQ(0, count(SAFEUI_KIND_PIN));
  EXPECT_TRUE(csp->CPReleaseContext(hSilent, 0));
  HCRYPTPROV hDel = 0;
  EXPECT_TRUE(csp->CPAcquireContext(&hDel, name.c_str(), CRYPT_DELETEKEYSET, nullptr));

  const HCRYPTPROV hVerify = Acquire(nullptr, CRYPT_VERIFYCONTEXT);
  ASSERT_NE(0u, hVerify);
  EXPECT_FALSE(csp->CPGenKey(hVerify, AT_KEYEXCHANGE, 0, &hKey));
  EXPECT_EQ(NTE_PERM, GetLastError());
  EXPECT_TRUE(csp->CPReleaseContext(hVerify, 0));
}

// Session keys in blocks: the Final length formula, block alignment, several parts equal to one
// call, OpenSSL's DES-CBC of the same key, and the way back.
TEST_F(CspEntryStack, SessionKeyEncryption) {
  const HCRYPTPROV hProv = Acquire(kKeys, CRYPT_SILENT);
  ASSERT_NE(0u, hProv);
  HCRYPTKEY hKey = 0;
  ASSERT_TRUE(csp->CPGenKey(hProv, CV_CALG_DES, CRYPT_EXPORTABLE, &hKey));
  BYTE buf[64] = {};
  struct LenCase {
    DWORD in;
    BOOL final;
    BYTE* data;
    DWORD bufLen;
    DWORD err, out;
  } lenCases[] = {{16, TRUE, nullptr, 0, 0, 24},
                  {0, TRUE, nullptr, 0, 0, 8},
                  {16, TRUE, buf, 16, ERROR_MORE_DATA, 24},
                  {12, FALSE, buf, sizeof(buf), NTE_BAD_DATA, 0}};
  for (const LenCase& c : lenCases) {
    DWORD len = c.in;
    const BOOL ok = csp->CPEncrypt(hProv, hKey, 0, c.final, 0, c.data, &len, c.bufLen);
    EXPECT_EQ(c.err, ok ? 0 : GetLastError()) << c.in;
    EXPECT_EQ(c.out, len) << c.in;
  }
  // A padded length beyond 32 bits is refused, not wrapped to a small one.
  DWORD huge = 0xFFFFFFF8u;
  EXPECT_FALSE(csp->CPEncrypt(hProv, hKey, 0, TRUE, 0, nullptr, &huge, 0));
  EXPECT_EQ(NTE_BAD_LEN, GetLastError());
  Bytes plain(30);
  for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<uint8_t>(0x30 + i);
  {
    // A middle part into a short buffer: the length it needs, the data and the hash untouched, and
    // the call repeated with room hashes the plaintext once.
    HCRYPTHASH hPart = 0;
    ASSERT_TRUE(csp->CPCreateHash(hProv, CV_CALG_MD5, 0, 0, &hPart));
    std::memcpy(buf, plain.data(), 16);
    DWORD partLen = 16;
    EXPECT_FALSE(csp->CPEncrypt(hProv, hKey, hPart, FALSE, 0, buf, &partLen, 8));
    EXPECT_EQ(static_cast<DWORD>(ERROR_MORE_DATA), GetLastError());
    EXPECT_EQ(16u, partLen);
    EXPECT_EQ(0, std::memcmp(buf, plain.data(), 16));
    ASSERT_TRUE(csp->CPEncrypt(hProv, hKey, hPart, FALSE, 0, buf, &partLen, sizeof(buf)));
    EXPECT_EQ(16u, partLen);
    partLen = 0;
    ASSERT_TRUE(csp->CPEncrypt(hProv, hKey, hPart, TRUE, 0, buf + 16, &partLen, sizeof(buf) - 16));
    BYTE partMd5[16];
    DWORD partMdLen = sizeof(partMd5);
    ASSERT_TRUE(csp->CPGetHashParam(hProv, hPart, HP_HASHVAL, partMd5, &partMdLen, 0));
    Bytes partExpected(16);
    unsigned int partN = 0;
    EVP_Digest(plain.data(), 16, partExpected.data(), &partN, EVP_md5(), nullptr);
    EXPECT_EQ(partExpected, Bytes(partMd5, partMd5 + 16));
    EXPECT_TRUE(csp->CPDestroyHash(hProv, hPart));
  }
  // One call.
  std::memcpy(buf, plain.data(), plain.size());
  DWORD len = 30;
  ASSERT_TRUE(csp->CPEncrypt(hProv, hKey, 0, TRUE, 0, buf, &len, sizeof(buf)));
  ASSERT_EQ(32u, len);
  const Bytes once(buf, buf + len);
  // Two parts.
  std::memcpy(buf, plain.data(), plain.size());
  len = 16;
  ASSERT_TRUE(csp->CPEncrypt(hProv, hKey, 0, FALSE, 0, buf, &len, sizeof(buf)));
  ASSERT_EQ(16u, len);
  len = 14;
  ASSERT_TRUE(csp->CPEncrypt(hProv, hKey, 0, TRUE, 0, buf + 16, &len, sizeof(buf) - 16));
  EXPECT_EQ(once, Bytes(buf, buf + 16 + len));
  // OpenSSL with the key's value (CBC, zero IV, PKCS#5 padding).
  const Bytes key = PlainKey(hProv, hKey);
  ASSERT_EQ(8u, key.size());
  // DES lives in OpenSSL's legacy provider; loading one provider explicitly needs the default one
  // loaded explicitly too. Both stay loaded for the rest of the program.
  static OSSL_PROVIDER* const legacy = OSSL_PROVIDER_load(nullptr, "legacy");
  static OSSL_PROVIDER* const deflt = OSSL_PROVIDER_load(nullptr, "default");
  ASSERT_NE(nullptr, legacy);
  ASSERT_NE(nullptr, deflt);
  EVP_CIPHER* des = EVP_CIPHER_fetch(nullptr, "DES-CBC", nullptr);
  ASSERT_NE(nullptr, des) << "OpenSSL's DES";
  EVP_CIPHER_CTX* cctx = EVP_CIPHER_CTX_new();
  const uint8_t iv[8] = {};
  Bytes out(48);
  int n1 = 0, n2 = 0;
  EVP_EncryptInit_ex(cctx, des, nullptr, key.data(), iv);
  EVP_EncryptUpdate(cctx, out.data(), &n1, plain.data(), static_cast<int>(plain.size()));
  EVP_EncryptFinal_ex(cctx, out.data() + n1, &n2);
  out.resize(static_cast<size_t>(n1 + n2));
  EXPECT_EQ(out, once);
  EVP_CIPHER_CTX_free(cctx);
  EVP_CIPHER_free(des);
  // Back again, in two parts, the hash fed with the plaintext.
  HCRYPTHASH hHash = 0;
  ASSERT_TRUE(csp->CPCreateHash(hProv, CV_CALG_MD5, 0, 0, &hHash));
  std::memcpy(buf, once.data(), once.size());
  len = 16;
  ASSERT_TRUE(csp->CPDecrypt(hProv, hKey, hHash, FALSE, 0, buf, &len));
  DWORD len2 = 16;
  ASSERT_TRUE(csp->CPDecrypt(hProv, hKey, hHash, TRUE, 0, buf + len, &len2));
  EXPECT_EQ(plain, Bytes(buf, buf + len + len2));
  BYTE md5[16];
  DWORD mdLen = 16;
  ASSERT_TRUE(csp->CPGetHashParam(hProv, hHash, HP_HASHVAL, md5, &mdLen, 0));
  Bytes expected(16);
  unsigned int n = 0;
  EVP_Digest(plain.data(), plain.size(), expected.data(), &n, EVP_md5(), nullptr);
  EXPECT_EQ(expected, Bytes(md5, md5 + 16));
  EXPECT_TRUE(csp->CPReleaseContext(hProv, 0));
}

// Blobs: PUBLICKEYBLOB export read by OpenSSL and imported back, SIMPLEBLOB to the own exchange
// key and back (the caller's blob untouched), PLAINTEXTKEYBLOB, and the refusals.
TEST_F(CspEntryStack, KeyBlobs) {
  const HCRYPTPROV hProv = Acquire(kKeys, CRYPT_SILENT);
  ASSERT_NE(0u, hProv);
  VerifyPIN(hProv);
  HCRYPTKEY hExchange = 0, hSignature = 0;
  ASSERT_TRUE(csp->CPGetUserKey(hProv, AT_KEYEXCHANGE, &hExchange));
  ASSERT_TRUE(csp->CPGetUserKey(hProv, AT_SIGNATURE, &hSignature));
  DWORD len = 0;
  ASSERT_TRUE(csp->CPExportKey(hProv, hExchange, 0, PUBLICKEYBLOB, 0, nullptr, &len));
  ASSERT_EQ(20u + 128u, len);
  Bytes pub(len);
  ASSERT_TRUE(csp->CPExportKey(hProv, hExchange, 0, PUBLICKEYBLOB, 0, pub.data(), &len));
  const unsigned char* p = pub.data();
  EVP_PKEY* fromBlob = b2i_PublicKey(&p, static_cast<long>(len));
  ASSERT_NE(nullptr, fromBlob);
  auto fromCard = testsupport::RsaPublicKeyFromExportBlob(exchangePub);
  EXPECT_EQ(1, EVP_PKEY_eq(fromBlob, fromCard.get()));
  EVP_PKEY_free(fromBlob);
  len = 0;
  EXPECT_FALSE(csp->CPExportKey(hProv, hExchange, 0, PRIVATEKEYBLOB, 0, nullptr, &len));
  EXPECT_EQ(NTE_BAD_KEY, GetLastError());

  // Imported back: a temporary key that verifies the container's signatures.
  HCRYPTKEY hTmp = 0;
  ASSERT_TRUE(csp->CPImportKey(hProv, pub.data(), static_cast<DWORD>(pub.size()), 0, 0, &hTmp));
  DWORD err = 0;
  const std::string msg = "imported";
  const Bytes sig = Sign(hProv, CV_CALG_SHA1, AT_KEYEXCHANGE, msg, &err);
  ASSERT_EQ(0u, err);
  HCRYPTHASH hHash = 0;
  ASSERT_TRUE(csp->CPCreateHash(hProv, CV_CALG_SHA1, 0, 0, &hHash));
  ASSERT_TRUE(
      csp->CPHashData(hProv, hHash, reinterpret_cast<const BYTE*>(msg.data()), static_cast<DWORD>(msg.size()), 0));
  EXPECT_TRUE(csp->CPVerifySignature(hProv, hHash, sig.data(), static_cast<DWORD>(sig.size()), hTmp, nullptr, 0));
  struct BadImport {
    Bytes blob;
    HCRYPTKEY hPub;
    DWORD err;
  } bad[] = {
      {[&] {
         Bytes b = pub;
         b.push_back(0);
         return b;
       }(),
       0, NTE_BAD_DATA},
      {[&] {
         Bytes b = pub;
         b[1] = 1;
         return b;
       }(),
       0, NTE_BAD_VER},
      {Bytes(7, 0), 0, NTE_BAD_DATA},
      {pub, hExchange, NTE_BAD_PUBLIC_KEY},
      {[] {
         Bytes b(300, 0);
         b[0] = SIMPLEBLOB;
         b[1] = 2;
         return b;
       }(),
       hSignature, NTE_BAD_PUBLIC_KEY},
      {[] {
         Bytes b(1037, 0);
         b[0] = SIMPLEBLOB;
         b[1] = 2;
         return b;
       }(),
       0, NTE_BAD_DATA},
      {[] {
         Bytes b(2049, 0);
         b[0] = PRIVATEKEYBLOB;
         b[1] = 2;
         b[4] = 0x00;
         b[5] = 0xA4;
         return b;
       }(),
       0, NTE_BAD_DATA},
      {[] {
         Bytes b(16, 0);
         b[0] = 0x42;
         b[1] = 2;
         return b;
       }(),
       0, NTE_BAD_TYPE},
  };
  for (const BadImport& c : bad) {
    HCRYPTKEY h = 0;
    EXPECT_FALSE(csp->CPImportKey(hProv, c.blob.data(), static_cast<DWORD>(c.blob.size()), c.hPub, 0, &h));
    EXPECT_EQ(c.err, GetLastError()) << c.blob.size();
  }
  EXPECT_FALSE(csp->CPImportKey(hProv, pub.data(), static_cast<DWORD>(pub.size()), 0, 0, nullptr));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());

  // A 3DES key wrapped under the exchange key and unwrapped again.
  HCRYPTKEY hSession = 0;
  ASSERT_TRUE(csp->CPGenKey(hProv, CV_CALG_3DES, CRYPT_EXPORTABLE, &hSession));
  len = 0;
  ASSERT_TRUE(csp->CPExportKey(hProv, hSession, hExchange, SIMPLEBLOB, 0, nullptr, &len));
  Bytes simple(len);
  ASSERT_TRUE(csp->CPExportKey(hProv, hSession, hExchange, SIMPLEBLOB, 0, simple.data(), &len));
  simple.resize(len);
  EXPECT_EQ(12u + 128u, simple.size());
  len = 0;
  EXPECT_FALSE(csp->CPExportKey(hProv, hSession, hSignature, SIMPLEBLOB, 0, nullptr, &len));
  EXPECT_EQ(NTE_BAD_PUBLIC_KEY, GetLastError());
  const Bytes simpleCopy = simple;
  HCRYPTKEY hBack = 0;
  ASSERT_TRUE(
      csp->CPImportKey(hProv, simple.data(), static_cast<DWORD>(simple.size()), hExchange, CRYPT_EXPORTABLE, &hBack))
      << std::hex << GetLastError();
  EXPECT_EQ(simpleCopy, simple) << "the caller's blob is not deciphered in place";
  const Bytes value = PlainKey(hProv, hSession);
  EXPECT_EQ(24u, value.size());
  EXPECT_EQ(value, PlainKey(hProv, hBack));
  // And as a PLAINTEXTKEYBLOB.
  len = 0;
  ASSERT_TRUE(csp->CPExportKey(hProv, hSession, 0, PLAINTEXTKEYBLOB, 0, nullptr, &len));
  Bytes plainBlob(len);
  ASSERT_TRUE(csp->CPExportKey(hProv, hSession, 0, PLAINTEXTKEYBLOB, 0, plainBlob.data(), &len));
  HCRYPTKEY hPlain = 0;
  ASSERT_TRUE(csp->CPImportKey(hProv, plainBlob.data(), len, 0, CRYPT_EXPORTABLE, &hPlain));
  EXPECT_EQ(value, PlainKey(hProv, hPlain));
  // A key that may not leave the token in the clear.
  HCRYPTKEY hFixed = 0;
  ASSERT_TRUE(csp->CPGenKey(hProv, CV_CALG_DES, 0, &hFixed));
  len = 0;
  EXPECT_FALSE(csp->CPExportKey(hProv, hFixed, 0, PLAINTEXTKEYBLOB, 0, nullptr, &len));
  EXPECT_EQ(NTE_BAD_KEY_STATE, GetLastError());
  EXPECT_FALSE(csp->CPHashSessionKey(hProv, hHash, hFixed, 0));
  EXPECT_EQ(NTE_BAD_KEY_STATE, GetLastError());
  // An exportable key's value is what the hash takes in.
  HCRYPTHASH hOfKey = 0;
  ASSERT_TRUE(csp->CPCreateHash(hProv, CV_CALG_SHA1, 0, 0, &hOfKey));
  EXPECT_FALSE(csp->CPHashSessionKey(hProv, hOfKey, hPlain, 1));
  EXPECT_EQ(NTE_BAD_FLAGS, GetLastError());
  ASSERT_TRUE(csp->CPHashSessionKey(hProv, hOfKey, hPlain, 0));
  BYTE keyHash[20];
  DWORD keyHashLen = sizeof(keyHash);
  ASSERT_TRUE(csp->CPGetHashParam(hProv, hOfKey, HP_HASHVAL, keyHash, &keyHashLen, 0));
  Bytes keyExpected(20);
  unsigned int keyN = 0;
  EVP_Digest(value.data(), value.size(), keyExpected.data(), &keyN, EVP_sha1(), nullptr);
  EXPECT_EQ(keyExpected, Bytes(keyHash, keyHash + keyHashLen));
  EXPECT_TRUE(csp->CPReleaseContext(hProv, 0));
}

// Every blob and key parameter the caller reads: a null buffer asks for the length, a buffer one byte
// short gets ERROR_MORE_DATA and that length and is left as it was, an exact one gets the value.
TEST_F(CspEntryStack, BlobAndKeyParamLengths) {
  const HCRYPTPROV hProv = Acquire(kKeys, CRYPT_SILENT);
  ASSERT_NE(0u, hProv);
  VerifyPIN(hProv);
  HCRYPTKEY hExchange = 0, hSession = 0;
  ASSERT_TRUE(csp->CPGetUserKey(hProv, AT_KEYEXCHANGE, &hExchange));
  ASSERT_TRUE(csp->CPGenKey(hProv, CV_CALG_3DES, CRYPT_EXPORTABLE, &hSession));
  struct Case {
    const char* what;
    std::function<BOOL(BYTE*, DWORD*)> read;
  } cases[] = {
      {"PUBLICKEYBLOB",
       [&](BYTE* pb, DWORD* pcb) { return csp->CPExportKey(hProv, hExchange, 0, PUBLICKEYBLOB, 0, pb, pcb); }},
      {"SIMPLEBLOB",
       [&](BYTE* pb, DWORD* pcb) { return csp->CPExportKey(hProv, hSession, hExchange, SIMPLEBLOB, 0, pb, pcb); }},
      {"PLAINTEXTKEYBLOB",
       [&](BYTE* pb, DWORD* pcb) { return csp->CPExportKey(hProv, hSession, 0, PLAINTEXTKEYBLOB, 0, pb, pcb); }},
      {"KP_IV", [&](BYTE* pb, DWORD* pcb) { return csp->CPGetKeyParam(hProv, hSession, KP_IV, pb, pcb, 0); }},
      {"KP_ALGID", [&](BYTE* pb, DWORD* pcb) { return csp->CPGetKeyParam(hProv, hSession, KP_ALGID, pb, pcb, 0); }},
      {"KP_CERTIFICATE",
       [&](BYTE* pb, DWORD* pcb) { return csp->CPGetKeyParam(hProv, hExchange, KP_CERTIFICATE, pb, pcb, 0); }},
  };
  for (const Case& c : cases) {
    DWORD len = 0;
    ASSERT_TRUE(c.read(nullptr, &len)) << c.what << " " << std::hex << GetLastError();
    ASSERT_GT(len, 0u) << c.what;
    const DWORD need = len;
    Bytes buf(need, 0xA5);
    len = need - 1;
    EXPECT_FALSE(c.read(buf.data(), &len)) << c.what;
    EXPECT_EQ(static_cast<DWORD>(ERROR_MORE_DATA), GetLastError()) << c.what;
    EXPECT_EQ(need, len) << c.what;
    EXPECT_EQ(Bytes(need, 0xA5), buf) << c.what << ": a short buffer is left untouched";
    len = need;
    EXPECT_TRUE(c.read(buf.data(), &len)) << c.what << " " << std::hex << GetLastError();
    EXPECT_EQ(need, len) << c.what;
  }
  EXPECT_TRUE(csp->CPReleaseContext(hProv, 0));
}

// Destroying a key handle the context does not hold fails: a second destruction, a null handle, or
// another context's key, which stays usable.
TEST_F(CspEntryStack, DestroyKeyChecksTheHandle) {
  const HCRYPTPROV hProv = Acquire(kKeys, CRYPT_SILENT);
  const HCRYPTPROV hOther = Acquire(kKeys, CRYPT_SILENT);
  ASSERT_NE(0u, hProv);
  ASSERT_NE(0u, hOther);
  HCRYPTKEY hKey = 0, hForeign = 0;
  ASSERT_TRUE(csp->CPGenKey(hProv, CV_CALG_DES, CRYPT_EXPORTABLE, &hKey));
  ASSERT_TRUE(csp->CPGenKey(hOther, CV_CALG_DES, CRYPT_EXPORTABLE, &hForeign));
  EXPECT_TRUE(csp->CPDestroyKey(hProv, hKey));
  for (HCRYPTKEY h : {hKey, HCRYPTKEY{0}, hForeign}) {
    EXPECT_FALSE(csp->CPDestroyKey(hProv, h)) << std::hex << h;
    EXPECT_EQ(NTE_BAD_KEY, GetLastError()) << std::hex << h;
  }
  EXPECT_EQ(8u, PlainKey(hOther, hForeign).size()) << "the other context's key is its own";
  EXPECT_TRUE(csp->CPDestroyKey(hOther, hForeign));
  EXPECT_TRUE(csp->CPReleaseContext(hOther, 0));
  EXPECT_TRUE(csp->CPReleaseContext(hProv, 0));
}

// Derived keys: the first bytes of MD5(h) followed by SHA-1(h), h the hash value.
TEST_F(CspEntryStack, DeriveKeyKnownAnswers) {
  const HCRYPTPROV hProv = Acquire(kKeys, CRYPT_SILENT);
  ASSERT_NE(0u, hProv);
  HCRYPTHASH hHash = 0;
  ASSERT_TRUE(csp->CPCreateHash(hProv, CV_CALG_SHA1, 0, 0, &hHash));
  ASSERT_TRUE(csp->CPHashData(hProv, hHash, reinterpret_cast<const BYTE*>("abc"), 3, 0));
  Bytes h(20), material(36);
  unsigned int n = 0;
  EVP_Digest("abc", 3, h.data(), &n, EVP_sha1(), nullptr);
  EVP_Digest(h.data(), h.size(), material.data(), &n, EVP_md5(), nullptr);
  EVP_Digest(h.data(), h.size(), material.data() + 16, &n, EVP_sha1(), nullptr);
  struct Case {
    ALG_ID alg;
    size_t len;
  } cases[] = {{CV_CALG_DES, 8}, {CV_CALG_3DES, 24}, {CV_CALG_3DES_112, 16}};
  for (const Case& c : cases) {
    HCRYPTKEY hKey = 0;
    ASSERT_TRUE(csp->CPDeriveKey(hProv, c.alg, hHash, CRYPT_EXPORTABLE, &hKey)) << std::hex << GetLastError();
    EXPECT_EQ(Bytes(material.begin(), material.begin() + static_cast<long>(c.len)), PlainKey(hProv, hKey))
        << std::hex << c.alg;
  }
  HCRYPTKEY hKey = 0;
  EXPECT_FALSE(csp->CPDeriveKey(hProv, CALG_RSA_KEYX, hHash, 0, &hKey));
  EXPECT_EQ(NTE_BAD_ALGID, GetLastError());
  EXPECT_FALSE(csp->CPDeriveKey(hProv, CV_CALG_DES, hHash, CRYPT_CREATE_SALT | 0x10, &hKey));
  EXPECT_EQ(NTE_BAD_FLAGS, GetLastError());
  EXPECT_TRUE(csp->CPReleaseContext(hProv, 0));
}

// A key pair of OpenSSL's imported as a PRIVATEKEYBLOB, in the clear and wrapped by a 3DES key:
// the token signs with it and OpenSSL verifies under its own key.
TEST_F(CspEntryStack, PrivateKeyBlobImportSignsForOpenSSL) {
  EVP_PKEY* pkey = EVP_RSA_gen(1024);
  ASSERT_NE(nullptr, pkey);
  BIO* bio = BIO_new(BIO_s_mem());
  ASSERT_GT(i2b_PrivateKey_bio(bio, pkey), 0);
  BUF_MEM* mem = nullptr;
  BIO_get_mem_ptr(bio, &mem);
  const Bytes blob(reinterpret_cast<uint8_t*>(mem->data), reinterpret_cast<uint8_t*>(mem->data) + mem->length);
  BIO_free(bio);
  const std::string name = "\\\\.\\" + Reader(1) + "\\imported";
  for (bool wrapped : {false, true}) {
    const HCRYPTPROV hProv = Acquire(name.c_str(), CRYPT_NEWKEYSET | CRYPT_SILENT);
    ASSERT_NE(0u, hProv) << std::hex << GetLastError();
    VerifyPIN(hProv);
    Bytes data = blob;
    HCRYPTKEY hWrap = 0;
    if (wrapped) {
      ASSERT_TRUE(csp->CPGenKey(hProv, CV_CALG_3DES, 0, &hWrap));
      Bytes body(blob.begin() + 8, blob.end());
      DWORD len = static_cast<DWORD>(body.size());
      body.resize(body.size() + 8);
      ASSERT_TRUE(csp->CPEncrypt(hProv, hWrap, 0, TRUE, 0, body.data(), &len, static_cast<DWORD>(body.size())));
      data.resize(8);
      data.insert(data.end(), body.begin(), body.begin() + len);
    }
    HCRYPTKEY hKey = 0;
    ASSERT_TRUE(csp->CPImportKey(hProv, data.data(), static_cast<DWORD>(data.size()), hWrap, 0, &hKey))
        << std::hex << GetLastError() << (wrapped ? " wrapped" : " plain");
    const std::string msg = "imported pair";
    DWORD err = 0;
    const Bytes sig = Sign(hProv, CV_CALG_SHA_256, AT_KEYEXCHANGE, msg, &err);
    ASSERT_EQ(0u, err);
    const Bytes be = Reversed(sig);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EXPECT_EQ(1, EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, pkey));
    EXPECT_EQ(1, EVP_DigestVerify(ctx, be.data(), be.size(), reinterpret_cast<const uint8_t*>(msg.data()), msg.size()))
        << (wrapped ? "wrapped" : "plain");
    EVP_MD_CTX_free(ctx);
    if (!wrapped) {
      // SIMPLEBLOBs both ways with OpenSSL's PKCS#1 v1.5 under the imported exchange key: the
      // wrapped value is little-endian in the blob.
      const Bytes key3des = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF, 0xFE, 0xDC, 0xBA, 0x98,
                             0x76, 0x54, 0x32, 0x10, 0x0F, 0x1E, 0x2D, 0x3C, 0x4B, 0x5A, 0x69, 0x78};
      EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new(pkey, nullptr);
      ASSERT_EQ(1, EVP_PKEY_encrypt_init(pctx));
      ASSERT_EQ(1, EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING));
      size_t wrappedLen = 0;
      ASSERT_EQ(1, EVP_PKEY_encrypt(pctx, nullptr, &wrappedLen, key3des.data(), key3des.size()));
      Bytes wrappedKey(wrappedLen);
      ASSERT_EQ(1, EVP_PKEY_encrypt(pctx, wrappedKey.data(), &wrappedLen, key3des.data(), key3des.size()));
      EVP_PKEY_CTX_free(pctx);
      Bytes simple = {SIMPLEBLOB, 2, 0, 0};
      for (DWORD v : {static_cast<DWORD>(CV_CALG_3DES), static_cast<DWORD>(CALG_RSA_KEYX)})
        for (int i = 0; i < 4; ++i) simple.push_back(static_cast<uint8_t>(v >> (8 * i)));
      const Bytes le = Reversed(Bytes(wrappedKey.begin(), wrappedKey.begin() + wrappedLen));
      simple.insert(simple.end(), le.begin(), le.end());
      HCRYPTKEY hSession = 0;
      ASSERT_TRUE(
          csp->CPImportKey(hProv, simple.data(), static_cast<DWORD>(simple.size()), hKey, CRYPT_EXPORTABLE, &hSession))
          << std::hex << GetLastError();
      EXPECT_EQ(key3des, PlainKey(hProv, hSession));
      DWORD blobLen = 0;
      ASSERT_TRUE(csp->CPExportKey(hProv, hSession, hKey, SIMPLEBLOB, 0, nullptr, &blobLen));
      Bytes out(blobLen);
      ASSERT_TRUE(csp->CPExportKey(hProv, hSession, hKey, SIMPLEBLOB, 0, out.data(), &blobLen));
      ASSERT_EQ(12u + 128u, blobLen);
      const Bytes be2 = Reversed(Bytes(out.begin() + 12, out.begin() + blobLen));
      pctx = EVP_PKEY_CTX_new(pkey, nullptr);
      ASSERT_EQ(1, EVP_PKEY_decrypt_init(pctx));
      ASSERT_EQ(1, EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING));
      Bytes plain(256);
      size_t plainLen = plain.size();
      ASSERT_EQ(1, EVP_PKEY_decrypt(pctx, plain.data(), &plainLen, be2.data(), be2.size()));
      EVP_PKEY_CTX_free(pctx);
      EXPECT_EQ(key3des, Bytes(plain.begin(), plain.begin() + plainLen));
    }
    // Private keys never leave the token.
    DWORD len = 0;
    EXPECT_FALSE(csp->CPExportKey(hProv, hKey, 0, PRIVATEKEYBLOB, 0, nullptr, &len));
    EXPECT_EQ(NTE_BAD_KEY, GetLastError());
    EXPECT_TRUE(csp->CPReleaseContext(hProv, 0));
    HCRYPTPROV hDel = 0;
    EXPECT_TRUE(csp->CPAcquireContext(&hDel, name.c_str(), CRYPT_DELETEKEYSET, nullptr));
  }
  // No key files on a verification context.
  const HCRYPTPROV hVerify = Acquire(nullptr, CRYPT_VERIFYCONTEXT);
  ASSERT_NE(0u, hVerify);
  HCRYPTKEY hKey = 0;
  EXPECT_FALSE(csp->CPImportKey(hVerify, blob.data(), static_cast<DWORD>(blob.size()), 0, 0, &hKey));
  EXPECT_EQ(NTE_PERM, GetLastError());
  EXPECT_TRUE(csp->CPReleaseContext(hVerify, 0));
  EVP_PKEY_free(pkey);
}

// A container made and a key pair generated through the provider in this process serve another
// process that loads the module for itself.
TEST_F(CspEntryStack, AnotherProcessUsesTheContainer) {
  const std::string name = "\\\\.\\" + Reader(1) + "\\shared-keys";
  const HCRYPTPROV hProv = Acquire(name.c_str(), CRYPT_NEWKEYSET | CRYPT_SILENT);
  ASSERT_NE(0u, hProv) << std::hex << GetLastError();
  VerifyPIN(hProv);
  HCRYPTKEY hKey = 0;
  ASSERT_TRUE(csp->CPGenKey(hProv, AT_SIGNATURE, 0x08000000, &hKey)) << std::hex << GetLastError();
  DWORD len = 0;
  ASSERT_TRUE(csp->CPExportKey(hProv, hKey, 0, PUBLICKEYBLOB, 0, nullptr, &len));
  Bytes pub(len);
  ASSERT_TRUE(csp->CPExportKey(hProv, hKey, 0, PUBLICKEYBLOB, 0, pub.data(), &len));
  const std::string out = testsupport::RunFolder() + "/cspentry-second.txt";
  Dl_info info{};
  ASSERT_NE(0, dladdr(dlsym(module, "CreateICSPImpl"), &info));
  EXPECT_EQ(0, RunChild("SignsWithTheModule",
                        {{"CSPENTRY_OUT", out}, {"CSPENTRY_MODULE", info.dli_fname}, {"CSPENTRY_CONTAINER", name}}));
  std::ifstream in(out);
  std::string line;
  std::getline(in, line);
  const Bytes sig = Unhex(line);
  ASSERT_EQ(256u, sig.size());
  const unsigned char* p = pub.data();
  EVP_PKEY* pkey = b2i_PublicKey(&p, static_cast<long>(len));
  ASSERT_NE(nullptr, pkey);
  const Bytes be = Reversed(sig);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EXPECT_EQ(1, EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, pkey));
  EXPECT_EQ(1, EVP_DigestVerify(ctx, be.data(), be.size(), reinterpret_cast<const uint8_t*>("second"), 6));
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(pkey);
  EXPECT_TRUE(csp->CPReleaseContext(hProv, 0));
  HCRYPTPROV hDel = 0;
  EXPECT_TRUE(csp->CPAcquireContext(&hDel, name.c_str(), CRYPT_DELETEKEYSET, nullptr));
}

// The token's own ciphers (SM4 and the cipher of card code 5) encrypt and decrypt on the card.
TEST_F(CspEntryStack, TokenCipherRoundTrip) {
  const HCRYPTPROV hProv = Acquire(kKeys, CRYPT_SILENT);
  ASSERT_NE(0u, hProv);
  for (ALG_ID alg : {CV_CALG_SM4, CV_CALG_TOKEN_CIPHER5}) {
    HCRYPTKEY hKey = 0;
    ASSERT_TRUE(csp->CPGenKey(hProv, alg, 0, &hKey)) << std::hex << alg << ": " << GetLastError();
    Bytes plain(40);
    for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<uint8_t>(i * 3);
    Bytes buf = plain;
    buf.resize(64);
    DWORD len = 40;
    ASSERT_TRUE(csp->CPEncrypt(hProv, hKey, 0, TRUE, 0, buf.data(), &len, 64)) << std::hex << GetLastError();
    ASSERT_EQ(48u, len);
    EXPECT_NE(plain, Bytes(buf.begin(), buf.begin() + 40));
    ASSERT_TRUE(csp->CPDecrypt(hProv, hKey, 0, TRUE, 0, buf.data(), &len)) << std::hex << GetLastError();
    EXPECT_EQ(plain, Bytes(buf.begin(), buf.begin() + len)) << std::hex << alg;
    EXPECT_TRUE(csp->CPDestroyKey(hProv, hKey));
  }
  EXPECT_TRUE(csp->CPReleaseContext(hProv, 0));
}

// ---- A token taken out under open contexts ---------------------------------------------------------

// Every call on the contexts of the removed token fails with the no-device code; release succeeds
// all the same and the handle is gone. With one token left, the token rules of one token apply.
TEST_F(CspEntryStack, TokenRemovedUnderAnOpenContext) {
  const HCRYPTPROV hProv = Acquire(("\\\\.\\" + Reader(1) + "\\" + kOther).c_str(), 0);
  ASSERT_NE(0u, hProv);
  const HCRYPTPROV hVerify = Acquire(("\\\\.\\" + Reader(1)).c_str(), 0);
  EXPECT_EQ(0u, hVerify) << "no certificate container on token 1";
  HCRYPTHASH hHash = 0;
  ASSERT_TRUE(csp->CPCreateHash(hProv, CV_CALG_SHA1, 0, 0, &hHash));
  ASSERT_TRUE(harness->RemoveCard(1));
  BYTE random[4];
  bool gone = false;
  for (int i = 0; i < 100 && !gone; ++i) {
    gone = !csp->CPGenRandom(hProv, sizeof(random), random) && GetLastError() == NTE_NO_KEY;
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(gone) << "the removal was not noticed";
  // The hash entry points do not touch the card, yet a hash of the removed token's context is
  // refused by every one of them.
  HCRYPTHASH hCopy = 0, hNew = 0;
  BYTE value[20];
  DWORD valueLen = sizeof(value);
  const struct {
    const char* what;
    std::function<BOOL()> call;
  } hashCalls[] = {
      {"CPCreateHash", [&] { return csp->CPCreateHash(hProv, CV_CALG_SHA1, 0, 0, &hNew); }},
      {"CPHashData", [&] { return csp->CPHashData(hProv, hHash, reinterpret_cast<const BYTE*>("a"), 1, 0); }},
      {"CPGetHashParam", [&] { return csp->CPGetHashParam(hProv, hHash, HP_HASHVAL, value, &valueLen, 0); }},
      {"CPSetHashParam", [&] { return csp->CPSetHashParam(hProv, hHash, HP_HASHVAL, value, 0); }},
      {"CPDuplicateHash", [&] { return csp->CPDuplicateHash(hProv, hHash, nullptr, 0, &hCopy); }},
      {"CPDestroyHash", [&] { return csp->CPDestroyHash(hProv, hHash); }},
  };
  for (const auto& c : hashCalls) {
    EXPECT_FALSE(c.call()) << c.what;
    EXPECT_EQ(NTE_NO_KEY, GetLastError()) << c.what;
  }
  EXPECT_EQ(0u, hNew);
  EXPECT_EQ(0u, hCopy);
  EXPECT_TRUE(csp->CPReleaseContext(hProv, 0));
  EXPECT_FALSE(csp->CPReleaseContext(hProv, 0));
  EXPECT_EQ(NTE_BAD_UID, GetLastError());

  // One token now: no choice to make; open mode with no name fails on the default name.
  EXPECT_EQ(0u, Acquire(nullptr, 0));
  EXPECT_EQ(NTE_BAD_KEYSET, GetLastError());
  const HCRYPTPROV hOne = Acquire(kKeys, 0);
  EXPECT_NE(0u, hOne) << std::hex << GetLastError();
  EXPECT_EQ(0, count(SAFEUI_KIND_SELECT_TOKEN));
  if (hOne) {
    EXPECT_TRUE(csp->CPReleaseContext(hOne, 0));
  }

  ASSERT_TRUE(harness->InsertCard(1));
  ASSERT_TRUE(harness->WaitForCard(1, true));
  bool back = false;
  for (int i = 0; i < 100 && !back; ++i) {
    const HCRYPTPROV h = Acquire(kOther, CRYPT_SILENT);
    back = h != 0;
    if (h) csp->CPReleaseContext(h, 0);
    if (!back) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(back) << "the token came back";
}

// A verification context: on the first token without a name, and without any token at all in a
// process of its own is covered by the module tests; it makes hashes and random numbers.
TEST_F(CspEntryStack, VerificationContextOnAToken) {
  const HCRYPTPROV hProv = Acquire(nullptr, CRYPT_VERIFYCONTEXT);
  ASSERT_NE(0u, hProv) << std::hex << GetLastError();
  BYTE random[16];
  EXPECT_TRUE(csp->CPGenRandom(hProv, sizeof(random), random));
  HCRYPTHASH hHash = 0;
  EXPECT_TRUE(csp->CPCreateHash(hProv, CV_CALG_MD5, 0, 0, &hHash));
  EXPECT_TRUE(csp->CPReleaseContext(hProv, 0));
}

}  // namespace

// The module as the front end loads it: one export, the provider object through the shared header,
// the frame's Enter and Leave lines, the lazy initialisation, and the token manager's lock across
// real processes.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "CVPlatform/WinBase.h"
#include "ModuleTestSupport.h"
#include "ZUZudaRudiri/TokenMgr/CTokenMgr.h"
#include "support/TestEnvironment.h"

namespace {

using moduletest::CountLines;
using moduletest::ReadLog;

// A 64-bit handle value: the log shows its low 32 bits.
constexpr HCRYPTPROV kProv = static_cast<HCRYPTPROV>(0xABCD00007A5A0001ull);

struct EntryCase {
  const char* name;
  std::function<BOOL(ICSPImpl*)> call;
  const char* enter;  // the whole message of the Enter line
  const char* leave;  // the whole message of the Leave line: "not supported" or, built, "bad handle"
};

// What the initialised object answers for the unknown handle: NTE_BAD_UID from an implementation
// that checks it, "not supported" from one that is still missing.
DWORD ExpectedError(const char* szLeave) {
  return std::strstr(szLeave, "RV:E2000008") ? static_cast<DWORD>(ERROR_INVALID_FUNCTION) : NTE_BAD_UID;
}

DWORD g_len40 = 0x40, g_len14 = 0x14, g_len100 = 0x100, g_len10 = 0x10;

const EntryCase kEntries[] = {
    {"CPReleaseContext", [](ICSPImpl* p) { return p->CPReleaseContext(kProv, 0x11); },
     "Enter:CPReleaseContext(hProv=7A5A0001,dwFlags=00000011)", "Leave:CPReleaseContext[RV:80090001-LERR:0x80090001])"},
    {"CPGenKey", [](ICSPImpl* p) { return p->CPGenKey(kProv, 0x6601, 0x22, nullptr); },
     "Enter:CPGenKey(hProv=7A5A0001,Algid = 00006601,dwFlags = 00000022,phKey=00000000)",
     "Leave:CPGenKey[RV:80090001-LERR:0x80090001](*phKey=00000000)"},
    {"CPDeriveKey", [](ICSPImpl* p) { return p->CPDeriveKey(kProv, 0x6603, 0x33, 0x44, nullptr); },
     "Enter:CPDeriveKey(hProv=7A5A0001,Algid = 00006603,hHash = 00000033,dwFlags = 00000044,phKey=00000000)",
     "Leave:CPDeriveKey[RV:80090001-LERR:0x80090001]"},
    {"CPDestroyKey", [](ICSPImpl* p) { return p->CPDestroyKey(kProv, 0x55); },
     "Enter:CPDestroyKey(hProv=7A5A0001,hKey=00000055)", "Leave:CPDestroyKey[RV:80090001-LERR:0x80090001]"},
    {"CPSetKeyParam", [](ICSPImpl* p) { return p->CPSetKeyParam(kProv, 0x55, 4, nullptr, 0x66); },
     "Enter:CPSetKeyParam(hProv=7A5A0001, hKey = 00000055, dwParam = 00000004, dwFlags = 00000066)",
     "Leave:CPSetKeyParam[RV:80090001-LERR:0x80090001]"},
    {"CPGetKeyParam", [](ICSPImpl* p) { return p->CPGetKeyParam(kProv, 0x55, 7, nullptr, &g_len40, 0); },
     "Enter:CPGetKeyParam(hProv=7A5A0001,hKey=00000055,dwParam = 00000007,*pcbDataLen = 00000040,dwFlags=00000000)",
     "Leave:CPGetKeyParam[RV:80090001-LERR:0x80090001](*pcbDataLen = 00000040)"},
    {"CPSetProvParam", [](ICSPImpl* p) { return p->CPSetProvParam(kProv, 0x20, nullptr, 0x77); },
     "Enter:CPSetProvParam(hProv=7A5A0001,dwParam = 00000020,pbData = 00000000,dwFlags=00000077)",
     "Leave:CPSetProvParam[RV:80090001-LERR:0x80090001])"},
    {"CPGetProvParam", [](ICSPImpl* p) { return p->CPGetProvParam(kProv, 4, nullptr, nullptr, 1); },
     "Enter:CPGetProvParam(hProv=7A5A0001,dwParam = 00000004,*pdwDataLen = 00000000,dwFlags=00000001)",
     "Leave:CPGetProvParam[RV:80090001-LERR:0x80090001](*pdwDataLen=00000000)"},
    {"CPSetHashParam", [](ICSPImpl* p) { return p->CPSetHashParam(kProv, 0x88, 2, nullptr, 0); },
     "Enter:CPSetHashParam(hProv=7A5A0001,hHash=00000088,dwParam=2,dwFlags=00000000)",
     "Leave:CPSetHashParam[RV:80090001-LERR:0x80090001]"},
    {"CPGetHashParam", [](ICSPImpl* p) { return p->CPGetHashParam(kProv, 0x88, 4, nullptr, &g_len14, 0); },
     "Enter:CPGetHashParam(hProv=7A5A0001,hHash=00000088,dwParam = 00000004,*pcbDataLen = 00000014,dwFlags=00000000)",
     "leave:CPGetHashParam[RV:80090001-LERR:0x80090001](*pcbDataLen=00000014)"},
    {"CPExportKey", [](ICSPImpl* p) { return p->CPExportKey(kProv, 0x55, 0x99, 6, 0, nullptr, &g_len100); },
     "Enter:CPExportKey(hProv=7A5A0001,hKey=00000055,hPubKey = 00000099,dwBlobType = 00000006,dwFlags = "
     "00000000,*pcbDataLen = 00000100)",
     "Leave:CPExportKey[RV:80090001-LERR:0x80090001](*pcbDataLen = 00000100)"},
    {"CPImportKey", [](ICSPImpl* p) { return p->CPImportKey(kProv, nullptr, 0, 0x99, 1, nullptr); },
     "Enter:CPImportKey(hProv=7A5A0001,hPubKey = 00000099,dwFlags = 00000001,phKey= 00000000)",
     "Leave:CPImportKey[RV:80090001-LERR:0x80090001](*phKey= 00000000)"},
    {"CPEncrypt",
     [](ICSPImpl* p) {
       g_len10 = 0x10;
       return p->CPEncrypt(kProv, 0x55, 0, TRUE, 0, nullptr, &g_len10, 0x20);
     },
     "Enter:CPEncrypt(hProv = 7A5A0001, hKey = 00000055, hHash = 00000000, Final = 00000001, dwFlags = 00000000, "
     "pcbDataLen = 00000010, cbBufLen = 00000020)",
     "Leave:CPEncrypt[RV:80090001-LERR:0x80090001](pcbDataLen = 00000000, cbBufLen = 00000020)"},
    {"CPDecrypt",
     [](ICSPImpl* p) {
       g_len10 = 0x10;
       return p->CPDecrypt(kProv, 0x55, 0, FALSE, 0, nullptr, &g_len10);
     },
     "Enter:CPDecrypt(hProv = 7A5A0001, hKey = 00000055, hHash = 00000000, Final = 00000000, dwFlags = 00000000, "
     "pcbDataLen = 00000010)",
     "Leave:CPDecrypt[RV:80090001-LERR:0x80090001](pcbDataLen = 00000000)"},
    {"CPCreateHash", [](ICSPImpl* p) { return p->CPCreateHash(kProv, 0x8004, 0, 0, nullptr); },
     "Enter:CPCreateHash(hProv = 7A5A0001,Algid = 00008004, hKey = 00000000, dwFlags = 00000000, phHash = 00000000)",
     "Leave: CPCreateHash[RV:80090001-LERR:0x80090001])"},
    {"CPHashData", [](ICSPImpl* p) { return p->CPHashData(kProv, 0x88, nullptr, 0x30, 0); },
     "Enter:CPHashData(hProv = 7A5A0001,hHash = 00000088, cbDataLen = 00000030, dwFlags = 00000000)",
     "Leave: CPHashData[RV:80090001-LERR:0x80090001])"},
    {"CPHashSessionKey", [](ICSPImpl* p) { return p->CPHashSessionKey(kProv, 0x88, 0x55, 0); },
     "Enter:CPHashSessionKey(hProv = 7A5A0001,hHash = 00000088,hKey = 00000055, dwFlags = 00000000)",
     "Leave: CPHashSessionKey[RV:80090001-LERR:0x80090001])"},
    {"CPSignHash", [](ICSPImpl* p) { return p->CPSignHash(kProv, 0x88, 2, L"sig", 0, nullptr, nullptr); },
     "Enter:CPSignHash(hProv =7A5A0001, hHash =00000088, dwKeySpec =00000002, szDescription=sig, dwFlags =00000000,  "
     "pcbSigLen =00000000)",
     "Leave:CPSignHash[RV:80090001-LERR:0x80090001](pbSignature=NULL\xA3\xAC  pcbSigLen =00000000)"},
    {"CPDestroyHash", [](ICSPImpl* p) { return p->CPDestroyHash(kProv, 0x88); },
     "Enter: CPDestroyHash(hProv=7A5A0001, hHash=00000088)", "Leave: CPDestroyHash[RV:80090001-LERR:0x80090001])"},
    {"CPVerifySignature", [](ICSPImpl* p) { return p->CPVerifySignature(kProv, 0x88, nullptr, 0, 0x99, nullptr, 0); },
     "Enter: CPVerifySignature(hProv = 7A5A0001, hHash = 00000088, dwFlags = 00000000)",
     "Leave: CPVerifySignature[RV:80090001-LERR:0x80090001])"},
    {"CPGenRandom", [](ICSPImpl* p) { return p->CPGenRandom(kProv, 0x10, nullptr); },
     "Enter: CPGenRandom(hProv = 7A5A0001, cbLen = 00000010)", "Leave: CPGenRandom[RV:80090001-LERR:0x80090001])"},
    {"CPGetUserKey", [](ICSPImpl* p) { return p->CPGetUserKey(kProv, 1, nullptr); },
     "Enter: CPGetUserKey(hProv = 7A5A0001, dwKeySpec = 00000001,phUserKey = 00000000)",
     "Leave: CPGetUserKey[RV:80090001-LERR:0x80090001])"},
    {"CPDuplicateHash", [](ICSPImpl* p) { return p->CPDuplicateHash(kProv, 0x88, nullptr, 0, nullptr); },
     "Enter: CPDuplicateHash(hProv = 7A5A0001, dwFlags = 00000000)",
     "Leave: CPDuplicateHash[RV:80090001-LERR:0x80090001])"},
    {"CPDuplicateKey", [](ICSPImpl* p) { return p->CPDuplicateKey(kProv, 0x55, nullptr, 0, nullptr); },
     "Enter: CPDuplicateKey(hProv = 7A5A0001, dwFlags = 00000000)",
     "Leave: CPDuplicateKey[RV:80090001-LERR:0x80090001])"},
};

std::string ModulePath() { return moduletest::BinDir() + "libqpd310_cspimpl.so"; }

class ProviderModule : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    moduletest::EnableDebugLog();
    std::string error;
    s_pfnCreate = moduletest::LoadModule(ModulePath(), &error);
    s_loadError = error;
  }

  void SetUp() override { ASSERT_NE(nullptr, s_pfnCreate) << s_loadError; }

  // A provider object that has not been initialised yet.
  static ICSPImpl* FreshObject() {
    ICSPImpl* p = s_pfnCreate();
    if (p) p->Release();
    return s_pfnCreate();
  }

  // The object of the process, initialised by a first CPAcquireContext.
  static ICSPImpl* InitialisedObject() {
    ICSPImpl* p = s_pfnCreate();
    HCRYPTPROV hProv = 0;
    if (p->CPAcquireContext(&hProv, nullptr, CRYPT_VERIFYCONTEXT, nullptr)) p->CPReleaseContext(hProv, 0);
    return p;
  }

  static PFN_CreateICSPImpl s_pfnCreate;
  static std::string s_loadError;
};
PFN_CreateICSPImpl ProviderModule::s_pfnCreate = nullptr;
std::string ProviderModule::s_loadError;

TEST(ProviderModuleExports, ExactlyCreateICSPImpl) {
  const std::string out = moduletest::RunCommand("nm -D --defined-only '" + ModulePath() + "' 2>&1");
  std::set<std::string> symbols;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string address, type, name;
    if (fields >> address >> type >> name) symbols.insert(name);
  }
  EXPECT_EQ(std::set<std::string>{"CreateICSPImpl"}, symbols) << out;
}

TEST_F(ProviderModule, CreateReturnsOneObjectUntilReleased) {
  ICSPImpl* p1 = InitialisedObject();
  ASSERT_NE(nullptr, p1);
  EXPECT_EQ(p1, s_pfnCreate());
  EXPECT_FALSE(p1->CPGenRandom(kProv, 1, nullptr));
  EXPECT_EQ(NTE_BAD_UID, GetLastError()) << "the initialised object runs its implementation";

  p1->Release();
  ICSPImpl* p2 = s_pfnCreate();
  ASSERT_NE(nullptr, p2);
  EXPECT_FALSE(p2->CPGenRandom(kProv, 1, nullptr));
  EXPECT_EQ(NTE_PROVIDER_DLL_FAIL, GetLastError()) << "after Release a new, uninitialised object is made";
  EXPECT_EQ(p2, s_pfnCreate());
}

// Threads that race for the first object all get the same one.
TEST_F(ProviderModule, ConcurrentCreateMakesOneObject) {
  for (int round = 0; round < 20; ++round) {
    s_pfnCreate()->Release();
    std::vector<ICSPImpl*> objects(8, nullptr);
    std::vector<std::thread> threads;
    for (ICSPImpl*& pObject : objects) threads.emplace_back([&pObject] { pObject = s_pfnCreate(); });
    for (std::thread& thread : threads) thread.join();
    for (ICSPImpl* pObject : objects) ASSERT_EQ(objects[0], pObject) << "round " << round;
  }
}

TEST_F(ProviderModule, EntryPointsBeforeInitialisationFailWithEnterLineOnly) {
  ICSPImpl* p = FreshObject();
  ASSERT_NE(nullptr, p);
  for (const EntryCase& entry : kEntries) {
    const std::string before = ReadLog();
    SetLastError(0);
    EXPECT_FALSE(entry.call(p)) << entry.name;
    EXPECT_EQ(NTE_PROVIDER_DLL_FAIL, GetLastError()) << entry.name;
    const std::string after = ReadLog();
    EXPECT_EQ(CountLines(before, entry.enter) + 1, CountLines(after, entry.enter)) << entry.enter;
    EXPECT_EQ(CountLines(before, entry.leave), CountLines(after, entry.leave)) << entry.leave;
  }
}

TEST_F(ProviderModule, InitialisedEntryPointsRunTheFrameAndWriteTheirLeaveLines) {
  ICSPImpl* p = InitialisedObject();
  ASSERT_NE(nullptr, p);
  for (const EntryCase& entry : kEntries) {
    const std::string before = ReadLog();
    SetLastError(0);
    EXPECT_FALSE(entry.call(p)) << entry.name;
    EXPECT_EQ(ExpectedError(entry.leave), GetLastError()) << entry.name;
    const std::string after = ReadLog();
    EXPECT_EQ(CountLines(before, entry.enter) + 1, CountLines(after, entry.enter)) << entry.enter;
    EXPECT_EQ(CountLines(before, entry.leave) + 1, CountLines(after, entry.leave)) << entry.leave;
  }
}

TEST_F(ProviderModule, AcquireContextLogsNullContainerAndItsLeaveLine) {
  ICSPImpl* p = FreshObject();
  HCRYPTPROV hProv = 0;
  char szEnter[160];
  std::snprintf(szEnter, sizeof(szEnter), "Enter:CPAcquireContext(phProv=%08X,szContainer=(null),dwFlags=F0000000)",
                static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&hProv)));
  const std::string before = ReadLog();
  // No token here: a verification context without a device.
  ASSERT_TRUE(p->CPAcquireContext(&hProv, nullptr, CRYPT_VERIFYCONTEXT, nullptr));
  EXPECT_EQ(0u, GetLastError());
  char szLeave[160];
  std::snprintf(szLeave, sizeof(szLeave), "Leave:CPAcquireContext[RV:00000000-LERR:0x00000000](*phProv=%08X))",
                static_cast<uint32_t>(hProv));
  EXPECT_TRUE(p->CPReleaseContext(hProv, 0));
  const std::string after = ReadLog();
  EXPECT_EQ(CountLines(before, szEnter) + 1, CountLines(after, szEnter));
  EXPECT_EQ(CountLines(before, szLeave) + 1, CountLines(after, szLeave));
}

// Threads of one application calling entry points at once (before the initialisation, where only
// the log's mutex orders them): every line is written whole, and the log's mutex is free afterwards,
// neither kept by a thread that lost count of its holds nor left abandoned by one that ended.
// A verification context without any token: no key pair can be made or imported into it, and the
// caller learns so from the error the key calls give every other verification context.
TEST_F(ProviderModule, DevicelessVerificationContextRefusesKeyPairs) {
  ICSPImpl* p = InitialisedObject();
  ASSERT_NE(nullptr, p);
  HCRYPTPROV hProv = 0;
  ASSERT_TRUE(p->CPAcquireContext(&hProv, nullptr, CRYPT_VERIFYCONTEXT, nullptr));
  HCRYPTKEY hKey = 0;
  for (ALG_ID alg : {static_cast<ALG_ID>(AT_KEYEXCHANGE), static_cast<ALG_ID>(AT_SIGNATURE)}) {
    EXPECT_FALSE(p->CPGenKey(hProv, alg, 0, &hKey));
    EXPECT_EQ(NTE_PERM, GetLastError()) << alg;
  }
  // A PRIVATEKEYBLOB header (1024 bits, exchange key) with room for its parts.
  std::vector<BYTE> blob(20 + 9 * 64, 0);
  blob[0] = PRIVATEKEYBLOB;
  blob[1] = 2;
  blob[5] = 0xA4;
  std::memcpy(blob.data() + 8, "RSA2", 4);
  blob[13] = 0x04;
  EXPECT_FALSE(p->CPImportKey(hProv, blob.data(), static_cast<DWORD>(blob.size()), 0, 0, &hKey));
  EXPECT_EQ(NTE_PERM, GetLastError());
  EXPECT_TRUE(p->CPReleaseContext(hProv, 0));
}

TEST_F(ProviderModule, EntryPointsFromManyThreadsWriteEveryLineAndFreeTheLogMutex) {
  ICSPImpl* p = FreshObject();
  ASSERT_NE(nullptr, p);
  // Threads that arrive while others are writing meet the mutex as it is handed on: waves of new
  // threads, each making a few calls.
  constexpr int kWaves = 200, kThreads = 8, kCalls = 5;
  const char* szEnter = "Enter: CPGenRandom(hProv = 7A5A0001, cbLen = 00000777)";
  const std::string before = ReadLog();
  int failures = 0;
  for (int wave = 0; wave < kWaves; ++wave) {
    std::vector<int> waveFailures(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([p, t, &waveFailures] {
        for (int i = 0; i < kCalls; ++i)
          if (p->CPGenRandom(kProv, 0x777, nullptr) || GetLastError() != NTE_PROVIDER_DLL_FAIL) ++waveFailures[t];
      });
    for (std::thread& thread : threads) thread.join();
    for (int n : waveFailures) failures += n;
  }
  EXPECT_EQ(0, failures);
  EXPECT_EQ(CountLines(before, szEnter) + kWaves * kThreads * kCalls, CountLines(ReadLog(), szEnter));

  HANDLE hLogMutex = CreateMutexA(nullptr, FALSE, "Global\\LogMutex");
  ASSERT_NE(nullptr, hLogMutex);
  const DWORD dwWait = WaitForSingleObject(hLogMutex, 1000);
  EXPECT_EQ(WAIT_OBJECT_0, dwWait) << "the log's mutex was kept or abandoned by a calling thread";
  if (dwWait == WAIT_OBJECT_0 || dwWait == WAIT_ABANDONED) ReleaseMutex(hLogMutex);
  CloseHandle(hLogMutex);
}

// Loading the module attached the token layer: the shared slot-information and object-change
// blocks exist.
TEST_F(ProviderModule, AttachMakesTheTokenLayersSharedBlocks) {
  for (const char* szName : {"CLVN7E3C86A3-3645-4631-9CDB-E9FD45F2416ESlotInfoShareMemory",
                             "CLVN7E3C86A3-C53A-45bc-826A-81F3BDA5284PKCSObjectChangeEventShareMemory"}) {
    EXPECT_TRUE(std::filesystem::exists(testsupport::SharedObjectPath(std::string("f.") + szName))) << szName;
  }
}

// A copy of the module in a folder of its own finds no user-interface library beside it: it does not
// initialise, and initialises once the library is there.
TEST_F(ProviderModule, InitFailsWithoutTheUserInterfaceLibraryThenSucceeds) {
  char szTemp[MAX_PATH] = {0};
  GetTempPathA(MAX_PATH, szTemp);
  const std::filesystem::path folder = std::filesystem::path(szTemp) / "lonely-module";
  std::filesystem::create_directories(folder);
  const std::filesystem::path copy = folder / "libqpd310_cspimpl.so";
  std::filesystem::copy_file(ModulePath(), copy, std::filesystem::copy_options::overwrite_existing);
  std::string error;
  PFN_CreateICSPImpl pfnCreate = moduletest::LoadModule(copy.string(), &error);
  ASSERT_NE(nullptr, pfnCreate) << error;
  ICSPImpl* p = pfnCreate();
  ASSERT_NE(nullptr, p);
  ASSERT_NE(s_pfnCreate(), p) << "the copy is a module of its own";

  const std::string uiPath = (folder / "DE_DI32.dll").string();
  const std::string loadFailed = "CCSPImpl::__Init. Load " + uiPath + " failed. LastError:0x";
  const char* szInitFailed = "CPAcquireContext. __Init failed. return NTE_PROVIDER_DLL_FAIL(0x8009001d)";
  const char* szLeave = "Leave:CPAcquireContext[RV:E2000008-LERR:0x00000001](*phProv=00000000))";
  std::string before = ReadLog();
  HCRYPTPROV hProv = 0;
  EXPECT_FALSE(p->CPAcquireContext(&hProv, nullptr, CRYPT_VERIFYCONTEXT, nullptr));
  EXPECT_EQ(NTE_PROVIDER_DLL_FAIL, GetLastError());
  std::string after = ReadLog();
  EXPECT_NE(std::string::npos, after.find(loadFailed, before.size() > 0 ? before.size() - 1 : 0)) << loadFailed;
  EXPECT_EQ(CountLines(before, szInitFailed) + 1, CountLines(after, szInitFailed));
  EXPECT_EQ(CountLines(before, szLeave), CountLines(after, szLeave)) << "no Leave line without initialisation";
  EXPECT_FALSE(p->CPGenRandom(kProv, 1, nullptr));
  EXPECT_EQ(NTE_PROVIDER_DLL_FAIL, GetLastError());

  // A library of that name without "CreateSafeUI" does not do either.
  const std::filesystem::path uiFile = folder / "libDE_DI32.so";
  std::filesystem::copy_file(moduletest::BinDir() + "libcvtestmodule.so", uiFile,
                             std::filesystem::copy_options::overwrite_existing);
  const std::string noExport = "CCSPImpl::__Init. GetProcAddress CreateSafeUI [" + uiPath + "] failed. LastError:0x";
  before = ReadLog();
  EXPECT_FALSE(p->CPAcquireContext(&hProv, nullptr, CRYPT_VERIFYCONTEXT, nullptr));
  EXPECT_EQ(NTE_PROVIDER_DLL_FAIL, GetLastError());
  after = ReadLog();
  EXPECT_NE(std::string::npos, after.find(noExport, before.size() > 0 ? before.size() - 1 : 0)) << noExport;
  EXPECT_EQ(CountLines(before, szInitFailed) + 1, CountLines(after, szInitFailed));

  // A new file, not the old one rewritten: the old one was mapped while it was loaded.
  std::filesystem::remove(uiFile);
  std::filesystem::copy_file(moduletest::BinDir() + "libDE_DI32.so", uiFile);
  before = ReadLog();
  EXPECT_TRUE(p->CPAcquireContext(&hProv, nullptr, CRYPT_VERIFYCONTEXT, nullptr))
      << "initialised now; the implementation answered";
  after = ReadLog();
  const std::string szDone = "Leave:CPAcquireContext[RV:00000000-LERR:0x00000000]";
  EXPECT_EQ(CountLines(before, szLeave), CountLines(after, szLeave));
  EXPECT_NE(std::string::npos, after.find(szDone, before.size() > 0 ? before.size() - 1 : 0));
  EXPECT_TRUE(p->CPReleaseContext(hProv, 0));
  EXPECT_FALSE(p->CPGenRandom(kProv, 1, nullptr));
  EXPECT_EQ(NTE_BAD_UID, GetLastError());
  p->Release();
}

// ---- The token manager's lock across real processes ---------------------------------------------

struct Pipe {
  int fds[2] = {-1, -1};
  Pipe() { EXPECT_EQ(0, pipe(fds)); }
  ~Pipe() {
    for (int fd : fds)
      if (fd >= 0) close(fd);
  }
  bool Readable(int timeoutMs) {
    pollfd pfd{fds[0], POLLIN, 0};
    return poll(&pfd, 1, timeoutMs) == 1;
  }
  char Read() {
    char c = 0;
    return read(fds[0], &c, 1) == 1 ? c : 0;
  }
  void Write(char c) { EXPECT_EQ(1, write(fds[1], &c, 1)); }
};

int WaitChild(pid_t pid) {
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// A child that holds the token manager's lock makes an entry point of this process wait: the
// child's last word before it releases the lock is already there when the call returns.
TEST_F(ProviderModule, EntryPointWaitsForTheTokenManagerLockOfAnotherProcess) {
  ICSPImpl* p = InitialisedObject();
  Pipe locked, releasing;
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ITokenMgr* pMgr = CTokenMgr::GetInstance();
    if (!pMgr || pMgr->Lock(5000) != CVR_OK) _exit(2);
    locked.Write('L');
    usleep(300 * 1000);
    releasing.Write('R');
    _exit(pMgr->Unlock() == CVR_OK ? 0 : 3);
  }
  ASSERT_TRUE(locked.Readable(10000));
  EXPECT_EQ('L', locked.Read());
  EXPECT_FALSE(p->CPGenRandom(kProv, 1, nullptr));
  EXPECT_EQ(NTE_BAD_UID, GetLastError());
  EXPECT_TRUE(releasing.Readable(0)) << "the call ran while the other process held the lock";
  EXPECT_EQ(0, WaitChild(child));
}

// Before the initialisation an entry point does not touch the lock: while another process holds it,
// every entry point fails at once instead of waiting for it.
TEST_F(ProviderModule, EntryPointsBeforeInitialisationDoNotWaitForTheLock) {
  ICSPImpl* p = FreshObject();
  ASSERT_NE(nullptr, p);
  Pipe locked, done, releasing;
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ITokenMgr* pMgr = CTokenMgr::GetInstance();
    if (!pMgr || pMgr->Lock(5000) != CVR_OK) _exit(2);
    locked.Write('L');
    done.Readable(5000);  // held until the caller is through, or for 5 s at most
    releasing.Write('R');
    _exit(pMgr->Unlock() == CVR_OK ? 0 : 3);
  }
  ASSERT_TRUE(locked.Readable(10000));
  EXPECT_EQ('L', locked.Read());
  for (const EntryCase& entry : kEntries) {
    EXPECT_FALSE(entry.call(p)) << entry.name;
    EXPECT_EQ(NTE_PROVIDER_DLL_FAIL, GetLastError()) << entry.name;
  }
  EXPECT_FALSE(releasing.Readable(0)) << "an entry point waited for the other process's lock";
  done.Write('D');
  EXPECT_EQ(0, WaitChild(child));
}

// A process that dies holding the lock leaves it abandoned: the next call takes it over, runs, says
// so in a warning, and gives the lock back.
TEST_F(ProviderModule, AbandonedTokenManagerLockIsTakenOver) {
  ICSPImpl* p = InitialisedObject();
  Pipe locked;
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ITokenMgr* pMgr = CTokenMgr::GetInstance();
    if (!pMgr || pMgr->Lock(5000) != CVR_OK) _exit(2);
    locked.Write('L');
    _exit(0);  // still owning the lock
  }
  ASSERT_EQ(0, WaitChild(child));
  ASSERT_EQ('L', locked.Read());

  const char* szWarning = "CTokenMgr::Lock. The mutex was abandoned by its previous owner and is taken over.";
  const std::string before = ReadLog();
  EXPECT_FALSE(p->CPGenRandom(kProv, 1, nullptr));
  EXPECT_EQ(NTE_BAD_UID, GetLastError()) << "the implementation ran with the lock taken over";
  EXPECT_EQ(CountLines(before, szWarning) + 1, CountLines(ReadLog(), szWarning));

  const pid_t checker = fork();
  ASSERT_GE(checker, 0);
  if (checker == 0) {
    ITokenMgr* pMgr = CTokenMgr::GetInstance();
    if (!pMgr || pMgr->Lock(0) != CVR_OK) _exit(4);
    _exit(pMgr->Unlock() == CVR_OK ? 0 : 5);
  }
  EXPECT_EQ(0, WaitChild(checker)) << "the lock stayed owned after the call";
}

}  // namespace

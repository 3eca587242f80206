// The token layer's main operations over pcscd and the virtual reader: the first lookup of a token
// (with nothing cached, and with the caches already filled by another process), a user login,
// opening a container and listing the containers. Each reports the APDUs it sends (counted in the
// simulator's exchange log) and its time next to one bare APDU round trip through the device layer
// in the same run ("apdu_equiv": the operation's time in round trips).
//
// Needs the private PC/SC stack of the integration tests (root, pcscd, vpcd, the simulator); without
// it the program says why and exits.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "CVCache/CacheInstances.h"
#include "CVKeyMgr/Device/IDevice.h"
#include "ZUZudaRudiri/ContainerBase/IContainer.h"
#include "ZUZudaRudiri/Token/CToken.h"
#include "ZUZudaRudiri/Token/ITokenPkcs11Layer.h"
#include "ZUZudaRudiri/TokenMgr/CTokenMgr.h"
#include "ZUZudaRudiri/TokenMgr/TokenLayerDllMain.h"
#include "integration/PcscHarness.h"

namespace {

// The simulated card is started with this serial, and ForgetCaches deletes cache entries under the
// same string, so both uses must stay on this one constant.
constexpr char kSerial[] = "5566778899AABBCC";
// Every login passes the length as a literal 8, so a PIN of another length needs those calls
// changed too.
constexpr char kUserPIN[] = "87654321";

class BenchLayer : public ITokenPkcs11Layer {
 public:
  CVRV CreateSession(IToken*, DWORD dwFlags, void*, void*, ISession** pp) override {
    *pp = reinterpret_cast<ISession*>(new DWORD[2]{dwFlags, 0});
    return CVR_OK;
  }
  // Casts back to DWORD* first, because the memory came from new DWORD[2] and must be freed as
  // that type.
  void DestroySession(ISession* p) override { delete[] reinterpret_cast<DWORD*>(p); }
  void SetSessionLoginState(ISession* p, DWORD s) override { reinterpret_cast<DWORD*>(p)[1] = s; }
  CVRV GetSessionInfo(ISession* p, CV_TOKEN_SESSION_INFO* pInfo) override {
    const DWORD* s = reinterpret_cast<DWORD*>(p);
    // A login state of 1 reports 3; anything else, including the 0 set at creation, reports 2. The
    // open flags play no part in the choice.
    pInfo->dwState = s[1] == 1 ? 3 : 2;
    pInfo->dwFlags = s[0];
    pInfo->dwDeviceError = 0;
    return CVR_OK;
  }
  CVRV LoadObjects(IToken*, std::list<IObject*>*) override { return CVR_OK; }
  void GetObjectLabel(IObject*, char* sz, DWORD n) override {
    if (n) sz[0] = 0;
  }
  void DestroyObject(IObject*, BOOL) override {}
};

integration::PcscHarness* g_harness = nullptr;
DWORD g_slot = 0;
IToken* g_token = nullptr;
// Stays 0 until BM_OneApdu has run, and Report then leaves "apdu_equiv" out instead of dividing by
// zero.
double g_apduNs = 0;

// Rereads the whole log on each call and counts the lines that start with "> ", so it is called
// outside the timed stretches. A log that cannot be opened counts as 0.
size_t ApduCount() {
  std::ifstream in(g_harness->ApduLogPath(0));
  size_t n = 0;
  for (std::string line; std::getline(in, line);)
    if (line.compare(0, 2, "> ") == 0) ++n;
  return n;
}

// With 30 iterations, 90 new log lines give apdus = 3; a total of 60 ms over a 1 ms round trip
// gives apdu_equiv = 2.
void Report(benchmark::State& state, size_t before, double totalNs) {
  const double iterations = static_cast<double>(state.iterations());
  state.counters["apdus"] = static_cast<double>(ApduCount() - before) / iterations;
  if (g_apduNs > 0) state.counters["apdu_equiv"] = totalNs / iterations / g_apduNs;
}

void ForgetCaches() {
  uint32_t len = static_cast<uint32_t>(std::strlen(kSerial));
  CCacheInstances::GetFormatInfo()->Delete(kSerial, &len);
  // The length is passed by address, so it is set again and the second Delete does not depend on
  // what the first left in it.
  len = static_cast<uint32_t>(std::strlen(kSerial));
  CCacheInstances::GetDev()->Delete(kSerial, &len);
}

// Only op is inside the clock that feeds totalNs, while the APDU count spans the whole loop, so
// commands sent by prepare or after are counted too. When op fails the loop ends without calling
// after, which relies on op's result.
template <class Prepare, class Op, class After>
void Measure(benchmark::State& state, Prepare&& prepare, Op&& op, After&& after) {
  double totalNs = 0;
  const size_t before = ApduCount();
  for (auto _ : state) {
    state.PauseTiming();
    prepare();
    state.ResumeTiming();
    const auto start = std::chrono::steady_clock::now();
    if (!op()) {
      state.SkipWithError("the operation failed");
      break;
    }
    totalNs += std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
    state.PauseTiming();
    after();
    state.ResumeTiming();
  }
  Report(state, before, totalNs);
}

// Gives null on failure; otherwise the caller owes the manager one ReleaseToken.
IToken* LookupSlot() {
  DWORD dwKeyType = CV_TOKEN_KEY_SLOTID;
  IToken* pToken = nullptr;
  return CTokenMgr::GetInstance()->GetToken(&g_slot, &dwKeyType, &pToken) == CVR_OK ? pToken : nullptr;
}

void BM_FirstLookupNothingCached(benchmark::State& state) {
  IToken* pToken = nullptr;
  Measure(
      state,
      [] {
        // Both steps are needed: with RemoveToken alone the cache entries would survive, which is
        // the case BM_FirstLookupCachedByAnother measures.
        CTokenMgr::GetInstance()->RemoveToken(g_slot);
        ForgetCaches();
      },
      [&] { return (pToken = LookupSlot()) != nullptr; }, [&] { CTokenMgr::GetInstance()->ReleaseToken(pToken); });
}

void BM_FirstLookupCachedByAnother(benchmark::State& state) {
  IToken* pToken = nullptr;
  Measure(
      state, [] { CTokenMgr::GetInstance()->RemoveToken(g_slot); }, [&] { return (pToken = LookupSlot()) != nullptr; },
      [&] { CTokenMgr::GetInstance()->ReleaseToken(pToken); });
}

void BM_LookupAgain(benchmark::State& state) {
  IToken* pToken = nullptr;
  Measure(
      state, [] {}, [&] { return (pToken = LookupSlot()) != nullptr; },
      [&] { CTokenMgr::GetInstance()->ReleaseToken(pToken); });
}

// The lookup benchmarks take the token out of the map (marked removed): the others work on the
// slot's current token.
void RefreshToken() {
  if (g_token && !g_token->IsRemoved()) return;
  // The old token is handed back before the pointer is overwritten, otherwise its reference would
  // be lost.
  if (g_token) CTokenMgr::GetInstance()->ReleaseToken(g_token);
  g_token = LookupSlot();
}

void BM_OneApdu(benchmark::State& state) {
  RefreshToken();
  const BYTE apdu[] = {0x80, 0x32, 0x00, 0x00, 0x31};
  BYTE answer[256];
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    DWORD len = sizeof(answer);
    g_token->GetDevice()->SendAPDU(apdu, sizeof(apdu), answer, &len);
  }
  // The library may run this function several times while it settles the iteration count; each run
  // overwrites the value, so the last one stands.
  g_apduNs = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() /
             static_cast<double>(state.iterations());
}

void BM_Login(benchmark::State& state) {
  RefreshToken();
  ISession* pSession = nullptr;
  Measure(
      state, [&] { g_token->OpenSession(CKF_SERIAL_SESSION_ | CKF_RW_SESSION_, nullptr, nullptr, &pSession); },
      [&] { return g_token->Login(pSession, CKU_USER_, reinterpret_cast<const BYTE*>(kUserPIN), 8) == CKR_OK_; },
      [&] {
        // Logging out here, untimed, lets the next round's login start from a logged-out token.
        g_token->Logout(pSession);
        g_token->CloseSession(pSession);
      });
}

void BM_OpenContainer(benchmark::State& state) {
  RefreshToken();
  IContainer* pContainer = nullptr;
  Measure(
      state, [] {},
      [&] {
        // Opens the container that main created during setup; without it each round would fail.
        DWORD dwFlags = 0;
        return g_token->OpenContainer("bench-box", &dwFlags, &pContainer) == CVR_OK;
      },
      [&] { g_token->CloseContainer(pContainer); });
}

void BM_EnumContainers(benchmark::State& state) {
  RefreshToken();
  Measure(
      state, [] {},
      [] {
        char names[CV_CONTAINER_RECORD_COUNT][CV_CONTAINER_NAME_LEN];
        // Goes in as the array's capacity and comes back as the number found, which must be 1:
        // main creates just "bench-box".
        DWORD dwCount = CV_CONTAINER_RECORD_COUNT;
        return g_token->EnumContainer(names, &dwCount) == CVR_OK && dwCount == 1;
      },
      [] {});
}

// Registered first because benchmarks run in registration order and the others divide by the
// round-trip time it stores.
BENCHMARK(BM_OneApdu)->UseRealTime()->MinTime(0.5);
BENCHMARK(BM_FirstLookupNothingCached)->UseRealTime()->Iterations(30);
BENCHMARK(BM_FirstLookupCachedByAnother)->UseRealTime()->Iterations(30);
BENCHMARK(BM_LookupAgain)->UseRealTime()->Iterations(30);
BENCHMARK(BM_Login)->UseRealTime()->Iterations(30);
BENCHMARK(BM_OpenContainer)->UseRealTime()->Iterations(30);
BENCHMARK(BM_EnumContainers)->UseRealTime()->Iterations(30);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  integration::PcscHarness harness;
  g_harness = &harness;
  std::vector<integration::SimulatedCard> cards(1);
  cards[0].args = {"--serial", kSerial, "--label", "Bench Token", "--personalise", std::string("12345678:") + kUserPIN};
  std::string why;
  if (!harness.Start(cards, &why)) {
    std::printf("TokenApduBench: the PC/SC stack is not available: %s\n", why.c_str());
    // A missing PC/SC stack ends with 0, unlike the setup failures below, which return 1.
    return 0;
  }
  BenchLayer layer;
  // The layer is a local of main, so it is installed before the token layer attaches and withdrawn
  // only after it detaches.
  SetTokenPkcs11Layer(&layer);
  TokenLayerDllMain(nullptr, DLL_PROCESS_ATTACH);
  ITokenMgr* pMgr = CTokenMgr::GetInstance();
  BOOL bPresent = TRUE;
  DWORD ids[CV_MAX_DEV_SUM];
  DWORD n = 0;
  // The count is reset to the array's capacity before each try, and a failed call sets it to 0 so
  // that the loop goes on. It stops early once exactly one slot is listed.
  for (int attempt = 0; attempt < 3 && n != 1; ++attempt) {
    n = CV_MAX_DEV_SUM;
    if (pMgr->GetSlotList(CV_SLOT_FLAG_CSP, &bPresent, ids, &n) != CVR_OK) n = 0;
  }
  if (n != 1) {
    std::printf("TokenApduBench: the token is not in the slot list\n");
    return 1;
  }
  g_slot = ids[0];
  g_token = LookupSlot();
  DWORD dwFlags = CV_CRYPT_NEWKEYSET;
  IContainer* pContainer = nullptr;
  ISession* pSession = nullptr;
  // The order matters: each step uses the result of the one before, and || stops at the first
  // failure, so a null token is never dereferenced.
  if (g_token == nullptr ||
      g_token->OpenSession(CKF_SERIAL_SESSION_ | CKF_RW_SESSION_, nullptr, nullptr, &pSession) != CKR_OK_ ||
      g_token->Login(pSession, CKU_USER_, reinterpret_cast<const BYTE*>(kUserPIN), 8) != CKR_OK_ ||
      g_token->CreateContainer("bench-box", &dwFlags, &pContainer) != CVR_OK) {
    std::printf("TokenApduBench: the token cannot be prepared\n");
    return 1;
  }
  g_token->CloseContainer(pContainer);
  // Ends the setup's logged-in session, so that BM_Login works with sessions of its own.
  g_token->CloseAllSessions();
  benchmark::RunSpecifiedBenchmarks();
  // RefreshToken may have replaced the token since setup; this releases whichever one is held now,
  // before the layer detaches.
  pMgr->ReleaseToken(g_token);
  TokenLayerDllMain(nullptr, DLL_PROCESS_DETACH);
  SetTokenPkcs11Layer(nullptr);
  benchmark::Shutdown();
  return 0;
}

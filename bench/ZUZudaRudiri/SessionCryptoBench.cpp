// A PKCS#11 session's single-part operations on a simulated token over pcscd and the virtual
// reader, each next to its bare counterpart in the same run:
// - Digest (DigestInit and Digest, SHA-256) against OpenSSL's one-shot SHA-256 of the same bytes,
//   at 64 B, 1 KiB and 8 KiB ("ratio" = OpenSSL's time / the session's, by size; "apdus" per call).
// - Sign (SignInit and Sign, CKM_SHA256_RSA_PKCS) with an RSA-2048 pair the session generated on the
//   card, against the bare APDU sequence of one such signature sent with SCardTransmit. The APDUs of
//   one signature are taken from the simulator's exchange log, counted and printed; the bare
//   benchmark sends exactly those commands. "ratio" = the bare sequence's time / the session's.
//
// Needs the private PC/SC stack of the integration tests (root, pcscd, vpcd, the simulator); without
// it the program says why and exits.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "CVPlatform/SCard.h"
#include "ZUZudaRudiri/Object/MechanismTable.h"
#include "ZUZudaRudiri/Session/ISession.h"
#include "ZUZudaRudiri/Token/IToken.h"
#include "ZUZudaRudiri/TokenMgr/CTokenMgr.h"
#include "ZUZudaRudiri/TokenMgr/TokenLayerDllMain.h"
#include "integration/PcscHarness.h"
#include "support/TestEnvironment.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr char kSerial[] = "5566778899AABBEE";
constexpr char kUserPIN[] = "87654321";

integration::PcscHarness* g_harness = nullptr;
IToken* g_token = nullptr;
ISession* g_session = nullptr;
IObject* g_private = nullptr;
std::vector<Bytes> g_sequence;  // the commands of one signature, in order
size_t g_withheld = 0;
double g_sessionSignSeconds = 0;
std::map<int64_t, double> g_openSSLSeconds;  // by bytes per call
const BYTE kMessage[] = "the message signed in every round";

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

bool SignOnce() {
  CK_MECHANISM m = {CKM_SHA256_RSA_PKCS, nullptr, 0};
  BYTE sig[256];
  CK_ULONG len = sizeof(sig);
  return g_session->SignInit(&m, g_private) == CKR_OK &&
         g_session->Sign(const_cast<BYTE*>(kMessage), sizeof(kMessage), sig, &len) == CKR_OK && len == 256;
}

void BM_OpenSSLSha256(benchmark::State& state) {
  const Bytes data(static_cast<size_t>(state.range(0)), 0x5A);
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) EVP_Digest(data.data(), data.size(), out, &len, EVP_sha256(), nullptr);
  g_openSSLSeconds[state.range(0)] = Seconds(start) / static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_SessionDigestSha256(benchmark::State& state) {
  Bytes data(static_cast<size_t>(state.range(0)), 0x5A);
  CK_MECHANISM m = {CKM_SHA256, nullptr, 0};
  BYTE out[32];
  bool ok = true;
  const size_t before = g_harness->LoggedCommands(0).size();
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    CK_ULONG len = sizeof(out);
    ok &= g_session->DigestInit(&m) == CKR_OK &&
          g_session->Digest(data.data(), static_cast<CK_ULONG>(data.size()), out, &len) == CKR_OK;
  }
  const double each = Seconds(start) / static_cast<double>(state.iterations());
  if (!ok) state.SkipWithError("Digest failed");
  state.counters["apdus"] =
      static_cast<double>(g_harness->LoggedCommands(0).size() - before) / static_cast<double>(state.iterations());
  const auto bare = g_openSSLSeconds.find(state.range(0));
  if (bare != g_openSSLSeconds.end()) state.counters["ratio"] = bare->second / each;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_SessionSignRsa2048(benchmark::State& state) {
  const size_t before = g_harness->LoggedCommands(0).size();
  bool ok = true;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) ok &= SignOnce();
  g_sessionSignSeconds = Seconds(start) / static_cast<double>(state.iterations());
  if (!ok) state.SkipWithError("Sign failed");
  state.counters["apdus"] =
      static_cast<double>(g_harness->LoggedCommands(0).size() - before) / static_cast<double>(state.iterations());
}

// The same commands through the platform's SCardTransmit on a connection of its own, with nothing
// around them.
void BM_BareApduSequence(benchmark::State& state) {
  CVSCARDCONTEXT hContext = 0;
  CVSCARDHANDLE hCard = 0;
  DWORD dwProtocol = 0;
  if (g_sequence.empty() || CVSCardEstablishContext(cvscard::SCOPE_USER, &hContext) != cvscard::S_SUCCESS ||
      CVSCardConnectA(hContext, g_harness->ReaderName(0).c_str(), cvscard::SHARE_SHARED,
                      cvscard::PROTOCOL_T0 | cvscard::PROTOCOL_T1, &hCard, &dwProtocol) != cvscard::S_SUCCESS) {
    state.SkipWithError("no sequence, or the reader cannot be reached");
    for (auto _ : state) {
    }
    if (hContext) CVSCardReleaseContext(hContext);
    return;
  }
  BYTE answer[264];
  DWORD failed = 0;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state)
    for (const Bytes& c : g_sequence) {
      DWORD len = sizeof(answer);
      failed += CVSCardTransmit(hCard, dwProtocol, c.data(), static_cast<DWORD>(c.size()), answer, &len) !=
                cvscard::S_SUCCESS;
    }
  const double each = Seconds(start) / static_cast<double>(state.iterations());
  if (failed) state.SkipWithError("SCardTransmit failed");
  if (g_sessionSignSeconds > 0) state.counters["ratio"] = each / g_sessionSignSeconds;
  state.counters["apdus"] = static_cast<double>(g_sequence.size());
  CVSCardDisconnect(hCard, cvscard::LEAVE_CARD);
  CVSCardReleaseContext(hContext);
}

BENCHMARK(BM_OpenSSLSha256)->Arg(64)->Arg(1024)->Arg(8192);
BENCHMARK(BM_SessionDigestSha256)->Arg(64)->Arg(1024)->Arg(8192);
BENCHMARK(BM_SessionSignRsa2048)->UseRealTime()->Iterations(20);
BENCHMARK(BM_BareApduSequence)->UseRealTime()->Iterations(20);

bool Prepare(std::string* why) {
  (void)testsupport::RunFolder();  // an isolated name prefix, registry and temporary folder
  TokenLayerDllMain(nullptr, DLL_PROCESS_ATTACH);
  ITokenMgr* pMgr = CTokenMgr::GetInstance();
  pMgr->Initialize();
  BOOL bPresent = TRUE;
  DWORD ids[CV_MAX_DEV_SUM];
  DWORD n = 0;
  for (int attempt = 0; attempt < 3 && n != 1; ++attempt) {
    n = CV_MAX_DEV_SUM;
    if (pMgr->GetSlotList(CV_SLOT_FLAG_CSP | CV_SLOT_FLAG_PKCS11, &bPresent, ids, &n) != CVR_OK) n = 0;
  }
  DWORD dwKeyType = CV_TOKEN_KEY_SLOTID;
  if (n != 1 || pMgr->GetToken(&ids[0], &dwKeyType, &g_token) != CVR_OK) return *why = "no token", false;
  if (g_token->OpenSession(CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &g_session) != CVR_OK)
    return *why = "no session", false;
  if (g_session->Login(CKU_USER, reinterpret_cast<const CK_BYTE*>(kUserPIN), 8) != CKR_OK)
    return *why = "the PIN is refused", false;
  // The pair, generated on the card.
  const CK_ULONG bits = 2048;
  const CK_BYTE e[3] = {1, 0, 1}, bTrue = 1;
  const char label[] = "bench pair";
  CK_ATTRIBUTE pub[] = {{CKA_TOKEN, const_cast<CK_BYTE*>(&bTrue), 1},
                        {CKA_LABEL, const_cast<char*>(label), sizeof(label) - 1},
                        {CKA_MODULUS_BITS, const_cast<CK_ULONG*>(&bits), 4},
                        {CKA_PUBLIC_EXPONENT, const_cast<CK_BYTE*>(e), 3},
                        {CKA_VERIFY, const_cast<CK_BYTE*>(&bTrue), 1}};
  CK_ATTRIBUTE priv[] = {{CKA_TOKEN, const_cast<CK_BYTE*>(&bTrue), 1},
                         {CKA_PRIVATE, const_cast<CK_BYTE*>(&bTrue), 1},
                         {CKA_LABEL, const_cast<char*>(label), sizeof(label) - 1},
                         {CKA_SIGN, const_cast<CK_BYTE*>(&bTrue), 1}};
  CK_ULONG np = 5, nq = 4;
  CK_MECHANISM gen = {CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
  CK_OBJECT_HANDLE hPub = 0, hPriv = 0;
  const CK_RV rv = g_session->GenerateKeyPair(&gen, pub, &np, priv, &nq, &hPub, &hPriv);
  if (rv != CKR_OK) return *why = "the key pair cannot be made: " + std::to_string(rv), false;
  g_private = pMgr->GetObject(hPriv);
  // One signature to warm every cache, then one whose commands are the sequence.
  if (!SignOnce()) return *why = "the first signature failed", false;
  const size_t before = g_harness->LoggedCommands(0).size();
  if (!SignOnce()) return *why = "the second signature failed", false;
  const std::vector<std::string> lines = g_harness->LoggedCommands(0);
  std::printf("APDUs of one session Sign (2048-bit key, user logged in): %zu\n", lines.size() - before);
  for (size_t i = before; i < lines.size(); ++i) {
    bool withheld = false;
    g_sequence.push_back(integration::PcscHarness::ParseLoggedCommand(lines[i], &withheld));
    g_withheld += withheld;
    std::printf("  > %.*s%s\n", 40, lines[i].c_str(), lines[i].size() > 40 ? "..." : "");
  }
  std::printf("  (%zu of them carry a secret the log withholds: sent bare as zeros of the same length)\n", g_withheld);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  integration::PcscHarness harness;
  g_harness = &harness;
  std::vector<integration::SimulatedCard> cards(1);
  cards[0].args = {"--serial",      kSerial,         "--label",
                   "Session Bench", "--personalise", std::string("12345678:") + kUserPIN};
  std::string why;
  if (!harness.Start(cards, &why)) {
    std::printf("SessionCryptoBench: the PC/SC stack is not available: %s\n", why.c_str());
    return 0;
  }
  if (!Prepare(&why)) {
    std::printf("SessionCryptoBench: %s\n", why.c_str());
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  g_token->CloseAllSessions();
  CTokenMgr::GetInstance()->ReleaseToken(g_token);
  CTokenMgr::GetInstance()->Finalize();
  TokenLayerDllMain(nullptr, DLL_PROCESS_DETACH);
  benchmark::Shutdown();
  return 0;
}

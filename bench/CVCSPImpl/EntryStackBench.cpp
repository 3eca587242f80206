// The module's entry points on a simulated token, over pcscd and the virtual reader, each timed in
// turn with its bare counterpart inside one benchmark, so that both meet the same load of a shared
// machine:
// - CPHashData with SHA-256 on a verification context of the token, against OpenSSL's SHA-256 of
//   the same bytes, at 64 B, 1 KiB and 8 KiB per call, in alternating batches ("ratio" = OpenSSL's
//   time / the entry point's, by size). Hashing is done on the host: the frame is the difference.
//   Each call's APDUs are counted ("apdus"); BM_OpenSSLSha256 shows OpenSSL alone.
// - One RSA signature of 2048 bits (CPSignHash on a SHA-256 hash) against the bare APDU sequence
//   of the same signature sent with SCardTransmit, one after the other in every round. The
//   container and its signature key pair are made through the entry points first and the user PIN
//   verified once. The APDUs of one signature are taken from the simulator's exchange log, counted
//   and printed; the bare sequence is exactly those commands. Counters: "apdus" per signature,
//   "bare_us" per sequence, "ratio" = the bare sequence's time / the entry point's time.
// The module is loaded with dlopen, as the front end loads it.
//
// Needs the private PC/SC stack of the integration tests (root, pcscd, vpcd, the simulator); without
// it the program says why and exits.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <openssl/evp.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "CVCSPImpl/CSPEntry/ICSPImpl.h"
#include "CVCrypto/AlgID.h"
#include "CVPlatform/SCard.h"
#include "CVPlatform/WinBase.h"
#include "integration/PcscHarness.h"
#include "support/TestEnvironment.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr char kSerial[] = "5566778899AABBDD";
constexpr char kUserPIN[] = "87654321";

integration::PcscHarness* g_harness = nullptr;
ICSPImpl* g_csp = nullptr;
HCRYPTPROV g_prov = 0;
std::vector<Bytes> g_sequence;  // the commands of one signature, in order
size_t g_withheld = 0;          // of which the log kept only the header

const BYTE kMessage[] = "the message signed in every round";

bool MakeHash(HCRYPTHASH* phHash) {
  return g_csp->CPCreateHash(g_prov, CV_CALG_SHA_256, 0, 0, phHash) &&
         g_csp->CPHashData(g_prov, *phHash, kMessage, sizeof(kMessage), 0);
}

bool Sign(HCRYPTHASH hHash) {
  BYTE sig[256];
  DWORD len = sizeof(sig);
  return g_csp->CPSignHash(g_prov, hHash, AT_SIGNATURE, nullptr, 0, sig, &len) && len == 256;
}

// The same commands through the platform's SCardTransmit on a connection of its own (shared, as
// the module's), with nothing around them.
class CBareSequence {
 public:
  CBareSequence() {
    DWORD dwProtocol = 0;
    m_ok = !g_sequence.empty() && CVSCardEstablishContext(cvscard::SCOPE_USER, &m_hContext) == cvscard::S_SUCCESS &&
           CVSCardConnectA(m_hContext, g_harness->ReaderName(0).c_str(), cvscard::SHARE_SHARED,
                           cvscard::PROTOCOL_T0 | cvscard::PROTOCOL_T1, &m_hCard, &dwProtocol) == cvscard::S_SUCCESS;
    m_dwProtocol = dwProtocol;
  }
  ~CBareSequence() {
    if (m_hCard) CVSCardDisconnect(m_hCard, cvscard::LEAVE_CARD);
    if (m_hContext) CVSCardReleaseContext(m_hContext);
  }
  bool Ready() const { return m_ok; }
  bool Send() {
    BYTE answer[264];
    bool ok = true;
    for (const Bytes& c : g_sequence) {
      DWORD len = sizeof(answer);
      ok &= CVSCardTransmit(m_hCard, m_dwProtocol, c.data(), static_cast<DWORD>(c.size()), answer, &len) ==
            cvscard::S_SUCCESS;
    }
    return ok;
  }

 private:
  bool m_ok = false;
  CVSCARDCONTEXT m_hContext = 0;
  CVSCARDHANDLE m_hCard = 0;
  DWORD m_dwProtocol = 0;
};

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// Each round times one CPSignHash and then the bare sequence, so that both meet the same load of a
// shared machine. The APDUs counted are those of CPSignHash alone (the hash is made and destroyed
// untimed). The benchmark's time is the entry point's.
void BM_CPSignHash(benchmark::State& state) {
  CBareSequence bare;
  if (!bare.Ready()) {
    state.SkipWithError("no sequence, or the reader cannot be reached");
    for (auto _ : state) {
    }
    return;
  }
  size_t apdus = 0;
  double entry = 0, direct = 0;
  for (auto _ : state) {
    HCRYPTHASH hHash = 0;
    const bool made = MakeHash(&hHash);
    const size_t before = g_harness->LoggedCommands(0).size();
    auto start = std::chrono::steady_clock::now();
    const bool ok = made && Sign(hHash);
    const double one = Seconds(start);
    entry += one;
    state.SetIterationTime(one);
    apdus += g_harness->LoggedCommands(0).size() - before;
    if (hHash) g_csp->CPDestroyHash(g_prov, hHash);
    start = std::chrono::steady_clock::now();
    const bool sent = bare.Send();
    direct += Seconds(start);
    if (!ok || !sent) {
      state.SkipWithError(ok ? "SCardTransmit failed" : "CPSignHash failed");
      break;
    }
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["apdus"] = static_cast<double>(apdus) / n;
  state.counters["bare_us"] = direct / n * 1e6;
  if (entry > 0) state.counters["ratio"] = direct / entry;
}

// OpenSSL's SHA-256 of the same bytes, alone.
void BM_OpenSSLSha256(benchmark::State& state) {
  const std::vector<unsigned char> data(static_cast<size_t>(state.range(0)), 0x5A);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  for (auto _ : state) EVP_DigestUpdate(ctx, data.data(), data.size());
  EVP_MD_CTX_free(ctx);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

// CPHashData, in batches that alternate with batches of OpenSSL's SHA-256 over the same bytes, so
// that both meet the same load of a shared machine ("ratio" = OpenSSL's time / the entry point's).
// The benchmark's time is the entry point's, per call.
void BM_CPHashDataSha256(benchmark::State& state) {
  constexpr int kBatch = 16;
  HCRYPTPROV hProv = 0;
  HCRYPTHASH hHash = 0;
  if (!g_csp->CPAcquireContext(&hProv, nullptr, CRYPT_VERIFYCONTEXT | CRYPT_SILENT, nullptr) ||
      !g_csp->CPCreateHash(hProv, CV_CALG_SHA_256, 0, 0, &hHash)) {
    const std::string why =
        std::string(hProv ? "no hash" : "no verification context") + ", last error " + std::to_string(GetLastError());
    state.SkipWithError(why.c_str());
    for (auto _ : state) {
    }
    if (hProv) g_csp->CPReleaseContext(hProv, 0);
    return;
  }
  const std::vector<BYTE> data(static_cast<size_t>(state.range(0)), 0x5A);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  const size_t before = g_harness->LoggedCommands(0).size();
  BOOL ok = TRUE;
  double entry = 0, openssl = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kBatch; ++i)
      ok &= g_csp->CPHashData(hProv, hHash, data.data(), static_cast<DWORD>(data.size()), 0);
    const double batch = Seconds(start);
    entry += batch;
    state.SetIterationTime(batch / kBatch);
    start = std::chrono::steady_clock::now();
    for (int i = 0; i < kBatch; ++i) EVP_DigestUpdate(ctx, data.data(), data.size());
    openssl += Seconds(start);
  }
  EVP_MD_CTX_free(ctx);
  if (!ok) state.SkipWithError("CPHashData failed");
  const double calls = static_cast<double>(state.iterations()) * kBatch;
  state.counters["apdus"] = static_cast<double>(g_harness->LoggedCommands(0).size() - before) / calls;
  state.counters["openssl_ns"] = openssl / calls * 1e9;
  if (entry > 0) state.counters["ratio"] = openssl / entry;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
  g_csp->CPDestroyHash(hProv, hHash);
  g_csp->CPReleaseContext(hProv, 0);
}

BENCHMARK(BM_OpenSSLSha256)->Arg(64)->Arg(1024)->Arg(8192);
BENCHMARK(BM_CPHashDataSha256)->UseManualTime()->Iterations(2000)->Arg(64)->Arg(1024)->Arg(8192);
BENCHMARK(BM_CPSignHash)->UseManualTime()->Iterations(20);

bool Prepare(std::string* why) {
  (void)testsupport::RunFolder();  // an isolated name prefix, registry and temporary folder
  const char* bin = std::getenv("CSPP11_BIN");
  const std::string path = std::string(bin ? bin : ".") + "/libqpd310_cspimpl.so";
  void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  auto create = module ? reinterpret_cast<PFN_CreateICSPImpl>(dlsym(module, "CreateICSPImpl")) : nullptr;
  g_csp = create ? create() : nullptr;
  if (!g_csp) return *why = "the module cannot be loaded (CSPP11_BIN)", false;
  // Silent: no dialog is shown, the key pair is made without the progress window.
  const std::string name = "\\\\.\\" + g_harness->ReaderName(0) + "\\bench-sign";
  HCRYPTKEY hKey = 0;
  if (!g_csp->CPAcquireContext(&g_prov, name.c_str(), CRYPT_NEWKEYSET | CRYPT_SILENT, nullptr))
    return *why = "the container cannot be made", false;
  if (!g_csp->CPSetProvParam(g_prov, PP_SIGNATURE_PIN, reinterpret_cast<const BYTE*>(kUserPIN), 0))
    return *why = "the PIN is refused", false;
  if (!g_csp->CPGenKey(g_prov, AT_SIGNATURE, 0x08000000, &hKey)) return *why = "the key pair cannot be made", false;
  g_csp->CPDestroyKey(g_prov, hKey);
  // One signature to warm every cache, then one whose commands are the sequence.
  HCRYPTHASH hHash = 0;
  const bool first = MakeHash(&hHash) && Sign(hHash);
  g_csp->CPDestroyHash(g_prov, hHash);
  if (!first) return *why = "the first signature failed", false;
  if (!MakeHash(&hHash)) return *why = "the hash cannot be made", false;
  const size_t before = g_harness->LoggedCommands(0).size();
  const bool second = Sign(hHash);
  const std::vector<std::string> lines = g_harness->LoggedCommands(0);
  g_csp->CPDestroyHash(g_prov, hHash);
  if (!second) return *why = "the second signature failed", false;
  std::printf("APDUs of one CPSignHash (2048-bit key, PIN verified once): %zu\n", lines.size() - before);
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
  cards[0].args = {"--serial", kSerial, "--label", "Sign Bench", "--personalise", std::string("12345678:") + kUserPIN};
  std::string why;
  if (!harness.Start(cards, &why)) {
    std::printf("EntryStackBench: the PC/SC stack is not available: %s\n", why.c_str());
    return 0;
  }
  if (!Prepare(&why)) {
    std::printf("EntryStackBench: %s (last error %lx)\n", why.c_str(), static_cast<unsigned long>(GetLastError()));
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  g_csp->CPReleaseContext(g_prov, 0);
  g_csp->Release();
  benchmark::Shutdown();
  return 0;
}

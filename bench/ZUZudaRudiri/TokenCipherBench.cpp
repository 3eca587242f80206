// The token engine over the real stack (a private pcscd, the virtual reader driver and the token
// simulator): SM4-CBC session-key encryption in one call at 128 B, 1 KiB and 8 KiB, multi-part
// updates of 128 bytes by one key, and the same updates by two keys in turns, which re-initialise
// the card's one cipher context at every switch. Each row reports bytes per second, the commands
// sent per 128 bytes ("apdus_per_128B", counted in the simulator's exchange log) and "vs_openssl",
// the throughput next to OpenSSL's SM4-CBC in the same run.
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

#include "CVCache/CacheData.h"
#include "CVCache/ICache.h"
#include "CVKeyMgr/Device/IDevice.h"
#include "ZUZudaRudiri/KeySession/IKey.h"
#include "integration/PcscHarness.h"

namespace {

IDevice* g_pDevice = nullptr;
IKey* g_pKey[2] = {nullptr, nullptr};
std::string g_log;
std::map<int64_t, double> g_openssl;

size_t Commands() {
  std::ifstream in(g_log);
  size_t n = 0;
  for (std::string line; std::getline(in, line);) n += line.size() > 1 && line[0] == '>';
  return n;
}

const std::vector<uint8_t>& Data() {
  static std::vector<uint8_t> data(8192, 0x3C);
  return data;
}

void Report(benchmark::State& state, size_t bytes, size_t commands, double secs, int64_t opensslKey) {
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  if (bytes) state.counters["apdus_per_128B"] = static_cast<double>(commands) * 128.0 / static_cast<double>(bytes);
  const double rate = static_cast<double>(bytes) / secs;
  auto it = g_openssl.find(opensslKey);
  if (it != g_openssl.end() && it->second > 0) state.counters["vs_openssl"] = rate / it->second;
}

void BM_OpenSSL_SM4_CBC(benchmark::State& state) {
  const int len = static_cast<int>(state.range(0));
  uint8_t key[16] = {1}, iv[16] = {0};
  std::vector<uint8_t> out(8192 + 16);
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "SM4-CBC", nullptr);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    int n = 0;
    EVP_EncryptInit_ex(ctx, cipher, nullptr, key, iv);
    EVP_EncryptUpdate(ctx, out.data(), &n, Data().data(), len);
    benchmark::DoNotOptimize(out.data());
  }
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  g_openssl[len] = static_cast<double>(state.iterations()) * len / secs;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * len);
  EVP_CIPHER_CTX_free(ctx);
  EVP_CIPHER_free(cipher);
}

// Init and one call; the PKCS#5 block adds one block per operation.
void BM_TokenEncryptOneCall(benchmark::State& state) {
  const uint32_t len = static_cast<uint32_t>(state.range(0));
  std::vector<uint8_t> out(8192 + 16);
  const size_t before = Commands();
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    uint32_t in = len, outLen = static_cast<uint32_t>(out.size());
    if (g_pKey[0]->EncryptInit(0) != CVR_OK ||
        g_pKey[0]->EncryptFinal(Data().data(), &in, out.data(), &outLen, 0) != CVR_OK) {
      state.SkipWithError("the token encryption failed");
      break;
    }
  }
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  Report(state, static_cast<size_t>(state.iterations()) * len, Commands() - before, secs, len);
}

// Updates of 128 bytes by one key, or by two keys in turns (state.range(0) keys).
void BM_TokenUpdates(benchmark::State& state) {
  const int keys = static_cast<int>(state.range(0));
  std::vector<uint8_t> out(256);
  for (int k = 0; k < keys; ++k) g_pKey[k]->EncryptInit(0);
  const size_t before = Commands();
  size_t bytes = 0;
  const auto start = std::chrono::steady_clock::now();
  int turn = 0;
  for (auto _ : state) {
    uint32_t in = 128, outLen = static_cast<uint32_t>(out.size());
    if (g_pKey[turn]->EncryptUpdate(Data().data(), &in, out.data(), &outLen, 0) != CVR_OK) {
      state.SkipWithError("the token update failed");
      break;
    }
    bytes += 128;
    turn = (turn + 1) % keys;
  }
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  Report(state, bytes, Commands() - before, secs, 128);
  for (int k = 0; k < keys; ++k) {
    uint32_t outLen = static_cast<uint32_t>(out.size());
    g_pKey[k]->EncryptFinal(nullptr, nullptr, out.data(), &outLen, 0);
  }
}

BENCHMARK(BM_OpenSSL_SM4_CBC)->Arg(128)->Arg(1024)->Arg(8192);
BENCHMARK(BM_TokenEncryptOneCall)->Arg(128)->Arg(1024)->Arg(8192)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_TokenUpdates)->Arg(1)->Arg(2)->UseRealTime()->MinTime(1.0);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  integration::PcscHarness harness;
  std::vector<integration::SimulatedCard> cards(1);
  cards[0].args = {"--personalise", "20262026:11223344", "--serial", "0A0B0C0D0E0F1011", "--label", "Bench Token"};
  std::string why;
  if (!harness.Start(cards, &why)) {
    std::printf("TokenCipherBench: the PC/SC stack is not available: %s\n", why.c_str());
    return 0;
  }
  g_log = harness.ApduLogPath(0);
  char names[CV_MAX_DEV_PER_TRANSPORT][CV_MAX_DEV_NAME];
  DWORD count = 0;
  IDevice::EnumDevice(CV_DEV_TYPE_CCID, nullptr, names, CV_MAX_DEV_PER_TRANSPORT, &count);
  if (IDevice::CreateIDevice(harness.ReaderName(0).c_str(), 1, &g_pDevice) != CVR_OK ||
      g_pDevice->SelectFile(FID_SAFEAPP) != CVR_OK) {
    std::printf("TokenCipherBench: the device cannot be opened\n");
    return 1;
  }
  for (IKey*& key : g_pKey) {
    const uint32_t flags = 0;
    if (IKey::CreateIKey(g_pDevice, CV_ALGID_SM4, 0, 0, 0, &key) != CVR_OK || key->GenKey(&flags) != CVR_OK) {
      std::printf("TokenCipherBench: no session key\n");
      return 1;
    }
  }
  benchmark::RunSpecifiedBenchmarks();
  for (IKey* key : g_pKey) key->Release();
  g_pDevice->Release();
  benchmark::Shutdown();
  return 0;
}

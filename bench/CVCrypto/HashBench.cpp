// Throughput of the software hashes next to OpenSSL's EVP digests in the same run, at 64 B, 1 KiB
// and 16 KiB per digest (init, update, final). Each of our benchmarks reports the counter "ratio"
// = our throughput / OpenSSL's throughput measured just before it for the same algorithm and size.
// The SHA-1 and SHA-256 rows run twice: on the SHA-extension cores and on the portable cores.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <chrono>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "CVCrypto/ISoftHash.h"
#include "CVCrypto/ShaExtensions.h"

namespace {

// Measures complete digests of a fixed buffer, first with OpenSSL and then with the software
// hashes, and reports one speed relative to the other. BM_OpenSSL leaves its bytes per second in
// this table under name and size, and BM_Ours looks the same pair up afterwards. Register
// therefore has to queue the OpenSSL row first; both the SHA-extension and the portable row are
// divided by that one rate.
std::map<std::pair<std::string, int64_t>, double>& OpenSslRates() {
  static std::map<std::pair<std::string, int64_t>, double> rates;
  return rates;
}

const std::vector<uint8_t>& Data() {
  static std::vector<uint8_t> data(16384, 0xA5);
  return data;
}

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

void BM_OpenSSL(benchmark::State& state, const char* name) {
  // Fetched once before the clock starts, so the algorithm lookup is not part of the time per
  // digest.
  EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  const size_t len = static_cast<size_t>(state.range(0));
  uint8_t out[EVP_MAX_MD_SIZE];
  unsigned outLen = 0;
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    EVP_DigestInit_ex(ctx, md, nullptr);
    EVP_DigestUpdate(ctx, Data().data(), len);
    EVP_DigestFinal_ex(ctx, out, &outLen);
    benchmark::DoNotOptimize(out);
  }
  double elapsed = Seconds(start);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * len));
  OpenSslRates()[{name, state.range(0)}] = static_cast<double>(state.iterations()) * len / elapsed;
  EVP_MD_CTX_free(ctx);
  EVP_MD_free(md);
}

void BM_Ours(benchmark::State& state, const char* name, stdAlgID id, bool shaExtensions) {
  // Set before the hash object is created and put back to true at the end, so a portable row does
  // not affect the rows after it. The early return below is reached just when the switch is
  // already true.
  cvhash::AllowShaExtensions(shaExtensions);
  if (shaExtensions && !cvhash::CpuHasShaExtensions()) {
    state.SkipWithError("the CPU has no SHA extensions");
    for (auto _ : state) {
    }
    return;
  }
  ISoftHash* h = nullptr;
  ISoftHash::CreateISoftHash(&id, &h);
  const uint32_t len = static_cast<uint32_t>(state.range(0));
  // Room for the longest digest in the rows, MD5 and SHA-1 together: 16 + 20 = 36 bytes.
  uint8_t out[64];
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    h->Init();
    h->Update(Data().data(), len);
    h->Final(out);
    benchmark::DoNotOptimize(out);
  }
  double elapsed = Seconds(start);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * len));
  double ours = static_cast<double>(state.iterations()) * len / elapsed;
  // Uses find rather than the index operator, which would insert a zero rate for a missing
  // baseline. With ours at 600 MB/s and OpenSSL at 800 MB/s the ratio is 0.75.
  auto it = OpenSslRates().find({name, state.range(0)});
  if (it != OpenSslRates().end() && it->second > 0) state.counters["ratio"] = ours / it->second;
  h->Release();
  cvhash::AllowShaExtensions(true);
}

struct Row {
  const char* name;
  stdAlgID id;
  bool hasShaPath;
};

// The rows array is gone by the time the benchmarks run, but the name pointers passed on refer to
// string literals, which last for the whole program. A row with hasShaPath set gets three
// benchmarks per size, the others two.
int Register() {
  const Row rows[] = {{"MD5", CV_ALGID_MD5, false},
                      {"SHA1", CV_ALGID_SHA1, true},
                      {"SHA256", CV_ALGID_SHA256, true},
                      {"SM3", CV_ALGID_SM3, false},
                      {"MD5-SHA1", CV_ALGID_SSL3_SHAMD5, true}};
  for (const Row& r : rows) {
    for (int64_t size : {64, 1024, 16384}) {
      benchmark::RegisterBenchmark((std::string("OpenSSL/") + r.name).c_str(), BM_OpenSSL, r.name)->Arg(size);
      benchmark::RegisterBenchmark((std::string("Ours/") + r.name).c_str(), BM_Ours, r.name, r.id, true)->Arg(size);
      if (r.hasShaPath)
        benchmark::RegisterBenchmark((std::string("OursPortable/") + r.name).c_str(), BM_Ours, r.name, r.id, false)
            ->Arg(size);
    }
  }
  return 0;
}

const int kRegistered = Register();

}  // namespace

BENCHMARK_MAIN();

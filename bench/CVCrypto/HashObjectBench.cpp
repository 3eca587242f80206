// The hash objects against the software hashes they wrap and OpenSSL's EVP digests, in the same
// run, at 64 B, 1 KiB and 8 KiB per value (init, data, value). Each object row reports
// "vs_primitive" = object throughput / the bare software hash's, and "vs_openssl" = object
// throughput / OpenSSL's. The object layer adds no copy of the data, so vs_primitive stays near 1;
// the "ObjectVsSoftHash" rows measure that ratio with the two sides in turns.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "CVCrypto/CHash.h"
#include "CVCrypto/ISoftHash.h"

namespace {

enum Side { kOpenSsl, kPrimitive, kObject };

std::map<std::pair<std::string, int64_t>, double>& Rates(Side side) {
  static std::map<std::pair<std::string, int64_t>, double> rates[3];
  return rates[side];
}

const std::vector<uint8_t>& Data() {
  static std::vector<uint8_t> data(8192, 0x5A);
  return data;
}

IDevice* FakeDevice() {
  static int token;
  return reinterpret_cast<IDevice*>(&token);
}

void Run(benchmark::State& state, const char* name, stdAlgID id, Side side) {
  const uint32_t len = static_cast<uint32_t>(state.range(0));
  uint8_t out[64];
  EVP_MD* md = side == kOpenSsl ? EVP_MD_fetch(nullptr, name, nullptr) : nullptr;
  EVP_MD_CTX* ctx = side == kOpenSsl ? EVP_MD_CTX_new() : nullptr;
  ISoftHash* soft = nullptr;
  if (side == kPrimitive) ISoftHash::CreateISoftHash(&id, &soft);
  IHash* hash = nullptr;
  if (side == kObject) IHash::CreateIHash(FakeDevice(), &id, &hash);
  const uint32_t param = CV_HP_HASHVAL;
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    if (side == kOpenSsl) {
      unsigned n = 0;
      EVP_DigestInit_ex(ctx, md, nullptr);
      EVP_DigestUpdate(ctx, Data().data(), len);
      EVP_DigestFinal_ex(ctx, out, &n);
    } else if (side == kPrimitive) {
      soft->Init();
      soft->Update(Data().data(), len);
      soft->Final(out);
    } else {
      uint32_t n = sizeof out;
      hash->Init(&id);
      hash->HashData(Data().data(), &len);
      hash->GetHashParam(&param, out, &n);
    }
    benchmark::DoNotOptimize(out);
  }
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * len);
  const double rate = static_cast<double>(state.iterations()) * len / secs;
  Rates(side)[{name, state.range(0)}] = rate;
  if (side == kObject) {
    const auto key = std::make_pair(std::string(name), state.range(0));
    if (Rates(kPrimitive).count(key)) state.counters["vs_primitive"] = rate / Rates(kPrimitive)[key];
    if (Rates(kOpenSsl).count(key)) state.counters["vs_openssl"] = rate / Rates(kOpenSsl)[key];
  }
  if (hash) hash->Release();
  if (soft) soft->Release();
  EVP_MD_CTX_free(ctx);
  EVP_MD_free(md);
}

// The bare hash and the hash object in turns, in batches of 64 values each, so that the load of a
// shared machine falls on both alike: "ratio" is the median of the batches' object/primitive
// throughput ratios.
void RunInterleaved(benchmark::State& state, stdAlgID id) {
  const uint32_t len = static_cast<uint32_t>(state.range(0));
  uint8_t out[64];
  ISoftHash* soft = nullptr;
  ISoftHash::CreateISoftHash(&id, &soft);
  IHash* hash = nullptr;
  IHash::CreateIHash(FakeDevice(), &id, &hash);
  const uint32_t param = CV_HP_HASHVAL;
  std::vector<double> ratios;
  int batch = 0;
  for (auto _ : state) {
    double t[2];
    // Each side goes first in every other batch.
    for (int turn = 0; turn < 2; ++turn) {
      const int side = (turn + batch) & 1;
      const auto start = std::chrono::steady_clock::now();
      for (int i = 0; i < 64; ++i) {
        if (side == 0) {
          soft->Init();
          soft->Update(Data().data(), len);
          soft->Final(out);
        } else {
          uint32_t n = sizeof out;
          hash->Init(&id);
          hash->HashData(Data().data(), &len);
          hash->GetHashParam(&param, out, &n);
        }
        benchmark::DoNotOptimize(out);
      }
      t[side] = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    ratios.push_back(t[0] / t[1]);
    ++batch;
  }
  std::sort(ratios.begin(), ratios.end());
  if (!ratios.empty()) state.counters["ratio"] = ratios[ratios.size() / 2];
  hash->Release();
  soft->Release();
}

int Register() {
  const std::pair<const char*, stdAlgID> rows[] = {{"MD5", CV_ALGID_MD5},
                                                   {"SHA1", CV_ALGID_SHA1},
                                                   {"SHA256", CV_ALGID_SHA256},
                                                   {"SM3", CV_ALGID_SM3},
                                                   {"MD5-SHA1", CV_ALGID_SSL3_SHAMD5}};
  for (const auto& r : rows) {
    for (int64_t size : {64, 1024, 8192}) {
      benchmark::RegisterBenchmark((std::string("OpenSSL/") + r.first).c_str(), Run, r.first, r.second, kOpenSsl)
          ->Arg(size);
      benchmark::RegisterBenchmark((std::string("SoftHash/") + r.first).c_str(), Run, r.first, r.second, kPrimitive)
          ->Arg(size);
      benchmark::RegisterBenchmark((std::string("HashObject/") + r.first).c_str(), Run, r.first, r.second, kObject)
          ->Arg(size);
      benchmark::RegisterBenchmark((std::string("ObjectVsSoftHash/") + r.first).c_str(), RunInterleaved, r.second)
          ->Arg(size);
    }
  }
  return 0;
}

const int kRegistered = Register();

}  // namespace

BENCHMARK_MAIN();

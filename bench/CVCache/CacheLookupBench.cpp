// What a record lookup costs: a keyed Get under a full cache (1923 records), first and last
// positions, for the plain device kind and the enciphered PIN kind, against a bare scan of the same
// records; and the PIN kind's per-record decipherment (derivation plus triple DES over 512 bytes)
// against OpenSSL's triple DES over the same bytes. Items processed = records scanned.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "CVCache/CacheData.h"
#include "CVCache/CacheRecordCipher.h"
#include "CVCache/ICache.h"
#include "CVPlatform/Settings.h"

namespace {

std::string KeyOf(uint32_t i) {
  char key[17];
  std::snprintf(key, sizeof key, "%016u", i);
  return key;
}

// A private name prefix for this run; its shared objects are removed at exit.
struct BenchWorld {
  std::string prefix = "cvbench" + std::to_string(getpid()) + "_";
  BenchWorld() { cvplatform::SetSetting("NamePrefix", prefix.c_str()); }
  ~BenchWorld() {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/dev/shm", ec))
      if (entry.path().filename().string().find(prefix) != std::string::npos) std::filesystem::remove(entry.path(), ec);
  }
};

BenchWorld& World() {
  static BenchWorld world;
  return world;
}

// A full cache of the kind, filled once per process.
ICache* FullCache(uint32_t kind) {
  World();
  static ICache* caches[5] = {};
  if (caches[kind]) return caches[kind];
  uint32_t k = kind;
  ICache* cache = ICache::CreateCache(kind == CV_CACHE_KIND_DEV ? CV_CACHE_NAME_DEV : CV_CACHE_NAME_PIN, &k);
  if (!cache) return nullptr;
  cache->Clear();
  uint32_t field = kind == CV_CACHE_KIND_DEV ? CV_CACHEDEV_SESSIONS : CV_CACHEPIN_LOGIN;
  for (uint32_t i = 0; i < CV_CACHE_MAX_RECORDS; ++i) {
    uint32_t len = 16, value = 1;
    cache->Set(KeyOf(i).c_str(), &len, &value, &field);
  }
  caches[kind] = cache;
  return cache;
}

void LookUp(benchmark::State& state, uint32_t kind) {
  ICache* cache = FullCache(kind);
  if (!cache) {
    state.SkipWithError("cache cannot be opened");
    return;
  }
  uint32_t position = static_cast<uint32_t>(state.range(0));
  std::string key = KeyOf(position);
  uint32_t field = kind == CV_CACHE_KIND_DEV ? CV_CACHEDEV_SESSIONS : CV_CACHEPIN_LOGIN;
  for (auto _ : state) {
    uint32_t len = 16, value = 0;
    CVRV rv = cache->Get(key.c_str(), &len, &value, &field);
    benchmark::DoNotOptimize(rv);
    benchmark::DoNotOptimize(value);
  }
  state.SetItemsProcessed(state.iterations() * (position + 1));
}

void BM_DevLookup(benchmark::State& state) { LookUp(state, CV_CACHE_KIND_DEV); }
void BM_PinLookup(benchmark::State& state) { LookUp(state, CV_CACHE_KIND_PIN); }
BENCHMARK(BM_DevLookup)->Arg(0)->Arg(CV_CACHE_MAX_RECORDS - 1);
BENCHMARK(BM_PinLookup)->Arg(0)->Arg(CV_CACHE_MAX_RECORDS - 1);

// Baseline: a bare scan comparing keys over the same number of records in private memory.
void BM_BareScan(benchmark::State& state) {
  std::vector<CACHERECORD> records(CV_CACHE_MAX_RECORDS);
  for (uint32_t i = 0; i < CV_CACHE_MAX_RECORDS; ++i) {
    std::memcpy(records[i].key, KeyOf(i).c_str(), 16);
    records[i].keyLen = 16;
  }
  uint32_t position = static_cast<uint32_t>(state.range(0));
  std::string key = KeyOf(position);
  for (auto _ : state) {
    size_t found = records.size();
    for (size_t n = 0; n < records.size(); ++n) {
      if (records[n].keyLen == 16 && std::memcmp(records[n].key, key.data(), 16) == 0) {
        found = n;
        break;
      }
    }
    benchmark::DoNotOptimize(found);
  }
  state.SetItemsProcessed(state.iterations() * (position + 1));
}
BENCHMARK(BM_BareScan)->Arg(0)->Arg(CV_CACHE_MAX_RECORDS - 1);

// One PIN record deciphered: the key derivation and triple DES over the 512 data bytes.
void BM_PinRecordDecipher(benchmark::State& state) {
  CACHERECORD record = {};
  std::memcpy(record.key, "0123456789ABCDEF", 16);
  record.keyLen = 16;
  for (auto _ : state) {
    CVRV rv = CVCipherCacheRecordData(&record, false);
    benchmark::DoNotOptimize(rv);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * CV_CACHE_DATA_LEN);
}
BENCHMARK(BM_PinRecordDecipher);

// OpenSSL's two-key triple DES in CBC mode over the same 512 bytes (no derivation).
void BM_OpenSSL3DesCbc512(benchmark::State& state) {
  uint8_t key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  uint8_t in[512] = {0}, out[512 + 8];
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  for (auto _ : state) {
    uint8_t iv[8] = {0};
    int n = 0, m = 0;
    EVP_DecryptInit_ex(ctx, EVP_des_ede_cbc(), nullptr, key, iv);
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EVP_DecryptUpdate(ctx, out, &n, in, sizeof in);
    EVP_DecryptFinal_ex(ctx, out + n, &m);
    benchmark::DoNotOptimize(out);
  }
  EVP_CIPHER_CTX_free(ctx);
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * 512);
}
BENCHMARK(BM_OpenSSL3DesCbc512);

}  // namespace

BENCHMARK_MAIN();

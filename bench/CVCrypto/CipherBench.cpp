// Throughput of DES, triple DES and SM4 in ECB and CBC through SymmEncrypt and SymmDecrypt next to
// OpenSSL's EVP ciphers in the same run, at 16 B (one or two blocks, where the fixed cost of a call
// shows most), 64 B, 1 KiB and 16 KiB per call. Each of our benchmarks
// reports the counter "ratio" = our throughput / OpenSSL's throughput measured just before it for the
// same cipher, direction and size. OpenSSL keeps its key schedule in its context between calls, while
// the dispatch schedules the key afresh on every call (no state or key copy survives a call); the
// "NewKey" rows change the key on every call on both sides. Single DES on the OpenSSL side comes from its legacy
// provider.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "CVCrypto/SymmCipher.h"

namespace {

struct Cipher {
  const char* name;  // also the OpenSSL name
  stdAlgID alg;
  uint32_t keyLen;
  bool cbc;
};

const Cipher kCiphers[] = {
    {"DES-ECB", CV_ALGID_DES, 8, false},           {"DES-CBC", CV_ALGID_DES, 8, true},
    {"DES-EDE-ECB", CV_ALGID_3DES_112, 16, false}, {"DES-EDE-CBC", CV_ALGID_3DES_112, 16, true},
    {"DES-EDE3-ECB", CV_ALGID_3DES, 24, false},    {"DES-EDE3-CBC", CV_ALGID_3DES, 24, true},
    {"SM4-ECB", CV_ALGID_SM4, 16, false},          {"SM4-CBC", CV_ALGID_SM4, 16, true},
};

std::map<std::string, double>& OpenSslRates() {
  static std::map<std::string, double> rates;
  return rates;
}

std::string RateKey(const Cipher& c, bool encrypt, bool newKey, int64_t len) {
  return std::string(c.name) + (encrypt ? "/enc/" : "/dec/") + (newKey ? "newkey/" : "") + std::to_string(len);
}

std::vector<uint8_t>& Buffer(int which) {
  static std::vector<uint8_t> bufs[2] = {std::vector<uint8_t>(16384, 0xA5), std::vector<uint8_t>(16384, 0)};
  return bufs[which];
}

const uint8_t kKeys[2][24] = {{0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef, 0xfe, 0xdc, 0xba, 0x98,
                               0x76, 0x54, 0x32, 0x10, 0x0f, 0x1e, 0x2d, 0x3c, 0x4b, 0x5a, 0x69, 0x78},
                              {0x10, 0x32, 0x54, 0x76, 0x98, 0xba, 0xdc, 0xfe, 0xef, 0xcd, 0xab, 0x89,
                               0x67, 0x45, 0x23, 0x01, 0xf0, 0xe1, 0xd2, 0xc3, 0xb4, 0xa5, 0x96, 0x87}};

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

void LoadProviders() {
  static bool loaded = [] {
    OSSL_PROVIDER_load(nullptr, "default");
    OSSL_PROVIDER_load(nullptr, "legacy");
    return true;
  }();
  (void)loaded;
}

void BM_OpenSSL(benchmark::State& state, Cipher c, bool encrypt, bool newKey) {
  LoadProviders();
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, c.name, nullptr);
  if (!cipher) {
    state.SkipWithError("OpenSSL does not offer the cipher");
    for (auto _ : state) {
    }
    return;
  }
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  uint8_t iv[16] = {0};
  EVP_CipherInit_ex(ctx, cipher, nullptr, kKeys[0], iv, encrypt);
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  const int len = static_cast<int>(state.range(0));
  int outLen = 0;
  size_t n = 0;
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    if (newKey) EVP_CipherInit_ex(ctx, nullptr, nullptr, kKeys[n++ & 1], iv, encrypt);
    EVP_CipherUpdate(ctx, Buffer(1).data(), &outLen, Buffer(0).data(), len);
    benchmark::DoNotOptimize(Buffer(1).data());
  }
  double elapsed = Seconds(start);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * len);
  OpenSslRates()[RateKey(c, encrypt, newKey, len)] = static_cast<double>(state.iterations()) * len / elapsed;
  EVP_CIPHER_CTX_free(ctx);
  EVP_CIPHER_free(cipher);
}

void BM_Ours(benchmark::State& state, Cipher c, bool encrypt, bool newKey) {
  const uint32_t len = static_cast<uint32_t>(state.range(0));
  uint8_t iv[16] = {0};
  stdAlgID alg = c.alg;
  uint32_t keyLen = c.keyLen;
  size_t n = 0;
  CVRV rv = CVR_OK;
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    const uint8_t* key = kKeys[newKey ? (n++ & 1) : 0];
    rv |= encrypt ? SymmEncrypt(&alg, key, &keyLen, Buffer(0).data(), &len, Buffer(1).data(), c.cbc ? iv : nullptr)
                  : SymmDecrypt(&alg, key, &keyLen, Buffer(0).data(), &len, Buffer(1).data(), c.cbc ? iv : nullptr);
    benchmark::DoNotOptimize(Buffer(1).data());
  }
  double elapsed = Seconds(start);
  if (rv != CVR_OK) state.SkipWithError("SymmEncrypt failed");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * len);
  double ours = static_cast<double>(state.iterations()) * len / elapsed;
  auto it = OpenSslRates().find(RateKey(c, encrypt, newKey, len));
  if (it != OpenSslRates().end() && it->second > 0) state.counters["ratio"] = ours / it->second;
}

int Register() {
  for (const Cipher& c : kCiphers) {
    for (bool encrypt : {true, false}) {
      const std::string dir = encrypt ? "/Encrypt" : "/Decrypt";
      for (int64_t len : {16, 64, 1024, 16384}) {
        benchmark::RegisterBenchmark((std::string("OpenSSL/") + c.name + dir).c_str(), BM_OpenSSL, c, encrypt, false)
            ->Arg(len);
        benchmark::RegisterBenchmark((std::string("Ours/") + c.name + dir).c_str(), BM_Ours, c, encrypt, false)
            ->Arg(len);
      }
    }
    benchmark::RegisterBenchmark((std::string("OpenSSL/") + c.name + "/Encrypt/NewKey").c_str(), BM_OpenSSL, c, true,
                                 true)
        ->Arg(64);
    benchmark::RegisterBenchmark((std::string("Ours/") + c.name + "/Encrypt/NewKey").c_str(), BM_Ours, c, true, true)
        ->Arg(64);
  }
  return 0;
}

const int kRegistered = Register();

}  // namespace

BENCHMARK_MAIN();

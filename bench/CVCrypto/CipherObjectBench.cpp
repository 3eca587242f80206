// The software cipher engines against the dispatch they wrap (SymmEncrypt/SymmDecrypt over the
// whole buffer) and OpenSSL's EVP ciphers, in the same run, at 64 B, 1 KiB and 8 KiB per
// operation (init and one call, no padding). Each engine row reports "vs_primitive" = engine
// throughput / the dispatch's, and "vs_openssl" = engine throughput / OpenSSL's. The engine hands
// whole blocks of the caller's buffer to the cipher without copying them, 128 bytes per call.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "CVCrypto/ISymmBase.h"
#include "CVCrypto/SymmCipher.h"

namespace {

// Times one cipher operation in three ways through a single routine, Run, whose side argument
// picks the path. Register queues OpenSSL, dispatch and engine in that order for each cipher,
// direction and size. Each run stores its bytes per second in Rates, and the engine run divides
// its own rate by the two stored before it, so a name filter that drops a baseline also drops its
// ratio. The enumerators index the three maps in Rates and must stay 0 to 2.
enum Side { kOpenSsl, kPrimitive, kEngine };

// The name is a label for benchmark names and rate keys; Run picks the OpenSSL cipher from alg and
// mode.
struct Cipher {
  const char* name;
  stdAlgID alg;
  uint32_t mode;
};

const Cipher kCiphers[] = {{"DES-EDE3-ECB", CV_ALGID_DES, CV_MODE_ECB},  // single DES: EDE3 with equal keys
                           {"DES-EDE-CBC", CV_ALGID_3DES_112, CV_MODE_CBC},
                           {"DES-EDE3-CBC", CV_ALGID_3DES, CV_MODE_CBC}};

// All three 8-byte parts are equal, so encrypt-decrypt-encrypt under them collapses to one DES
// with the first part. That makes the EDE3 row a fair match for single DES.
const uint8_t kKey[24] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef, 0x01, 0x23, 0x45, 0x67,
                          0x89, 0xab, 0xcd, 0xef, 0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};

std::map<std::string, double>& Rates(Side side) {
  static std::map<std::string, double> rates[3];
  return rates[side];
}

// Buffer 0 is input for both directions and is never written; buffer 1 takes the output, with 16
// bytes to spare beyond the largest size.
std::vector<uint8_t>& Buffer(int which) {
  static std::vector<uint8_t> bufs[2] = {std::vector<uint8_t>(8192, 0xA5), std::vector<uint8_t>(8192 + 16, 0)};
  return bufs[which];
}

void Run(benchmark::State& state, Cipher c, bool encrypt, Side side) {
  uint32_t len = static_cast<uint32_t>(state.range(0));
  uint8_t iv[8] = {0};
  EVP_CIPHER_CTX* ctx = nullptr;
  if (side == kOpenSsl) {
    ctx = EVP_CIPHER_CTX_new();
    const EVP_CIPHER* cipher = c.alg == CV_ALGID_3DES_112 ? EVP_des_ede_cbc()
                               : c.mode == CV_MODE_ECB    ? EVP_des_ede3_ecb()
                                                          : EVP_des_ede3_cbc();
    EVP_CipherInit_ex(ctx, cipher, nullptr, kKey, iv, encrypt);
    // With padding on, decryption would hold back the last block until a final call, which the
    // loop does not make. The sizes are all multiples of the 8-byte block.
    EVP_CIPHER_CTX_set_padding(ctx, 0);
  }
  ISymmBase* engine = nullptr;
  if (side == kEngine) {
    engine = ISymmBase::CreateISymmBase(c.alg);
    engine->SetKey(c.alg, kKey);
    engine->SetMode(c.mode);
    engine->SetIV(iv, 8);
  }
  const stdAlgID alg = c.alg;
  const uint32_t keyLen = StdAlgKeyLen(c.alg);
  CVRV rv = CVR_OK;
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    uint8_t* out = Buffer(1).data();
    const uint8_t* in = Buffer(0).data();
    if (side == kOpenSsl) {
      int n = 0;
      // Null cipher and key keep the key schedule already in the context; just the IV is set
      // again, so every CBC operation starts from the same chain value.
      EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, iv, encrypt);
      EVP_CipherUpdate(ctx, out, &n, in, static_cast<int>(len));
    } else if (side == kPrimitive) {
      uint8_t chain[8] = {0};
      uint8_t* pIV = c.mode == CV_MODE_CBC ? chain : nullptr;
      rv |= encrypt ? SymmEncrypt(&alg, kKey, &keyLen, in, &len, out, pIV)
                    : SymmDecrypt(&alg, kKey, &keyLen, in, &len, out, pIV);
    } else {
      // Set afresh in each round to the full size of buffer 1, because the engine receives it by
      // address.
      uint32_t outLen = 8192 + 16;
      if (encrypt) {
        rv |= engine->EncryptInit();
        rv |= engine->Encrypt(in, len, out, &outLen);
      } else {
        rv |= engine->DecryptInit();
        rv |= engine->Decrypt(in, len, out, &outLen);
      }
    }
    benchmark::DoNotOptimize(Buffer(1).data());
  }
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (rv != CVR_OK) state.SkipWithError("the cipher failed");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * len);
  const double rate = static_cast<double>(state.iterations()) * len / secs;
  // Gives keys such as "DES-EDE-CBC/enc/1024", the same for all three sides. A repeated run
  // overwrites its earlier rate.
  const std::string key = std::string(c.name) + (encrypt ? "/enc/" : "/dec/") + std::to_string(len);
  Rates(side)[key] = rate;
  if (side == kEngine) {
    if (Rates(kPrimitive).count(key)) state.counters["vs_primitive"] = rate / Rates(kPrimitive)[key];
    if (Rates(kOpenSsl).count(key)) state.counters["vs_openssl"] = rate / Rates(kOpenSsl)[key];
  }
  if (engine) engine->Release();
  // The context is null on the other two sides, which EVP_CIPHER_CTX_free accepts.
  EVP_CIPHER_CTX_free(ctx);
}

int Register() {
  for (const Cipher& c : kCiphers) {
    for (bool encrypt : {true, false}) {
      const std::string dir = encrypt ? "/Encrypt" : "/Decrypt";
      for (int64_t len : {64, 1024, 8192}) {
        benchmark::RegisterBenchmark((std::string("OpenSSL/") + c.name + dir).c_str(), Run, c, encrypt, kOpenSsl)
            ->Arg(len);
        benchmark::RegisterBenchmark((std::string("Dispatch/") + c.name + dir).c_str(), Run, c, encrypt, kPrimitive)
            ->Arg(len);
        benchmark::RegisterBenchmark((std::string("Engine/") + c.name + dir).c_str(), Run, c, encrypt, kEngine)
            ->Arg(len);
      }
    }
  }
  return 0;
}

// Initialising this constant runs Register before main, so the benchmarks exist when the library
// starts them.
const int kRegistered = Register();

}  // namespace

BENCHMARK_MAIN();

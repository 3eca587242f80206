// The raw RSA block operations of the software RSA object next to OpenSSL's in the same run, for
// RSA-1024 and RSA-2048, private and public. OpenSSL works on a key and a context prepared once; the
// "Ours" rows do the same with one object whose key is imported once, and the "Ours/PerCall" rows
// make and import the object for every block, as the RSA key object does. Each of our rows reports
// the counter "ratio" = our operations per second / OpenSSL's, measured just before it.
#include <benchmark/benchmark.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "CVCrypto/AlgID.h"
#include "CVCrypto/CAsymCrypt.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct Key {
  EVP_PKEY* pkey = nullptr;
  Bytes items;  // the import item list: n, e, p, q, P, Q, I
};

Bytes Param(EVP_PKEY* pkey, const char* name, size_t len) {
  BIGNUM* bn = nullptr;
  EVP_PKEY_get_bn_param(pkey, name, &bn);
  Bytes out(len);
  BN_bn2binpad(bn, out.data(), static_cast<int>(len));
  BN_clear_free(bn);
  return out;
}

void AddItem(Bytes& items, char tag, const Bytes& value) {
  items.push_back(static_cast<uint8_t>(tag));
  items.push_back(static_cast<uint8_t>(value.size() >> 8));
  items.push_back(static_cast<uint8_t>(value.size()));
  items.insert(items.end(), value.begin(), value.end());
}

const Key& KeyOf(int bits) {
  static std::map<int, Key> keys;
  Key& k = keys[bits];
  if (!k.pkey) {
    k.pkey = EVP_RSA_gen(static_cast<unsigned>(bits));
    const size_t n = static_cast<size_t>(bits) / 8, h = n / 2;
    AddItem(k.items, 'n', Param(k.pkey, OSSL_PKEY_PARAM_RSA_N, n));
    AddItem(k.items, 'e', Param(k.pkey, OSSL_PKEY_PARAM_RSA_E, 3));
    AddItem(k.items, 'p', Param(k.pkey, OSSL_PKEY_PARAM_RSA_FACTOR1, h));
    AddItem(k.items, 'q', Param(k.pkey, OSSL_PKEY_PARAM_RSA_FACTOR2, h));
    AddItem(k.items, 'P', Param(k.pkey, OSSL_PKEY_PARAM_RSA_EXPONENT1, h));
    AddItem(k.items, 'Q', Param(k.pkey, OSSL_PKEY_PARAM_RSA_EXPONENT2, h));
    AddItem(k.items, 'I', Param(k.pkey, OSSL_PKEY_PARAM_RSA_COEFFICIENT1, h));
  }
  return k;
}

// A block below every modulus: its top byte is 0.
Bytes Block(int bits) {
  Bytes b(static_cast<size_t>(bits) / 8, 0x5A);
  b[0] = 0;
  return b;
}

std::map<std::string, double>& OpenSslRates() {
  static std::map<std::string, double> rates;
  return rates;
}

std::string RateKey(int bits, bool isPrivate) { return std::to_string(bits) + (isPrivate ? "/private" : "/public"); }

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

void BM_OpenSSL(benchmark::State& state, int bits, bool isPrivate) {
  const Key& key = KeyOf(bits);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, key.pkey, nullptr);
  if (isPrivate)
    EVP_PKEY_decrypt_init(ctx);
  else
    EVP_PKEY_encrypt_init(ctx);
  EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_NO_PADDING);
  const Bytes in = Block(bits);
  Bytes out(in.size());
  bool ok = true;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    size_t outLen = out.size();
    ok &= (isPrivate ? EVP_PKEY_decrypt(ctx, out.data(), &outLen, in.data(), in.size())
                     : EVP_PKEY_encrypt(ctx, out.data(), &outLen, in.data(), in.size())) > 0;
    benchmark::DoNotOptimize(out.data());
  }
  const double elapsed = Seconds(start);
  if (!ok) state.SkipWithError("OpenSSL's operation failed");
  OpenSslRates()[RateKey(bits, isPrivate)] = static_cast<double>(state.iterations()) / elapsed;
  EVP_PKEY_CTX_free(ctx);
}

CVRV Operation(CAsymCrypt& rsa, bool isPrivate, const Bytes& in, Bytes& out) {
  const uint32_t len = static_cast<uint32_t>(in.size());
  return isPrivate ? rsa.PrivateDecrypt(in.data(), &len, out.data()) : rsa.PublicEncrypt(in.data(), &len, out.data());
}

void BM_Ours(benchmark::State& state, int bits, bool isPrivate, bool perCall) {
  const Key& key = KeyOf(bits);
  const stdAlgID alg = bits == 2048 ? CV_ALGID_RSA2048 : CV_ALGID_RSA1024;
  const uint32_t itemsLen = static_cast<uint32_t>(key.items.size());
  CAsymCrypt kept(alg);
  kept.ImportKey(key.items.data(), &itemsLen);
  const Bytes in = Block(bits);
  Bytes out(in.size());
  CVRV rv = CVR_OK;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    if (perCall) {
      CAsymCrypt fresh(alg);
      rv |= fresh.ImportKey(key.items.data(), &itemsLen);
      rv |= Operation(fresh, isPrivate, in, out);
    } else {
      rv |= Operation(kept, isPrivate, in, out);
    }
    benchmark::DoNotOptimize(out.data());
  }
  const double elapsed = Seconds(start);
  if (rv != CVR_OK) state.SkipWithError("the RSA operation failed");
  const auto it = OpenSslRates().find(RateKey(bits, isPrivate));
  if (it != OpenSslRates().end() && it->second > 0)
    state.counters["ratio"] = static_cast<double>(state.iterations()) / elapsed / it->second;
}

int Register() {
  for (int bits : {1024, 2048}) {
    for (bool isPrivate : {true, false}) {
      const std::string name = "RSA-" + std::to_string(bits) + (isPrivate ? "/Private" : "/Public");
      benchmark::RegisterBenchmark(("OpenSSL/" + name).c_str(), BM_OpenSSL, bits, isPrivate);
      benchmark::RegisterBenchmark(("Ours/" + name).c_str(), BM_Ours, bits, isPrivate, false);
      benchmark::RegisterBenchmark(("Ours/PerCall/" + name).c_str(), BM_Ours, bits, isPrivate, true);
    }
  }
  return 0;
}

const int kRegistered = Register();

}  // namespace

BENCHMARK_MAIN();

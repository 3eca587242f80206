// The raw RSA block operations over OpenSSL's own RSA, with its prepared keys kept between calls.
#include "CVPlatform/RsaBlock.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>
#include <pthread.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "CVPlatform/ForkSafeLock.h"

namespace cvplatform {
namespace {

constexpr size_t kKeptKeys = 8;
constexpr uint32_t kMaxBlock = 512;  // 4096-bit moduli at most

// Without its leading zeros (eight at a time: a 1024-bit number in a 2048-bit field has 128).
RsaNumber Trim(RsaNumber x) {
  uint64_t word = 0;
  while (x.len >= 8 && (std::memcpy(&word, x.bytes, 8), word == 0)) x.bytes += 8, x.len -= 8;
  while (x.len > 0 && x.bytes[0] == 0) ++x.bytes, --x.len;
  return x;
}

// A key is identified by its parts as the caller gave them: the parts of a public key and the
// modulus are compared plainly, the other parts of a private key in constant time.
struct KeyParts {
  const RsaNumber* parts;
  size_t count;
};

bool PartsFit(const KeyParts& key) {
  for (size_t i = 0; i < key.count; ++i)
    if (key.parts[i].len > kMaxBlock || (key.parts[i].len != 0 && key.parts[i].bytes == nullptr)) return false;
  return true;
}

std::vector<uint8_t> IdOf(const KeyParts& key) {
  // Sized once: a buffer that grew would leave copies of the private parts in the memory it freed.
  size_t total = 0;
  for (size_t i = 0; i < key.count; ++i) total += 4 + static_cast<size_t>(key.parts[i].len);
  std::vector<uint8_t> id;
  id.reserve(total);
  for (size_t i = 0; i < key.count; ++i) {
    const RsaNumber& x = key.parts[i];
    for (int shift = 24; shift >= 0; shift -= 8) id.push_back(static_cast<uint8_t>(x.len >> shift));
    id.insert(id.end(), x.bytes, x.bytes + x.len);
  }
  return id;
}

// Equal without an early exit, eight bytes at a time.
bool ConstantTimeEqual(const uint8_t* a, const uint8_t* b, size_t len) {
  uint64_t diff = 0, x = 0, y = 0;
  size_t i = 0;
  for (; i + 8 <= len; i += 8) {
    std::memcpy(&x, a + i, 8);
    std::memcpy(&y, b + i, 8);
    diff |= x ^ y;
  }
  for (; i < len; ++i) diff |= static_cast<uint64_t>(a[i] ^ b[i]);
  return diff == 0;
}

bool Matches(const std::vector<uint8_t>& id, const KeyParts& key, bool secret) {
  size_t at = 0;
  for (size_t i = 0; i < key.count; ++i) {
    const RsaNumber& x = key.parts[i];
    if (id.size() - at < 4 + static_cast<size_t>(x.len)) return false;
    const uint32_t len = static_cast<uint32_t>(id[at]) << 24 | static_cast<uint32_t>(id[at + 1]) << 16 |
                         static_cast<uint32_t>(id[at + 2]) << 8 | id[at + 3];
    if (len != x.len) return false;
    at += 4;
    if (x.len != 0) {
      const bool same = i == 0 || !secret ? std::memcmp(id.data() + at, x.bytes, x.len) == 0
                                          : ConstantTimeEqual(id.data() + at, x.bytes, x.len);
      if (!same) return false;
    }
    at += x.len;
  }
  return at == id.size();
}

// A prepared key: the OpenSSL key and a context ready for the operation, which is lent to one caller
// at a time (a caller that finds it lent makes a context of its own).
struct Entry {
  std::vector<uint8_t> id;  // the parts, each as a 4-byte length and its bytes; wiped when the entry goes
  bool isPrivate = false;
  EVP_PKEY* pkey = nullptr;
  EVP_PKEY_CTX* ctx = nullptr;
  uint64_t lastUse = 0;
  uint64_t generation = 0;

  void Clear() {
    if (!id.empty()) OPENSSL_cleanse(id.data(), id.size());
    std::vector<uint8_t>().swap(id);  // its memory goes now, wiped
    EVP_PKEY_CTX_free(ctx);
    EVP_PKEY_free(pkey);
    ctx = nullptr;
    pkey = nullptr;
  }
};

struct KeyTable {
  std::mutex lock;
  Entry entries[kKeptKeys];
  uint64_t clock = 0;
  uint64_t generations = 0;
  // Set in a child of fork (by the handler below): the kept keys are its parent's.
  bool inherited = false;
  KeyTable() { ProtectAcrossFork(&lock); }

  // A child of fork starts without its parent's keys: it would otherwise keep their parts for good
  // and blind with the very factors its parent uses next. Called with the lock held.
  void DropInherited() {
    if (!inherited) return;
    for (Entry& e : entries) e.Clear();
    inherited = false;
  }
};

KeyTable* MakeTable();

// Never destroyed (a thread may still borrow from it while the process exits), but emptied at exit.
KeyTable& Table() {
  static KeyTable* table = MakeTable();
  return *table;
}

// The kept keys go at exit, their parts wiped. OpenSSL is initialised first, so that its own
// clean-up, registered before this, runs after it.
void ForgetKeptKeys() {
  KeyTable& table = Table();
  std::lock_guard<std::mutex> guard(table.lock);
  for (Entry& e : table.entries) e.Clear();
}

KeyTable* MakeTable() {
  OPENSSL_init_crypto(0, nullptr);
  auto* table = new KeyTable();
  std::atexit(ForgetKeptKeys);
  pthread_atfork(nullptr, nullptr, [] { Table().inherited = true; });
  return table;
}

class Bn {
 public:
  Bn(const RsaNumber& x, bool secret) : m_bn(secret ? BN_secure_new() : BN_new()) {
    if (m_bn && !BN_bin2bn(x.bytes, static_cast<int>(x.len), m_bn)) {
      BN_clear_free(m_bn);
      m_bn = nullptr;
    }
    if (m_bn && secret) BN_set_flags(m_bn, BN_FLG_CONSTTIME);
  }
  explicit Bn(bool secret) : m_bn(secret ? BN_secure_new() : BN_new()) {}
  ~Bn() { BN_clear_free(m_bn); }
  Bn(const Bn&) = delete;
  Bn& operator=(const Bn&) = delete;
  BIGNUM* get() const { return m_bn; }

 private:
  BIGNUM* m_bn;
};

EVP_PKEY* FromParams(OSSL_PARAM_BLD* bld, int selection) {
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  EVP_PKEY_CTX* kctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
  EVP_PKEY* pkey = nullptr;
  if (!params || !kctx || EVP_PKEY_fromdata_init(kctx) <= 0 || EVP_PKEY_fromdata(kctx, &pkey, selection, params) <= 0)
    pkey = nullptr;
  EVP_PKEY_CTX_free(kctx);
  OSSL_PARAM_free(params);  // cleared: it may hold the private parts
  return pkey;
}

RsaResult PreparePublic(const RsaPublicParts& key, EVP_PKEY** out) {
  Bn n(Trim(key.n), false), e(Trim(key.e), false);
  if (!n.get() || !e.get()) return RsaResult::Failure;
  if (BN_is_zero(n.get()) || !BN_is_odd(n.get()) || BN_is_zero(e.get())) return RsaResult::BadKey;
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  if (!bld) return RsaResult::Failure;
  const bool pushed = OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, n.get()) &&
                      OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, e.get());
  *out = pushed ? FromParams(bld, EVP_PKEY_PUBLIC_KEY) : nullptr;
  OSSL_PARAM_BLD_free(bld);
  return *out ? RsaResult::Ok : RsaResult::BadKey;
}

RsaResult PreparePrivate(const RsaPrivateParts& key, EVP_PKEY** out) {
  Bn n(Trim(key.n), false), e(Trim(key.e), false), d(Trim(key.d), true), p(Trim(key.p), true), q(Trim(key.q), true),
      dp(Trim(key.dp), true), dq(Trim(key.dq), true), qinv(Trim(key.qinv), true), t(true), u(true);
  BN_CTX* ctx = BN_CTX_secure_new();
  if (!ctx || !n.get() || !e.get() || !d.get() || !p.get() || !q.get() || !dp.get() || !dq.get() || !qinv.get() ||
      !t.get() || !u.get()) {
    BN_CTX_free(ctx);
    return RsaResult::Failure;
  }
  RsaResult result = RsaResult::BadKey;
  // The blinding needs e; the primes must make the modulus, or the CRT result would not be in^d.
  if (!BN_is_zero(n.get()) && BN_is_odd(n.get()) && !BN_is_zero(e.get()) && !BN_is_zero(p.get()) &&
      !BN_is_zero(q.get()) && BN_mul(t.get(), p.get(), q.get(), ctx) && BN_cmp(t.get(), n.get()) == 0) {
    bool ok = true;
    if (BN_is_zero(d.get())) {
      // d = e^-1 mod (p-1)(q-1): the toolkit checks its CRT result with e and falls back to d.
      ok = BN_sub(t.get(), p.get(), BN_value_one()) && BN_sub(u.get(), q.get(), BN_value_one()) &&
           BN_mul(t.get(), t.get(), u.get(), ctx) && BN_mod_inverse(d.get(), e.get(), t.get(), ctx) != nullptr;
      ERR_clear_error();
    }
    OSSL_PARAM_BLD* bld = ok ? OSSL_PARAM_BLD_new() : nullptr;
    if (bld && OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, n.get()) &&
        OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, e.get()) &&
        OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_D, d.get()) &&
        OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_FACTOR1, p.get()) &&
        OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_FACTOR2, q.get()) &&
        OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_EXPONENT1, dp.get()) &&
        OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_EXPONENT2, dq.get()) &&
        OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_COEFFICIENT1, qinv.get())) {
      *out = FromParams(bld, EVP_PKEY_KEYPAIR);
      if (*out) result = RsaResult::Ok;
    }
    OSSL_PARAM_BLD_free(bld);
  }
  BN_CTX_free(ctx);
  return result;
}

EVP_PKEY_CTX* NewOperation(EVP_PKEY* pkey, bool isPrivate) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, pkey, nullptr);
  const int init = !ctx ? 0 : isPrivate ? EVP_PKEY_decrypt_init(ctx) : EVP_PKEY_encrypt_init(ctx);
  if (init <= 0 || EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_NO_PADDING) <= 0) {
    EVP_PKEY_CTX_free(ctx);
    return nullptr;
  }
  return ctx;
}

// A context for the key, lent from the table (or made and kept there); slot and generation tell
// Return() where it came from.
struct Loan {
  EVP_PKEY_CTX* ctx = nullptr;
  size_t slot = 0;
  uint64_t generation = 0;
};

template <class Prepare>
RsaResult Borrow(const KeyParts& key, bool isPrivate, Prepare prepare, Loan* loan) {
  if (!PartsFit(key)) return RsaResult::BadKey;
  KeyTable& table = Table();
  {
    std::lock_guard<std::mutex> guard(table.lock);
    table.DropInherited();
    for (size_t i = 0; i < kKeptKeys; ++i) {
      Entry& e = table.entries[i];
      if (!e.pkey || e.isPrivate != isPrivate || !Matches(e.id, key, isPrivate)) continue;
      e.lastUse = ++table.clock;
      loan->slot = i;
      loan->generation = e.generation;
      if (e.ctx) {
        loan->ctx = e.ctx;
        e.ctx = nullptr;
        return RsaResult::Ok;
      }
      loan->ctx = NewOperation(e.pkey, isPrivate);
      return loan->ctx ? RsaResult::Ok : RsaResult::Failure;
    }
  }
  // Prepared outside the lock (it is the slow part), then kept in the least recently used entry.
  EVP_PKEY* pkey = nullptr;
  const RsaResult prepared = prepare(&pkey);
  if (prepared != RsaResult::Ok) {
    ERR_clear_error();
    return prepared;
  }
  EVP_PKEY_CTX* ctx = NewOperation(pkey, isPrivate);
  if (!ctx) {
    EVP_PKEY_free(pkey);
    ERR_clear_error();
    return RsaResult::Failure;
  }
  std::vector<uint8_t> id = IdOf(key);
  std::lock_guard<std::mutex> guard(table.lock);
  size_t victim = 0;
  for (size_t i = 1; i < kKeptKeys; ++i)
    if (table.entries[i].lastUse < table.entries[victim].lastUse) victim = i;
  Entry& e = table.entries[victim];
  e.Clear();
  e.id = std::move(id);
  e.isPrivate = isPrivate;
  e.pkey = pkey;
  e.lastUse = ++table.clock;
  e.generation = ++table.generations;
  loan->ctx = ctx;
  loan->slot = victim;
  loan->generation = e.generation;
  return RsaResult::Ok;
}

void Return(const Loan& loan) {
  KeyTable& table = Table();
  std::lock_guard<std::mutex> guard(table.lock);
  Entry& e = table.entries[loan.slot];
  if (e.pkey && e.generation == loan.generation && !e.ctx) {
    e.ctx = loan.ctx;
    return;
  }
  EVP_PKEY_CTX_free(loan.ctx);
}

// The block as the toolkit takes it: exactly the modulus length, the value right-aligned.
bool PadInput(const uint8_t* in, uint32_t inLen, uint32_t blockLen, uint8_t* block) {
  const RsaNumber trimmed = Trim({in, inLen});
  if (trimmed.len > blockLen) return false;
  std::memset(block, 0, blockLen - trimmed.len);
  if (trimmed.len) std::memcpy(block + blockLen - trimmed.len, trimmed.bytes, trimmed.len);
  return true;
}

RsaResult Run(const Loan& loan, bool isPrivate, uint32_t modulusLen, const uint8_t* in, uint32_t inLen, uint8_t* out,
              uint32_t outLen) {
  uint8_t block[kMaxBlock], result[kMaxBlock];
  if (modulusLen > kMaxBlock || modulusLen > outLen || !PadInput(in, inLen, modulusLen, block))
    return RsaResult::BadKey;
  size_t resultLen = sizeof result;
  const int done = isPrivate ? EVP_PKEY_decrypt(loan.ctx, result, &resultLen, block, modulusLen)
                             : EVP_PKEY_encrypt(loan.ctx, result, &resultLen, block, modulusLen);
  RsaResult rv = RsaResult::BadKey;
  if (done > 0 && resultLen == modulusLen) {
    std::memset(out, 0, outLen - modulusLen);
    std::memcpy(out + outLen - modulusLen, result, modulusLen);
    rv = RsaResult::Ok;
  } else {
    ERR_clear_error();
  }
  OPENSSL_cleanse(block, modulusLen);
  OPENSSL_cleanse(result, modulusLen);
  return rv;
}

}  // namespace

RsaResult RsaPublicRaw(const RsaPublicParts& key, const uint8_t* in, uint32_t inLen, uint8_t* out, uint32_t outLen) {
  const RsaNumber parts[] = {key.n, key.e};
  Loan loan;
  const RsaResult borrowed = Borrow(
      KeyParts{parts, 2}, false, [&key](EVP_PKEY** pkey) { return PreparePublic(key, pkey); }, &loan);
  if (borrowed != RsaResult::Ok) return borrowed;
  const RsaResult rv = Run(loan, false, Trim(key.n).len, in, inLen, out, outLen);
  Return(loan);
  return rv;
}

RsaResult RsaPrivateRaw(const RsaPrivateParts& key, const uint8_t* in, uint32_t inLen, uint8_t* out, uint32_t outLen) {
  const RsaNumber parts[] = {key.n, key.e, key.d, key.p, key.q, key.dp, key.dq, key.qinv};
  Loan loan;
  const RsaResult borrowed = Borrow(
      KeyParts{parts, 8}, true, [&key](EVP_PKEY** pkey) { return PreparePrivate(key, pkey); }, &loan);
  if (borrowed != RsaResult::Ok) return borrowed;
  const RsaResult rv = Run(loan, true, Trim(key.n).len, in, inLen, out, outLen);
  Return(loan);
  return rv;
}

}  // namespace cvplatform

// The raw RSA block operations over OpenSSL's own RSA, with its prepared keys kept between calls.
#include "CVPlatform/RsaBlock.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include <cstring>
#include <mutex>
#include <vector>

#include "CVPlatform/ForkSafeLock.h"

namespace cvplatform {
namespace {

constexpr size_t kKeptKeys = 8;
constexpr uint32_t kMaxBlock = 512;  // 4096-bit moduli at most
constexpr uint32_t kMaxIdLen = 8 * (4 + kMaxBlock);

RsaNumber Trim(RsaNumber x) {
  while (x.len > 0 && x.bytes[0] == 0) ++x.bytes, --x.len;
  return x;
}

// The bytes that identify a key: each part's length and bytes, in order, as the caller gave them.
class KeyId {
 public:
  bool Add(const RsaNumber& x) {
    if (x.len > kMaxBlock || m_len + 4 + x.len > sizeof m_bytes) return false;
    for (int shift = 24; shift >= 0; shift -= 8) m_bytes[m_len++] = static_cast<uint8_t>(x.len >> shift);
    if (x.len) std::memcpy(m_bytes + m_len, x.bytes, x.len);
    m_len += x.len;
    return true;
  }
  ~KeyId() { OPENSSL_cleanse(m_bytes, m_len); }
  const uint8_t* data() const { return m_bytes; }
  uint32_t size() const { return m_len; }

 private:
  uint8_t m_bytes[kMaxIdLen];
  uint32_t m_len = 0;
};

// A prepared key: the OpenSSL key and a context ready for the operation, which is lent to one caller
// at a time (a caller that finds it lent makes a context of its own).
struct Entry {
  std::vector<uint8_t> id;  // secret for a private key: wiped when the entry goes
  uint32_t publicLen = 0;   // the leading bytes of id that are public (the modulus): compared first
  bool isPrivate = false;
  EVP_PKEY* pkey = nullptr;
  EVP_PKEY_CTX* ctx = nullptr;
  uint64_t lastUse = 0;
  uint64_t generation = 0;

  void Clear() {
    if (!id.empty()) OPENSSL_cleanse(id.data(), id.size());
    id.clear();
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
  KeyTable() { ProtectAcrossFork(&lock); }
};

// Never destroyed: OpenSSL may be cleaned up at exit before any destructor of ours would run.
KeyTable& Table() {
  static KeyTable* table = new KeyTable();
  return *table;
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
RsaResult Borrow(const KeyId& id, uint32_t publicLen, bool isPrivate, Prepare prepare, Loan* loan) {
  KeyTable& table = Table();
  {
    std::lock_guard<std::mutex> guard(table.lock);
    for (size_t i = 0; i < kKeptKeys; ++i) {
      Entry& e = table.entries[i];
      if (!e.pkey || e.isPrivate != isPrivate || e.id.size() != id.size() || e.publicLen != publicLen) continue;
      if (std::memcmp(e.id.data(), id.data(), publicLen) != 0) continue;
      if (CRYPTO_memcmp(e.id.data() + publicLen, id.data() + publicLen, id.size() - publicLen) != 0) continue;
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
  std::lock_guard<std::mutex> guard(table.lock);
  size_t victim = 0;
  for (size_t i = 1; i < kKeptKeys; ++i)
    if (table.entries[i].lastUse < table.entries[victim].lastUse) victim = i;
  Entry& e = table.entries[victim];
  e.Clear();
  e.id.assign(id.data(), id.data() + id.size());
  e.publicLen = publicLen;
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
  KeyId id;
  if (!id.Add(key.n) || !id.Add(key.e)) return RsaResult::BadKey;
  Loan loan;
  const RsaResult borrowed = Borrow(
      id, 4 + key.n.len, false, [&key](EVP_PKEY** pkey) { return PreparePublic(key, pkey); }, &loan);
  if (borrowed != RsaResult::Ok) return borrowed;
  const RsaResult rv = Run(loan, false, Trim(key.n).len, in, inLen, out, outLen);
  Return(loan);
  return rv;
}

RsaResult RsaPrivateRaw(const RsaPrivateParts& key, const uint8_t* in, uint32_t inLen, uint8_t* out, uint32_t outLen) {
  KeyId id;
  for (const RsaNumber* part : {&key.n, &key.e, &key.d, &key.p, &key.q, &key.dp, &key.dq, &key.qinv})
    if (!id.Add(*part)) return RsaResult::BadKey;
  Loan loan;
  const RsaResult borrowed = Borrow(
      id, 4 + key.n.len, true, [&key](EVP_PKEY** pkey) { return PreparePrivate(key, pkey); }, &loan);
  if (borrowed != RsaResult::Ok) return borrowed;
  const RsaResult rv = Run(loan, true, Trim(key.n).len, in, inLen, out, outLen);
  Return(loan);
  return rv;
}

void RsaForgetKeys() {
  KeyTable& table = Table();
  std::lock_guard<std::mutex> guard(table.lock);
  for (Entry& e : table.entries) e.Clear();
}

}  // namespace cvplatform

// The big-number facade over OpenSSL libcrypto BN.
#include "CVPlatform/BigNum.h"

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/rand.h>

#include <new>

namespace cvplatform {

// The handle behind the facade: it owns bn, and the flag remembers how the number was made, so
// that later writes can mark it constant-time again.
struct BigNum {
  BIGNUM* bn;
  bool secret;
};

namespace {

// A context per call: the operations are rare enough (key import, one block) that pooling is not
// worth the shared state.
class BnCtx {
 public:
  // Temporaries come from OpenSSL's secure heap when one is set up, since secret operands pass
  // through them. A failed allocation shows as a false BnCtx, which callers test before using
  // get().
  BnCtx() : m_ctx(BN_CTX_secure_new()) {}
  ~BnCtx() { BN_CTX_free(m_ctx); }
  BnCtx(const BnCtx&) = delete;
  BnCtx& operator=(const BnCtx&) = delete;
  BN_CTX* get() const { return m_ctx; }
  explicit operator bool() const { return m_ctx != nullptr; }

 private:
  BN_CTX* m_ctx;
};

}  // namespace

BigNum* BnNew(bool secret) {
  BIGNUM* bn = secret ? BN_secure_new() : BN_new();
  if (bn == nullptr) return nullptr;
  // The flag steers libcrypto to its constant-time code paths where it has them, for example in
  // division and inversion.
  if (secret) BN_set_flags(bn, BN_FLG_CONSTTIME);
  BigNum* a = new (std::nothrow) BigNum{bn, secret};
  // The wrapper could not be allocated, so the BIGNUM has no owner yet and must be freed here.
  if (a == nullptr) BN_free(bn);
  return a;
}

void BnFree(BigNum* a) {
  if (a == nullptr) return;
  // Clears the digits of every number, secret or not, before the memory goes back.
  BN_clear_free(a->bn);
  delete a;
}

bool BnSetBytes(BigNum* r, const uint8_t* bigEndian, uint32_t len) {
  // No bytes mean the value 0, and bigEndian is not read, so it may be null here.
  if (len == 0) return BN_zero(r->bn), true;
  if (BN_bin2bn(bigEndian, static_cast<int>(len), r->bn) == nullptr) return false;
  if (r->secret) BN_set_flags(r->bn, BN_FLG_CONSTTIME);
  return true;
}

bool BnSetWord(BigNum* r, uint32_t w) { return BN_set_word(r->bn, w) == 1; }

bool BnGetBytes(const BigNum* a, uint8_t* out, uint32_t len) {
  // BN_bn2binpad writes the magnitude and drops the sign, so a negative number has to be refused
  // first.
  if (BN_is_negative(a->bn)) return false;
  // The padded writer returns len, or -1 when the value does not fit: 0x0102 gives 00 00 01 02 for
  // len 4 and fails for len 1.
  return BN_bn2binpad(a->bn, out, static_cast<int>(len)) == static_cast<int>(len);
}

int BnCmp(const BigNum* a, const BigNum* b) { return BN_cmp(a->bn, b->bn); }
bool BnIsZero(const BigNum* a) { return BN_is_zero(a->bn) == 1; }
bool BnIsOne(const BigNum* a) { return BN_is_one(a->bn) == 1; }
bool BnIsNegative(const BigNum* a) { return BN_is_negative(a->bn) == 1; }
uint32_t BnNumBits(const BigNum* a) { return static_cast<uint32_t>(BN_num_bits(a->bn)); }

bool BnCopy(BigNum* r, const BigNum* a) {
  if (BN_copy(r->bn, a->bn) == nullptr) return false;
  if (r->secret) BN_set_flags(r->bn, BN_FLG_CONSTTIME);
  return true;
}

bool BnAdd(BigNum* r, const BigNum* a, const BigNum* b) { return BN_add(r->bn, a->bn, b->bn) == 1; }
bool BnSub(BigNum* r, const BigNum* a, const BigNum* b) { return BN_sub(r->bn, a->bn, b->bn) == 1; }
bool BnSubWord(BigNum* a, uint32_t w) { return BN_sub_word(a->bn, w) == 1; }

bool BnMul(BigNum* r, const BigNum* a, const BigNum* b) {
  BnCtx ctx;
  return ctx && BN_mul(r->bn, a->bn, b->bn, ctx.get()) == 1;
}

bool BnMod(BigNum* r, const BigNum* a, const BigNum* m) {
  BnCtx ctx;
  // BN_nnmod keeps the result non-negative even for a negative a: -3 mod 7 gives 4, where a plain
  // remainder would give -3.
  return ctx && !BN_is_zero(m->bn) && BN_nnmod(r->bn, a->bn, m->bn, ctx.get()) == 1;
}

bool BnModMul(BigNum* r, const BigNum* a, const BigNum* b, const BigNum* m) {
  BnCtx ctx;
  return ctx && !BN_is_zero(m->bn) && BN_mod_mul(r->bn, a->bn, b->bn, m->bn, ctx.get()) == 1;
}

bool BnGcd(BigNum* r, const BigNum* a, const BigNum* b) {
  BnCtx ctx;
  return ctx && BN_gcd(r->bn, a->bn, b->bn, ctx.get()) == 1;
}

bool BnModInverse(BigNum* r, const BigNum* a, const BigNum* m) {
  BnCtx ctx;
  if (!ctx || BN_is_zero(m->bn)) return false;
  // An inverse exists when a and m share no factor: 3 mod 7 gives 5 (15 = 2 * 7 + 1), while 2 mod
  // 4 has none.
  if (BN_mod_inverse(r->bn, a->bn, m->bn, ctx.get()) != nullptr) return true;
  ERR_clear_error();  // "no inverse" is an answer here, not an error to keep
  return false;
}

bool BnModExp(BigNum* r, const BigNum* a, const BigNum* e, const BigNum* m) {
  BnCtx ctx;
  // Montgomery reduction needs an odd modulus; the test also turns away 0. The null last argument
  // lets the call build its own Montgomery data for m.
  return ctx && BN_is_odd(m->bn) && BN_mod_exp_mont(r->bn, a->bn, e->bn, m->bn, ctx.get(), nullptr) == 1;
}

bool BnModExpConstTime(BigNum* r, const BigNum* a, const BigNum* e, const BigNum* m) {
  BnCtx ctx;
  return ctx && BN_is_odd(m->bn) && BN_mod_exp_mont_consttime(r->bn, a->bn, e->bn, m->bn, ctx.get(), nullptr) == 1;
}

void BnAddSeed(const uint8_t* seed, uint32_t len) {
  if (seed != nullptr && len != 0) RAND_seed(seed, static_cast<int>(len));
}

bool BnGeneratePrime(BigNum* r, uint32_t bits) {
  BnCtx ctx;
  // The 0 asks for an ordinary prime rather than a safe one; the nulls leave out a congruence
  // condition and a progress callback.
  return ctx && BN_generate_prime_ex2(r->bn, static_cast<int>(bits), 0, nullptr, nullptr, nullptr, ctx.get()) == 1;
}

}  // namespace cvplatform

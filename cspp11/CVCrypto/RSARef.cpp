/*
 * Runs raw RSA on fixed-field key records, with no padding applied or removed. The block
 * operations check the input as big-endian bytes, pass the record's fields to the platform's RSA
 * and translate its outcome into the toolkit's codes. Key generation and the derivation of d
 * compute with big numbers directly and write the results back as fixed-length bytes. Generation
 * accepts a random structure only after it was initialised and then updated with at least 64 bytes
 * in total.
 */
#include "CVCrypto/RSARef.h"

#include <cstring>

#include "CVCrypto/HashBytes.h"
#include "CVPlatform/BigNum.h"
#include "CVPlatform/RsaBlock.h"

using namespace cvplatform;

namespace {

// Owns one number of the facade.
class CBn {
 public:
  // A null result of BnNew is kept, not reported here, so callers test ok() or AllOk before they
  // use get().
  explicit CBn(bool secret = false) : m_bn(BnNew(secret)) {}
  ~CBn() { BnFree(m_bn); }
  // Copies are ruled out because two owners would free the same number twice.
  CBn(const CBn&) = delete;
  CBn& operator=(const CBn&) = delete;
  BigNum* get() const { return m_bn; }
  bool ok() const { return m_bn != nullptr; }

 private:
  BigNum* m_bn;
};

template <typename... T>
bool AllOk(const T&... bn) {
  return (bn.ok() && ...);
}

// Rounds up to whole bytes: 1023 and 1024 bits both give 128, 1025 bits give 129.
uint32_t ModulusLen(uint32_t bits) { return (bits + 7) / 8; }

// The number of leading zero bytes (eight at a time: a 1024-bit modulus in its field has 128).
uint32_t LeadingZeros(const BYTE* bytes, uint32_t len) {
  uint32_t n = 0;
  // Only whether the word is zero matters, so host byte order plays no part. With 10 bytes of
  // which 9 lead as zeros, the first loop stops at 8 and the second at 9; an all-zero field
  // returns len.
  uint64_t word = 0;
  while (len - n >= 8 && (std::memcpy(&word, bytes + n, 8), word == 0)) n += 8;
  while (n < len && bytes[n] == 0) ++n;
  return n;
}

// Length checks and the input below the modulus, on the big-endian bytes.
CVRV CheckBlockInput(const BYTE* input, uint32_t inputLen, uint32_t bits, const BYTE* modulus) {
  if (bits == 0 || bits > MAX_RSA_MODULUS_BITS || inputLen > ModulusLen(bits)) return RE_LEN;
  if (inputLen != 0 && input == nullptr) return RE_LEN;
  // Without leading zeros the longer number is the larger, so the bytes are compared only at equal
  // length. Against the modulus 01 0B, the input 00 FF shrinks to one byte and passes at once,
  // while 01 0B itself compares equal and gives RE_DATA. An all-zero modulus has length 0 and
  // refuses whatever input reaches this point.
  const uint32_t inSkip = LeadingZeros(input, inputLen), nSkip = LeadingZeros(modulus, MAX_RSA_MODULUS_LEN);
  const uint32_t inLen = inputLen - inSkip, nLen = MAX_RSA_MODULUS_LEN - nSkip;
  if (inLen != nLen) return inLen < nLen ? CVR_OK : RE_DATA;
  return std::memcmp(input + inSkip, modulus + nSkip, inLen) < 0 ? CVR_OK : RE_DATA;
}

RsaNumber Field(const BYTE* bytes, uint32_t len) { return RsaNumber{bytes, len}; }

bool PutField(const BigNum* a, BYTE* field, uint32_t len) { return BnGetBytes(a, field, len); }

}  // namespace

void R_RandomInit(R_RANDOM_STRUCT* random) {
  // Starts the countdown that RSAGenerateKeyPair checks.
  random->bytesNeeded = RANDOM_BYTES_NEEDED;
  std::memset(random->pool, 0, sizeof(random->pool));
}

void R_RandomUpdate(R_RANDOM_STRUCT* random, const BYTE* block, uint32_t len) {
  // Byte 64 of a block folds back onto pool[0]. The count below stops at 0 instead of wrapping:
  // from 64, two updates of 40 bytes leave 24 and then 0.
  for (uint32_t i = 0; i < len; ++i) random->pool[i % RANDOM_BYTES_NEEDED] ^= block[i];
  random->bytesNeeded = len >= random->bytesNeeded ? 0 : random->bytesNeeded - len;
}

void R_RandomFinal(R_RANDOM_STRUCT* random) { cvhash::WipeBytes(random, sizeof(*random)); }

// The platform's RSA does the arithmetic: it keeps each key prepared (its Montgomery contexts and,
// for a private key, its blinding) between calls, and runs the private operation by the Chinese
// remainder theorem in constant time, both halves at once where the processor allows it.
CVRV RSAPublicBlock(BYTE* output, uint32_t* outputLen, const BYTE* input, uint32_t inputLen,
                    const R_RSA_PUBLIC_KEY* publicKey) {
  const CVRV rv = CheckBlockInput(input, inputLen, publicKey->bits, publicKey->modulus);
  if (rv != CVR_OK) return rv;
  const RsaPublicParts key{Field(publicKey->modulus, MAX_RSA_MODULUS_LEN),
                           Field(publicKey->exponent, MAX_RSA_MODULUS_LEN)};
  // A modulus wider than its bit count does not fit the output: refused as a bad key.
  const uint32_t len = ModulusLen(publicKey->bits);
  // The length reported is that of the whole modulus, even when the result is a small number, and
  // it is set only on success.
  switch (RsaPublicRaw(key, input, inputLen, output, len)) {
    case RsaResult::Ok:
      *outputLen = len;
      return CVR_OK;
    case RsaResult::BadKey:
      return RE_PUBLIC_KEY;
    default:
      return CVR_NO_MEMORY;
  }
}

CVRV RSAPrivateBlock(BYTE* output, uint32_t* outputLen, const BYTE* input, uint32_t inputLen,
                     const R_RSA_PRIVATE_KEY* privateKey) {
  const CVRV rv = CheckBlockInput(input, inputLen, privateKey->bits, privateKey->modulus);
  if (rv != CVR_OK) return rv;
  // The prime-sized fields are half as wide as the modulus-sized ones, so each field goes in with
  // its own length; a wrong one would take in bytes of the neighbouring field.
  const RsaPrivateParts key{
      Field(privateKey->modulus, MAX_RSA_MODULUS_LEN),        Field(privateKey->publicExponent, MAX_RSA_MODULUS_LEN),
      Field(privateKey->exponent, MAX_RSA_MODULUS_LEN),       Field(privateKey->prime[0], MAX_RSA_PRIME_LEN),
      Field(privateKey->prime[1], MAX_RSA_PRIME_LEN),         Field(privateKey->primeExponent[0], MAX_RSA_PRIME_LEN),
      Field(privateKey->primeExponent[1], MAX_RSA_PRIME_LEN), Field(privateKey->coefficient, MAX_RSA_PRIME_LEN)};
  // Missing primes, primes that do not make the modulus, or no public exponent: a bad key.
  const uint32_t len = ModulusLen(privateKey->bits);
  switch (RsaPrivateRaw(key, input, inputLen, output, len)) {
    case RsaResult::Ok:
      *outputLen = len;
      return CVR_OK;
    case RsaResult::BadKey:
      return RE_PRIVATE_KEY;
    default:
      return CVR_NO_MEMORY;
  }
}

CVRV RSAGenerateKeyPair(R_RSA_PUBLIC_KEY* publicKey, R_RSA_PRIVATE_KEY* privateKey, const R_RSA_PROTO_KEY* protoKey,
                        R_RANDOM_STRUCT* random) {
  const uint32_t bits = protoKey->bits;
  if (bits < MIN_RSA_MODULUS_BITS || bits > MAX_RSA_MODULUS_BITS) return RE_MODULUS_LEN;
  // Tested before the pool is handed over as seed. Nothing here raises the count again, so one
  // seeded structure can serve several key pairs.
  if (random->bytesNeeded != 0) return RE_NEED_RANDOM;
  BnAddSeed(random->pool, RANDOM_BYTES_NEEDED);

  CBn e, p(true), q(true), p1(true), q1(true), phi(true), d(true), dp(true), dq(true), qinv(true), n, g;
  if (!AllOk(e, p, q, p1, q1, phi, d, dp, dq, qinv, n, g)) return CVR_NO_MEMORY;
  // An odd size gives p the extra bit: 509 bits split into 255 and 254.
  const uint32_t pBits = (bits + 1) / 2, qBits = bits - pBits;
  if (!BnSetWord(e.get(), protoKey->useFermat4 ? 65537u : 3u)) return CVR_NO_MEMORY;

  // Primes with gcd(e, prime - 1) = 1; the two top bits of each make n exactly `bits` bits long.
  auto makePrime = [&](BigNum* prime, BigNum* minusOne, uint32_t primeBits) {
    // Draws until e has an inverse modulo prime - 1. With e = 3 the prime 7 would be rejected,
    // since 3 divides 6, while 11 would pass, since gcd(3, 10) = 1. False means that a call
    // failed, not that a candidate was rejected.
    for (;;) {
      if (!BnGeneratePrime(prime, primeBits) || !BnCopy(minusOne, prime) || !BnSubWord(minusOne, 1) ||
          !BnGcd(g.get(), e.get(), minusOne))
        return false;
      if (BnIsOne(g.get())) return true;
    }
  };
  // Equal primes would leave q without an inverse modulo p, and d would no longer fit the modulus,
  // so the pair is drawn again.
  do {
    if (!makePrime(p.get(), p1.get(), pBits) || !makePrime(q.get(), q1.get(), qBits)) return CVR_GENERAL_FAILURE;
  } while (BnCmp(p.get(), q.get()) == 0);
  if (BnCmp(p.get(), q.get()) < 0) {  // p > q, as the records keep them
    // g is free as scratch space once the primes are found. p1 and q1 must change places with
    // their primes, because dp is reduced modulo p1 and dq modulo q1 below.
    if (!BnCopy(g.get(), p.get()) || !BnCopy(p.get(), q.get()) || !BnCopy(q.get(), g.get()) ||
        !BnCopy(g.get(), p1.get()) || !BnCopy(p1.get(), q1.get()) || !BnCopy(q1.get(), g.get()))
      return CVR_NO_MEMORY;
  }
  // Each step uses results of the ones before it. With p = 11, q = 5 and e = 3: n = 55, phi = 40,
  // d = 27, dp = 27 mod 10 = 7, dq = 27 mod 4 = 3, and qinv = 9 because 5 * 9 = 45 = 1 mod 11.
  if (!BnMul(n.get(), p.get(), q.get()) || !BnMul(phi.get(), p1.get(), q1.get()) ||
      !BnModInverse(d.get(), e.get(), phi.get()) || !BnMod(dp.get(), d.get(), p1.get()) ||
      !BnMod(dq.get(), d.get(), q1.get()) || !BnModInverse(qinv.get(), q.get(), p.get()))
    return CVR_GENERAL_FAILURE;
  if (BnNumBits(n.get()) != bits) return CVR_GENERAL_FAILURE;

  // The records are first touched here, so the failures above leave the caller's old contents in
  // place.
  std::memset(publicKey, 0, sizeof(*publicKey));
  std::memset(privateKey, 0, sizeof(*privateKey));
  publicKey->bits = privateKey->bits = bits;
  bool ok = PutField(n.get(), publicKey->modulus, MAX_RSA_MODULUS_LEN) &&
            PutField(e.get(), publicKey->exponent, MAX_RSA_MODULUS_LEN) &&
            PutField(n.get(), privateKey->modulus, MAX_RSA_MODULUS_LEN) &&
            PutField(e.get(), privateKey->publicExponent, MAX_RSA_MODULUS_LEN) &&
            PutField(d.get(), privateKey->exponent, MAX_RSA_MODULUS_LEN) &&
            PutField(p.get(), privateKey->prime[0], MAX_RSA_PRIME_LEN) &&
            PutField(q.get(), privateKey->prime[1], MAX_RSA_PRIME_LEN) &&
            PutField(dp.get(), privateKey->primeExponent[0], MAX_RSA_PRIME_LEN) &&
            PutField(dq.get(), privateKey->primeExponent[1], MAX_RSA_PRIME_LEN) &&
            PutField(qinv.get(), privateKey->coefficient, MAX_RSA_PRIME_LEN);
  return ok ? CVR_OK : CVR_GENERAL_FAILURE;
}

CVRV RSADeriveD(BYTE* pbD, const BYTE* pbP, const BYTE* pbQ, const BYTE* pbE, uint32_t bits) {
  if (bits != 1024 && bits != 2048) return CVR_INVALID_PARAMETER;
  if (pbD == nullptr || pbP == nullptr || pbQ == nullptr || pbE == nullptr) return CVR_INVALID_PARAMETER;
  CBn p(true), q(true), e, phi(true), q1(true), d(true);
  if (!AllOk(p, q, e, phi, q1, d)) return CVR_NO_MEMORY;
  // At 1024 bits each prime is read as 64 bytes. e takes exactly four bytes, so 65537 is passed as
  // 00 01 00 01.
  if (!BnSetBytes(p.get(), pbP, bits / 16) || !BnSetBytes(q.get(), pbQ, bits / 16) || !BnSetBytes(e.get(), pbE, 4))
    return CVR_NO_MEMORY;
  // A prime of 0 cannot be lowered by one, and a prime of 1 would make the product zero, which has
  // no inverses. Primality itself is not tested.
  if (BnIsZero(p.get()) || BnIsZero(q.get()) || BnIsOne(p.get()) || BnIsOne(q.get())) return CVR_DATA_INVALID;
  if (!BnCopy(phi.get(), p.get()) || !BnSubWord(phi.get(), 1) || !BnCopy(q1.get(), q.get()) ||
      !BnSubWord(q1.get(), 1) || !BnMul(phi.get(), phi.get(), q1.get()))
    return CVR_NO_MEMORY;
  // There is no inverse when e shares a factor with (p-1)(q-1); for odd primes that product is
  // even, so an even e ends here.
  if (!BnModInverse(d.get(), e.get(), phi.get())) return CVR_DATA_INVALID;
  if (!BnGetBytes(d.get(), pbD, bits / 8)) return CVR_DATA_INVALID;
  return CVR_OK;
}

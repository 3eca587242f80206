#pragma once
// The RSA toolkit of the software RSA, in the style of RSAREF: key records with big-endian numbers
// right-aligned in fixed fields, the raw block operations and key-pair generation, with the
// toolkit's own result codes. The arithmetic is the platform's big-number facade.
#include <cstdint>

#include "CVCommon/CVRV.h"
#include "CVPlatform/WinTypes.h"

constexpr uint32_t MIN_RSA_MODULUS_BITS = 508;
constexpr uint32_t MAX_RSA_MODULUS_BITS = 2048;
constexpr uint32_t MAX_RSA_MODULUS_LEN = (MAX_RSA_MODULUS_BITS + 7) / 8;  // 256
constexpr uint32_t MAX_RSA_PRIME_LEN = (MAX_RSA_MODULUS_LEN + 1) / 2;     // 128

// Result codes of the toolkit, passed through unchanged by its callers.
constexpr CVRV RE_DATA = 0x401;         // the input, as a number, is not below the modulus
constexpr CVRV RE_LEN = 0x406;          // an input or modulus length out of range
constexpr CVRV RE_MODULUS_LEN = 0x407;  // key generation: bits outside 508 to 2048
constexpr CVRV RE_NEED_RANDOM = 0x408;  // the random structure is not seeded yet
constexpr CVRV RE_PRIVATE_KEY = 0x409;  // the private record does not hold a usable key
constexpr CVRV RE_PUBLIC_KEY = 0x40A;   // the public record does not hold a usable key

struct R_RSA_PUBLIC_KEY {
  uint32_t bits;  // modulus length in bits
  BYTE modulus[MAX_RSA_MODULUS_LEN];
  BYTE exponent[MAX_RSA_MODULUS_LEN];
};
static_assert(sizeof(R_RSA_PUBLIC_KEY) == 516, "R_RSA_PUBLIC_KEY layout");

struct R_RSA_PRIVATE_KEY {
  uint32_t bits;
  BYTE modulus[MAX_RSA_MODULUS_LEN];
  BYTE publicExponent[MAX_RSA_MODULUS_LEN];
  BYTE exponent[MAX_RSA_MODULUS_LEN];        // private exponent
  BYTE prime[2][MAX_RSA_PRIME_LEN];          // p, q
  BYTE primeExponent[2][MAX_RSA_PRIME_LEN];  // d mod (p-1), d mod (q-1)
  BYTE coefficient[MAX_RSA_PRIME_LEN];       // q^-1 mod p
};
static_assert(sizeof(R_RSA_PRIVATE_KEY) == 1412, "R_RSA_PRIVATE_KEY layout");

struct R_RSA_PROTO_KEY {
  uint32_t bits;
  uint32_t useFermat4;  // 1: public exponent 65537; 0: 3
};

// Seed material for key generation: it needs RANDOM_BYTES_NEEDED bytes before it can be used.
constexpr uint32_t RANDOM_BYTES_NEEDED = 64;
struct R_RANDOM_STRUCT {
  uint32_t bytesNeeded;
  BYTE pool[RANDOM_BYTES_NEEDED];
};
void R_RandomInit(R_RANDOM_STRUCT* random);
void R_RandomUpdate(R_RANDOM_STRUCT* random, const BYTE* block, uint32_t len);
void R_RandomFinal(R_RANDOM_STRUCT* random);  // wipes

// output = input^e mod n, one modulus-length block (*outputLen = (bits + 7) / 8).
// RE_LEN: input longer than the modulus or a record bit length outside 1 to 2048; RE_DATA: input
// not below the modulus; RE_PUBLIC_KEY: an even modulus.
CVRV RSAPublicBlock(BYTE* output, uint32_t* outputLen, const BYTE* input, uint32_t inputLen,
                    const R_RSA_PUBLIC_KEY* publicKey);

// output = input^d mod n by the Chinese remainder theorem from p, q, the prime exponents and the
// coefficient, in constant time and blinded. Same errors; RE_PRIVATE_KEY when the primes are missing
// or do not make the modulus, or the public exponent (which the blinding needs) is missing. Prime
// exponents or a coefficient that do not belong to the primes are caught by the toolkit's check of
// its result, which then computes with d (derived from p, q and e when the record has none).
CVRV RSAPrivateBlock(BYTE* output, uint32_t* outputLen, const BYTE* input, uint32_t inputLen,
                     const R_RSA_PRIVATE_KEY* privateKey);

// A new key pair of protoKey->bits bits into both records (d = e^-1 mod (p-1)(q-1), p > q).
// RE_MODULUS_LEN for bits outside 508 to 2048; RE_NEED_RANDOM for an unseeded random structure.
CVRV RSAGenerateKeyPair(R_RSA_PUBLIC_KEY* publicKey, R_RSA_PRIVATE_KEY* privateKey, const R_RSA_PROTO_KEY* protoKey,
                        R_RANDOM_STRUCT* random);

// d = e^-1 mod (p-1)(q-1) for a key pair of `bits` bits (1024 or 2048, else CVR_INVALID_PARAMETER):
// p and q are bits/16-byte and e 4-byte big-endian numbers; d is written as bits/8 bytes, leading
// zeros kept. CVR_DATA_INVALID when no such d exists.
CVRV RSADeriveD(BYTE* pbD, const BYTE* pbP, const BYTE* pbQ, const BYTE* pbE, uint32_t bits);

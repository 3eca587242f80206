#pragma once
// Natural-number arithmetic for the software RSA: a thin facade over the platform's big-number
// toolkit (OpenSSL libcrypto BN). Numbers are opaque handles; bytes in and out are big-endian.
// Every operation returns false on failure (allocation, division by zero, no inverse) and leaves
// the result unspecified then.
#include <cstdint>

#include "CVPlatform/CVPlatformApi.h"

namespace cvplatform {

struct BigNum;

// A new number, 0. A secret number is used only with constant-time algorithms where the toolkit
// has them and is wiped when freed.
CVPLATFORM_API BigNum* BnNew(bool secret);
CVPLATFORM_API void BnFree(BigNum* a);

CVPLATFORM_API bool BnSetBytes(BigNum* r, const uint8_t* bigEndian, uint32_t len);
CVPLATFORM_API bool BnSetWord(BigNum* r, uint32_t w);
// Writes a right-aligned in len bytes (leading zeros); false when it needs more than len bytes.
CVPLATFORM_API bool BnGetBytes(const BigNum* a, uint8_t* out, uint32_t len);

CVPLATFORM_API int BnCmp(const BigNum* a, const BigNum* b);
CVPLATFORM_API bool BnIsZero(const BigNum* a);
CVPLATFORM_API bool BnIsOne(const BigNum* a);
CVPLATFORM_API bool BnIsNegative(const BigNum* a);
CVPLATFORM_API uint32_t BnNumBits(const BigNum* a);

CVPLATFORM_API bool BnCopy(BigNum* r, const BigNum* a);
CVPLATFORM_API bool BnAdd(BigNum* r, const BigNum* a, const BigNum* b);
// r = a - b, negative when b > a.
CVPLATFORM_API bool BnSub(BigNum* r, const BigNum* a, const BigNum* b);
CVPLATFORM_API bool BnSubWord(BigNum* a, uint32_t w);
CVPLATFORM_API bool BnMul(BigNum* r, const BigNum* a, const BigNum* b);
// r = a mod m in [0, m).
CVPLATFORM_API bool BnMod(BigNum* r, const BigNum* a, const BigNum* m);
CVPLATFORM_API bool BnModMul(BigNum* r, const BigNum* a, const BigNum* b, const BigNum* m);
CVPLATFORM_API bool BnGcd(BigNum* r, const BigNum* a, const BigNum* b);
// r = a^-1 mod m; false when a has no inverse.
CVPLATFORM_API bool BnModInverse(BigNum* r, const BigNum* a, const BigNum* m);

// r = a^e mod m (Montgomery; m odd). For public exponents.
CVPLATFORM_API bool BnModExp(BigNum* r, const BigNum* a, const BigNum* e, const BigNum* m);
// r = a^e mod m in constant time (Montgomery; m odd). For secret exponents and moduli.
CVPLATFORM_API bool BnModExpConstTime(BigNum* r, const BigNum* a, const BigNum* e, const BigNum* m);

// Mixes seed bytes into the toolkit's random generator (which the kernel's source also seeds).
CVPLATFORM_API void BnAddSeed(const uint8_t* seed, uint32_t len);
// A random probable prime of exactly `bits` bits, its two top bits set.
CVPLATFORM_API bool BnGeneratePrime(BigNum* r, uint32_t bits);

}  // namespace cvplatform

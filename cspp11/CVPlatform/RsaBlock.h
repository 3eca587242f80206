#pragma once
// The raw RSA block operations of the platform's RSA (OpenSSL libcrypto): the public operation, and
// the private one by the Chinese remainder theorem in constant time with blinding, with the
// toolkit's own fastest paths (both CRT halves at once where the processor allows). A key is
// prepared once (its Montgomery contexts and blinding) and kept for later calls: a few keys per
// process, found again by their exact bytes. Numbers are big-endian; leading zeros are allowed.
#include <cstdint>

#include "CVPlatform/CVPlatformApi.h"

namespace cvplatform {

struct RsaNumber {
  const uint8_t* bytes;
  uint32_t len;
};

struct RsaPublicParts {
  RsaNumber n, e;
};

// d may be all zeros: it is then derived from p, q and e when the key is prepared.
struct RsaPrivateParts {
  RsaNumber n, e, d, p, q, dp, dq, qinv;
};

enum class RsaResult {
  Ok,
  BadKey,   // the parts do not make a usable key (an even or zero modulus, p q not n, no e)
  Failure,  // the toolkit failed (memory)
};

// out = in^e mod n, written right-aligned in outLen bytes. in must be below n (the caller checks),
// inLen and outLen at least the length of n without leading zeros.
CVPLATFORM_API RsaResult RsaPublicRaw(const RsaPublicParts& key, const uint8_t* in, uint32_t inLen, uint8_t* out,
                                      uint32_t outLen);

// out = in^d mod n, as above.
CVPLATFORM_API RsaResult RsaPrivateRaw(const RsaPrivateParts& key, const uint8_t* in, uint32_t inLen, uint8_t* out,
                                       uint32_t outLen);

}  // namespace cvplatform

#pragma once
// The host's key derivation from a secret, computed on the card's side for personalisation: SM3 over
// secret || selector (4 bytes, little-endian) || T, then SM4-CBC of the digest under
// K = secret (repeated) XOR T with the derivation IV; the key is the last bytes of the result. T and
// the IV are the settings DeriveConstantNN and DeriveIV.
#include "engine/Bytes.h"

namespace tokensim {

class KeyDerivation {
 public:
  // Selectors 0x10 to 0x70, secret and output of 8 to 32 bytes; false on anything else or a
  // missing constant.
  static bool Derive(const Bytes& secret, uint32_t selector, size_t outLen, Bytes& out);
  // The derivation from the built-in key string (setting BuiltinKeyString, 16 characters).
  static bool DeriveFromBuiltin(uint32_t selector, Bytes& out16);
};

}  // namespace tokensim

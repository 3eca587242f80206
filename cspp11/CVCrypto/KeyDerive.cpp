/*
 * Derives a key of 8 to 32 bytes from a secret and a selector. SM3 hashes the secret, the selector
 * and a constant chosen by the selector; the digest is then encrypted with SM4 under a key mixed
 * from the same secret and constant, and the tail of the result is the output. The same inputs
 * give the same key.
 */
#include "CVCrypto/KeyDerive.h"

#include <cstring>

#include "CVCrypto/BuiltinSecrets.h"
#include "CVCrypto/SM3.h"
#include "CVCrypto/Sm4Func.h"

namespace {

constexpr int32_t kMinLen = 8, kMaxLen = 32;

// An unknown selector leaves *which unset, so the result must be tested before it is used.
bool SelectorConstant(uint32_t selector, BuiltinSecret* which) {
  switch (selector) {
    case 0x10:
      *which = BuiltinSecret::Derive10;
      return true;
    case 0x20:
      *which = BuiltinSecret::Derive20;
      return true;
    case 0x30:
      *which = BuiltinSecret::Derive30;
      return true;
    case 0x40:
      *which = BuiltinSecret::Derive40;
      return true;
    case 0x50:
      *which = BuiltinSecret::Derive50;
      return true;
    case 0x60:
      *which = BuiltinSecret::Derive60;
      return true;
    case 0x70:
      *which = BuiltinSecret::Derive70;
      return true;
    default:
      return false;
  }
}

// Every intermediate value of one derivation, wiped when it ends.
struct CDeriveState {
  uint8_t t[BUILTIN_SECRET_LEN];
  uint8_t iv[BUILTIN_SECRET_LEN];
  uint8_t k[16];
  uint8_t d[SM3_DIGEST_LENGTH];
  uint8_t x[16];
  uint8_t b[32];
  SM3_CONTEXT sm3;

  // Copying is deleted so that no second copy of the values escapes the wipe in the destructor.
  CDeriveState() = default;
  CDeriveState(const CDeriveState&) = delete;
  CDeriveState& operator=(const CDeriveState&) = delete;
  ~CDeriveState() { explicit_bzero(this, sizeof *this); }
};

}  // namespace

CVRV DeriveKeyFromSecret(const uint8_t* pbSecret, int32_t nSecretLen, uint32_t /*reserved1*/, uint32_t /*reserved2*/,
                         uint32_t ulSelector, uint8_t* pbOut, uint32_t ulOutLen, uint32_t /*reserved3*/) {
  BuiltinSecret which;
  // The secret length is signed, so the lower bound also rejects negative values before the cast
  // to unsigned.
  if (!pbSecret || nSecretLen < kMinLen || nSecretLen > kMaxLen || !pbOut || ulOutLen < uint32_t{kMinLen} ||
      ulOutLen > uint32_t{kMaxLen} || !SelectorConstant(ulSelector, &which))
    return CVR_DERIVE_BAD_ARGUMENT;

  CDeriveState s;
  if (GetBuiltinSecret(which, s.t) != CVR_OK || GetBuiltinSecret(BuiltinSecret::DeriveIV, s.iv) != CVR_OK)
    return CVR_GENERAL_FAILURE;

  const uint32_t secretLen = static_cast<uint32_t>(nSecretLen);
  // The selector is hashed as four little-endian bytes whatever the host's order: 0x10 becomes 10
  // 00 00 00.
  const uint8_t selector[4] = {static_cast<uint8_t>(ulSelector), static_cast<uint8_t>(ulSelector >> 8),
                               static_cast<uint8_t>(ulSelector >> 16), static_cast<uint8_t>(ulSelector >> 24)};
  SM3_Init(&s.sm3);
  SM3_Update(&s.sm3, pbSecret, secretLen);
  SM3_Update(&s.sm3, selector, sizeof selector);
  SM3_Update(&s.sm3, s.t, sizeof s.t);
  SM3_Final(&s.sm3, s.d);

  // A secret shorter than 16 bytes is repeated, an 8-byte one twice. Bytes after the sixteenth
  // reach the result through the digest alone.
  for (uint32_t i = 0; i < 16; ++i) s.k[i] = pbSecret[i % secretLen] ^ s.t[i];

  // CBC over the two halves of the digest.
  SM4_Xor16(s.d, s.iv, s.x);
  SM4_EncryptBlock(s.k, s.x, s.b);
  // The first cipher block is mixed in here, so the second half depends on the whole digest.
  SM4_Xor16(s.d + 16, s.b, s.x);
  SM4_EncryptBlock(s.k, s.x, s.b + 16);

  // The output is taken from the end: 16 bytes are b[16..31] and 8 bytes are b[24..31]. A shorter
  // key is therefore the tail of a longer one from the same inputs.
  std::memcpy(pbOut, s.b + sizeof s.b - ulOutLen, ulOutLen);
  return CVR_OK;
}

CVRV DeriveKeyFromDefaultSecret(uint32_t ulSelector, uint8_t* pbOut, uint32_t ulOutLen) {
  uint8_t secret[BUILTIN_SECRET_LEN];
  CVRV rv = GetBuiltinSecret(BuiltinSecret::KeyString, secret);
  if (rv == CVR_OK) rv = DeriveKeyFromSecret(secret, sizeof secret, 0, 0, ulSelector, pbOut, ulOutLen, 1);
  // Runs on failure as well, so the secret does not stay on the stack.
  explicit_bzero(secret, sizeof secret);
  return rv;
}

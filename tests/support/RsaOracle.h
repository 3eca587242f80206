#pragma once
// OpenSSL's view of an RSA public key the card exports (items of a tag byte and a two-byte length,
// 'n' and 'e'), and its verdict on a PKCS#1 v1.5 SHA-256 signature under it.
#include <openssl/evp.h>

#include <cstdint>
#include <memory>
#include <vector>

namespace testsupport {

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// 'n' and 'e' of an exported public-key blob; false unless the items fill the blob exactly and
// both are there.
bool ParseExportBlob(const std::vector<uint8_t>& blob, std::vector<uint8_t>* n, std::vector<uint8_t>* e);
// An OpenSSL public key of modulus n and exponent e (big-endian).
Pkey RsaPublicKey(const std::vector<uint8_t>& n, const std::vector<uint8_t>& e);
// The public key of an exported blob; empty when the blob does not parse.
Pkey RsaPublicKeyFromExportBlob(const std::vector<uint8_t>& blob);
// True when OpenSSL verifies sig as a PKCS#1 v1.5 signature of the SHA-256 digest.
bool OpenSSLVerifies(EVP_PKEY* pkey, const std::vector<uint8_t>& digest, const std::vector<uint8_t>& sig);

}  // namespace testsupport

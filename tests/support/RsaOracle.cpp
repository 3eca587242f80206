/*
 * Rebuilds an RSA public key from the card's export blob and lets OpenSSL judge signatures under
 * it. ParseExportBlob splits the blob into modulus and exponent, RsaPublicKey makes an EVP_PKEY of
 * them, and OpenSSLVerifies takes such a key with a digest computed beforehand.
 */
#include "support/RsaOracle.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

namespace testsupport {

bool ParseExportBlob(const std::vector<uint8_t>& blob, std::vector<uint8_t>* n, std::vector<uint8_t>* e) {
  size_t pos = 0;
  while (pos + 3 <= blob.size()) {
    // The length is big-endian: 6E 01 00 announces a modulus of 256 bytes, so the next item starts
    // 259 bytes on.
    const size_t len = (blob[pos + 1] << 8) | blob[pos + 2];
    if (pos + 3 + len > blob.size()) return false;
    std::vector<uint8_t> value(blob.begin() + pos + 3, blob.begin() + pos + 3 + len);
    if (blob[pos] == 'n') *n = value;
    if (blob[pos] == 'e') *e = value;
    pos += 3 + len;
  }
  // One or two stray bytes end the loop with pos short of the size and fail here.
  return pos == blob.size() && !n->empty() && !e->empty();
}

Pkey RsaPublicKey(const std::vector<uint8_t>& n, const std::vector<uint8_t>& e) {
  BIGNUM* bn = BN_bin2bn(n.data(), static_cast<int>(n.size()), nullptr);
  BIGNUM* be = BN_bin2bn(e.data(), static_cast<int>(e.size()), nullptr);
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, bn);
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, be);
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
  EVP_PKEY* pkey = nullptr;
  EVP_PKEY_fromdata_init(ctx);
  EVP_PKEY_fromdata(ctx, &pkey, EVP_PKEY_PUBLIC_KEY, params);
  // The key holds its own copies of the numbers, so all the building parts can go.
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  BN_free(bn);
  BN_free(be);
  return Pkey(pkey);
}

Pkey RsaPublicKeyFromExportBlob(const std::vector<uint8_t>& blob) {
  std::vector<uint8_t> n, e;
  if (!ParseExportBlob(blob, &n, &e)) return Pkey();
  return RsaPublicKey(n, e);
}

bool OpenSSLVerifies(EVP_PKEY* pkey, const std::vector<uint8_t>& digest, const std::vector<uint8_t>& sig) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(pkey, nullptr);
  // EVP_PKEY_verify does not hash; naming SHA-256 fixes the expected DigestInfo and a digest of 32
  // bytes.
  const bool ok = EVP_PKEY_verify_init(ctx) == 1 && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
                  EVP_PKEY_CTX_set_signature_md(ctx, EVP_sha256()) == 1 &&
                  EVP_PKEY_verify(ctx, sig.data(), sig.size(), digest.data(), digest.size()) == 1;
  EVP_PKEY_CTX_free(ctx);
  return ok;
}

}  // namespace testsupport

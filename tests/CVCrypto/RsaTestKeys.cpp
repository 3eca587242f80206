/*
 * Creates RSA keys with OpenSSL and offers OpenSSL's own encoding, signing and raw operations as a
 * reference for the code under test. TestKey generates a key, splits it into fixed-length numbers
 * with KeyParam, adds both MSBLOB encodings and caches the result for the rest of the run. The raw
 * public and private functions share RawOp. Several steps report failure through gtest
 * expectations and carry on. The cache has no lock, so keys should be requested from one thread.
 */
#include "CVCrypto/RsaTestKeys.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/decoder.h>
#include <openssl/encoder.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <map>
#include <memory>

namespace {

// The selection decides whether the blob holds the public key or the key pair. Because data starts
// as null, OpenSSL allocates the buffer, so it is copied and then released with OPENSSL_free.
Bytes EncodeMsBlob(EVP_PKEY* pkey, int selection) {
  OSSL_ENCODER_CTX* ctx = OSSL_ENCODER_CTX_new_for_pkey(pkey, selection, "MSBLOB", nullptr, nullptr);
  EXPECT_NE(nullptr, ctx);
  unsigned char* data = nullptr;
  size_t len = 0;
  EXPECT_EQ(1, OSSL_ENCODER_to_data(ctx, &data, &len));
  Bytes out(data, data + len);
  OPENSSL_free(data);
  OSSL_ENCODER_CTX_free(ctx);
  return out;
}

// The caller owns the returned key. The set1 call copies the exponent, which is why bnE can be
// freed before the key is generated.
EVP_PKEY* Generate(uint32_t bits, uint32_t e) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
  EVP_PKEY_keygen_init(ctx);
  EVP_PKEY_CTX_set_rsa_keygen_bits(ctx, static_cast<int>(bits));
  BIGNUM* bnE = BN_new();
  BN_set_word(bnE, e);
  EVP_PKEY_CTX_set1_rsa_keygen_pubexp(ctx, bnE);
  BN_free(bnE);
  EVP_PKEY* pkey = nullptr;
  EXPECT_EQ(1, EVP_PKEY_generate(ctx, &pkey));
  EVP_PKEY_CTX_free(ctx);
  return pkey;
}

// Applies bare RSA without padding, so the input has to be as long as the modulus: 128 bytes for
// 1024 bits. Encryption serves as the public operation and decryption as the private one. A
// failure gives an empty result.
Bytes RawOp(const EVP_PKEY* pkey, const Bytes& in, bool isPublic) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, const_cast<EVP_PKEY*>(pkey), nullptr);
  Bytes out(EVP_PKEY_get_size(pkey));
  size_t outLen = out.size();
  int ok;
  if (isPublic) {
    EVP_PKEY_encrypt_init(ctx);
    EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_NO_PADDING);
    ok = EVP_PKEY_encrypt(ctx, out.data(), &outLen, in.data(), in.size());
  } else {
    EVP_PKEY_decrypt_init(ctx);
    EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_NO_PADDING);
    ok = EVP_PKEY_decrypt(ctx, out.data(), &outLen, in.data(), in.size());
  }
  EVP_PKEY_CTX_free(ctx);
  if (ok != 1) return {};
  out.resize(outLen);
  return out;
}

}  // namespace

// Returns the number high byte first, padded with leading zeros to len, so 65537 in 4 bytes is 00
// 01 00 01. A number that needs more than len bytes fails the expectation.
Bytes KeyParam(const EVP_PKEY* pkey, const char* name, size_t len) {
  BIGNUM* bn = nullptr;
  EXPECT_EQ(1, EVP_PKEY_get_bn_param(pkey, name, &bn)) << name;
  Bytes out(len);
  EXPECT_EQ(static_cast<int>(len), BN_bn2binpad(bn, out.data(), static_cast<int>(len))) << name;
  BN_free(bn);
  return out;
}

// Generation is slow, so each pair of size and exponent is generated once and then reused. The
// cache owns the keys and drops none, so the reference stays valid and callers must not free pkey.
const RsaTestKey& TestKey(uint32_t bits, uint32_t e) {
  static std::map<std::pair<uint32_t, uint32_t>, std::unique_ptr<RsaTestKey>> cache;
  auto& slot = cache[{bits, e}];
  if (slot) return *slot;
  slot.reset(new RsaTestKey);
  RsaTestKey& k = *slot;
  k.pkey = Generate(bits, e);
  k.bits = bits;
  k.n = KeyParam(k.pkey, OSSL_PKEY_PARAM_RSA_N, bits / 8);
  // Four bytes whatever the value, to match the 32-bit exponent field of a blob.
  k.e = KeyParam(k.pkey, OSSL_PKEY_PARAM_RSA_E, 4);
  k.d = KeyParam(k.pkey, OSSL_PKEY_PARAM_RSA_D, bits / 8);
  // The primes and the values derived from them are half as long as the modulus: 64 bytes for 1024
  // bits.
  k.p = KeyParam(k.pkey, OSSL_PKEY_PARAM_RSA_FACTOR1, bits / 16);
  k.q = KeyParam(k.pkey, OSSL_PKEY_PARAM_RSA_FACTOR2, bits / 16);
  k.dp = KeyParam(k.pkey, OSSL_PKEY_PARAM_RSA_EXPONENT1, bits / 16);
  k.dq = KeyParam(k.pkey, OSSL_PKEY_PARAM_RSA_EXPONENT2, bits / 16);
  k.qinv = KeyParam(k.pkey, OSSL_PKEY_PARAM_RSA_COEFFICIENT1, bits / 16);
  k.msblobPublic = EncodeMsBlob(k.pkey, OSSL_KEYMGMT_SELECT_PUBLIC_KEY);
  k.msblobPrivate = EncodeMsBlob(k.pkey, OSSL_KEYMGMT_SELECT_KEYPAIR);
  return k;
}

// Returns a key that the caller must free, or null when the blob cannot be decoded.
EVP_PKEY* DecodeMsBlob(const Bytes& blob, bool isPrivate) {
  EVP_PKEY* pkey = nullptr;
  OSSL_DECODER_CTX* ctx = OSSL_DECODER_CTX_new_for_pkey(
      &pkey, "MSBLOB", nullptr, "RSA", isPrivate ? OSSL_KEYMGMT_SELECT_KEYPAIR : OSSL_KEYMGMT_SELECT_PUBLIC_KEY,
      nullptr, nullptr);
  if (ctx == nullptr) return nullptr;
  // The decoder moves the pointer and reduces the length as it reads, so it works on local copies.
  const unsigned char* data = blob.data();
  size_t len = blob.size();
  if (OSSL_DECODER_from_data(ctx, &data, &len) != 1) {
    EVP_PKEY_free(pkey);
    pkey = nullptr;
  }
  OSSL_DECODER_CTX_free(ctx);
  return pkey;
}

Bytes OpenSslRawPublic(const EVP_PKEY* pkey, const Bytes& in) { return RawOp(pkey, in, true); }
Bytes OpenSslRawPrivate(const EVP_PKEY* pkey, const Bytes& in) { return RawOp(pkey, in, false); }

// Takes a finished digest; the digest name only determines the DigestInfo expected around it.
// Errors and a wrong signature both give false.
bool OpenSslVerifyPkcs1(const EVP_PKEY* pkey, const char* mdName, const Bytes& digest, const Bytes& sig) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, const_cast<EVP_PKEY*>(pkey), nullptr);
  EVP_PKEY_verify_init(ctx);
  EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING);
  EVP_MD* md = EVP_MD_fetch(nullptr, mdName, nullptr);
  EVP_PKEY_CTX_set_signature_md(ctx, md);
  int ok = EVP_PKEY_verify(ctx, sig.data(), sig.size(), digest.data(), digest.size());
  EVP_MD_free(md);
  EVP_PKEY_CTX_free(ctx);
  return ok == 1;
}

Bytes OpenSslSignPkcs1(const EVP_PKEY* pkey, const char* mdName, const Bytes& digest) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, const_cast<EVP_PKEY*>(pkey), nullptr);
  EVP_PKEY_sign_init(ctx);
  EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING);
  EVP_MD* md = EVP_MD_fetch(nullptr, mdName, nullptr);
  EVP_PKEY_CTX_set_signature_md(ctx, md);
  Bytes sig(EVP_PKEY_get_size(pkey));
  // On entry len is the room in sig, on return the length actually written.
  size_t len = sig.size();
  EXPECT_EQ(1, EVP_PKEY_sign(ctx, sig.data(), &len, digest.data(), digest.size()));
  sig.resize(len);
  EVP_MD_free(md);
  EVP_PKEY_CTX_free(ctx);
  return sig;
}

Bytes RandomBytes(size_t n) {
  Bytes v(n);
  // An empty vector may have a null data pointer, so the call is skipped for zero bytes.
  if (n != 0) RAND_bytes(v.data(), static_cast<int>(n));
  return v;
}

// Two lower-case digits per byte, so 0x0a gives "0a". Comparing such strings makes a failed
// expectation readable.
std::string Hex(const Bytes& b) {
  static const char* kDigits = "0123456789abcdef";
  std::string s;
  for (uint8_t c : b) {
    s += kDigits[c >> 4];
    s += kDigits[c & 15];
  }
  return s;
}

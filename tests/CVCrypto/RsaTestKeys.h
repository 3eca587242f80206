#pragma once
// RSA keys made by OpenSSL for the key-blob and software RSA tests, with their parts as big-endian
// bytes and their CryptoAPI blobs from OpenSSL's MSBLOB encoder.
#include <openssl/evp.h>

#include <cstdint>
#include <string>
#include <vector>

using Bytes = std::vector<uint8_t>;

struct RsaTestKey {
  RsaTestKey() = default;
  RsaTestKey(const RsaTestKey&) = delete;
  RsaTestKey& operator=(const RsaTestKey&) = delete;
  ~RsaTestKey() { EVP_PKEY_free(pkey); }
  EVP_PKEY* pkey = nullptr;
  uint32_t bits = 0;
  // Big-endian, left-padded to their field: n, d (bits/8); p, q, dp, dq, qinv (bits/16); e as 4 bytes.
  Bytes n, e, d, p, q, dp, dq, qinv;
  Bytes msblobPublic;   // PUBLICKEYBLOB
  Bytes msblobPrivate;  // PRIVATEKEYBLOB
};

// A key of this size and public exponent, generated once per test program.
const RsaTestKey& TestKey(uint32_t bits, uint32_t e = 65537);

// A key decoded from a CryptoAPI blob by OpenSSL's MSBLOB decoder; null when OpenSSL refuses it.
EVP_PKEY* DecodeMsBlob(const Bytes& blob, bool isPrivate);

// The big-endian bytes of a number of the key, left-padded to len.
Bytes KeyParam(const EVP_PKEY* pkey, const char* name, size_t len);

// OpenSSL's raw RSA operations and PKCS#1 v1.5 signature check with a key.
Bytes OpenSslRawPublic(const EVP_PKEY* pkey, const Bytes& in);
Bytes OpenSslRawPrivate(const EVP_PKEY* pkey, const Bytes& in);
// Verifies a PKCS#1 v1.5 signature over a digest of the named algorithm ("MD5", "SHA1", "SHA256").
bool OpenSslVerifyPkcs1(const EVP_PKEY* pkey, const char* mdName, const Bytes& digest, const Bytes& sig);
// Signs a digest with PKCS#1 v1.5 padding and the DigestInfo of the named algorithm.
Bytes OpenSslSignPkcs1(const EVP_PKEY* pkey, const char* mdName, const Bytes& digest);

Bytes RandomBytes(size_t n);
std::string Hex(const Bytes& b);

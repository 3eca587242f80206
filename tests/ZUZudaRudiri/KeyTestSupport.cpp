#include "KeyTestSupport.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include "CVCrypto/KeyBlob.h"
#include "support/RsaOracle.h"

namespace keytest {

std::vector<uint8_t> PublicBlob(IKey* k) {
  const uint32_t type = STD_KEY_TYPE_PUB;
  uint32_t len = 0;
  EXPECT_EQ(CVR_OK, k->Export(&type, nullptr, &len));
  std::vector<uint8_t> blob(len);
  EXPECT_EQ(CVR_OK, k->Export(&type, blob.data(), &len));
  return blob;
}

std::vector<uint8_t> ReadCert(IContainer* c, IKey* k) {
  DWORD param = KP_CERTIFICATE, len = 0;
  if (c->GetKeyParam(k, &param, nullptr, &len) != CVR_OK) return {};
  std::vector<uint8_t> out(len);
  if (c->GetKeyParam(k, &param, out.data(), &len) != CVR_OK) return {};
  out.resize(len);
  return out;
}

bool SignsFor(IKey* k, EVP_PKEY* pub) {
  std::vector<uint8_t> digest(32);
  SHA256(reinterpret_cast<const uint8_t*>("message"), 7, digest.data());
  const stdAlgID alg = CV_ALGID_SHA256;
  std::vector<uint8_t> info(DIGESTINFO_MAX_PREFIX + 32);
  uint32_t hashLen = 32, infoLen = 0;
  EXPECT_EQ(CVR_OK, AddDigestInfo(&alg, digest.data(), &hashLen, info.data(), &infoLen));
  std::vector<uint8_t> sig(256);
  uint32_t sigLen = 256;
  if (k->Sign(info.data(), &infoLen, sig.data(), &sigLen) != CVR_OK) return false;
  sig.resize(sigLen);
  return pub && testsupport::OpenSSLVerifies(pub, digest, sig);
}

}  // namespace keytest

/*
 * Helpers that turn a key, a container or a card file into plain bytes or a yes-or-no answer for
 * the tests. They share no state. Most unexpected results are recorded as non-fatal gtest
 * failures, so the calling test runs on and must cope with an empty or null return.
 */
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
  // Either call may fail, and both failures give an empty vector without failing the test.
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
  // The key signs the DigestInfo, while OpenSSL gets the bare digest.
  return pub && testsupport::OpenSSLVerifies(pub, digest, sig);
}

IContainer* OpenContainer(IToken* token, const char* name, DWORD flags, std::vector<IContainer*>* opened) {
  IContainer* p = nullptr;
  const CVRV rv =
      flags == CV_CRYPT_NEWKEYSET ? token->CreateContainer(name, &flags, &p) : token->OpenContainer(name, &flags, &p);
  EXPECT_EQ(CVR_OK, rv) << name;
  // The container is kept whenever a pointer came back, whatever the result code.
  if (p) opened->push_back(p);
  return p;
}

std::vector<uint8_t> PrefixedFile(IDevice* d, WORD fid) {
  BYTE prefix[2];
  DWORD n = 2;
  if (d->ReadFile(fid, 0, prefix, &n, CV_FILE_MODE_PLAIN) != CVR_OK) return {};
  // A prefix of 01 F4 means 256 + 244 = 500 bytes, read from offset 2.
  std::vector<uint8_t> out(256u * prefix[0] + prefix[1]);
  n = static_cast<DWORD>(out.size());
  EXPECT_EQ(CVR_OK, d->ReadFile(fid, 2, out.data(), &n, CV_FILE_MODE_PLAIN));
  return out;
}

}  // namespace keytest

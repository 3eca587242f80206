// The ISoftHash objects against the published vectors and OpenSSL, on the SHA-extension path and
// on the portable path.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <map>
#include <memory>
#include <random>

#include "CVCrypto/CSHA1.h"
#include "CVCrypto/CSHA256.h"
#include "CVCrypto/HashVectorFile.h"
#include "CVCrypto/ISoftHash.h"
#include "CVCrypto/ShaExtensions.h"

namespace {

// Lets unique_ptr give the object back through Release instead of delete.
struct HashDeleter {
  void operator()(ISoftHash* h) const { h->Release(); }
};
using HashPtr = std::unique_ptr<ISoftHash, HashDeleter>;

// A failed creation is recorded but does not stop the caller; the returned pointer is then
// whatever the factory left in h, null if it wrote nothing.
HashPtr MakeHash(stdAlgID id) {
  ISoftHash* h = nullptr;
  EXPECT_EQ(CVR_OK, ISoftHash::CreateISoftHash(&id, &h));
  return HashPtr(h);
}

// Links the section names of the vector file to algorithm identifiers. The random test walks this
// map too, so a new entry also needs a case in OpenSslDigest and a new section count in the vector
// test.
const std::map<std::string, stdAlgID> kSections = {{"MD5", CV_ALGID_MD5},
                                                   {"SHA1", CV_ALGID_SHA1},
                                                   {"SHA256", CV_ALGID_SHA256},
                                                   {"SM3", CV_ALGID_SM3},
                                                   {"SSL3_SHAMD5", CV_ALGID_SSL3_SHAMD5}};

const EVP_MD* OpenSslDigest(stdAlgID id) {
  switch (id) {
    case CV_ALGID_MD5:
      return EVP_md5();
    case CV_ALGID_SHA1:
      return EVP_sha1();
    case CV_ALGID_SHA256:
      return EVP_sha256();
    case CV_ALGID_SM3:
      return EVP_sm3();
    case CV_ALGID_SSL3_SHAMD5:
      // MD5 and SHA-1 of the same message, one after the other: 16 + 20 = 36 bytes.
      return EVP_md5_sha1();
    default:
      return nullptr;
  }
}

// Feeds the message in pieces of `chunk` bytes (0: one call), with an empty update in between.
std::vector<uint8_t> Digest(ISoftHash* h, stdAlgID id, const std::vector<uint8_t>& msg, size_t chunk) {
  // One more than the message length makes the loop run once over the whole message, and keeps the
  // step above 0 even for an empty one.
  if (chunk == 0) chunk = msg.size() + 1;
  for (size_t off = 0; off < msg.size(); off += chunk) {
    h->Update(msg.data() + off, static_cast<uint32_t>(std::min(chunk, msg.size() - off)));
    h->Update(msg.data(), 0);
  }
  std::vector<uint8_t> out(StdAlgDigestLen(id));
  // Ends the computation; callers run Init before they use the object again.
  h->Final(out.data());
  return out;
}

// Runs each test once on the SHA-extension cores (where the CPU has them) and once on the
// portable cores.
class SoftHashPath : public ::testing::TestWithParam<bool> {
 protected:
  // A skip or a failed assertion here keeps the test body from running. The last check makes sure
  // the requested path is really the selected one, as otherwise both parameter values could test
  // the same cores.
  void SetUp() override {
    if (GetParam() && !cvhash::CpuHasShaExtensions()) GTEST_SKIP() << "the CPU has no SHA extensions";
    cvhash::AllowShaExtensions(GetParam());
    ASSERT_EQ(GetParam(), cvhash::UseShaExtensions());
  }
  // The choice of path outlives a test, so it is put back to allowed for the tests that follow.
  // GoogleTest calls this after a skipped SetUp as well.
  void TearDown() override { cvhash::AllowShaExtensions(true); }
};

}  // namespace

TEST_P(SoftHashPath, PublishedVectorsWholeSplitAndAfterReset) {
  std::map<std::string, int> seen;
  for (const HashVector& v : LoadHashVectors("crypto/hash_vectors.txt")) {
    auto it = kSections.find(v.section);
    // A section missing from the map ends the test, so new vectors cannot go unchecked unnoticed.
    ASSERT_NE(it, kSections.end()) << "unknown section " << v.section;
    stdAlgID id = it->second;
    ++seen[v.section];
    const std::string want = BytesToHex(v.digest);
    HashPtr h = MakeHash(id);  // already initialised by the factory
    // The first pass relies on the initialisation by the factory, the other three on the Init at
    // the end of the pass before.
    for (size_t chunk : {0, 1, 63, 64}) {
      EXPECT_EQ(want, BytesToHex(Digest(h.get(), id, v.message, chunk)))
          << v.section << " line " << v.line << " chunk " << chunk;
      h->Init();  // the same object again after a reset
    }
  }
  // Names outside the map were refused above, so five different names mean that every algorithm in
  // it had vectors.
  EXPECT_EQ(5u, seen.size());
  for (const auto& s : seen) EXPECT_GE(s.second, 2) << s.first;
}

TEST_P(SoftHashPath, MatchesOpenSslOverRandomLengthsAndSplits) {
  std::mt19937 rng(777);
  for (const auto& s : kSections) {
    stdAlgID id = s.second;
    // One object serves all 150 messages of an algorithm, so state that survived Init would spoil
    // a later digest.
    HashPtr h = MakeHash(id);
    for (int i = 0; i < 150; ++i) {
      std::vector<uint8_t> msg(rng() % 1100);
      if (!msg.empty()) RAND_bytes(msg.data(), static_cast<int>(msg.size()));
      uint8_t ref[EVP_MAX_MD_SIZE];
      unsigned refLen = 0;
      ASSERT_EQ(1, EVP_Digest(msg.data(), msg.size(), ref, &refLen, OpenSslDigest(id), nullptr));
      // Checks the library's own length table before a buffer of refLen bytes is handed to Final.
      ASSERT_EQ(StdAlgDigestLen(id), refLen);
      // a falls in 0 to size and b in a to size, so the three pieces always add up to the message
      // and each may be empty. With 100 bytes and a = 40, b is 40 plus 0 to 60.
      size_t a = msg.empty() ? 0 : rng() % (msg.size() + 1);
      size_t b = a + (msg.size() == a ? 0 : rng() % (msg.size() - a + 1));
      h->Init();
      h->Update(msg.data(), static_cast<uint32_t>(a));
      h->Update(msg.data() + a, static_cast<uint32_t>(b - a));
      h->Update(msg.data() + b, static_cast<uint32_t>(msg.size() - b));
      std::vector<uint8_t> out(refLen);
      h->Final(out.data());
      ASSERT_EQ(BytesToHex(ref, refLen), BytesToHex(out))
          << s.first << " length " << msg.size() << " splits " << a << "," << b;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Paths, SoftHashPath, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& p) {
                           // Becomes the suffix of the test name, where GoogleTest accepts no
                           // spaces or punctuation.
                           return p.param ? "ShaExtensions" : "Portable";
                         });

TEST(SoftHash, ShaExtensionCoresEqualPortableCoresOverManyBlocks) {
  // Without the instructions, calling the extension core directly would stop the program.
  if (!cvhash::CpuHasShaExtensions()) GTEST_SKIP() << "the CPU has no SHA extensions";
  std::vector<uint8_t> data(64 * 37);
  RAND_bytes(data.data(), static_cast<int>(data.size()));
  // Both cores start from the same arbitrary state and get 37 blocks in one call, with no padding
  // or buffering involved. Each block's result feeds the next, so comparing the end state covers
  // the whole run.
  uint32_t a1[5] = {1, 2, 3, 4, 5}, b1[5] = {1, 2, 3, 4, 5};
  cvhash::Sha1CompressShaExt(a1, data.data(), 37);
  CSHA1::CompressPortable(b1, data.data(), 37);
  EXPECT_EQ(0, memcmp(a1, b1, sizeof(a1)));
  uint32_t a2[8] = {9, 8, 7, 6, 5, 4, 3, 2}, b2[8] = {9, 8, 7, 6, 5, 4, 3, 2};
  cvhash::Sha256CompressShaExt(a2, data.data(), 37);
  CSHA256::CompressPortable(b2, data.data(), 37);
  EXPECT_EQ(0, memcmp(a2, b2, sizeof(a2)));
}

TEST(SoftHash, FactoryRefusesOtherIdentifiersAndNullPointers) {
  for (stdAlgID id : {0x000u, 0x401u, 0x402u, 0x408u, 0x201u, 0x10Au}) {
    // Starts as a non-null dummy, so the null check below proves that a refusal overwrites the
    // caller's pointer.
    ISoftHash* h = reinterpret_cast<ISoftHash*>(0x1);
    EXPECT_EQ(CVR_ALG_NOT_SUPPORTED, ISoftHash::CreateISoftHash(&id, &h)) << std::hex << id;
    EXPECT_EQ(nullptr, h);
  }
  stdAlgID md5 = CV_ALGID_MD5;
  ISoftHash* h = nullptr;
  EXPECT_EQ(CVR_INVALID_PARAMETER, ISoftHash::CreateISoftHash(nullptr, &h));
  EXPECT_EQ(CVR_INVALID_PARAMETER, ISoftHash::CreateISoftHash(&md5, nullptr));
}

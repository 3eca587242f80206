// The digest engine and the hash object: their state tables, every value against OpenSSL over
// split input, copies of running and finished hashes, and the caller-buffer protocol.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <memory>
#include <vector>

#include "CVCrypto/CDigestBase.h"
#include "CVCrypto/CHash.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The hash objects only keep the device pointer; it is never called.
IDevice* FakeDevice() {
  static int token;
  return reinterpret_cast<IDevice*>(&token);
}

struct HashDeleter {
  void operator()(IHash* h) const { h->Release(); }
};
using HashPtr = std::unique_ptr<IHash, HashDeleter>;

HashPtr Make(stdAlgID alg) {
  IHash* p = nullptr;
  EXPECT_EQ(CVR_OK, IHash::CreateIHash(FakeDevice(), &alg, &p));
  return HashPtr(p);
}

Bytes OpenSsl(stdAlgID alg, const Bytes& data) {
  const char* name = alg == CV_ALGID_MD5      ? "MD5"
                     : alg == CV_ALGID_SHA1   ? "SHA1"
                     : alg == CV_ALGID_SHA256 ? "SHA256"
                     : alg == CV_ALGID_SM3    ? "SM3"
                                              : "MD5-SHA1";
  EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned len = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &len, md, nullptr);
  EVP_MD_free(md);
  out.resize(len);
  return out;
}

Bytes Data(size_t n) {
  Bytes d(n);
  for (size_t i = 0; i < n; ++i) d[i] = static_cast<uint8_t>(i * 7 + 3);
  return d;
}

CVRV Feed(IHash* h, const uint8_t* p, uint32_t n) { return h->HashData(p, &n); }

Bytes HashVal(IHash* h, CVRV* pRv = nullptr) {
  const uint32_t param = CV_HP_HASHVAL;
  Bytes out(64);
  uint32_t len = static_cast<uint32_t>(out.size());
  const CVRV rv = h->GetHashParam(&param, out.data(), &len);
  if (pRv) *pRv = rv;
  out.resize(rv == CVR_OK ? len : 0);
  return out;
}

uint32_t U32Param(IHash* h, uint32_t param, CVRV* pRv) {
  uint32_t v = 0, len = 4;
  *pRv = h->GetHashParam(&param, reinterpret_cast<BYTE*>(&v), &len);
  return v;
}

const stdAlgID kAlgs[] = {CV_ALGID_MD5, CV_ALGID_SSL3_SHAMD5, CV_ALGID_SM3, CV_ALGID_SHA1, CV_ALGID_SHA256};

TEST(HashObject, ValuesMatchOpenSslOverSplitInputAndCopies) {
  const Bytes data = Data(1000);
  for (stdAlgID alg : kAlgs) {
    SCOPED_TRACE(alg);
    HashPtr h = Make(alg);
    // Pieces that straddle the 64-byte blocks, then a copy taken mid-stream.
    ASSERT_EQ(CVR_OK, Feed(h.get(), data.data(), 3));
    ASSERT_EQ(CVR_OK, Feed(h.get(), data.data() + 3, 130));
    IHash* raw = nullptr;
    ASSERT_EQ(CVR_OK, h->Duplicate(&raw));
    HashPtr copy(raw);
    ASSERT_EQ(CVR_OK, Feed(h.get(), data.data() + 133, 867));
    ASSERT_EQ(CVR_OK, Feed(copy.get(), data.data() + 133, 867));
    const Bytes want = OpenSsl(alg, data);
    EXPECT_EQ(want, HashVal(h.get()));
    EXPECT_EQ(want, HashVal(copy.get()));
    // A copy of the finished hash serves the cached value.
    ASSERT_EQ(CVR_OK, h->Duplicate(&raw));
    HashPtr finishedCopy(raw);
    EXPECT_EQ(want, HashVal(finishedCopy.get()));
    EXPECT_EQ(CVR_HASH_FINISHED, Feed(finishedCopy.get(), data.data(), 1));

    // Slot 7 writes the same value without caching it: the object stays open, the engine idle.
    const stdAlgID a = alg;
    ASSERT_EQ(CVR_OK, h->Init(&a));
    ASSERT_EQ(CVR_OK, Feed(h.get(), data.data(), 1000));
    Bytes out(StdAlgDigestLen(alg));
    uint32_t len = static_cast<uint32_t>(out.size());
    ASSERT_EQ(CVR_OK, h->Final(out.data(), &len));
    EXPECT_EQ(want, out);
    CVRV rv = 0;
    HashVal(h.get(), &rv);
    EXPECT_EQ(CVR_WRONG_STATE, rv);
  }
}

// States of the object and what each operation answers there.
enum class State { kNoInit, kInitialised, kAbsorbing, kFinished, kEngineIdle };

HashPtr InState(State s) {
  if (s == State::kNoInit) return HashPtr(new CHash(FakeDevice(), CV_ALGID_SHA1));
  HashPtr h = Make(CV_ALGID_SHA1);
  const uint8_t b = 1;
  if (s != State::kInitialised) Feed(h.get(), &b, 1);
  if (s == State::kFinished) HashVal(h.get());
  if (s == State::kEngineIdle) {
    Bytes out(20);
    uint32_t len = 20;
    h->Final(out.data(), &len);
  }
  return h;
}

TEST(HashObject, StateTable) {
  struct Row {
    State state;
    CVRV hashData, finalQuery, hashVal, setVal, algId, hashSize;
  };
  const Row rows[] = {
      {State::kNoInit, CVR_WRONG_STATE, CVR_WRONG_STATE, CVR_WRONG_STATE, CVR_HASH_FINISHED, CVR_HASH_FINISHED,
       CVR_HASH_FINISHED},
      {State::kInitialised, CVR_OK, CVR_OK, CVR_OK, CVR_OK, CVR_OK, CVR_OK},
      {State::kAbsorbing, CVR_OK, CVR_OK, CVR_OK, CVR_OK, CVR_OK, CVR_OK},
      {State::kFinished, CVR_HASH_FINISHED, CVR_HASH_FINISHED, CVR_OK, CVR_DATA_INVALID, CVR_OK, CVR_OK},
      {State::kEngineIdle, CVR_WRONG_STATE, CVR_WRONG_STATE, CVR_WRONG_STATE, CVR_OK, CVR_OK, CVR_OK},
  };
  const uint8_t value[32] = {9};
  for (const Row& r : rows) {
    SCOPED_TRACE(static_cast<int>(r.state));
    const uint8_t b = 2;
    EXPECT_EQ(r.hashData, Feed(InState(r.state).get(), &b, 1));
    uint32_t len = 0;
    EXPECT_EQ(r.finalQuery, InState(r.state)->Final(nullptr, &len));
    CVRV rv = 0;
    HashVal(InState(r.state).get(), &rv);
    EXPECT_EQ(r.hashVal, rv);
    const uint32_t param = CV_HP_HASHVAL;
    EXPECT_EQ(r.setVal, InState(r.state)->SetHashParam(&param, value));
    U32Param(InState(r.state).get(), CV_HP_ALGID, &rv);
    EXPECT_EQ(r.algId, rv);
    U32Param(InState(r.state).get(), CV_HP_HASHSIZE, &rv);
    EXPECT_EQ(r.hashSize, rv);
  }
  // Init reopens a finished hash.
  HashPtr h = InState(State::kFinished);
  const stdAlgID sha1 = CV_ALGID_SHA1;
  ASSERT_EQ(CVR_OK, h->Init(&sha1));
  EXPECT_EQ(OpenSsl(CV_ALGID_SHA1, {}), HashVal(h.get()));
}

TEST(HashObject, HashValueReadsAndSets) {
  const Bytes data = Data(50);
  HashPtr h = Make(CV_ALGID_SHA256);
  Feed(h.get(), data.data(), 50);
  // A null output gives the length and already finishes the hash.
  const uint32_t param = CV_HP_HASHVAL;
  uint32_t len = 0;
  ASSERT_EQ(CVR_OK, h->GetHashParam(&param, nullptr, &len));
  EXPECT_EQ(32u, len);
  EXPECT_EQ(CVR_HASH_FINISHED, Feed(h.get(), data.data(), 1));
  // A short buffer gets the size; the value stays there for the retry, read twice alike.
  Bytes small(31);
  len = 31;
  EXPECT_EQ(CVR_BUFFER_TOO_SMALL, h->GetHashParam(&param, small.data(), &len));
  EXPECT_EQ(32u, len);
  EXPECT_EQ(OpenSsl(CV_ALGID_SHA256, data), HashVal(h.get()));
  EXPECT_EQ(OpenSsl(CV_ALGID_SHA256, data), HashVal(h.get()));

  // A value set by the caller is served as it is; a second set is refused.
  HashPtr s = Make(CV_ALGID_SHA1);
  const Bytes set = Data(20);
  ASSERT_EQ(CVR_OK, s->SetHashParam(&param, set.data()));
  EXPECT_EQ(set, HashVal(s.get()));
  EXPECT_EQ(CVR_DATA_INVALID, s->SetHashParam(&param, set.data()));

  // Parameters of the SSL3 combination; unknown parameters and null data.
  HashPtr ssl = Make(CV_ALGID_SSL3_SHAMD5);
  CVRV rv = 0;
  EXPECT_EQ(36u, U32Param(ssl.get(), CV_HP_HASHSIZE, &rv));
  EXPECT_EQ(CVR_OK, rv);
  EXPECT_EQ(0x8008u, U32Param(ssl.get(), CV_HP_ALGID, &rv));
  U32Param(ssl.get(), 3, &rv);
  EXPECT_EQ(CVR_INVALID_PARAMETER, rv);
  const uint32_t algParam = CV_HP_ALGID;
  EXPECT_EQ(CVR_INVALID_PARAMETER, ssl->SetHashParam(&algParam, set.data()));
  EXPECT_EQ(CVR_INVALID_PARAMETER, ssl->SetHashParam(&param, nullptr));
  uint32_t one = 1;
  EXPECT_EQ(CVR_INVALID_PARAMETER, ssl->HashData(nullptr, &one));
}

TEST(HashObject, CreateRefusesBadArguments) {
  IHash* p = reinterpret_cast<IHash*>(1);
  stdAlgID alg = CV_ALGID_SHA1;
  EXPECT_EQ(CVR_INVALID_PARAMETER, IHash::CreateIHash(nullptr, &alg, &p));
  EXPECT_EQ(nullptr, p);
  for (stdAlgID bad : {0x402u, 0x408u, 0x101u}) {
    EXPECT_EQ(CVR_ALG_NOT_SUPPORTED, IHash::CreateIHash(FakeDevice(), &bad, &p));
    EXPECT_EQ(nullptr, p);
  }
}

TEST(DigestEngine, InitDigestAndBuffers) {
  std::unique_ptr<CDigestBase, void (*)(CDigestBase*)> e(new CDigestBase(), [](CDigestBase* p) { p->Release(); });
  EXPECT_EQ(CV_DIGEST_NO_ALG, e->GetAlgID());
  EXPECT_EQ(CVR_HASH_FINISHED, e->Init(CV_ALGID_SHA1));  // no device
  e->SetDevice(FakeDevice());
  EXPECT_EQ(CVR_INVALID_PARAMETER, e->Init(0x408));
  EXPECT_EQ(0u, e->GetHashLen());
  // A refused identifier after a good one leaves no running hash that could write a digest
  // longer than the length it reports.
  ASSERT_EQ(CVR_OK, e->Init(CV_ALGID_SHA256));
  EXPECT_EQ(CVR_INVALID_PARAMETER, e->Init(0x402));
  BYTE none[1];
  uint32_t noneLen = 0;
  EXPECT_EQ(CVR_WRONG_STATE, e->Final(none, &noneLen));

  const Bytes data = Data(70);
  const uint32_t half = 35;
  Bytes out(32);
  uint32_t len = 32;
  // Digest after an Update: refused for SHA-1, and the engine stays where it was.
  ASSERT_EQ(CVR_OK, e->Init(CV_ALGID_SHA1));
  ASSERT_EQ(CVR_OK, e->Update(data.data(), &half));
  EXPECT_EQ(CVR_WRONG_STATE, e->Digest(data.data() + 35, &half, out.data(), &len));
  // A short buffer gets the size with the state kept.
  len = 19;
  EXPECT_EQ(CVR_BUFFER_TOO_SMALL, e->Final(out.data(), &len));
  EXPECT_EQ(20u, len);
  EXPECT_EQ(2u, e->GetState());
  // SM3 proceeds and hashes both pieces.
  ASSERT_EQ(CVR_OK, e->Init(CV_ALGID_SM3));
  ASSERT_EQ(CVR_OK, e->Update(data.data(), &half));
  len = 32;
  ASSERT_EQ(CVR_OK, e->Digest(data.data() + 35, &half, out.data(), &len));
  EXPECT_EQ(OpenSsl(CV_ALGID_SM3, data), out);
  EXPECT_EQ(0u, e->GetState());
  EXPECT_EQ(CVR_WRONG_STATE, e->Update(data.data(), &half));
  // One-call digest from state 1; a too-small output is refused before anything is hashed.
  ASSERT_EQ(CVR_OK, e->Init(CV_ALGID_MD5));
  const uint32_t all = 70;
  len = 15;
  EXPECT_EQ(CVR_BUFFER_TOO_SMALL, e->Digest(data.data(), &all, out.data(), &len));
  EXPECT_EQ(16u, len);
  EXPECT_EQ(1u, e->GetState());
  ASSERT_EQ(CVR_OK, e->Digest(data.data(), &all, out.data(), &len));
  out.resize(len);
  EXPECT_EQ(OpenSsl(CV_ALGID_MD5, data), out);
}

}  // namespace

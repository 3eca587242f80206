// The token engine on the in-process simulated card: every result against OpenSSL (the card's
// ciphers and the SM4-OFB stream), the three shared slots (a fourth engine takes one and its owner
// imports again with the same results, all slots running, ended processes' slots reclaimed, a slot
// taken during an operation), interleaved operations of two engines on the card's one context, and
// the card commands each step sends.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>

#include "CVCache/CacheData.h"
#include "CVCache/CacheSessionKey.h"
#include "CVCache/ICache.h"
#include "CVCrypto/SymmTestSupport.h"
#include "CardOracle.h"
#include "ZUZudaRudiri/HardSymmBase/CHardSymmBase.h"
#include "support/TestEnvironment.h"

namespace {

using namespace symmtest;
using devtest::PersonalisedCard;

const bool kWorldJoined = !testsupport::NamePrefix().empty();
constexpr const char* kSerial = "0123456789ABCDEF";

const Bytes kKeyA = {0x2b, 0x7e, 0x15, 0x16, 0x28, 0xae, 0xd2, 0xa6, 0xab, 0xf7, 0x15, 0x88,
                     0x09, 0xcf, 0x4f, 0x3c, 0x76, 0x2e, 0x71, 0x60, 0xf3, 0x8b, 0x4f, 0xda};
const Bytes kKeyB = {0x10, 0x32, 0x54, 0x76, 0x98, 0xba, 0xdc, 0xfe, 0xef, 0xcd, 0xab, 0x89,
                     0x67, 0x45, 0x23, 0x01, 0xf0, 0xe1, 0xd2, 0xc3, 0xb4, 0xa5, 0x96, 0x87};
const Bytes kIV = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f};

struct CacheDeleter {
  void operator()(ICache* p) const { p->Release(); }
};

class HardSymm : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(kWorldJoined);
    ASSERT_EQ(CVR_OK, card.createResult);
    uint32_t kind = CV_CACHE_KIND_SESSIONKEY;
    cache.reset(ICache::CreateCache(CV_CACHE_NAME_SESSIONKEY, &kind));
    ASSERT_TRUE(cache);
    ASSERT_EQ(CVR_OK, cache->Clear());
    // The token's record with three free slots, as the key objects make it.
    const uint8_t zeros[48] = {};
    uint32_t len = 16;
    ASSERT_EQ(CVR_OK, cache->Set(kSerial, &len, zeros, nullptr));
    CHardSymmBase::RegisterTokenEngine();
  }

  EnginePtr Engine(stdAlgID alg, const Bytes& key, uint32_t mode, uint32_t padding) {
    EnginePtr e(ISymmBase::CreateISymmBase(alg));
    EXPECT_TRUE(e);
    EXPECT_EQ(CVR_OK, e->SetIDeviceAndSessionKeyCache(card.device.get(), cache.get()));
    EXPECT_EQ(CVR_OK, e->SetKey(alg, key.data()));
    EXPECT_EQ(CVR_OK, e->SetMode(mode));
    EXPECT_EQ(CVR_OK, e->SetPaddingType(padding));
    EXPECT_EQ(CVR_OK, e->SetIV(kIV.data(), e->GetBlockLen()));
    return e;
  }
  static CHardSymmBase* Hard(const EnginePtr& e) { return static_cast<CHardSymmBase*>(e.get()); }

  std::vector<SessionKeySlot> Entries() {
    uint32_t offset = 0;
    EXPECT_TRUE(cache->Find(kSerial, 16, &offset));
    std::vector<SessionKeySlot> e(3);
    EXPECT_EQ(CVR_OK, cache->GetAt(offset, kSerial, 16, e.data(), nullptr));
    return e;
  }
  void WriteEntry(uint32_t index, const SessionKeySlot& s) {
    uint32_t offset = 0;
    ASSERT_TRUE(cache->Find(kSerial, 16, &offset));
    const uint32_t v[4] = {s.dwProcessId, s.dwOwnerTag, s.dwKeyIndex, s.dwState};
    ASSERT_EQ(CVR_OK, cache->UpdateAt(offset, kSerial, 16, CV_SESSIONKEY_MODE_WRITE, v, 0, 0, index));
  }
  // Commands sent since the last call whose head matches (hex of the first bytes).
  size_t Count(const char* head) {
    const Bytes h = devtest::Hex(head);
    size_t n = 0;
    for (const auto& c : card.device->sent)
      if (c.size() >= h.size() && std::equal(h.begin(), h.end(), c.begin())) ++n;
    return n;
  }
  Bytes Want(stdAlgID alg, const Bytes& key, uint32_t mode, bool pad, const Bytes& plain) {
    return Oracle(alg, mode, pad, true, Bytes(key.begin(), key.begin() + StdAlgKeyLen(alg)),
                  Bytes(kIV.begin(), kIV.begin() + StdAlgBlockLen(alg)), plain);
  }

  PersonalisedCard card;
  std::unique_ptr<ICache, CacheDeleter> cache;
};

TEST_F(HardSymm, MatchesOpenSslOnEveryCardCipher) {
  const stdAlgID algs[] = {CV_ALGID_TOKEN_CIPHER5, CV_ALGID_SM4, CV_ALGID_TOKEN_CIPHER3, CV_ALGID_3DES_112,
                           CV_ALGID_3DES};
  for (stdAlgID alg : algs) {
    for (uint32_t mode : {CV_MODE_CBC, CV_MODE_ECB}) {
      for (uint32_t padding : {CV_PADDING_NONE, CV_PADDING_PKCS5}) {
        SCOPED_TRACE(testing::Message() << std::hex << alg << " mode " << mode << " pad " << padding);
        EnginePtr e = Engine(alg, kKeyA, mode, padding);
        const Bytes plain = Random(padding ? 301 : 304);
        const Bytes want = Want(alg, kKeyA, mode, padding, plain);
        EXPECT_EQ(want, OneCall(e.get(), true, plain));
        EXPECT_EQ(plain, OneCall(e.get(), false, want));
        EXPECT_EQ(want, EncryptSplit(e.get(), plain, Split(static_cast<uint32_t>(plain.size()), {5, 130, 7})));
        EXPECT_EQ(plain, DecryptSplit(e.get(), want, Split(static_cast<uint32_t>(want.size()), {3, 200, 16}), 1));
      }
    }
  }
}

TEST_F(HardSymm, Sm4OfbStreamKeepsKeyStreamAcrossUpdates) {
  EnginePtr e = Engine(CV_ALGID_SM4, kKeyA, CV_MODE_OFB, CV_PADDING_NONE);
  const Bytes plain = Random(142);
  const Bytes want = Want(CV_ALGID_SM4, kKeyA, CV_MODE_OFB, false, plain);
  card.device->sent.clear();
  EXPECT_EQ(want, EncryptSplit(e.get(), plain, {5, 130, 7}));
  // 5 bytes: one 128-byte piece, 123 bytes of key stream kept; 130: 123 from it, a piece for 7;
  // 7 from the stream. Only the first command carries the IV.
  EXPECT_EQ(2u, Count("80BC"));
  EXPECT_EQ(1u, Count("80BC2000") + Count("80BC2100"));
  EXPECT_EQ(want, OneCall(e.get(), true, plain));
  EXPECT_EQ(plain, OneCall(e.get(), false, want));
  EXPECT_EQ(plain, DecryptSplit(e.get(), want, {100, 42}, 0));
  // OFB with padding is refused at init; the card's other ciphers have no stream path.
  ASSERT_EQ(CVR_OK, e->SetPaddingType(CV_PADDING_PKCS5));
  EXPECT_EQ(CVR_INVALID_PARAMETER, e->EncryptInit());
  EnginePtr other = Engine(CV_ALGID_TOKEN_CIPHER5, kKeyA, CV_MODE_CBC, CV_PADDING_NONE);
  EXPECT_EQ(CVR_NOT_SUPPORTED, other->SetMode(CV_MODE_OFB));
}

TEST_F(HardSymm, FourthEngineTakesASlotAndItsOwnerImportsAgain) {
  EnginePtr e[4];
  const Bytes plain = Random(64);
  for (int i = 0; i < 3; ++i) e[i] = Engine(CV_ALGID_SM4, i == 1 ? kKeyB : kKeyA, CV_MODE_CBC, CV_PADDING_NONE);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(static_cast<uint32_t>(i), Hard(e[i])->GetSlotIndex());
    EXPECT_EQ(3u, Entries()[i].dwState);
  }
  const Bytes want = Want(CV_ALGID_SM4, kKeyA, CV_MODE_CBC, false, plain);
  EXPECT_EQ(want, OneCall(e[0].get(), true, plain));
  card.device->sent.clear();
  e[3] = Engine(CV_ALGID_SM4, kKeyB, CV_MODE_CBC, CV_PADDING_NONE);
  // The first idle slot is taken and its card key deleted first.
  EXPECT_EQ(0u, Hard(e[3])->GetSlotIndex());
  EXPECT_EQ(1u, Count("80A08000"));
  EXPECT_EQ(1u, Count("80A00100"));
  EXPECT_EQ(Hard(e[3])->GetSlotEntry().dwOwnerTag, Entries()[0].dwOwnerTag);
  // The owner notices at its next init and imports again, taking the first idle slot in its turn,
  // with the same results.
  card.device->sent.clear();
  EXPECT_EQ(want, OneCall(e[0].get(), true, plain));
  EXPECT_EQ(1u, Count("80A00100"));
  EXPECT_EQ(0u, Hard(e[0])->GetSlotIndex());
  EXPECT_EQ(plain, OneCall(e[0].get(), false, want));
  EXPECT_EQ(Want(CV_ALGID_SM4, kKeyB, CV_MODE_CBC, false, plain), OneCall(e[3].get(), true, plain));
  // The key kept for that is the key given.
  Bytes key(16);
  uint32_t len = 16;
  ASSERT_EQ(CVR_OK, e[1]->GetKey(key.data(), &len));
  EXPECT_EQ(Bytes(kKeyB.begin(), kKeyB.begin() + 16), key);
  // Destroying frees the entry and the card key.
  card.device->sent.clear();
  ASSERT_EQ(CVR_OK, e[2]->DestroyKey());
  EXPECT_EQ(0u, Entries()[2].dwState);
  EXPECT_EQ(1u, Count("80A08000"));
  EXPECT_FALSE(e[2]->IsKeySet());
}

TEST_F(HardSymm, AllSlotsRunningAndEndedProcessesReclaimed) {
  EnginePtr e[3];
  const Bytes data = Random(48);
  for (auto& x : e) {
    x = Engine(CV_ALGID_SM4, kKeyA, CV_MODE_CBC, CV_PADDING_NONE);
    ASSERT_EQ(CVR_OK, x->EncryptInit());
    Bytes out(48);
    uint32_t len = 48;
    ASSERT_EQ(CVR_OK, x->EncryptUpdate(data.data(), 16, out.data(), &len));
  }
  for (const auto& s : Entries()) EXPECT_EQ(2u, s.dwState);
  EnginePtr extra(ISymmBase::CreateISymmBase(CV_ALGID_SM4));
  ASSERT_EQ(CVR_OK, extra->SetIDeviceAndSessionKeyCache(card.device.get(), cache.get()));
  EXPECT_EQ(CVR_NO_FREE_KEY_SLOT, extra->SetKey(CV_ALGID_SM4, kKeyB.data()));
  EXPECT_FALSE(extra->IsKeySet());

  // A slot left running by a process that has ended is taken.
  const pid_t child = fork();
  if (child == 0) _exit(0);
  int status = 0;
  waitpid(child, &status, 0);
  SessionKeySlot dead = Entries()[1];
  dead.dwProcessId = static_cast<uint32_t>(child);
  WriteEntry(1, dead);
  ASSERT_EQ(CVR_OK, extra->SetKey(CV_ALGID_SM4, kKeyB.data()));
  EXPECT_EQ(1u, Hard(extra)->GetSlotIndex());
  EXPECT_EQ(static_cast<uint32_t>(getpid()), Entries()[1].dwProcessId);
}

TEST_F(HardSymm, SlotTakenDuringAnOperationIsAnError) {
  EnginePtr run1 = Engine(CV_ALGID_SM4, kKeyA, CV_MODE_CBC, CV_PADDING_NONE);
  EnginePtr run2 = Engine(CV_ALGID_SM4, kKeyA, CV_MODE_CBC, CV_PADDING_NONE);
  EnginePtr victim = Engine(CV_ALGID_SM4, kKeyA, CV_MODE_CBC, CV_PADDING_NONE);
  const Bytes data = Random(32);
  Bytes out(64);
  uint32_t len = 64;
  for (auto* x : {&run1, &run2}) {
    ASSERT_EQ(CVR_OK, (*x)->EncryptInit());
    len = 64;
    ASSERT_EQ(CVR_OK, (*x)->EncryptUpdate(data.data(), 16, out.data(), &len));
  }
  ASSERT_EQ(CVR_OK, victim->EncryptInit());  // its slot is initialised, not running
  EnginePtr thief = Engine(CV_ALGID_SM4, kKeyB, CV_MODE_CBC, CV_PADDING_NONE);
  EXPECT_EQ(2u, Hard(thief)->GetSlotIndex());
  len = 64;
  EXPECT_EQ(CVR_WRONG_STATE, victim->EncryptUpdate(data.data(), 32, out.data(), &len));
  EXPECT_EQ(CV_SYMM_IDLE, Hard(victim)->GetState());
  // The thief's entry is left as it was.
  EXPECT_EQ(Hard(thief)->GetSlotEntry().dwOwnerTag, Entries()[2].dwOwnerTag);
  EXPECT_EQ(3u, Entries()[2].dwState);
  // A new init of the victim takes the idle slot back and gives the right result.
  EXPECT_EQ(Want(CV_ALGID_SM4, kKeyA, CV_MODE_CBC, false, data), OneCall(victim.get(), true, data));
}

TEST_F(HardSymm, InterleavedOperationsKeepTheirOwnContext) {
  EnginePtr a = Engine(CV_ALGID_SM4, kKeyA, CV_MODE_CBC, CV_PADDING_PKCS5);
  EnginePtr b = Engine(CV_ALGID_TOKEN_CIPHER3, kKeyB, CV_MODE_CBC, CV_PADDING_PKCS5);
  const Bytes pa = Random(300), pb = Random(211);
  const Bytes wantA = Want(CV_ALGID_SM4, kKeyA, CV_MODE_CBC, true, pa);
  const Bytes wantB = Want(CV_ALGID_TOKEN_CIPHER3, kKeyB, CV_MODE_CBC, true, pb);
  ASSERT_EQ(CVR_OK, a->EncryptInit());
  ASSERT_EQ(CVR_OK, b->DecryptInit());
  Bytes outA, outB;
  auto stepA = [&](size_t from, size_t n) {
    Bytes part(n + 16);
    uint32_t len = static_cast<uint32_t>(part.size());
    ASSERT_EQ(CVR_OK, a->EncryptUpdate(pa.data() + from, static_cast<uint32_t>(n), part.data(), &len));
    outA.insert(outA.end(), part.begin(), part.begin() + len);
  };
  auto stepB = [&](size_t from, size_t n) {
    Bytes part(n + 16);
    uint32_t len = static_cast<uint32_t>(part.size());
    ASSERT_EQ(CVR_OK, b->DecryptUpdate(wantB.data() + from, static_cast<uint32_t>(n), part.data(), &len, 1));
    outB.insert(outB.end(), part.begin(), part.begin() + len);
  };
  card.device->sent.clear();
  stepA(0, 100);
  stepB(0, 50);
  stepA(100, 150);
  stepB(50, 100);
  stepA(250, 50);
  stepB(150, wantB.size() - 150);
  // Each switch of engines set the card's context up again from the engine's chaining value.
  EXPECT_EQ(6u, Count("80A28000"));
  Bytes last(32);
  uint32_t len = 32;
  ASSERT_EQ(CVR_OK, a->EncryptFinal(last.data(), &len));
  outA.insert(outA.end(), last.begin(), last.begin() + len);
  len = 32;
  ASSERT_EQ(CVR_OK, b->DecryptFinal(last.data(), &len, 1));
  outB.insert(outB.end(), last.begin(), last.begin() + len);
  EXPECT_EQ(wantA, outA);
  EXPECT_EQ(pb, outB);
}

TEST_F(HardSymm, BindingLengthQueriesAndShortOutputs) {
  // A token whose record is missing gives an unbound engine.
  EnginePtr unbound(ISymmBase::CreateISymmBase(CV_ALGID_SM4));
  uint32_t len = 16;
  ASSERT_EQ(CVR_OK, cache->Delete(kSerial, &len) ? CVR_OK : CVR_GENERAL_FAILURE);
  ASSERT_EQ(CVR_OK, unbound->SetIDeviceAndSessionKeyCache(card.device.get(), cache.get()));
  EXPECT_EQ(CVR_KEY_OPERATION_NOT_INITIALIZED, unbound->SetKey(CV_ALGID_SM4, kKeyA.data()));
  EXPECT_EQ(CVR_KEY_OPERATION_NOT_INITIALIZED, unbound->EncryptInit());
  EXPECT_EQ(CVR_KEY_OPERATION_NOT_INITIALIZED, unbound->DestroyKey());
  SetUp();

  EnginePtr e = Engine(CV_ALGID_SM4, kKeyA, CV_MODE_CBC, CV_PADDING_PKCS5);
  EXPECT_EQ(CVR_ALG_NOT_SUPPORTED, e->SetKey(0x10C, kKeyA.data()));
  const Bytes plain = Random(40);
  const Bytes want = Want(CV_ALGID_SM4, kKeyA, CV_MODE_CBC, true, plain);
  ASSERT_EQ(CVR_OK, e->EncryptInit());
  card.device->sent.clear();
  // Length queries and a short output send nothing and keep the operation.
  len = 0;
  ASSERT_EQ(CVR_OK, e->EncryptUpdate(plain.data(), 40, nullptr, &len));
  EXPECT_EQ(32u, len);
  len = 31;
  ASSERT_EQ(CVR_BUFFER_TOO_SMALL, e->EncryptUpdate(plain.data(), 40, Bytes(31).data(), &len));
  EXPECT_EQ(32u, len);
  EXPECT_TRUE(card.device->sent.empty());
  EXPECT_EQ(CV_SYMM_ENC_INIT, Hard(e)->GetState());
  EXPECT_EQ(want, EncryptSplit(e.get(), plain, {40}));
  // The one-call unaligned code is the software engine's.
  EnginePtr raw = Engine(CV_ALGID_SM4, kKeyA, CV_MODE_ECB, CV_PADDING_NONE);
  CVRV rv = 0;
  OneCall(raw.get(), true, Random(20), &rv);
  EXPECT_EQ(CVR_BLOCK_NOT_ALIGNED, rv);
  EXPECT_EQ(3u, Entries()[Hard(raw)->GetSlotIndex()].dwState);

  // A second SetKey releases the old slot (and its card key) before it takes one.
  const uint32_t before = Hard(e)->GetSlotIndex();
  card.device->sent.clear();
  ASSERT_EQ(CVR_OK, e->SetKey(CV_ALGID_SM4, kKeyB.data()));
  EXPECT_EQ(before, Hard(e)->GetSlotIndex());
  EXPECT_EQ(1u, Count("80A08000"));
  int used = 0;
  for (const auto& s : Entries()) used += s.dwState != 0;
  EXPECT_EQ(2, used);
  EXPECT_EQ(CV_MODE_CBC, e->GetMode());
  EXPECT_EQ(Want(CV_ALGID_SM4, kKeyB, CV_MODE_CBC, true, plain), OneCall(e.get(), true, plain));
}

}  // namespace

// Session keys on the in-process simulated card: the factory, the binding to the token's record of
// the session-key cache, generation from the card's random numbers, import and export, the key
// parameters, copies, and multi-part encryption and decryption under the provider's and the PKCS#11
// rules, every result against OpenSSL.
#include <gtest/gtest.h>

#include <cstring>

#include "CVCache/CacheData.h"
#include "CVCache/ICache.h"
#include "CVCrypto/SymmTestSupport.h"
#include "CardOracle.h"
#include "ZUZudaRudiri/KeySession/CKeySession.h"
#include "support/TestEnvironment.h"

namespace {

using namespace symmtest;
using devtest::PersonalisedCard;

const bool kWorldJoined = !testsupport::NamePrefix().empty();

const Bytes kKey = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef, 0xfe, 0xdc, 0xba, 0x98,
                    0x76, 0x54, 0x32, 0x10, 0x0f, 0x1e, 0x2d, 0x3c, 0x4b, 0x5a, 0x69, 0x78};

struct KeyDeleter {
  void operator()(IKey* p) const { p->Release(); }
};
using KeyPtr = std::unique_ptr<IKey, KeyDeleter>;

class KeySession : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(kWorldJoined);
    ASSERT_EQ(CVR_OK, card.createResult);
    uint32_t kind = CV_CACHE_KIND_SESSIONKEY;
    ICache* cache = ICache::CreateCache(CV_CACHE_NAME_SESSIONKEY, &kind);
    ASSERT_NE(nullptr, cache);
    ASSERT_EQ(CVR_OK, cache->Clear());
    cache->Release();
  }
  KeyPtr Make(stdAlgID alg, CVRV expect = CVR_OK) {
    IKey* p = nullptr;
    EXPECT_EQ(expect, IKey::CreateIKey(card.device.get(), alg, 0, 0, 0, &p));
    return KeyPtr(p);
  }
  KeyPtr Imported(stdAlgID alg, uint32_t flags = CV_CRYPT_EXPORTABLE) {
    KeyPtr k = Make(alg);
    const uint32_t type = 0, len = StdAlgKeyLen(alg);
    EXPECT_EQ(CVR_OK, k->Import(&type, kKey.data(), &len, &flags));
    return k;
  }
  size_t Count(const char* head) {
    const Bytes h = devtest::Hex(head);
    size_t n = 0;
    for (const auto& c : card.device->sent)
      if (c.size() >= h.size() && std::equal(h.begin(), h.end(), c.begin())) ++n;
    return n;
  }
  static CVRV Param(IKey* k, uint32_t param, uint32_t* value) {
    uint32_t len = 4;
    return k->GetParam(&param, reinterpret_cast<BYTE*>(value), &len);
  }
  static CVRV SetU32(IKey* k, uint32_t param, uint32_t value) {
    return k->SetParam(&param, reinterpret_cast<const BYTE*>(&value));
  }
  static Bytes Want(stdAlgID alg, bool pad, const Bytes& plain, bool encrypt = true) {
    return Oracle(alg, CV_MODE_CBC, pad, encrypt, Bytes(kKey.begin(), kKey.begin() + StdAlgKeyLen(alg)),
                  Bytes(StdAlgBlockLen(alg), 0), plain);
  }

  PersonalisedCard card;
};

TEST_F(KeySession, FactoryAndBinding) {
  for (stdAlgID bad : {0x104u, 0x10Cu, 0x203u, 0x403u}) EXPECT_EQ(nullptr, Make(bad, CVR_ALG_NOT_SUPPORTED).get());
  // The first key of the token makes its record and clears the card's session keys.
  card.device->sent.clear();
  KeyPtr a = Make(CV_ALGID_3DES);
  EXPECT_EQ(3u, Count("80A08000"));
  KeyPtr b = Make(CV_ALGID_SM4);
  EXPECT_EQ(3u, Count("80A08000"));
  EXPECT_EQ(CV_KEYSPEC_SESSION, a->GetKeySpec());
  EXPECT_EQ(CV_KEY_NO_INDEX, a->GetKeyIndex());
  EXPECT_TRUE(static_cast<CKeySession*>(b.get())->IsInit());

  // Without a serial the binding fails: the key is made, and every operation is refused.
  devtest::TestDevice noCard;
  IKey* p = nullptr;
  ASSERT_EQ(CVR_OK, IKey::CreateIKey(&noCard, CV_ALGID_DES, 0, 0, 0, &p));
  KeyPtr unbound(p);
  const uint32_t flags = 1, type = 0, len8 = 8, param = CV_KP_KEYLEN;
  uint32_t len = 8, state = 0;
  BYTE out[32];
  EXPECT_EQ(CVR_KEY_OPERATION_NOT_INITIALIZED, unbound->GenKey(&flags));
  EXPECT_EQ(CVR_KEY_OPERATION_NOT_INITIALIZED, unbound->Import(&type, kKey.data(), &len8, &flags));
  EXPECT_EQ(CVR_KEY_OPERATION_NOT_INITIALIZED, unbound->Export(&type, out, &len));
  EXPECT_EQ(CVR_KEY_OPERATION_NOT_INITIALIZED, unbound->GetParam(&param, out, &len));
  EXPECT_EQ(CVR_KEY_OPERATION_NOT_INITIALIZED, unbound->EncryptInit(1));
  EXPECT_EQ(CVR_KEY_OPERATION_NOT_INITIALIZED, unbound->GetOperationState(0, &state));
  EXPECT_EQ(CVR_KEY_OPERATION_NOT_INITIALIZED, unbound->Duplicate(&p));
  EXPECT_EQ(CVR_NOT_SUPPORTED, unbound->Sign(kKey.data(), &len8, out, &len));
}

TEST_F(KeySession, ImportLengthsGenerationAndExport) {
  const stdAlgID algs[] = {CV_ALGID_DES,           CV_ALGID_3DES_112, CV_ALGID_3DES,
                           CV_ALGID_TOKEN_CIPHER5, CV_ALGID_SM4,      CV_ALGID_TOKEN_CIPHER3};
  for (stdAlgID alg : algs) {
    for (uint32_t len : {8u, 16u, 24u}) {
      SCOPED_TRACE(testing::Message() << std::hex << alg << " " << std::dec << len);
      KeyPtr k = Make(alg);
      const uint32_t type = 0, flags = 0;
      EXPECT_EQ(len == StdAlgKeyLen(alg) ? CVR_OK : CVR_KEY_LEN_INVALID, k->Import(&type, kKey.data(), &len, &flags));
    }
    // Generated from 24 card random bytes; exportable only with the flag.
    for (uint32_t flags : {0u, 1u}) {
      KeyPtr k = Make(alg);
      card.device->sent.clear();
      ASSERT_EQ(CVR_OK, k->GenKey(&flags));
      EXPECT_EQ(1u, Count("0084000018"));
      const uint32_t type = 0;
      uint32_t len = 0;
      EXPECT_EQ(flags ? CVR_OK : CVR_KEY_NOT_EXPORTABLE, k->Export(&type, nullptr, &len));
      if (!flags) continue;
      EXPECT_EQ(StdAlgKeyLen(alg), len);
      Bytes key(len);
      uint32_t small = len - 1;
      EXPECT_EQ(CVR_BUFFER_TOO_SMALL, k->Export(&type, key.data(), &small));
      EXPECT_EQ(len, small);
      ASSERT_EQ(CVR_OK, k->Export(&type, key.data(), &len));
      // The exported value is the key the engine runs: OpenSSL agrees with it, CBC, PKCS#5, IV 0.
      const Bytes plain = Random(37);
      const Bytes want = Oracle(alg, CV_MODE_CBC, true, true, key, Bytes(StdAlgBlockLen(alg), 0), plain);
      EXPECT_EQ(want, OneCall(static_cast<CKeySession*>(k.get())->Engine(), true, plain));
    }
  }
}

TEST_F(KeySession, Parameters) {
  KeyPtr k = Imported(CV_ALGID_3DES);
  uint32_t v = 0;
  ASSERT_EQ(CVR_OK, Param(k.get(), CV_KP_KEYLEN, &v));
  EXPECT_EQ(192u, v);
  ASSERT_EQ(CVR_OK, Param(k.get(), CV_KP_BLOCKLEN, &v));
  EXPECT_EQ(64u, v);
  ASSERT_EQ(CVR_OK, Param(k.get(), CV_KP_ALGID, &v));
  EXPECT_EQ(CV_CALG_3DES, v);
  ASSERT_EQ(CVR_OK, Param(k.get(), CV_KP_MODE, &v));
  EXPECT_EQ(CV_MODE_CBC, v);
  ASSERT_EQ(CVR_OK, Param(k.get(), CV_KP_PADDING, &v));
  EXPECT_EQ(CV_PADDING_PKCS5, v);
  // Refused values are reported, and the engine keeps its setting.
  EXPECT_EQ(CVR_INVALID_PARAMETER, SetU32(k.get(), CV_KP_PADDING, 4));
  EXPECT_EQ(CVR_NOT_SUPPORTED, SetU32(k.get(), CV_KP_MODE, CV_MODE_OFB));
  ASSERT_EQ(CVR_OK, Param(k.get(), CV_KP_MODE, &v));
  EXPECT_EQ(CV_MODE_CBC, v);
  for (uint32_t bad : {0u, 5u, 8u, 9u, 11u}) EXPECT_EQ(CVR_INVALID_PARAMETER, SetU32(k.get(), bad, 1));
  for (uint32_t bad : {0u, 5u, 10u}) EXPECT_EQ(CVR_INVALID_PARAMETER, Param(k.get(), bad, &v));
  EXPECT_EQ(CVR_OK, SetU32(k.get(), CV_KP_SALT, 1));
  EXPECT_EQ(CVR_OK, SetU32(k.get(), CV_KP_PERMISSIONS, 0x13));
  ASSERT_EQ(CVR_OK, Param(k.get(), CV_KP_PERMISSIONS, &v));
  EXPECT_EQ(0x13u, v);
  uint32_t param = CV_KP_SALT, len = 16;
  BYTE buf[32];
  ASSERT_EQ(CVR_OK, k->GetParam(&param, buf, &len));
  EXPECT_EQ(0u, len);
  // The IV has the engine's IV length.
  const Bytes iv = Random(8);
  param = CV_KP_IV;
  ASSERT_EQ(CVR_OK, k->SetParam(&param, iv.data()));
  len = 0;
  ASSERT_EQ(CVR_OK, k->GetParam(&param, nullptr, &len));
  EXPECT_EQ(8u, len);
  len = 7;
  EXPECT_EQ(CVR_BUFFER_TOO_SMALL, k->GetParam(&param, buf, &len));
  len = 16;
  ASSERT_EQ(CVR_OK, k->GetParam(&param, buf, &len));
  EXPECT_EQ(iv, Bytes(buf, buf + 8));

  // KP_ALGID: the same ALG_ID keeps the key; another one makes an engine without key; a token
  // ALG_ID gives an engine that is not bound; an unknown one is refused and changes nothing.
  EXPECT_EQ(CVR_OK, SetU32(k.get(), CV_KP_ALGID, CV_CALG_3DES));
  const uint32_t type = 0;
  len = 24;
  EXPECT_EQ(CVR_OK, k->Export(&type, buf, &len));
  EXPECT_EQ(CVR_INVALID_PARAMETER, SetU32(k.get(), CV_KP_ALGID, 0x1234));
  EXPECT_EQ(CV_ALGID_3DES, k->GetAlgID());
  ASSERT_EQ(CVR_OK, SetU32(k.get(), CV_KP_ALGID, CV_CALG_DES));
  EXPECT_EQ(CV_ALGID_DES, k->GetAlgID());
  EXPECT_EQ(CVR_KEY_OPERATION_NOT_INITIALIZED, k->Export(&type, buf, &len));
  EXPECT_EQ(CVR_KEY_OPERATION_NOT_INITIALIZED, Param(k.get(), CV_KP_KEYLEN, &v));
  const uint32_t flags = 1;
  ASSERT_EQ(CVR_OK, k->GenKey(&flags));
  ASSERT_EQ(CVR_OK, SetU32(k.get(), CV_KP_ALGID, CV_CALG_SM4));
  EXPECT_EQ(CVR_KEY_OPERATION_NOT_INITIALIZED, k->GenKey(&flags));
}

TEST_F(KeySession, ProviderRules) {
  KeyPtr k = Imported(CV_ALGID_DES);
  const Bytes plain = Random(45);
  const Bytes want = Want(CV_ALGID_DES, true, plain);
  // Encryption: updates of whole blocks, then the final with the rest; a length query and a short
  // output keep the operation.
  ASSERT_EQ(CVR_OK, k->EncryptInit(1));
  Bytes out(64);
  uint32_t in = 16, len = 64;
  ASSERT_EQ(CVR_OK, k->EncryptUpdate(plain.data(), &in, out.data(), &len, 1));
  ASSERT_EQ(16u, len);
  in = 29;
  len = 0;
  ASSERT_EQ(CVR_OK, k->EncryptFinal(plain.data() + 16, &in, nullptr, &len, 1));
  EXPECT_EQ(32u, len);
  len = 31;
  ASSERT_EQ(CVR_BUFFER_TOO_SMALL, k->EncryptFinal(plain.data() + 16, &in, out.data() + 16, &len, 1));
  EXPECT_EQ(32u, len);
  uint32_t state = 0;
  ASSERT_EQ(CVR_OK, k->GetOperationState(1, &state));
  EXPECT_EQ(1u, state);
  ASSERT_EQ(CVR_OK, k->EncryptFinal(plain.data() + 16, &in, out.data() + 16, &len, 1));
  out.resize(16 + len);
  EXPECT_EQ(want, out);
  ASSERT_EQ(CVR_OK, k->GetOperationState(1, &state));
  EXPECT_EQ(0u, state);
  in = 8;
  EXPECT_EQ(CVR_KEY_OPERATION_NOT_INITIALIZED, k->EncryptUpdate(plain.data(), &in, out.data(), &len, 1));

  // Decryption: the final deciphers the caller's bytes in place and removes the padding.
  ASSERT_EQ(CVR_OK, k->DecryptInit());
  Bytes buf = want;
  in = 24;
  len = 48;
  ASSERT_EQ(CVR_OK, k->DecryptUpdate(buf.data(), &in, buf.data(), &len, 1));
  ASSERT_EQ(24u, len);
  in = 24;
  len = 24;
  ASSERT_EQ(CVR_OK, k->DecryptFinal(buf.data() + 24, &in, buf.data() + 24, &len, 1));
  buf.resize(24 + len);
  EXPECT_EQ(plain, buf);
  // Twelve bytes are not a block multiple: refused, and the decryption ends.
  ASSERT_EQ(CVR_OK, k->DecryptInit());
  in = 12;
  len = 48;
  EXPECT_EQ(CVR_DATA_INVALID, k->DecryptUpdate(want.data(), &in, out.data(), &len, 1));
  ASSERT_EQ(CVR_OK, k->GetOperationState(0, &state));
  EXPECT_EQ(0u, state);
  // Without padding an unaligned final is result 33.
  uint32_t none = CV_PADDING_NONE, param = CV_KP_PADDING;
  ASSERT_EQ(CVR_OK, k->SetParam(&param, reinterpret_cast<const BYTE*>(&none)));
  ASSERT_EQ(CVR_OK, k->EncryptInit(1));
  in = 12;
  len = 64;
  EXPECT_EQ(CVR_BLOCK_NOT_ALIGNED, k->EncryptFinal(plain.data(), &in, out.data(), &len, 1));
}

TEST_F(KeySession, Pkcs11Rules) {
  KeyPtr k = Imported(CV_ALGID_DES);
  const Bytes plain = Random(20);
  const Bytes want = Want(CV_ALGID_DES, true, plain);
  ASSERT_EQ(24u, want.size());
  // 24 bytes in updates of 8: 0, 8 and 8 bytes, then the last block without its padding.
  ASSERT_EQ(CVR_OK, k->DecryptInit());
  Bytes out;
  const uint32_t expected[] = {0, 8, 8};
  for (uint32_t step = 0; step < 3; ++step) {
    uint32_t in = 8, len = 0;
    ASSERT_EQ(CVR_OK, k->DecryptUpdate(want.data() + 8 * step, &in, nullptr, &len, 0));
    EXPECT_EQ(expected[step], len);
    Bytes part(len + 1);
    ASSERT_EQ(CVR_OK, k->DecryptUpdate(want.data() + 8 * step, &in, part.data(), &len, 0));
    EXPECT_EQ(expected[step], len);
    out.insert(out.end(), part.begin(), part.begin() + len);
  }
  uint32_t len = 0;
  ASSERT_EQ(CVR_OK, k->DecryptFinal(nullptr, nullptr, nullptr, &len, 0));
  EXPECT_EQ(4u, len);
  uint32_t state = 0;
  ASSERT_EQ(CVR_OK, k->GetOperationState(0, &state));
  EXPECT_EQ(1u, state);  // a length query keeps the operation
  Bytes last(8);
  len = 8;
  ASSERT_EQ(CVR_OK, k->DecryptFinal(nullptr, nullptr, last.data(), &len, 0));
  out.insert(out.end(), last.begin(), last.begin() + len);
  EXPECT_EQ(plain, out);
  // Single-part operations pass their data to the final step.
  ASSERT_EQ(CVR_OK, k->EncryptInit(0));
  Bytes c(24);
  uint32_t in = 20;
  len = 24;
  ASSERT_EQ(CVR_OK, k->EncryptFinal(plain.data(), &in, c.data(), &len, 0));
  EXPECT_EQ(want, c);
  ASSERT_EQ(CVR_OK, k->DecryptInit());
  Bytes p(24);
  in = 24;
  len = 24;
  ASSERT_EQ(CVR_OK, k->DecryptFinal(want.data(), &in, p.data(), &len, 0));
  p.resize(len);
  EXPECT_EQ(plain, p);
  // A padding type the PKCS#11 length rules do not know.
  uint32_t zero = CV_PADDING_ZERO, param = CV_KP_PADDING;
  ASSERT_EQ(CVR_OK, k->SetParam(&param, reinterpret_cast<const BYTE*>(&zero)));
  ASSERT_EQ(CVR_OK, k->DecryptInit());
  in = 8;
  EXPECT_EQ(CVR_GENERAL_FAILURE, k->DecryptUpdate(want.data(), &in, nullptr, &len, 0));
}

TEST_F(KeySession, CopiesCarryKeyIvModeAndPadding) {
  for (stdAlgID alg : {CV_ALGID_3DES_112, CV_ALGID_SM4}) {
    SCOPED_TRACE(alg);
    KeyPtr k = Imported(alg);
    const Bytes iv = Random(StdAlgBlockLen(alg));
    uint32_t param = CV_KP_IV;
    ASSERT_EQ(CVR_OK, k->SetParam(&param, iv.data()));
    ASSERT_EQ(CVR_OK, SetU32(k.get(), CV_KP_MODE, CV_MODE_ECB));
    ASSERT_EQ(CVR_OK, SetU32(k.get(), CV_KP_MODE, CV_MODE_CBC));
    ASSERT_EQ(CVR_OK, SetU32(k.get(), CV_KP_PADDING, CV_PADDING_NONE));
    IKey* raw = nullptr;
    card.device->sent.clear();
    ASSERT_EQ(CVR_OK, k->Duplicate(&raw));
    KeyPtr copy(raw);
    // A token key's copy imports the key into a slot of its own.
    EXPECT_EQ(alg == CV_ALGID_SM4 ? 1u : 0u, Count("80A00100"));
    const Bytes plain = Random(48);
    const Bytes want =
        Oracle(alg, CV_MODE_CBC, false, true, Bytes(kKey.begin(), kKey.begin() + StdAlgKeyLen(alg)), iv, plain);
    EXPECT_EQ(want, OneCall(static_cast<CKeySession*>(copy.get())->Engine(), true, plain));
    EXPECT_EQ(want, OneCall(static_cast<CKeySession*>(k.get())->Engine(), true, plain));
    const uint32_t type = 0;
    uint32_t len = 0;
    EXPECT_EQ(CVR_OK, copy->Export(&type, nullptr, &len));  // the exportable flag too
  }
}

}  // namespace

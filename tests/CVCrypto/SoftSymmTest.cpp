// The software cipher engine against OpenSSL: one call and split updates, with and without
// PKCS#5 padding, in ECB and CBC, the keep-back of the PKCS#11 multi-part path, the caller-buffer
// protocol (a short output keeps the operation for a retry), in-place buffers and the state table.
#include <gtest/gtest.h>

#include <functional>

#include "CVCrypto/CSoftSymmBase.h"
#include "CVCrypto/SymmTestSupport.h"

namespace {

using namespace symmtest;

const uint8_t kKey[24] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef, 0xfe, 0xdc, 0xba, 0x98,
                          0x76, 0x54, 0x32, 0x10, 0x0f, 0x1e, 0x2d, 0x3c, 0x4b, 0x5a, 0x69, 0x78};
const uint8_t kIV[8] = {0xa0, 0xb1, 0xc2, 0xd3, 0xe4, 0xf5, 0x06, 0x17};

EnginePtr Engine(stdAlgID alg, uint32_t mode, uint32_t padding) {
  EnginePtr e(ISymmBase::CreateISymmBase(alg));
  EXPECT_TRUE(e);
  EXPECT_EQ(CVR_OK, e->SetKey(alg, kKey));
  EXPECT_EQ(CVR_OK, e->SetMode(mode));
  EXPECT_EQ(CVR_OK, e->SetPaddingType(padding));
  EXPECT_EQ(CVR_OK, e->SetIV(kIV, 8));
  return e;
}

Bytes Oracle(stdAlgID alg, uint32_t mode, bool pad, bool encrypt, const Bytes& in) {
  return symmtest::Oracle(alg, mode, pad, encrypt, Bytes(kKey, kKey + StdAlgKeyLen(alg)), Bytes(kIV, kIV + 8), in);
}

TEST(SoftSymm, MatchesOpenSslOneCallAndSplit) {
  const std::vector<std::vector<uint32_t>> patterns = {{3, 5, 13, 11}, {1}, {129, 7}, {8}, {300}, {0, 17, 0, 250}};
  for (stdAlgID alg : {CV_ALGID_DES, CV_ALGID_3DES_112, CV_ALGID_3DES}) {
    for (uint32_t mode : {CV_MODE_CBC, CV_MODE_ECB}) {
      for (uint32_t padding : {CV_PADDING_NONE, CV_PADDING_PKCS5}) {
        for (uint32_t size : {8u, 32u, 136u, 1000u, 37u, 0u}) {
          if (padding == CV_PADDING_NONE && size % 8 != 0) continue;
          SCOPED_TRACE(testing::Message() << alg << " mode " << mode << " pad " << padding << " size " << size);
          const Bytes plain = Random(size);
          const Bytes want = Oracle(alg, mode, padding, true, plain);
          EnginePtr e = Engine(alg, mode, padding);
          if (size > 0 || padding == CV_PADDING_NONE) {
            EXPECT_EQ(want, OneCall(e.get(), true, plain));
            EXPECT_EQ(plain, OneCall(e.get(), false, want));
          }
          for (const auto& pattern : patterns) {
            SCOPED_TRACE(pattern[0]);
            EXPECT_EQ(want, EncryptSplit(e.get(), plain, Split(size, pattern)));
            for (uint32_t keep : {0u, 1u}) {
              // Without keep-back the caller passes whole blocks; the provider's last piece is
              // deciphered in place by the final step.
              if (!keep && padding == CV_PADDING_PKCS5) continue;
              const auto pieces = keep ? Split(static_cast<uint32_t>(want.size()), pattern)
                                       : Split(static_cast<uint32_t>(want.size()), {pattern[0] * 8 + 8});
              EXPECT_EQ(plain, DecryptSplit(e.get(), want, pieces, keep));
            }
          }
        }
      }
    }
  }
}

TEST(SoftSymm, ProviderFinalDecipersInPlaceAndRemovesPadding) {
  const Bytes plain = Random(21);
  const Bytes cipher = Oracle(CV_ALGID_3DES, CV_MODE_CBC, true, true, plain);
  EnginePtr e = Engine(CV_ALGID_3DES, CV_MODE_CBC, CV_PADDING_PKCS5);
  ASSERT_EQ(CVR_OK, e->DecryptInit());
  Bytes buf = cipher;
  uint32_t len = 8;
  ASSERT_EQ(CVR_OK, e->DecryptUpdate(buf.data(), 8, buf.data(), &len, 0));
  ASSERT_EQ(8u, len);
  len = 16;
  ASSERT_EQ(CVR_OK, e->DecryptFinal(buf.data() + 8, &len, 0));
  ASSERT_EQ(13u, len);
  buf.resize(21);
  EXPECT_EQ(plain, buf);
}

TEST(SoftSymm, PaddingEdges) {
  // An empty final with padding writes one block of eight 0x08 bytes.
  EnginePtr e = Engine(CV_ALGID_DES, CV_MODE_ECB, CV_PADDING_PKCS5);
  EXPECT_EQ(Oracle(CV_ALGID_DES, CV_MODE_ECB, false, true, Bytes(8, 0x08)), EncryptSplit(e.get(), {}, {}));

  // Keep-back of a two-block message in one update: 8 out, 8 held, the padding removed at the end.
  const Bytes plain = Random(5);
  const Bytes cipher = Oracle(CV_ALGID_DES, CV_MODE_CBC, true, true, Bytes(plain.begin(), plain.end()));
  const Bytes two = Oracle(CV_ALGID_DES, CV_MODE_CBC, true, true, Bytes(11, 0x33));
  ASSERT_EQ(16u, two.size());
  EnginePtr k = Engine(CV_ALGID_DES, CV_MODE_CBC, CV_PADDING_PKCS5);
  ASSERT_EQ(CVR_OK, k->DecryptInit());
  Bytes out(16);
  uint32_t len = 16;
  ASSERT_EQ(CVR_OK, k->DecryptUpdate(two.data(), 16, out.data(), &len, 1));
  EXPECT_EQ(8u, len);
  EXPECT_EQ(8u, k->GetReservedDataSize());
  EXPECT_EQ(Bytes(8, 0x33), Bytes(out.begin(), out.begin() + 8));
  len = 16;
  ASSERT_EQ(CVR_OK, k->DecryptFinal(out.data(), &len, 1));
  EXPECT_EQ(Bytes(3, 0x33), Bytes(out.begin(), out.begin() + len));

  // Last blocks whose padding byte is 0x00 or 0x09, or whose padding bytes differ, are refused:
  // in one call, and at the keep-back final, its length query included (no length from a bad byte).
  for (const Bytes& last :
       {Bytes{1, 2, 3, 4, 5, 6, 7, 0}, Bytes{1, 2, 3, 4, 5, 6, 7, 9}, Bytes{1, 2, 3, 4, 5, 3, 2, 3}, Bytes(8, 0xFF)}) {
    const Bytes bad = Oracle(CV_ALGID_DES, CV_MODE_ECB, false, true, last);
    EnginePtr d = Engine(CV_ALGID_DES, CV_MODE_ECB, CV_PADDING_PKCS5);
    ASSERT_EQ(CVR_OK, d->DecryptInit());
    Bytes o(8);
    len = 8;
    EXPECT_EQ(CVR_DATA_INVALID, d->Decrypt(bad.data(), 8, o.data(), &len));
    EXPECT_EQ(Bytes(8, 0), o);  // nothing of the refused plaintext is left
    EXPECT_EQ(CV_SYMM_IDLE, static_cast<CSoftSymmBase*>(d.get())->GetState());
    ASSERT_EQ(CVR_OK, d->DecryptInit());
    len = 8;
    ASSERT_EQ(CVR_OK, d->DecryptUpdate(bad.data(), 8, o.data(), &len, 1));
    EXPECT_EQ(0u, len);
    len = 0;
    EXPECT_EQ(CVR_DATA_INVALID, d->DecryptFinal(nullptr, &len, 1));
    EXPECT_EQ(0u, len);
  }
}

TEST(SoftSymm, ShortOutputKeepsTheOperation) {
  const Bytes plain = Random(40);
  const Bytes want = Oracle(CV_ALGID_3DES_112, CV_MODE_CBC, true, true, plain);
  EnginePtr e = Engine(CV_ALGID_3DES_112, CV_MODE_CBC, CV_PADDING_PKCS5);
  ASSERT_EQ(CVR_OK, e->EncryptInit());
  Bytes out(48);
  uint32_t len = 3;
  ASSERT_EQ(CVR_OK, e->EncryptUpdate(plain.data(), 3, out.data(), &len));
  len = 23;  // 3 held + 37 = 40 to write
  ASSERT_EQ(CVR_BUFFER_TOO_SMALL, e->EncryptUpdate(plain.data() + 3, 37, out.data(), &len));
  EXPECT_EQ(40u, len);
  EXPECT_EQ(3u, e->GetReservedDataSize());
  ASSERT_EQ(CVR_OK, e->EncryptUpdate(plain.data() + 3, 37, out.data(), &len));
  len = 7;
  ASSERT_EQ(CVR_BUFFER_TOO_SMALL, e->EncryptFinal(out.data() + 40, &len));
  EXPECT_EQ(8u, len);
  ASSERT_EQ(CVR_OK, e->EncryptFinal(out.data() + 40, &len));
  EXPECT_EQ(want, out);

  // One call, and the keep-back final, alike.
  ASSERT_EQ(CVR_OK, e->EncryptInit());
  len = 47;
  ASSERT_EQ(CVR_BUFFER_TOO_SMALL, e->Encrypt(plain.data(), 40, out.data(), &len));
  EXPECT_EQ(48u, len);
  ASSERT_EQ(CVR_OK, e->Encrypt(plain.data(), 40, out.data(), &len));
  EXPECT_EQ(want, out);
  const Bytes plain2 = Random(43);
  const Bytes want2 = Oracle(CV_ALGID_3DES_112, CV_MODE_CBC, true, true, plain2);
  ASSERT_EQ(CVR_OK, e->DecryptInit());
  Bytes back(48);
  len = 40;
  ASSERT_EQ(CVR_OK, e->DecryptUpdate(want2.data(), 48, back.data(), &len, 1));
  ASSERT_EQ(40u, len);
  len = 2;
  ASSERT_EQ(CVR_BUFFER_TOO_SMALL, e->DecryptFinal(back.data() + 40, &len, 1));
  EXPECT_EQ(3u, len);
  ASSERT_EQ(CVR_OK, e->DecryptFinal(back.data() + 40, &len, 1));
  back.resize(40 + len);
  EXPECT_EQ(plain2, back);
  // A short capacity at a keep-back update leaves the held block where it was.
  ASSERT_EQ(CVR_OK, e->DecryptInit());
  len = 48;
  ASSERT_EQ(CVR_OK, e->DecryptUpdate(want.data(), 24, back.data(), &len, 1));
  EXPECT_EQ(16u, len);
  len = 15;
  ASSERT_EQ(CVR_BUFFER_TOO_SMALL, e->DecryptUpdate(want.data() + 24, 24, back.data() + 16, &len, 1));
  EXPECT_EQ(24u, len);  // the held block and two of the three new ones
  EXPECT_EQ(8u, e->GetReservedDataSize());
  ASSERT_EQ(CVR_OK, e->DecryptUpdate(want.data() + 24, 24, back.data() + 16, &len, 1));
  len = 8;
  ASSERT_EQ(CVR_OK, e->DecryptFinal(back.data() + 40, &len, 1));
  back.resize(40 + len);
  EXPECT_EQ(plain, back);
}

// Held bytes and a new length that together pass 2^32 cannot be counted in the engine's 32-bit
// lengths: the update is refused before any byte is read (the input here is far shorter than the
// length claims), rather than taken as a few bytes to hold or as a block or two.
TEST(SoftSymm, HeldBytesAndLengthPastFourGiBAreRefused) {
  const Bytes data = Random(64);
  Bytes out(64);
  struct Row {
    bool encrypt;
    uint32_t held;
  };
  for (const Row& r : {Row{true, 5}, Row{false, 7}}) {
    SCOPED_TRACE(r.encrypt ? "encrypt" : "decrypt keep-back");
    EnginePtr e = Engine(CV_ALGID_DES, CV_MODE_CBC, CV_PADDING_PKCS5);
    auto update = [&](uint32_t n, BYTE* pbOut, uint32_t* pulLen) {
      return r.encrypt ? e->EncryptUpdate(data.data(), n, pbOut, pulLen)
                       : e->DecryptUpdate(data.data(), n, pbOut, pulLen, 1);
    };
    ASSERT_EQ(CVR_OK, r.encrypt ? e->EncryptInit() : e->DecryptInit());
    uint32_t len = 64;
    ASSERT_EQ(CVR_OK, update(r.held, out.data(), &len));
    ASSERT_EQ(r.held, e->GetReservedDataSize());
    const uint32_t huge = 0u - r.held;  // held + huge = 2^32
    len = 0;
    ASSERT_EQ(CVR_INVALID_PARAMETER, update(huge, nullptr, &len));
    ASSERT_EQ(CVR_OK, r.encrypt ? e->EncryptInit() : e->DecryptInit());
    len = 64;
    ASSERT_EQ(CVR_OK, update(r.held, out.data(), &len));
    len = 64;
    ASSERT_EQ(CVR_INVALID_PARAMETER, update(huge, out.data(), &len));
    EXPECT_EQ(CV_SYMM_IDLE, static_cast<CSoftSymmBase*>(e.get())->GetState());
    EXPECT_EQ(0u, e->GetReservedDataSize());
  }
}

TEST(SoftSymm, InPlaceBuffersWithHeldBytes) {
  const Bytes plain = Random(300);
  const Bytes want = Oracle(CV_ALGID_3DES, CV_MODE_CBC, false, true, Bytes(plain.begin(), plain.begin() + 296));
  EnginePtr e = Engine(CV_ALGID_3DES, CV_MODE_CBC, CV_PADDING_NONE);
  ASSERT_EQ(CVR_OK, e->EncryptInit());
  Bytes buf = plain;
  uint32_t len = 300;
  ASSERT_EQ(CVR_OK, e->EncryptUpdate(buf.data(), 5, buf.data(), &len));  // 5 held
  len = 300;
  ASSERT_EQ(CVR_OK, e->EncryptUpdate(buf.data() + 5, 291, buf.data(), &len));
  ASSERT_EQ(296u, len);
  EXPECT_EQ(want, Bytes(buf.begin(), buf.begin() + 296));
  // Keep-back decryption in place.
  ASSERT_EQ(CVR_OK, e->DecryptInit());
  Bytes c = want;
  len = 296;
  ASSERT_EQ(CVR_OK, e->DecryptUpdate(c.data(), 3, c.data(), &len, 1));
  len = 296;
  ASSERT_EQ(CVR_OK, e->DecryptUpdate(c.data() + 3, 293, c.data(), &len, 1));
  ASSERT_EQ(296u, len);
  EXPECT_EQ(Bytes(plain.begin(), plain.begin() + 296), c);
}

TEST(SoftSymm, StateTable) {
  struct Row {
    const char* what;
    uint32_t padding;
    std::function<CVRV(ISymmBase*)> op;
    CVRV rv;
    uint32_t stateAfter;
  };
  BYTE out[64] = {};
  uint32_t len = 0;
  const BYTE in[24] = {1};
  auto enc = [](ISymmBase* e) { return e->EncryptInit(); };
  auto dec = [](ISymmBase* e) { return e->DecryptInit(); };
  const Row rows[] = {
      {"update without init", 0, [&](ISymmBase* e) { return len = 64, e->EncryptUpdate(in, 8, out, &len); },
       CVR_KEY_OPERATION_NOT_INITIALIZED, CV_SYMM_IDLE},
      {"decrypt update after encrypt init", 0,
       [&](ISymmBase* e) { return enc(e) ?: (len = 64, e->DecryptUpdate(in, 8, out, &len, 0)); },
       CVR_KEY_OPERATION_NOT_INITIALIZED, CV_SYMM_IDLE},
      {"one call after an update", 0,
       [&](ISymmBase* e) {
         return enc(e) ?: (len = 64, e->EncryptUpdate(in, 8, out, &len)) ?: (len = 64, e->Encrypt(in, 8, out, &len));
       },
       CVR_KEY_OPERATION_NOT_INITIALIZED, CV_SYMM_IDLE},
      {"12 bytes in one call, no padding", 0,
       [&](ISymmBase* e) { return enc(e) ?: (len = 64, e->Encrypt(in, 12, out, &len)); }, CVR_BLOCK_NOT_ALIGNED,
       CV_SYMM_IDLE},
      {"12 bytes decrypted in one call", 1,
       [&](ISymmBase* e) { return dec(e) ?: (len = 64, e->Decrypt(in, 12, out, &len)); }, CVR_BLOCK_NOT_ALIGNED,
       CV_SYMM_IDLE},
      {"empty one call with padding", 1,
       [&](ISymmBase* e) { return enc(e) ?: (len = 64, e->Encrypt(in, 0, out, &len)); }, CVR_INVALID_PARAMETER,
       CV_SYMM_IDLE},
      {"final with 5 unaligned bytes, no padding", 0,
       [&](ISymmBase* e) {
         return enc(e) ?: (len = 64, e->EncryptUpdate(in, 5, out, &len)) ?: e->EncryptFinal(out, &len);
       },
       CVR_DATA_INVALID, CV_SYMM_IDLE},
      {"length query", 1, [&](ISymmBase* e) { return enc(e) ?: e->Encrypt(in, 12, nullptr, &len); }, CVR_OK,
       CV_SYMM_ENC_INIT},
      {"update", 0, [&](ISymmBase* e) { return dec(e) ?: (len = 64, e->DecryptUpdate(in, 16, out, &len, 0)); }, CVR_OK,
       CV_SYMM_DECRYPTING},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    EnginePtr e = Engine(CV_ALGID_DES, CV_MODE_CBC, r.padding);
    EXPECT_EQ(r.rv, r.op(e.get()));
    EXPECT_EQ(r.stateAfter, static_cast<CSoftSymmBase*>(e.get())->GetState());
  }
  EXPECT_EQ(16u, len);  // the length query: 12 bytes with padding make two blocks
}

TEST(SoftSymm, KeysParametersAndFactory) {
  EnginePtr e(ISymmBase::CreateISymmBase(CV_ALGID_3DES));
  ASSERT_TRUE(e);
  EXPECT_FALSE(e->IsKeySet());
  EXPECT_EQ(CVR_KEY_OPERATION_NOT_INITIALIZED, e->EncryptInit());
  BYTE buf[32];
  uint32_t len = 32;
  EXPECT_EQ(CVR_KEY_OPERATION_NOT_INITIALIZED, e->GetKey(buf, &len));
  EXPECT_EQ(CVR_INVALID_PARAMETER, e->SetKey(CV_ALGID_3DES, nullptr));
  EXPECT_EQ(CVR_ALG_NOT_SUPPORTED, e->SetKey(CV_ALGID_SM4, kKey));
  ASSERT_EQ(CVR_OK, e->SetKey(CV_ALGID_3DES, kKey));
  EXPECT_EQ(24u, e->GetKeyLen());
  EXPECT_EQ(8u, e->GetBlockLen());
  len = 23;
  EXPECT_EQ(CVR_BUFFER_TOO_SMALL, e->GetKey(buf, &len));
  EXPECT_EQ(24u, len);
  ASSERT_EQ(CVR_OK, e->GetKey(buf, &len));
  EXPECT_EQ(Bytes(kKey, kKey + 24), Bytes(buf, buf + 24));
  // Parameter values out of range, and OFB, which the software engine does not offer.
  EXPECT_EQ(CVR_INVALID_PARAMETER, e->SetPaddingType(4));
  EXPECT_EQ(CVR_INVALID_PARAMETER, e->SetMode(0));
  EXPECT_EQ(CVR_INVALID_PARAMETER, e->SetMode(4));
  EXPECT_EQ(CVR_NOT_SUPPORTED, e->SetMode(CV_MODE_OFB));
  EXPECT_EQ(CV_MODE_ECB, e->GetMode());
  EXPECT_EQ(CVR_INVALID_PARAMETER, e->SetIV(kIV, 33));
  EXPECT_EQ(CVR_INVALID_PARAMETER, e->SetIV(nullptr, 8));
  ASSERT_EQ(CVR_OK, e->SetIV(kIV, 8));
  len = 32;
  ASSERT_EQ(CVR_OK, e->GetIV(buf, &len));
  EXPECT_EQ(8u, len);
  EXPECT_EQ(Bytes(kIV, kIV + 8), Bytes(buf, buf + 8));
  len = 7;
  EXPECT_EQ(CVR_BUFFER_TOO_SMALL, e->GetIV(buf, &len));
  EXPECT_EQ(CVR_INVALID_PARAMETER, e->GetIV(nullptr, &len));
  // Destroying forgets key and IV alike.
  ASSERT_EQ(CVR_OK, e->DestroyKey());
  EXPECT_FALSE(e->IsKeySet());
  EXPECT_EQ(CV_SYMM_NONE, e->GetIVLen());
  EXPECT_EQ(CVR_KEY_OPERATION_NOT_INITIALIZED, e->GetIV(buf, &len));
  // Token algorithms need the token layer's maker; others have no engine.
  for (stdAlgID alg : {0x104u, 0x10Cu, 0x201u, 0u}) EXPECT_EQ(nullptr, ISymmBase::CreateISymmBase(alg));
}

}  // namespace

#pragma once
// Shared by the cipher-engine tests: OpenSSL's answer for an engine's algorithm and mode, and
// drivers that run data through an engine in one call or in split update calls, asking for every
// length first.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "CVCrypto/ISymmBase.h"

namespace symmtest {

using Bytes = std::vector<uint8_t>;

struct EngineDeleter {
  void operator()(ISymmBase* p) const { p->Release(); }
};
using EnginePtr = std::unique_ptr<ISymmBase, EngineDeleter>;

inline Bytes Random(size_t n) {
  Bytes b(n);
  if (n) RAND_bytes(b.data(), static_cast<int>(n));
  return b;
}

// OpenSSL's cipher of the same algorithm: single DES as three-key triple DES with equal keys; the
// token's ciphers 0x109 and 0x10B as the simulator's stand-ins (ARIA-128 and AES-128).
inline Bytes Oracle(stdAlgID alg, uint32_t mode, bool pad, bool encrypt, const Bytes& key, const Bytes& iv,
                    const Bytes& in) {
  Bytes k = key;
  const char* base = "DES-EDE3";
  switch (alg) {
    case CV_ALGID_DES:
      k = Bytes(key.begin(), key.begin() + 8);
      k.insert(k.end(), key.begin(), key.begin() + 8);
      k.insert(k.end(), key.begin(), key.begin() + 8);
      break;
    case CV_ALGID_3DES_112:
      base = "DES-EDE";
      break;
    case CV_ALGID_TOKEN_CIPHER5:
      base = "ARIA-128";
      break;
    case CV_ALGID_SM4:
      base = "SM4";
      break;
    case CV_ALGID_TOKEN_CIPHER3:
      base = "AES-128";
      break;
    default:
      break;
  }
  std::string name = base;
  name += mode == CV_MODE_CBC ? "-CBC" : mode == CV_MODE_OFB ? "-OFB" : "-ECB";
  if (alg == CV_ALGID_3DES_112 && mode == CV_MODE_ECB) name = "DES-EDE-ECB";
  EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, name.c_str(), nullptr);
  EXPECT_NE(nullptr, c) << name;
  if (!c) return {};
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_CipherInit_ex(ctx, c, nullptr, k.data(), mode == CV_MODE_ECB ? nullptr : iv.data(), encrypt);
  EVP_CIPHER_CTX_set_padding(ctx, pad);
  Bytes out(in.size() + 32);
  int n1 = 0, n2 = 0;
  EVP_CipherUpdate(ctx, out.data(), &n1, in.data(), static_cast<int>(in.size()));
  EXPECT_EQ(1, EVP_CipherFinal_ex(ctx, out.data() + n1, &n2));
  EVP_CIPHER_CTX_free(ctx);
  EVP_CIPHER_free(c);
  out.resize(static_cast<size_t>(n1 + n2));
  return out;
}

// Pieces of `total` bytes in the lengths of the pattern, repeated.
inline std::vector<uint32_t> Split(uint32_t total, const std::vector<uint32_t>& pattern) {
  std::vector<uint32_t> pieces;
  for (size_t i = 0; total > 0; ++i) {
    const uint32_t p = std::min(total, pattern[i % pattern.size()]);
    pieces.push_back(p);
    total -= p;
  }
  return pieces;
}

// Buffers are never empty: a null output would be a length query.
inline Bytes EncryptSplit(ISymmBase* e, const Bytes& in, const std::vector<uint32_t>& pieces) {
  Bytes out;
  EXPECT_EQ(CVR_OK, e->EncryptInit());
  size_t pos = 0;
  for (uint32_t piece : pieces) {
    uint32_t len = 0;
    EXPECT_EQ(CVR_OK, e->EncryptUpdate(in.data() + pos, piece, nullptr, &len));
    Bytes part(len + 1);
    EXPECT_EQ(CVR_OK, e->EncryptUpdate(in.data() + pos, piece, part.data(), &len));
    part.resize(len);
    out.insert(out.end(), part.begin(), part.end());
    pos += piece;
  }
  uint32_t len = 0;
  EXPECT_EQ(CVR_OK, e->EncryptFinal(nullptr, &len));
  Bytes last(len + 1);
  EXPECT_EQ(CVR_OK, e->EncryptFinal(last.data(), &len));
  last.resize(len);
  out.insert(out.end(), last.begin(), last.end());
  return out;
}

inline Bytes DecryptSplit(ISymmBase* e, const Bytes& in, const std::vector<uint32_t>& pieces, uint32_t keep) {
  Bytes out;
  EXPECT_EQ(CVR_OK, e->DecryptInit());
  size_t pos = 0;
  for (uint32_t piece : pieces) {
    uint32_t len = 0;
    EXPECT_EQ(CVR_OK, e->DecryptUpdate(in.data() + pos, piece, nullptr, &len, keep));
    Bytes part(len + 1);
    EXPECT_EQ(CVR_OK, e->DecryptUpdate(in.data() + pos, piece, part.data(), &len, keep));
    part.resize(len);
    out.insert(out.end(), part.begin(), part.end());
    pos += piece;
  }
  // The provider's final takes its data in the output buffer; here none is left.
  uint32_t len = 0;
  if (keep) {
    EXPECT_EQ(CVR_OK, e->DecryptFinal(nullptr, &len, keep));
  }
  Bytes last(len + 1);
  EXPECT_EQ(CVR_OK, e->DecryptFinal(last.data(), &len, keep));
  last.resize(len);
  out.insert(out.end(), last.begin(), last.end());
  return out;
}

inline Bytes OneCall(ISymmBase* e, bool encrypt, const Bytes& in, CVRV* pRv = nullptr) {
  CVRV rv = encrypt ? e->EncryptInit() : e->DecryptInit();
  uint32_t len = 0;
  if (rv == CVR_OK)
    rv = encrypt ? e->Encrypt(in.data(), static_cast<uint32_t>(in.size()), nullptr, &len)
                 : e->Decrypt(in.data(), static_cast<uint32_t>(in.size()), nullptr, &len);
  Bytes out(len + 1);
  if (rv == CVR_OK)
    rv = encrypt ? e->Encrypt(in.data(), static_cast<uint32_t>(in.size()), out.data(), &len)
                 : e->Decrypt(in.data(), static_cast<uint32_t>(in.size()), out.data(), &len);
  if (pRv)
    *pRv = rv;
  else
    EXPECT_EQ(CVR_OK, rv);
  out.resize(rv == CVR_OK ? len : 0);
  return out;
}

}  // namespace symmtest

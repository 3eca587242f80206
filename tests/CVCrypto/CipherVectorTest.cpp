// Published known answers for DES, triple DES and SM4, run through the dispatch one-shot, in place,
// split over two calls that continue one chain, and back; the SM4 ones also through the SM4 functions
// of the key derivation.
#include <gtest/gtest.h>

#include <vector>

#include "CVCrypto/CipherVectorFile.h"
#include "CVCrypto/HashVectorFile.h"
#include "CVCrypto/Sm4Func.h"
#include "CVCrypto/SymmCipher.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct Mode {
  stdAlgID alg;
  bool cbc;
};

bool ModeOf(const std::string& section, Mode* mode) {
  if (section == "DES-ECB")
    *mode = {CV_ALGID_DES, false};
  else if (section == "DES-CBC")
    *mode = {CV_ALGID_DES, true};
  else if (section == "DES-EDE3-ECB")
    *mode = {CV_ALGID_3DES, false};
  else if (section == "SM4-ECB")
    *mode = {CV_ALGID_SM4, false};
  else if (section == "SM4-CBC")
    *mode = {CV_ALGID_SM4, true};
  else
    return false;
  return true;
}

// Runs the dispatch over data[from, to) with the vector buffer iv (null for ECB), in place.
CVRV Run(bool encrypt, stdAlgID alg, const Bytes& key, Bytes& data, size_t from, size_t to, uint8_t* iv) {
  uint32_t keyLen = static_cast<uint32_t>(key.size()), len = static_cast<uint32_t>(to - from);
  return encrypt ? SymmEncrypt(&alg, key.data(), &keyLen, data.data() + from, &len, data.data() + from, iv)
                 : SymmDecrypt(&alg, key.data(), &keyLen, data.data() + from, &len, data.data() + from, iv);
}

// One direction of a vector: from -> to, checked one-shot out of place, in place, and split at every
// block boundary; in CBC the vector buffer must end as the last ciphertext block.
void CheckDirection(bool encrypt, const Mode& m, const CipherVector& v, const Bytes& from, const Bytes& to) {
  const size_t block = m.alg == CV_ALGID_SM4 ? 16 : 8;
  const Bytes lastCipher(v.out.end() - block, v.out.end());
  // Out of place.
  {
    Bytes out(from.size(), 0xEE), iv = v.iv;
    stdAlgID alg = m.alg;
    uint32_t keyLen = static_cast<uint32_t>(v.key.size()), len = static_cast<uint32_t>(from.size());
    CVRV rv =
        encrypt ? SymmEncrypt(&alg, v.key.data(), &keyLen, from.data(), &len, out.data(), m.cbc ? iv.data() : nullptr)
                : SymmDecrypt(&alg, v.key.data(), &keyLen, from.data(), &len, out.data(), m.cbc ? iv.data() : nullptr);
    ASSERT_EQ(rv, CVR_OK);
    EXPECT_EQ(BytesToHex(out), BytesToHex(to)) << "out of place";
    if (m.cbc) {
      EXPECT_EQ(BytesToHex(iv), BytesToHex(lastCipher));
    }
  }
  // In place, in two calls split at every block boundary (0 and the full length included).
  for (size_t split = 0; split <= from.size(); split += block) {
    Bytes data = from, iv = v.iv;
    uint8_t* pIV = m.cbc ? iv.data() : nullptr;
    ASSERT_EQ(Run(encrypt, m.alg, v.key, data, 0, split, pIV), CVR_OK);
    ASSERT_EQ(Run(encrypt, m.alg, v.key, data, split, data.size(), pIV), CVR_OK);
    EXPECT_EQ(BytesToHex(data), BytesToHex(to)) << "in place, split at " << split;
    if (m.cbc) {
      EXPECT_EQ(BytesToHex(iv), BytesToHex(lastCipher)) << "split at " << split;
    }
  }
}

void CheckThroughDispatch(const std::string& file) {
  for (const CipherVector& v : LoadCipherVectors(file)) {
    SCOPED_TRACE(file + ":" + std::to_string(v.line) + " [" + v.section + "]");
    Mode m;
    if (v.section == "DES-ITER") {
      // x(i+1) = E(x(i), x(i)) for even i, D(x(i), x(i)) for odd i.
      Bytes x = v.in;
      for (long i = 0; i < v.iterations; ++i) {
        Bytes key = x;
        ASSERT_EQ(Run(i % 2 == 0, CV_ALGID_DES, key, x, 0, x.size(), nullptr), CVR_OK);
      }
      EXPECT_EQ(BytesToHex(x), BytesToHex(v.out));
      continue;
    }
    if (!ModeOf(v.section, &m)) continue;  // a mode the dispatch does not offer (SM4-OFB)
    if (v.iterations > 1) {
      Bytes x = v.in;
      for (long i = 0; i < v.iterations; ++i) ASSERT_EQ(Run(true, m.alg, v.key, x, 0, x.size(), nullptr), CVR_OK);
      EXPECT_EQ(BytesToHex(x), BytesToHex(v.out));
      for (long i = 0; i < v.iterations; ++i) ASSERT_EQ(Run(false, m.alg, v.key, x, 0, x.size(), nullptr), CVR_OK);
      EXPECT_EQ(BytesToHex(x), BytesToHex(v.in));
      continue;
    }
    CheckDirection(true, m, v, v.in, v.out);
    CheckDirection(false, m, v, v.out, v.in);
  }
}

TEST(CipherVectors, DesAndTripleDesThroughDispatch) { CheckThroughDispatch("crypto/des.txt"); }

TEST(CipherVectors, Sm4ThroughDispatch) { CheckThroughDispatch("crypto/sm4.txt"); }

TEST(CipherVectors, Sm4ThroughDerivationFunctions) {
  int checked = 0;
  for (const CipherVector& v : LoadCipherVectors("crypto/sm4.txt")) {
    SCOPED_TRACE("sm4.txt:" + std::to_string(v.line) + " [" + v.section + "]");
    const size_t n = v.in.size();
    Bytes out(n, 0xEE), back(n, 0xEE);
    if (v.section == "SM4-ECB" && v.iterations == 1) {
      ASSERT_EQ(SM4_ECBEncrypt(v.key.data(), v.in.data(), n, out.data()), 0);
      ASSERT_EQ(SM4_ECBDecrypt(v.key.data(), out.data(), n, back.data()), 0);
      uint8_t block[16], blockBack[16];
      ASSERT_EQ(SM4_EncryptBlock(v.key.data(), v.in.data(), block), 0);
      ASSERT_EQ(SM4_DecryptBlock(v.key.data(), block, blockBack), 0);
      EXPECT_EQ(BytesToHex(block, 16), BytesToHex(v.out.data(), 16));
      EXPECT_EQ(BytesToHex(blockBack, 16), BytesToHex(v.in.data(), 16));
    } else if (v.section == "SM4-CBC") {
      ASSERT_EQ(n, 32u);
      ASSERT_EQ(SM4_CBCEncrypt2(v.key.data(), v.iv.data(), v.in.data(), out.data()), 0);
      ASSERT_EQ(SM4_CBCDecrypt(v.key.data(), v.iv.data(), out.data(), n, back.data()), 0);
    } else if (v.section == "SM4-OFB") {
      ASSERT_EQ(SM4_OFB(v.key.data(), v.iv.data(), v.in.data(), n, out.data()), 0);
      ASSERT_EQ(SM4_OFB(v.key.data(), v.iv.data(), out.data(), n, back.data()), 0);
      // Every prefix, the partial last blocks included, is the prefix of the full answer.
      for (size_t len = 1; len < n; ++len) {
        Bytes part(len);
        ASSERT_EQ(SM4_OFB(v.key.data(), v.iv.data(), v.in.data(), len, part.data()), 0);
        EXPECT_EQ(BytesToHex(part), BytesToHex(v.out.data(), len)) << "length " << len;
      }
    } else {
      continue;
    }
    EXPECT_EQ(BytesToHex(out), BytesToHex(v.out));
    EXPECT_EQ(BytesToHex(back), BytesToHex(v.in));
    ++checked;
  }
  EXPECT_EQ(checked, 4);
}

}  // namespace

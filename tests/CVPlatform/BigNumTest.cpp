// The big-number facade: byte conversions and the operations the software RSA relies on.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "CVPlatform/BigNum.h"

using namespace cvplatform;

namespace {

struct BnDeleter {
  void operator()(BigNum* a) const { BnFree(a); }
};
using Bn = std::unique_ptr<BigNum, BnDeleter>;

Bn Num(uint32_t w, bool secret = false) {
  Bn a(BnNew(secret));
  EXPECT_TRUE(BnSetWord(a.get(), w));
  return a;
}

uint32_t Word(const BigNum* a) {
  uint8_t b[4];
  EXPECT_TRUE(BnGetBytes(a, b, 4));
  return (uint32_t(b[0]) << 24) | (uint32_t(b[1]) << 16) | (uint32_t(b[2]) << 8) | b[3];
}

}  // namespace

TEST(BigNum, BytesAreBigEndianAndRightAligned) {
  Bn a(BnNew(false));
  const uint8_t in[] = {0x00, 0x00, 0x01, 0x02, 0x03};
  ASSERT_TRUE(BnSetBytes(a.get(), in, sizeof(in)));
  EXPECT_EQ(17u, BnNumBits(a.get()));
  std::vector<uint8_t> out(6, 0xCC);
  ASSERT_TRUE(BnGetBytes(a.get(), out.data(), 6));
  EXPECT_EQ((std::vector<uint8_t>{0, 0, 0, 1, 2, 3}), out);
  uint8_t tooSmall[2];
  EXPECT_FALSE(BnGetBytes(a.get(), tooSmall, 2));
  ASSERT_TRUE(BnSetBytes(a.get(), in, 0));
  EXPECT_TRUE(BnIsZero(a.get()));
}

TEST(BigNum, ArithmeticAndExponentiation) {
  Bn r(BnNew(false)), s(BnNew(true));
  // 4^13 mod 497 = 445, both exponentiations.
  ASSERT_TRUE(BnModExp(r.get(), Num(4).get(), Num(13).get(), Num(497).get()));
  EXPECT_EQ(445u, Word(r.get()));
  ASSERT_TRUE(BnModExpConstTime(s.get(), Num(4).get(), Num(13, true).get(), Num(497, true).get()));
  EXPECT_EQ(445u, Word(s.get()));
  // An even modulus is not for Montgomery.
  EXPECT_FALSE(BnModExp(r.get(), Num(4).get(), Num(13).get(), Num(496).get()));

  ASSERT_TRUE(BnModInverse(r.get(), Num(3).get(), Num(11).get()));
  EXPECT_EQ(4u, Word(r.get()));
  EXPECT_FALSE(BnModInverse(r.get(), Num(4).get(), Num(8).get()));
  EXPECT_FALSE(BnMod(r.get(), Num(4).get(), Num(0).get()));

  ASSERT_TRUE(BnSub(r.get(), Num(3).get(), Num(5).get()));
  EXPECT_TRUE(BnIsNegative(r.get()));
  uint8_t b[4];
  EXPECT_FALSE(BnGetBytes(r.get(), b, 4));
  ASSERT_TRUE(BnMod(r.get(), r.get(), Num(7).get()));  // -2 mod 7
  EXPECT_EQ(5u, Word(r.get()));
  ASSERT_TRUE(BnModMul(r.get(), Num(6).get(), Num(5).get(), Num(7).get()));
  EXPECT_EQ(2u, Word(r.get()));
  ASSERT_TRUE(BnGcd(r.get(), Num(12).get(), Num(18).get()));
  EXPECT_EQ(6u, Word(r.get()));
}

TEST(BigNum, GeneratedPrimesHaveTheirSizeAndDiffer) {
  Bn p(BnNew(true)), q(BnNew(true)), g(BnNew(false));
  ASSERT_TRUE(BnGeneratePrime(p.get(), 256));
  ASSERT_TRUE(BnGeneratePrime(q.get(), 256));
  EXPECT_EQ(256u, BnNumBits(p.get()));
  EXPECT_NE(0, BnCmp(p.get(), q.get()));
  ASSERT_TRUE(BnGcd(g.get(), p.get(), q.get()));
  EXPECT_TRUE(BnIsOne(g.get()));
}

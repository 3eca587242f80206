// The algorithm-identifier maps in both directions, with the pairs that do not round-trip.
#include <gtest/gtest.h>

#include "CVCrypto/AlgID.h"

namespace {

TEST(AlgID, CryptoApiMapBothWays) {
  const struct {
    stdAlgID alg;
    ALG_ID calg;
  } rows[] = {{0x101, 0x6601}, {0x102, 0x6609}, {0x103, 0x6603}, {0x109, 0x6681}, {0x10A, 0x6684},
              {0x403, 0x8003}, {0x404, 0x8008}, {0x405, 0x8083}, {0x406, 0x8004}, {0x407, 0x800C}};
  for (const auto& r : rows) {
    EXPECT_EQ(CalgToAlgId(&r.calg), r.alg) << std::hex << r.calg;
    EXPECT_EQ(AlgIdToCalg(&r.alg), r.calg) << std::hex << r.alg;
  }
  // Identifiers without an ALG_ID, and ALG_IDs outside the table (RC2, RC4, the RSA classes).
  for (stdAlgID alg : {0x000u, 0x10Bu, 0x10Cu, 0x201u, 0x202u, 0x203u, 0x401u, 0x408u, 0xFFFFFFFFu})
    EXPECT_EQ(AlgIdToCalg(&alg), 0u) << std::hex << alg;
  for (ALG_ID calg : {0x0000u, 0x6602u, 0x6801u, 0x2400u, 0xA400u, 0x8009u, 0x6610u})
    EXPECT_EQ(CalgToAlgId(&calg), 0u) << std::hex << calg;
  EXPECT_EQ(CalgToAlgId(nullptr), 0u);
  EXPECT_EQ(AlgIdToCalg(nullptr), 0u);
}

TEST(AlgID, CardByteMapBothWaysWithItsExceptions) {
  const struct {
    stdAlgID alg;
    BYTE card;
    stdAlgID back;  // what the card byte reads back as
  } rows[] = {{0x101, 0x00, 0x101}, {0x102, 0x02, 0x103}, {0x103, 0x02, 0x103}, {0x109, 0x05, 0x109},
              {0x10A, 0x06, 0x10A}, {0x10B, 0x03, 0x000}, {0x201, 0xA1, 0x201}, {0x202, 0xA2, 0x202},
              {0x203, 0xA4, 0x203}, {0x403, 0x21, 0x403}, {0x405, 0x22, 0x405}, {0x406, 0x11, 0x406},
              {0x407, 0x12, 0x407}};
  for (const auto& r : rows) {
    EXPECT_EQ(AlgIdToCardAlg(&r.alg), r.card) << std::hex << r.alg;
    EXPECT_EQ(CardAlgToAlgId(&r.card), r.back) << std::hex << int(r.card);
  }
  // No card byte: the same answer as DES.
  for (stdAlgID alg : {0x000u, 0x10Cu, 0x404u, 0x401u, 0x104u})
    EXPECT_EQ(AlgIdToCardAlg(&alg), 0x00) << std::hex << alg;
  for (BYTE card : {0x01, 0x03, 0x04, 0xA3, 0x10, 0x23, 0xFF})
    EXPECT_EQ(CardAlgToAlgId(&card), 0u) << std::hex << int(card);
  EXPECT_EQ(AlgIdToCardAlg(nullptr), 0x00);
  EXPECT_EQ(CardAlgToAlgId(nullptr), 0u);
}

}  // namespace

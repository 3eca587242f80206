// Commands that no part of the host's system sends but its device layer offers: the external
// authentication (with and without a MAC), the key-value writes (plain and enciphered under the
// card maker's key-write key) and the erase of the application area, each computed here with OpenSSL.
#include <gtest/gtest.h>

#include "CardHost.h"

using namespace cardhost;
using tokensim::CardEngine;
using tokensim::CardOptions;

namespace {

// 00 82 00 id 0C: E_K(R) and MAC4 over the header with P3 08 and the cryptogram.
Bytes AuthWithMac(uint8_t id, const Bytes& key, const Bytes& r) {
  Bytes apdu = Cat(Bytes{0x00, 0x82, 0x00, id, 0x08}, Des3(key, true, r));
  apdu = Cat(apdu, Mac4(key, r, apdu));
  apdu[4] = 0x0C;
  return apdu;
}

Bytes AuthRaw(uint8_t id, const Bytes& key, const Bytes& r) {
  return Cat(Bytes{0x80, 0x82, 0x00, id, 0x08}, Des3(key, true, r));
}

TEST(TokensimMaintenance, EraseNeedsTheMakersExternalAuthentication) {
  CardEngine card{CardOptions()};
  Host h(card);
  const Bytes d60 = BuiltinLineKey(0x60);
  h.CreateApp("11111111", 5, "22222222", 3, Bytes(16, 0x70));
  ASSERT_EQ(h.Select(0x3F00), 0x9000);
  ASSERT_EQ(h.CreateEF(0x00, 0xEF05, 0x0010), 0x9000);
  ASSERT_EQ(h.Select(0x000A), 0x9000);
  ASSERT_EQ(h.SendSw("00D6000003414243"), 0x9000);

  EXPECT_EQ(h.SendSw("800E000000"), 0x6982);  // not authenticated
  EXPECT_EQ(h.SendSw("0082000108"
                     "0000000000000000"),
            0x6700);
  EXPECT_EQ(Sw(h.Send(AuthWithMac(0x01, d60, Bytes(8, 0)))), 0x6985);  // no challenge
  // A wrong key, then a wrong MAC under the right cryptogram: 63 00, no tries counted.
  EXPECT_EQ(Sw(h.Send(AuthWithMac(0x01, Bytes(16, 0x60), h.Challenge()))), 0x6300);
  Bytes r = h.Challenge();
  Bytes bad = AuthWithMac(0x01, d60, r);
  bad.back() ^= 0x01;
  EXPECT_EQ(Sw(h.Send(bad)), 0x6300);
  EXPECT_EQ(h.SendSw("800E000000"), 0x6982);
  EXPECT_EQ(Sw(h.Send(AuthWithMac(0x07, d60, h.Challenge()))), 0x6A88);  // no such key

  // Authenticated, a DF select drops it again.
  ASSERT_EQ(Sw(h.Send(AuthWithMac(0x01, d60, h.Challenge()))), 0x9000);
  ASSERT_EQ(h.Select(0x3F00), 0x9000);
  EXPECT_EQ(h.SendSw("800E000000"), 0x6982);
  ASSERT_EQ(Sw(h.Send(AuthWithMac(0x01, d60, h.Challenge()))), 0x9000);
  ASSERT_EQ(h.SendSw("800E000000"), 0x9000);
  EXPECT_EQ(h.Select(0xDF01), 0x6A82);
  EXPECT_EQ(h.Select(0xEF05), 0x6A82);
  EXPECT_EQ(ToHex(Data(h.Send("80A6000002"))), "3F00");
  ASSERT_EQ(h.Select(0x000A), 0x9000);
  EXPECT_EQ(ToHex(Data(h.Send("00B0000003"))), "414243");  // the two master-file EFs stay
  EXPECT_EQ(h.Select(0x0001), 0x9000);
  EXPECT_EQ(h.SendSw("800E000000"), 0x6982);  // the authentication was used by the erase
  // The application can be made again, and the maker's key still authenticates.
  h.CreateApp("11111111", 5, "22222222", 3, Bytes(16, 0x70));
  ASSERT_EQ(h.Select(0x3F00), 0x9000);
  EXPECT_EQ(Sw(h.Send(AuthWithMac(0x01, d60, h.Challenge()))), 0x9000);
}

TEST(TokensimMaintenance, KeyValueWritesAndTheRawAuthentication) {
  CardEngine card{CardOptions()};
  Host h(card);
  h.CreateApp("11111111", 5, "22222222", 3, Bytes(16, 0x70));
  ASSERT_EQ(h.Select(0xDF01), 0x9000);
  // The application's external-authentication key (39, 00) as application creation wrote it.
  EXPECT_EQ(Sw(h.Send(AuthRaw(0x00, Bytes(16, 0x40), h.Challenge()))), 0x9000);
  EXPECT_EQ(Sw(h.Send(AuthRaw(0x00, Bytes(16, 0x42), h.Challenge()))), 0x6300);
  EXPECT_EQ(h.SendSw("8082000004"
                     "01020304"),
            0x6700);

  // Plain: a 16-byte key, and an 8-byte DES key kept as K || K.
  const Bytes k16 = Hex("00112233445566778899AABBCCDDEEFF"), k8 = Hex("0123456789ABCDEF");
  ASSERT_EQ(Sw(h.Send(Cat(Hex("80D43F0010"), k16))), 0x9000);
  EXPECT_EQ(Sw(h.Send(AuthRaw(0x00, Bytes(16, 0x40), h.Challenge()))), 0x6300);
  EXPECT_EQ(Sw(h.Send(AuthRaw(0x00, k16, h.Challenge()))), 0x9000);
  ASSERT_EQ(Sw(h.Send(Cat(Hex("80D43F0008"), k8))), 0x9000);
  EXPECT_EQ(Sw(h.Send(AuthRaw(0x00, Cat(k8, k8), h.Challenge()))), 0x9000);

  // Enciphered under the maker's key-write key: DES under its first half for 8 bytes, two-key
  // triple DES for 16.
  const Bytes d50 = BuiltinLineKey(0x50);
  const Bytes half(d50.begin(), d50.begin() + 8);
  ASSERT_EQ(Sw(h.Send(Cat(Hex("80D43C0010"), Des3(d50, true, k16)))), 0x9000);
  EXPECT_EQ(Sw(h.Send(AuthWithMac(0x00, k16, h.Challenge()))), 0x9000);
  ASSERT_EQ(Sw(h.Send(Cat(Hex("80D43C0008"), Des3(Cat(half, half), true, k8)))), 0x9000);
  EXPECT_EQ(Sw(h.Send(AuthRaw(0x00, Cat(k8, k8), h.Challenge()))), 0x9000);

  EXPECT_EQ(h.SendSw("80D43F0003010203"), 0x6700);
  EXPECT_EQ(Sw(h.Send(Cat(Hex("80D43F0510"), k16))), 0x6A88);  // no record (39, 05)
  EXPECT_EQ(Sw(h.Send(Cat(Hex("80D4200010"), k16))), 0x6A86);
  // The written key is persistent state: it survives a reset.
  card.Reset();
  ASSERT_EQ(h.Select(0xDF01), 0x9000);
  EXPECT_EQ(Sw(h.Send(AuthRaw(0x00, Cat(k8, k8), h.Challenge()))), 0x9000);
}

TEST(TokensimMaintenance, AMasterFileMadeByTheHostHoldsTheMakersKeys) {
  CardOptions o;
  o.noMasterFile = true;
  CardEngine card(o);
  Host h(card);
  EXPECT_EQ(h.Select(0x3F00), 0x6A82);
  ASSERT_EQ(h.SendSw("802A0000080102030405060708"), 0x9000);
  ASSERT_EQ(h.SendSw("80E00000183F002000F0F0000000"
                     "315041592E5359532E4444463031"
                     "00"),
            0x9000);
  ASSERT_EQ(h.Select(0x3F00), 0x9000);
  ASSERT_EQ(Sw(h.Send(AuthWithMac(0x01, BuiltinLineKey(0x60), h.Challenge()))), 0x9000);
  EXPECT_EQ(h.SendSw("800E000000"), 0x9000);
}

}  // namespace

// Secure-messaging update and read under the line key (key record 36), against the host
// computation in CardHost, and the session-key import under the same key.
#include <gtest/gtest.h>

#include "CardHost.h"

using namespace cardhost;
using tokensim::CardEngine;
using tokensim::CardOptions;

namespace {

const Bytes kLine = Hex("0123456789ABCDEFFEDCBA9876543210");

class TokensimSecureMessaging : public ::testing::Test {
 protected:
  TokensimSecureMessaging() : card(CardOptions()), host(card) {
    host.CreateApp("11111111", 5, "22222222", 3, kLine);
    EXPECT_EQ(host.Select(0xDF01), 0x9000);
    EXPECT_EQ(host.CreateEF(0x00, 0xEF41, 0x0200), 0x9000);
    EXPECT_EQ(host.CreateEF(0x04, 0xEF11, 0x0400), 0x9000);
  }
  CardEngine card;
  Host host;
};

TEST_F(TokensimSecureMessaging, UpdateWritesTheDecipheredBytesForEveryPaddingCase) {
  ASSERT_EQ(host.Select(0xEF41), 0x9000);
  // 7 bytes: no padding (length byte + 7 = 8); 8 bytes: padded to 16; 128 bytes: Lc 0x8C.
  for (size_t len : {1u, 7u, 8u, 15u, 128u}) {
    Bytes data(len);
    for (size_t i = 0; i < len; ++i) data[i] = static_cast<uint8_t>(0xA0 + i + len);
    ASSERT_EQ(host.SecureUpdate(kLine, 0x40, data), 0x9000) << len;
    EXPECT_EQ(ToHex(Data(host.Send(Bytes{0x00, 0xB0, 0x00, 0x40, static_cast<uint8_t>(len)}))), ToHex(data)) << len;
  }
  EXPECT_EQ(card.Log().back().command.size(), 5u);
  // The 128-byte chunk travelled as 04 D6 00 40 8C.
  bool seen = false;
  for (const auto& e : card.Log())
    if (e.command.size() == 5 + 0x8C && e.command[0] == 0x04 && e.command[4] == 0x8C) seen = true;
  EXPECT_TRUE(seen);
}

TEST_F(TokensimSecureMessaging, UpdateRejectsBadMacMissingChallengeAndWrongKey) {
  ASSERT_EQ(host.Select(0xEF41), 0x9000);
  EXPECT_EQ(host.SecureUpdate(Bytes(16, 0x11), 0, Bytes(5, 1)), 0x6988);
  EXPECT_EQ(host.SendSw("04D600000C 1122334455667788 11223344"), 0x6985);
  // A correct MAC over a tampered cipher text is still refused (the MAC covers it).
  Bytes r = host.Challenge();
  Bytes c = Des3(kLine, true, Hex("0301020380000000"));
  Bytes apdu = Cat(Hex("04D6000008"), c);
  apdu = Cat(apdu, Mac4(kLine, r, apdu));
  apdu[4] = 0x0C;
  apdu[6] ^= 1;
  EXPECT_EQ(Sw(host.Send(apdu)), 0x6988);
  EXPECT_EQ(ToHex(Data(host.Send("00B0000003"))), "000000");
  // Past the end of the file.
  EXPECT_EQ(host.SecureUpdate(kLine, 0x01FE, Bytes(4, 9)), 0x6B00);
}

TEST_F(TokensimSecureMessaging, PrivateKeyFileTakesSecureUpdateOnlyWithUserPin) {
  ASSERT_EQ(host.Select(0xEF11), 0x9000);
  EXPECT_EQ(host.SecureUpdate(kLine, 0, Bytes(16, 0x55)), 0x6982);
  ASSERT_EQ(host.Verify(0x00, "22222222"), 0x9000);
  ASSERT_EQ(host.Select(0xEF11), 0x9000);
  EXPECT_EQ(host.SecureUpdate(kLine, 0, Bytes(16, 0x55)), 0x9000);
  // Without the strict switch the user PIN is not needed.
  card.SetStrict(false);
  ASSERT_EQ(host.Select(0xDF01), 0x9000);
  ASSERT_EQ(host.Select(0xEF11), 0x9000);
  EXPECT_EQ(host.SecureUpdate(kLine, 0, Bytes(16, 0x56)), 0x9000);
  // Never read back, in plain or under secure messaging.
  uint16_t sw = 0;
  EXPECT_TRUE(host.SecureRead(kLine, 0, 16, sw).empty());
  EXPECT_EQ(sw, 0x6982);
  EXPECT_EQ(host.SendSw("00B0000010"), 0x6982);
}

TEST_F(TokensimSecureMessaging, SecureReadEnciphersAndMacsTheFile) {
  ASSERT_EQ(host.Select(0xEF41), 0x9000);
  Bytes data(32);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7);
  Bytes upd = Cat(Hex("00D6001020"), data);
  ASSERT_EQ(Sw(host.Send(upd)), 0x9000);
  uint16_t sw = 0;
  EXPECT_EQ(ToHex(host.SecureRead(kLine, 0x10, 0x20, sw)), ToHex(data));
  EXPECT_EQ(sw, 0x9000);
  host.Challenge();
  EXPECT_EQ(host.SendSw("04B0000007"), 0x6700);
  EXPECT_EQ(host.SendSw("04B0000008"), 0x6985);  // the challenge was consumed
  host.Challenge();
  EXPECT_EQ(host.SendSw("04B0020008"), 0x6B00);
}

TEST_F(TokensimSecureMessaging, SessionKeyImportUnderTheLineKey) {
  // 16-byte key, code 06: C = E_L(10 key 80 00*6), Lc 0x19.
  const Bytes key = Hex("00112233445566778899AABBCCDDEEFF");
  Bytes plain = Cat(Bytes{0x10}, key);
  plain.push_back(0x80);
  while (plain.size() % 8) plain.push_back(0);
  Bytes apdu = Cat(Hex("80A0010019 06"), Des3(kLine, true, plain));
  for (int id = 0; id < 3; ++id) EXPECT_EQ(ToHex(host.Send(apdu)), "000" + std::to_string(id) + "9000");
  EXPECT_EQ(Sw(host.Send(apdu)), 0x6A84);  // three slots only
  EXPECT_EQ(host.SendSw("80A0800002 0001"), 0x9000);
  EXPECT_EQ(host.SendSw("80A0800002 0001"), 0x6A88);
  EXPECT_EQ(ToHex(host.Send(apdu)), "00019000");
  // The length byte must match the code: 16 bytes under code 00 (DES, 8) is refused.
  apdu[5] = 0x00;
  EXPECT_EQ(Sw(host.Send(apdu)), 0x6A80);
  apdu[5] = 0x07;
  EXPECT_EQ(Sw(host.Send(apdu)), 0x6A80);
  // The key works: ECB encryption of one block equals SM4 under it.
  ASSERT_EQ(host.SendSw("80A2800005 0000 00 00 00"), 0x9000);
  Bytes block = Hex("000102030405060708090A0B0C0D0E0F");
  EXPECT_EQ(Data(host.Send(Cat(Hex("80A2010010"), block))), Evp("SM4-ECB", key, {}, true, block));
}

}  // namespace

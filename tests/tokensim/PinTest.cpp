// The PIN protocol against the host computation in CardHost: VERIFY, CHANGE, UNBLOCK, the try
// counters and blocking, and the security flags.
#include <gtest/gtest.h>

#include <functional>

#include "CardHost.h"

using namespace cardhost;
using tokensim::CardEngine;
using tokensim::CardOptions;

namespace {

class TokensimPin : public ::testing::Test {
 protected:
  TokensimPin() : card(CardOptions()), host(card) {
    host.CreateApp("11111111", 5, "22222222", 3, Bytes(16, 0x70));
    EXPECT_EQ(host.Select(0xDF01), 0x9000);
  }
  CardEngine card;
  Host host;
};

TEST_F(TokensimPin, VerifyCountsTriesAndBlocks) {
  EXPECT_EQ(ToHex(host.Send("0020000000")), "33009000");
  EXPECT_EQ(host.Verify(0x00, "wrong"), 0x63C2);
  EXPECT_EQ(ToHex(host.Send("0020000000")), "32009000");
  EXPECT_EQ(host.Verify(0x00, "22222222"), 0x9000);
  EXPECT_EQ(ToHex(host.Send("0020000000")), "33009000");  // success restores the maximum
  EXPECT_EQ(host.Verify(0x00, "x"), 0x63C2);
  EXPECT_EQ(host.Verify(0x00, "x"), 0x63C1);
  EXPECT_EQ(host.Verify(0x00, "x"), 0x63C0);
  EXPECT_EQ(host.Verify(0x00, "22222222"), 0x6983);  // blocked, even with the right PIN
  EXPECT_EQ(ToHex(host.Send("0020000000")), "30009000");
  // The SO counter is separate.
  EXPECT_EQ(ToHex(host.Send("0020000100")), "55009000");
}

TEST_F(TokensimPin, VerifyNeedsAFreshChallengeAndExactBytes) {
  // No challenge at all.
  EXPECT_EQ(host.SendSw("042000000C112233445566778811223344"), 0x6985);
  // A replayed command: the challenge is consumed by the first use.
  Bytes k = PinKey("22222222"), r = host.Challenge();
  Bytes apdu = Cat(Hex("0420000008"), Des3(k, true, r));
  apdu = Cat(apdu, Mac4(k, r, apdu));
  apdu[4] = 0x0C;
  EXPECT_EQ(Sw(host.Send(apdu)), 0x9000);
  EXPECT_EQ(Sw(host.Send(apdu)), 0x6985);
  // A right cryptogram with a wrong MAC is a wrong PIN.
  r = host.Challenge();
  apdu = Cat(Hex("0420000008"), Des3(k, true, r));
  apdu = Cat(apdu, Hex("00000000"));
  apdu[4] = 0x0C;
  EXPECT_EQ(Sw(host.Send(apdu)), 0x63C2);
  EXPECT_EQ(host.SendSw("042000020C112233445566778811223344"), 0x6A86);
}

TEST_F(TokensimPin, SecurityFlagsAreVolatile) {
  ASSERT_EQ(host.Verify(0x00, "22222222"), 0x9000);
  ASSERT_EQ(host.CreateEF(0x04, 0xEF11, 0x0400), 0x9000);
  ASSERT_EQ(host.CreateEF(0x00, 0xEF21, 0x0400), 0x9000);
  // The flag opens key generation until a DF select, 80 C2 or a reset.
  struct {
    const char* name;
    std::function<void()> drop;
  } drops[] = {
      {"select DF", [&] { host.Select(0xDF01); }},
      {"clear state", [&] { EXPECT_EQ(host.SendSw("80C2000000"), 0x9000); }},
      {"reset", [&] { card.Reset(); }},
      {"reset command", [&] { EXPECT_EQ(ToHex(host.Send("0000000000")), "3B0214509000"); }},
  };
  for (const auto& d : drops) {
    ASSERT_EQ(host.Select(0xDF01), 0x9000) << d.name;
    ASSERT_EQ(host.Verify(0x00, "22222222"), 0x9000) << d.name;
    EXPECT_EQ(host.SendSw("80CA020002EF11"), 0x6A88) << d.name;  // allowed, but the file is empty
    d.drop();
    EXPECT_EQ(host.SendSw("80CA020002EF11"), 0x6985) << d.name;
  }
  // The SO flag does not open user operations.
  ASSERT_EQ(host.Select(0xDF01), 0x9000);
  ASSERT_EQ(host.Verify(0x01, "11111111"), 0x9000);
  EXPECT_EQ(host.SendSw("80CA020002EF11"), 0x6985);
}

TEST_F(TokensimPin, ChangeReplacesTheKey) {
  EXPECT_EQ(host.Change(0x00, "bad", "33333333"), 0x63C2);
  EXPECT_EQ(host.Change(0x00, "22222222", "33333333"), 0x9000);
  EXPECT_EQ(host.Verify(0x00, "22222222"), 0x63C2);
  EXPECT_EQ(host.Verify(0x00, "33333333"), 0x9000);
  EXPECT_EQ(host.Change(0x01, "11111111", "44444444"), 0x9000);
  EXPECT_EQ(host.Verify(0x01, "44444444"), 0x9000);
}

TEST_F(TokensimPin, UnblockWithSoPin) {
  for (int i = 0; i < 3; ++i) host.Verify(0x00, "x");
  ASSERT_EQ(host.Verify(0x00, "22222222"), 0x6983);
  EXPECT_EQ(host.Unblock("wrong", "55555555"), 0x63C4);  // counts against the SO
  EXPECT_EQ(ToHex(host.Send("0020000100")), "54009000");
  EXPECT_EQ(host.Unblock("11111111", "55555555"), 0x9000);
  EXPECT_EQ(ToHex(host.Send("0020000100")), "55009000");
  EXPECT_EQ(ToHex(host.Send("0020000000")), "33009000");
  EXPECT_EQ(host.Verify(0x00, "55555555"), 0x9000);
}

TEST_F(TokensimPin, WriteKeyNeedsTheKeyFileAndRoom) {
  const std::string rec = "80D4010F15 36F022FF10 00112233445566778899AABBCCDDEEFF";
  EXPECT_EQ(host.SendSw(rec), 0x9000);
  EXPECT_EQ(host.SendSw(rec), 0x9000);  // overwrite
  EXPECT_EQ(host.Select(0x3F00), 0x9000);
  EXPECT_EQ(host.SendSw(rec), 0x6A82);  // no key file in the master file
  EXPECT_EQ(host.Select(0xDF01), 0x9000);
  // The key file holds 768 / 21 = 36 records; 8 are in use.
  int written = 0;
  for (int id = 0x20; id < 0x60; ++id) {
    char apdu[80];
    snprintf(apdu, sizeof(apdu), "80D401%02X1540F022FF10000102030405060708090A0B0C0D0E0F", id);
    if (host.SendSw(apdu) != 0x9000) break;
    ++written;
  }
  EXPECT_EQ(written, 36 - 8);
}

}  // namespace

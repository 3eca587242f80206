// The transport conventions of the card: the reset command, T=0 answers (61 xx, GET RESPONSE,
// 6C xx), the command log, presence and power, and the scripted faults.
#include <gtest/gtest.h>

#include "CardHost.h"

using namespace cardhost;
using tokensim::CardEngine;
using tokensim::CardOptions;
using tokensim::Fault;
using tokensim::FaultKind;

namespace {

TEST(TokensimTransport, ResetCommandAnswersAtrAndClearsSelection) {
  CardEngine card{CardOptions()};
  Host h(card);
  EXPECT_EQ(ToHex(card.Atr()), "3B021450");
  ASSERT_EQ(h.Select(0x0001), 0x9000);
  EXPECT_EQ(ToHex(h.Send("0000000000")), "3B0214509000");
  EXPECT_EQ(h.SendSw("00B0000001"), 0x6986);  // no current EF after the reset
  EXPECT_EQ(h.SendSw("00"), 0x6700);
  EXPECT_EQ(h.SendSw("00A4000003 3F00"), 0x6700);  // P3 disagrees with the data
  EXPECT_EQ(h.SendSw("0077000000"), 0x6D00);
  EXPECT_EQ(h.SendSw("A0A4000000"), 0x6E00);
}

TEST(TokensimTransport, T0ModeUsesGetResponseAndWrongLength) {
  CardOptions o;
  o.t0Mode = true;
  CardEngine card(o);
  Host h(card);
  // A DF select is case 4: the FCI comes through GET RESPONSE.
  Bytes a = h.Send("00A40000023F00");
  ASSERT_EQ(ToHex(a), "6112");
  Bytes fci = h.Send("00C0000010");
  EXPECT_EQ(Sw(fci), 0x6102);  // asked for less: the rest waits
  EXPECT_EQ(Sw(h.Send("00C0000005")), 0x6C02);
  EXPECT_EQ(ToHex(Data(h.Send("00C0000002"))), "3031");
  EXPECT_EQ(h.SendSw("00C0000002"), 0x6985);  // nothing pending
  // Reads past the end answer 6C with the rest; the host repeats with that Le.
  ASSERT_EQ(h.Select(0x0001), 0x9000);
  EXPECT_EQ(h.SendSw("00B000A000"), 0x6C08);
  EXPECT_EQ(Data(h.Send("00B000A008")).size(), 8u);
  EXPECT_EQ(h.SendSw("803401000B"), 0x6C0A);
  // A digest final without data ("80 C0 00 02 00") is no read of 256 bytes: 61 14, the digest
  // through GET RESPONSE. A challenge of exactly Le comes directly.
  ASSERT_EQ(h.SendSw("80C0000000"), 0x9000);
  EXPECT_EQ(h.SendSw("80C0000200"), 0x6114);
  EXPECT_EQ(ToHex(Data(h.Send("00C0000014"))), ToHex(Digest("SHA1", {})));
  EXPECT_EQ(Data(h.Send("0084000008")).size(), 8u);
  card.SetT0Mode(false);
  EXPECT_EQ(Data(h.Send("00B000A000")).size(), 8u);
  ASSERT_EQ(h.SendSw("80C0000000"), 0x9000);
  EXPECT_EQ(ToHex(Data(h.Send("80C0000200"))), ToHex(Digest("SHA1", {})));
}

TEST(TokensimTransport, LogRecordsEveryExchangeAndPresence) {
  CardEngine card{CardOptions()};
  Host h(card);
  h.Send("00A40000023F00");
  card.Remove();
  EXPECT_FALSE(card.IsPresent());
  EXPECT_TRUE(h.Send("00A40000023F00").empty());
  card.Insert();
  EXPECT_TRUE(card.IsPowered());
  card.PowerOff();
  EXPECT_TRUE(h.Send("00A40000023F00").empty());
  card.PowerOn();
  EXPECT_EQ(h.SendSw("00A40000023F00"), 0x9000);
  ASSERT_EQ(card.Log().size(), 4u);
  EXPECT_EQ(ToHex(card.Log()[0].command), "00A40000023F00");
  EXPECT_EQ(Sw(card.Log()[0].response), 0x9000);
  EXPECT_TRUE(card.Log()[1].response.empty());
  card.ClearLog();
  EXPECT_TRUE(card.Log().empty());
}

TEST(TokensimTransport, ScriptedFaultsFireOnTheNthMatchingCommand) {
  CardEngine card{CardOptions()};
  Host h(card);
  // Status word on the second select of 0001 only.
  card.AddFault({FaultKind::StatusWord, Hex("00A40000020001"), 2, 0x6A84, 0});
  EXPECT_EQ(h.Select(0x0001), 0x9000);
  EXPECT_EQ(h.Select(0x3F00), 0x9000);  // does not match, does not count
  EXPECT_EQ(h.Select(0x0001), 0x6A84);
  EXPECT_EQ(h.Select(0x0001), 0x9000);  // fired once
  // Short and over-long answers.
  card.AddFault({FaultKind::ShortAnswer, Hex("00B0"), 1, 0, 2});
  EXPECT_EQ(ToHex(h.Send("00B0000004")), "01009000");
  card.AddFault({FaultKind::LongAnswer, Hex("00B0"), 1, 0, 2});
  EXPECT_EQ(ToHex(h.Send("00B0000003")), "010003EEEE9000");
  // Endless 61 xx: every GET RESPONSE answers more data again.
  card.AddFault({FaultKind::Endless61, Hex("8034"), 1, 0x0010, 0});
  EXPECT_EQ(ToHex(h.Send("803401000A")), "6110");
  for (int i = 0; i < 5; ++i) EXPECT_EQ(Sw(h.Send("00C0000010")), 0x6110);
  EXPECT_EQ(Sw(h.Send("803401000A")), 0x9000);  // another command ends it
  // A reset before the command: the selection is gone.
  card.AddFault({FaultKind::ResetBefore, Hex("00B0"), 1, 0, 0});
  EXPECT_EQ(h.SendSw("00B0000001"), 0x6986);
  // Removal on the third matching command: no answer, and absent until inserted.
  card.AddFault({FaultKind::Remove, Hex("00A4"), 3, 0, 0});
  EXPECT_EQ(h.Select(0x3F00), 0x9000);
  EXPECT_EQ(h.Select(0x3F00), 0x9000);
  EXPECT_TRUE(h.Send("00A40000023F00").empty());
  EXPECT_FALSE(card.IsPresent());
  card.Insert();
  EXPECT_EQ(h.Select(0x3F00), 0x9000);
  // ClearFaults drops what has not fired.
  card.AddFault({FaultKind::StatusWord, {}, 1, 0x6F00, 0});
  card.ClearFaults();
  EXPECT_EQ(h.Select(0x3F00), 0x9000);
}

}  // namespace

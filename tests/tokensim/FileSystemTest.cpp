// The card as manufactured, file creation and deletion, selection rules and the plain file commands.
#include <gtest/gtest.h>

#include "CardHost.h"

using namespace cardhost;
using tokensim::CardEngine;
using tokensim::CardOptions;

namespace {

// Drives a simulated card with raw command bytes and checks the status words and data that come
// back, from the files of a new card to the emptying of an application. Each test builds its own
// engine with a host wrapper around it, so files, used capacity and security state do not pass
// from one test to another. Inside a test the order counts: reads, updates and file creation act
// on what was selected last, and later steps rely on files or a PIN check from earlier ones.
CardOptions Options() {
  CardOptions o;
  o.serial = Hex("0102030405060708");
  o.label = "SIMTOKEN";
  return o;
}

TEST(TokensimFileSystem, ManufacturedCardHasMasterFileWithFormatAndAppEntry) {
  CardEngine card(Options());
  Host h(card);
  Bytes fci = h.Send("00A40000023F00");
  ASSERT_EQ(Sw(fci), 0x9000);
  // The lengths nest: 0E covers the 14 name bytes, and 10 (16) covers those plus the two bytes 84
  // 0E.
  EXPECT_EQ(ToHex(Data(fci)),
            "6F10840E" + ToHex(Bytes{'1', 'P', 'A', 'Y', '.', 'S', 'Y', 'S', '.', 'D', 'D', 'F', '0', '1'}));
  Bytes sel = h.Send("00A40000020001");
  EXPECT_EQ(ToHex(sel), "9000");  // an EF answers no FCI
  Bytes info = h.Send("803401000A");
  ASSERT_EQ(Sw(info), 0x9000);
  EXPECT_EQ(Data(info).size(), 10u);
  // The answer opens with the file id 0001 and then the size 00A8, which is 168 bytes.
  EXPECT_EQ(ToHex(Data(info)).substr(0, 8), "000100A8");
  EXPECT_EQ(ToHex(Data(h.Send("00B0000003"))), "010003");
  EXPECT_EQ(h.Select(0x000A), 0x9000);
  EXPECT_EQ(h.ReadAll(0x000A), Bytes(176, 0));
  EXPECT_EQ(h.Select(0xDF01), 0x6A82);
  EXPECT_EQ(ToHex(h.Send("80A6000002")), "3F009000");
}

TEST(TokensimFileSystem, SerialLabelAndDeviceData) {
  CardEngine card(Options());
  Host h(card);
  Bytes sn = h.Send("8032000031");
  ASSERT_EQ(Sw(sn), 0x9000);
  const std::string tlv = ToHex(Data(sn));
  EXPECT_NE(tlv.find("03080102030405060708"), std::string::npos) << tlv;
  EXPECT_LE(Data(sn).size(), 49u);
  // The label comes back behind a length byte, so a request for up to 0x22 bytes yields nine here.
  EXPECT_EQ(ToHex(h.Send("8032000322")), "08" + ToHex(Bytes{'S', 'I', 'M', 'T', 'O', 'K', 'E', 'N'}) + "9000");
  EXPECT_EQ(h.SendSw("8030000305060341424344"), 0x6700);  // inner length disagrees
  EXPECT_EQ(h.SendSw("80300003050603414243"), 0x9000);
  EXPECT_EQ(ToHex(h.Send("8032000322")), "034142439000");
  EXPECT_EQ(Data(h.Send("8032000407")).size(), 7u);
  EXPECT_EQ(Data(h.Send("8032000601")).size(), 1u);
  EXPECT_GE(Data(h.Send("8032000700")).size(), 3u);
  Bytes v = h.Send("8026000002");
  EXPECT_EQ(Sw(v), 0x9000);
  EXPECT_EQ(Data(v).size(), 2u);
  EXPECT_EQ(h.SendSw("802A00000811223344556677 88"), 0x9000);
}

TEST(TokensimFileSystem, CreateSelectReadUpdateDelete) {
  CardEngine card(Options());
  Host h(card);
  h.CreateApp("12345678", 8, "87654321", 8, Bytes(16, 0x70));
  ASSERT_EQ(h.Select(0xDF01), 0x9000);
  EXPECT_EQ(h.CreateEF(0x00, 0xEF31, 0x0100), 0x9000);
  EXPECT_EQ(h.CreateEF(0x00, 0xEF31, 0x0100), 0x6A89);
  EXPECT_EQ(h.SendSw("80B2ECF3458CD56C6F891A76AD7AEEC2"), 0x6700);  // a private-key file takes 14 bytes
  EXPECT_EQ(h.Select(0xEF31), 0x9000);
  EXPECT_EQ(ToHex(Data(h.Send("803401000A"))).substr(0, 10), "EF31010000");
  // Contents start zeroed; write and read back across a chunk edge.
  EXPECT_EQ(h.ReadAll(0xEF31), Bytes(256, 0));
  Bytes data(130);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i);
  // Offset 0x00F0 is 240, so these 16 bytes end exactly at 256, the size of the file.
  Bytes upd = Cat(Hex("00D600F0"), Bytes{0x10});
  upd = Cat(upd, Bytes(data.begin(), data.begin() + 16));
  EXPECT_EQ(Sw(h.Send(upd)), 0x9000);
  EXPECT_EQ(ToHex(Data(h.Send("00B000F010"))), ToHex(Bytes(data.begin(), data.begin() + 16)));
  // Past the end and short reads.
  EXPECT_EQ(h.SendSw("00B0010010"), 0x6B00);
  EXPECT_EQ(Data(h.Send("00B000F820")).size(), 8u);  // the rest with 90 00
  // A read is cut short at the end of the file but an update is refused whole: 0xFA is 250, and
  // 250 + 8 = 258 is more than 256.
  EXPECT_EQ(h.SendSw("00D600FA0811223344556677 88"), 0x6B00);
  // Delete: the EF goes, the second delete finds nothing.
  EXPECT_EQ(h.SendSw("80EE000102EF31"), 0x9000);
  EXPECT_EQ(h.SendSw("80EE000102EF31"), 0x6A82);
  EXPECT_EQ(h.Select(0xEF31), 0x6A82);
}

TEST(TokensimFileSystem, CapacityIsCardWide) {
  CardOptions o = Options();
  o.capacity = 4096;
  CardEngine card(o);
  Host h(card);
  h.CreateApp("12345678", 8, "87654321", 8, Bytes(16, 0x70));
  // 168 + 176 + 768 + 32 + 1590 = 2734 used so far, 1362 free.
  EXPECT_EQ(h.CreateEF(0x00, 0xEF41, 0x0600), 0x6A84);
  // 0x0600 is 1536 and exceeds the 1362 free bytes, while 0x0100 is 256 and fits. The id is the
  // same in both calls, so the refused creation must leave no entry behind, or this one would
  // answer 6A89.
  EXPECT_EQ(h.CreateEF(0x00, 0xEF41, 0x0100), 0x9000);
}

TEST(TokensimFileSystem, FillOptionAndProtectedFiles) {
  CardOptions o = Options();
  o.fillFF = true;
  CardEngine card(o);
  Host h(card);
  h.CreateApp("12345678", 8, "87654321", 8, Bytes(16, 0x70));
  ASSERT_EQ(h.CreateEF(0x00, 0xEF21, 0x0010), 0x9000);
  EXPECT_EQ(h.ReadAll(0xEF21), Bytes(16, 0xFF));
  ASSERT_EQ(h.CreateEF(0x04, 0xEF11, 0x0400), 0x9000);
  ASSERT_EQ(h.Select(0xEF11), 0x9000);
  Bytes info = Data(h.Send("803401000A"));
  EXPECT_EQ(ToHex(info).substr(0, 10), "EF11040004");  // a protected file still reports its size
  // Offset 0 lies well inside the 1024 bytes, so 6982 comes from the access rule and not from a
  // range check.
  EXPECT_EQ(h.SendSw("00B0000080"), 0x6982);
  EXPECT_EQ(h.SendSw("00D60000021122"), 0x6982);
  ASSERT_EQ(h.Select(0x0000), 0x9000);
  EXPECT_EQ(h.SendSw("00B0000010"), 0x6982);
}

TEST(TokensimFileSystem, DfSelectionRules) {
  CardEngine card(Options());
  Host h(card);
  ASSERT_EQ(h.Select(0x3F00), 0x9000);
  ASSERT_EQ(h.SendSw("80E001000E4F022000F0F00000FF5A524B4559"), 0x9000);
  // Only the file id differs from the creation before it, so equal remaining data does not make a
  // duplicate; the repeated id in the next call does.
  ASSERT_EQ(h.SendSw("80E001000E4F032000F0F00000FF5A524B4559"), 0x9000);
  ASSERT_EQ(h.SendSw("80E001000E4F032000F0F00000FF5A524B4559"), 0x6A89);
  ASSERT_EQ(h.Select(0x4F02), 0x9000);
  // A sibling application is found without going back to the master file.
  EXPECT_EQ(h.Select(0x4F03), 0x9000);
  EXPECT_EQ(ToHex(h.Send("80A6000002")), "4F039000");
  // An EF of the master file is not visible from the DF.
  EXPECT_EQ(h.Select(0x0001), 0x6A82);
  EXPECT_EQ(h.Select(0x3F00), 0x9000);
  // P2 00 deletes a DF, where 01 deleted an EF. No PIN has been verified in this test, so deleting
  // a named DF from the master file does not need one.
  EXPECT_EQ(h.SendSw("80EE0000024F02"), 0x9000);
  EXPECT_EQ(h.Select(0x4F02), 0x6A82);
}

TEST(TokensimFileSystem, CardWithoutMasterFileTakesCreateMF) {
  CardOptions o = Options();
  o.noMasterFile = true;
  CardEngine card(o);
  Host h(card);
  EXPECT_EQ(h.Select(0x3F00), 0x6A82);
  EXPECT_EQ(h.SendSw("802A0000081122334455667788"), 0x9000);
  const std::string name = ToHex(Bytes{'1', 'P', 'A', 'Y', '.', 'S', 'Y', 'S', '.', 'D', 'D', 'F', '0', '1'});
  EXPECT_EQ(h.SendSw("80E00000183F001000F0F0FF0000" + name + "00"), 0x9000);
  // There can be one master file only, so the identical command now answers 6A89.
  EXPECT_EQ(h.SendSw("80E00000183F001000F0F0FF0000" + name + "00"), 0x6A89);
  Bytes fci = h.Send("00A40000023F00");
  EXPECT_EQ(ToHex(Data(fci)), "6F10840E" + name);
}

TEST(TokensimFileSystem, EmptyCurrentDfNeedsSoAndKeepsSelection) {
  CardEngine card(Options());
  Host h(card);
  h.CreateApp("12345678", 8, "87654321", 8, Bytes(16, 0x70));
  ASSERT_EQ(h.Select(0xDF01), 0x9000);
  // Without a file id in the data the command empties the current DF, and it is refused until PIN
  // 01 has been verified.
  EXPECT_EQ(h.SendSw("80EE000000"), 0x6982);
  ASSERT_EQ(h.Verify(0x01, "12345678"), 0x9000);
  EXPECT_EQ(h.SendSw("80EE000000"), 0x9000);
  EXPECT_EQ(ToHex(h.Send("80A6000002")), "DF019000");
  EXPECT_EQ(h.Select(0xEF02), 0x6A82);
  // The key records are gone with the key file; the security state too.
  EXPECT_EQ(h.SendSw("0020000100"), 0x6A88);
  EXPECT_EQ(h.SendSw("80EE000000"), 0x6982);
}

}  // namespace

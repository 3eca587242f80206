// File commands on the simulated card: select, file information, pieces of reads and writes, the
// bounds of every answer, deletion, the serial number and the token information.
#include <gtest/gtest.h>

#include <cstring>

#include "CVCache/CacheData.h"
#include "CVCache/ICache.h"
#include "CVKeyMgr/Device/CDeviceLayer.h"
#include "TestDevice.h"

using devtest::Bytes;
using devtest::CardFixture;
using devtest::Hex;
using devtest::TestDevice;

namespace {

// Fixture with DF01 as the current DF, holding EF05 with known content and EF06 for the larger
// writes. A failed ASSERT in SetUp keeps the test body from running, so the tests can rely on both
// files.
class FileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // An application DF with a 256-byte and a 1024-byte EF.
    ASSERT_EQ(card.Raw("80E001000E"
                       "DF01"
                       "1000"
                       "F0F00000"
                       "FF"
                       "5A524B4559"),
              CVR_OK);
    ASSERT_EQ(card.device->SelectFile(0xDF01), CVR_OK);
    ASSERT_EQ(card.CreateEF(0xEF05, 256), CVR_OK);
    ASSERT_EQ(card.CreateEF(0xEF06, 1024), CVR_OK);
    // Each byte holds its own offset, and 256 bytes stop just before the values would repeat, so a
    // byte read from a wrong place shows by its value.
    Bytes content(256);
    for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<uint8_t>(i);
    ASSERT_EQ(card.device->WriteFile(0xEF05, 0, content.data(), 256, CV_FILE_MODE_PLAIN), CVR_OK);
    // The commands of the setup leave the log, so a test inspects only what it sends itself.
    card.device->sent.clear();
  }

  size_t CountSent(uint8_t cla, uint8_t ins) const {
    size_t n = 0;
    for (const Bytes& c : card.device->sent) n += (c.size() >= 2 && c[0] == cla && c[1] == ins) ? 1 : 0;
    return n;
  }

  CardFixture card;
};

}  // namespace

TEST_F(FileTest, ReadsInPiecesAndStopsAtTheEnd) {
  // Reads go out in pieces of 128. In {0, 300} the remainder of 44 starts at 256 and its 6B 00 is
  // reported as an error, while in {0, 384} a whole third piece meets the same answer at 256 and
  // the read succeeds. {200, 384} gets 56 bytes, then asks at 256 and ends there.
  struct Case {
    WORD offset;
    DWORD length;
    CVRV expected;
    DWORD got;
  } cases[] = {
      {0, 300, 0xC0006B00, 256},  // two pieces, then the last 44 bytes lie outside the file
      {300, 256, CVR_OK, 0},      // beyond the end: the first piece ends the read with success
      {0, 0, CVR_OK, 0},         {0, 256, CVR_OK, 256},
      {100, 100, CVR_OK, 100},   {200, 128, CVR_OK, 56},  // a whole piece at the end comes back short
      // More whole pieces than the file holds (the container file is read this way): the piece
      // after the end answers 6B 00 and the read ends with what the file has.
      {0, 384, CVR_OK, 256},     {200, 384, CVR_OK, 56},  {0, 1590, CVR_OK, 256},
  };
  for (const Case& c : cases) {
    Bytes buf(c.length + 8, 0xEE);
    DWORD len = c.length;
    EXPECT_EQ(card.device->ReadFile(0xEF05, c.offset, buf.data(), &len, CV_FILE_MODE_PLAIN), c.expected)
        << c.offset << "+" << c.length;
    EXPECT_EQ(len, c.got) << c.offset << "+" << c.length;
    for (DWORD i = 0; i < len; ++i) ASSERT_EQ(buf[i], static_cast<uint8_t>(c.offset + i));
    EXPECT_EQ(buf[c.length], 0xEE) << "nothing past the requested length";
  }
}

TEST_F(FileTest, ReadIsBoundedByTheRequestedLength) {
  // The card answers 16 bytes more than asked: the read fails rather than overrun the buffer.
  tokensim::Fault fault;
  fault.kind = tokensim::FaultKind::LongAnswer;
  fault.match = Hex("00B0");
  fault.count = 16;
  card.engine->AddFault(fault);
  // The 16 spare bytes are exactly the excess the fault adds, so an overrun would land in memory
  // the test owns and can check.
  Bytes buf(100 + 16, 0xEE);
  DWORD len = 100;
  EXPECT_EQ(card.device->ReadFile(0xEF05, 0, buf.data(), &len, CV_FILE_MODE_PLAIN), CVR_BUFFER_TOO_SMALL);
  for (size_t i = 100; i < buf.size(); ++i) ASSERT_EQ(buf[i], 0xEE);
}

TEST_F(FileTest, AShortPieceIsFollowedWithoutAGap) {
  // The first piece comes back 28 bytes short: the next piece reads on from byte 100 of the file
  // and lands right after it in the caller's buffer.
  tokensim::Fault fault;
  fault.kind = tokensim::FaultKind::ShortAnswer;
  fault.match = Hex("00B0");
  // The first piece yields 128 - 28 = 100 bytes. The second asks for 128 from offset 100 and ends
  // at 228; the missing 28 are not asked for again.
  fault.count = 28;
  card.engine->AddFault(fault);
  Bytes buf(256 + 8, 0xEE);
  DWORD len = 256;
  ASSERT_EQ(card.device->ReadFile(0xEF05, 0, buf.data(), &len, CV_FILE_MODE_PLAIN), CVR_OK);
  EXPECT_EQ(len, 228u);
  for (DWORD i = 0; i < len; ++i) ASSERT_EQ(buf[i], static_cast<uint8_t>(i)) << i;
  for (size_t i = len; i < buf.size(); ++i) ASSERT_EQ(buf[i], 0xEE) << i;
}

TEST_F(FileTest, ReadOnAT0CardUsesTheWrongLengthRetry) {
  card.engine->SetT0Mode(true);
  Bytes buf(128, 0);
  DWORD len = 128;
  // From offset 200 only 56 of the 128 bytes exist, so the read is sent again with the exact
  // length: 00C8 is the offset 200 and 38 the length 56.
  EXPECT_EQ(card.device->ReadFile(0xEF05, 200, buf.data(), &len, CV_FILE_MODE_PLAIN), CVR_OK);
  EXPECT_EQ(len, 56u);
  EXPECT_EQ(buf[0], 200);
  EXPECT_EQ(card.device->sent.back(), Hex("00B000C838"));
}

TEST_F(FileTest, WritesInPiecesWithinTheFile) {
  Bytes data(1024, 0x5C);
  ASSERT_EQ(card.device->WriteFile(0xEF06, 0, data.data(), 1024, CV_FILE_MODE_PLAIN), CVR_OK);
  std::vector<Bytes> updates;
  for (const Bytes& c : card.device->sent) {
    if (c[0] == 0x00 && c[1] == 0xD6) updates.push_back(c);
  }
  ASSERT_EQ(updates.size(), 8u);
  for (size_t k = 0; k < updates.size(); ++k) {
    // Piece k starts at 128 * k, sent as a high and a low byte: k = 5 gives 640, or 02 80. The
    // length byte 80 is 128, and the data follows a five-byte header.
    const DWORD offset = 128 * k;
    EXPECT_EQ(updates[k][2], offset >> 8);
    EXPECT_EQ(updates[k][3], offset & 0xFF);
    EXPECT_EQ(updates[k][4], 0x80);
    EXPECT_EQ(updates[k].size(), 5u + 128u);
  }
  Bytes back(1024);
  DWORD len = 1024;
  ASSERT_EQ(card.device->ReadFile(0xEF06, 0, back.data(), &len, CV_FILE_MODE_PLAIN), CVR_OK);
  EXPECT_EQ(back, data);

  card.device->sent.clear();
  Bytes tooLong(1025, 1);
  // The length check comes before the first update, so a refused write leaves the file as it was
  // instead of partly written. From offset 1000 the end would be 1000 + 25 = 1025, one byte too
  // far.
  EXPECT_EQ(card.device->WriteFile(0xEF06, 0, tooLong.data(), 1025, CV_FILE_MODE_PLAIN), CVR_DATA_LEN_INVALID);
  EXPECT_EQ(CountSent(0x00, 0xD6), 0u);
  EXPECT_EQ(card.device->WriteFile(0xEF06, 1000, tooLong.data(), 25, CV_FILE_MODE_PLAIN), CVR_DATA_LEN_INVALID);
  EXPECT_EQ(card.device->WriteFile(0xEF77, 0, tooLong.data(), 1, CV_FILE_MODE_PLAIN), CVR_DATA_LEN_INVALID)
      << "a missing file has size 0, not the select's status";
  EXPECT_EQ(CountSent(0x00, 0xD6), 0u);
}

TEST_F(FileTest, SecureModeIsRefusedAndOtherModesFail) {
  BYTE data[4] = {1, 2, 3, 4};
  // Offset and length fit EF05 in both calls, so the mode value alone decides the result: 3 for
  // the write, 0 for the read.
  EXPECT_EQ(card.device->WriteFile(0xEF05, 0, data, 4, 3), CVR_GENERAL_FAILURE);
  DWORD len = 4;
  EXPECT_EQ(card.device->ReadFile(0xEF05, 0, data, &len, 0), CVR_GENERAL_FAILURE);
}

TEST_F(FileTest, FileInformationAndTheCurrentDF) {
  ASSERT_EQ(card.device->SelectFile(0xEF06), CVR_OK);
  CV_FILEINFO info;
  ASSERT_EQ(card.device->GetFileInfo(&info, 1), CVR_OK);
  EXPECT_EQ(info.wSize, 1024);
  EXPECT_EQ(info.wValue1, 0xEF06);
  EXPECT_EQ(card.device->sent.back(), Hex("803401000A"));
  // The argument 7 is not refused but sent as P1 = 00, which describes the current DF. The raw
  // variant below is stricter and rejects 3.
  ASSERT_EQ(card.device->GetFileInfo(&info, 7), CVR_OK);
  EXPECT_EQ(card.device->sent.back(), Hex("803400000A"));
  EXPECT_EQ(info.wValue1, 0xDF01);
  WORD df = 0;
  ASSERT_EQ(card.device->GetCurrentDF(&df), CVR_OK);
  EXPECT_EQ(df, 0xDF01);
  BYTE* raw = nullptr;
  DWORD rawLen = 0;
  EXPECT_EQ(card.device->_GetFileInfoRaw(3, &raw, &rawLen), CVR_INVALID_PARAMETER);
  ASSERT_EQ(card.device->_GetFileInfoRaw(1, &raw, &rawLen), CVR_OK);
  EXPECT_GE(rawLen, 4u);
  card.device->FreeBuffer(raw);
}

TEST_F(FileTest, WholeFileZeroingAndDeletion) {
  ASSERT_EQ(card.device->_ZeroBinary(0xEF05, 200), CVR_OK);
  EXPECT_EQ(card.device->_ZeroBinary(0xEF05, 257), CVR_DATA_LEN_INVALID);
  // _ReadWholeFile takes no file id and works on the selected file, so EF05 must be selected
  // first.
  ASSERT_EQ(card.device->_SelectFile(0xEF05), CVR_OK);
  BYTE* whole = nullptr;
  DWORD len = 0;
  ASSERT_EQ(card.device->_ReadWholeFile(&whole, &len), CVR_OK);
  ASSERT_EQ(len, 256u);
  EXPECT_EQ(whole[199], 0);
  EXPECT_EQ(whole[200], 200);
  card.device->FreeBuffer(whole);

  ASSERT_EQ(card.device->DeleteFile(0xEF05), CVR_OK);
  EXPECT_EQ(card.device->sent.back(), Hex("80EE000102EF05"));
  EXPECT_EQ(card.device->_SelectFile(0xEF05) & 0xFFFF0000u, CVR_CARD_STATUS_BASE);
  ASSERT_EQ(card.device->DeleteEF(0xEF06), CVR_OK);
}

TEST_F(FileTest, SelectingADFForgetsTheCachedLogin) {
  ICache* pCache = CDeviceLayer::GetCachePIN();
  ASSERT_NE(pCache, nullptr);
  char serial[CV_SN_BUFFER];
  // The cached login is filed under the card's serial number, so the test needs the same text as
  // the device layer.
  ASSERT_EQ(card.device->GetSN(serial), CVR_OK);
  uint32_t keyLen = static_cast<uint32_t>(std::strlen(serial));
  uint32_t field = CV_CACHEPIN_LOGIN;
  const uint8_t one = 1;
  // Get takes the key length and the field by pointer, so each call works on fresh copies and the
  // outer values stay usable for the next Set.
  auto loggedIn = [&] {
    uint8_t flag = 0;
    uint32_t len = keyLen;
    uint32_t f = CV_CACHEPIN_LOGIN;
    return pCache->Get(serial, &len, &flag, &f) == CVR_OK && flag == 1;
  };
  ASSERT_EQ(pCache->Set(serial, &keyLen, &one, &field), CVR_OK);
  ASSERT_TRUE(loggedIn());
  ASSERT_EQ(card.device->SelectFile(0xEF05), CVR_OK);
  EXPECT_TRUE(loggedIn()) << "an EF keeps the login";
  ASSERT_EQ(card.device->SelectFile(0xDF01), CVR_OK);
  EXPECT_FALSE(loggedIn()) << "a DF ends it";
  ASSERT_EQ(pCache->Set(serial, &keyLen, &one, &field), CVR_OK);
  ASSERT_EQ(card.device->_SelectFile(0x3F00), CVR_OK);
  EXPECT_TRUE(loggedIn()) << "the plain select leaves the cache alone";
  ASSERT_EQ(card.device->_ClearCachedLogin(), CVR_OK);
  EXPECT_FALSE(loggedIn());
}

TEST_F(FileTest, TokenInformationIsKeptAndRefreshed) {
  BYTE info[CV_TOKEN_INFO_LEN];
  for (DWORD i = 0; i < sizeof(info); ++i) info[i] = static_cast<BYTE>(i * 3);
  BYTE out[CV_TOKEN_INFO_LEN];
  // The second argument picks the target: 1 goes to the card, 0 to the copy kept in memory. A
  // missing EF01 counts as size 0, hence the length error on the write; the read has a status of
  // its own.
  EXPECT_EQ(card.device->SetTokenInfo(info, 1), CVR_DATA_LEN_INVALID) << "no EF01 yet";
  EXPECT_EQ(card.device->GetTokenInfo(out, 1), CVR_TOKENINFO_READ_FAILED);
  ASSERT_EQ(card.CreateEF(FID_TOKENINFO, 512), CVR_OK);
  ASSERT_EQ(card.device->SetTokenInfo(info, 1), CVR_OK);
  ASSERT_EQ(card.device->GetTokenInfo(out, 0), CVR_OK);
  EXPECT_EQ(std::memcmp(out, info, sizeof(info)), 0);
  BYTE other[CV_TOKEN_INFO_LEN] = {9};
  ASSERT_EQ(card.device->SetTokenInfo(other, 0), CVR_OK);  // the copy only
  ASSERT_EQ(card.device->GetTokenInfo(out, 1), CVR_OK);    // read back from the card
  // Had the second SetTokenInfo reached the card, the first byte would now be 9 instead of 0.
  EXPECT_EQ(std::memcmp(out, info, sizeof(info)), 0);
}

TEST(DeviceSerial, TlvWalk) {
  // Tag and length take one byte each. In the first answer 01 02 skips two bytes, then 03 08
  // yields the eight bytes printed as hex. Lengths 8 and 16 are accepted, 12 is not. 01 08 claims
  // eight bytes with two left. The last case has a status word only, which comes back in the
  // C000xxxx form.
  struct Case {
    const char* raw;
    CVRV expected;
    const char* text;
  } cases[] = {
      {"0102AAAA03080102030405060708"
       "9000",
       CVR_OK, "0102030405060708"},
      {"030C0102030405060708090A0B0C"
       "9000",
       CVR_DATA_INVALID, ""},
      {"0310"
       "00112233445566778899AABBCCDDEEFF"
       "9000",
       CVR_OK, "00112233445566778899AABBCCDDEEFF"},
      {"0108AAAA"
       "9000",
       CVR_DATA_INVALID, ""},  // a value that runs past the answer
      {"0102AAAA"
       "9000",
       CVR_DATA_INVALID, ""},  // no tag 03
      {"9000", CVR_DATA_INVALID, ""},
      {"6A82", 0xC0006A82, ""},
  };
  TestDevice dev;
  ASSERT_EQ(dev.Open("serial reader", 1), CVR_OK);
  for (const Case& c : cases) {
    dev.Script(Hex(c.raw));
    char serial[CV_SN_BUFFER] = {};
    EXPECT_EQ(dev.GetSN(serial), c.expected) << c.raw;
    if (c.expected == CVR_OK) {
      EXPECT_STREQ(serial, c.text);
    }
    EXPECT_EQ(dev.sent.back(), Hex("8032000031"));
  }
  EXPECT_EQ(dev.GetSN(nullptr), CVR_INVALID_PARAMETER);
}

TEST(DeviceFileAnswers, ShortAnswersOfTheInformationCommands) {
  TestDevice dev;
  ASSERT_EQ(dev.Open("info reader", 1), CVR_OK);
  WORD df = 0x1234;
  // One byte where two are needed: the call fails and leaves the caller's value alone.
  dev.Script(Hex("DF9000"));
  EXPECT_EQ(dev.GetCurrentDF(&df), CVR_DATA_INVALID);
  EXPECT_EQ(df, 0x1234);
  EXPECT_EQ(dev.sent.back(), Hex("80A6000002"));
  // Bytes the file information lacks count as 0.
  CV_FILEINFO info;
  // Filling with FF proves that the zeros below come from the decoding and not from a structure
  // that was already clear.
  std::memset(&info, 0xFF, sizeof(info));
  // EF 01 is the file id and 02 the high byte of the size, so the absent low byte gives 0200.
  dev.Script(Hex("EF01029000"));
  ASSERT_EQ(dev.GetFileInfo(&info, 2), CVR_OK);
  EXPECT_EQ(dev.sent.back(), Hex("803402000A"));
  EXPECT_EQ(info.wValue1, 0xEF01);
  EXPECT_EQ(info.wSize, 0x0200);
  EXPECT_EQ(info.wValue3, 0);
  EXPECT_EQ(info.bRest[3], 0);
  // A read piece answers at most Le bytes into the caller's buffer.
  BYTE buf[8];
  // Five bytes are answered against a limit of four. The limit decides, even though buf could hold
  // eight.
  DWORD le = 4;
  dev.Script(Hex("01020304059000"));
  EXPECT_EQ(dev._ReadBinary(CV_FILE_MODE_PLAIN, 0, buf, &le), CVR_BUFFER_TOO_SMALL);
  EXPECT_EQ(le, 4u);
}

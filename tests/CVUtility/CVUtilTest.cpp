// Byte, text and process helpers.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "CVPlatform/WinBase.h"
#include "CVUtility/CVUtil.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The reversal is checked in place and into a second buffer. Both functions return the buffer they
// wrote, and a length of 0 writes nothing.
TEST(CVUtil, ReverseBytesAndReverseCopy) {
  const struct {
    Bytes in;
    Bytes out;
  } cases[] = {{{1, 2, 3}, {3, 2, 1}}, {{1, 2, 3, 4}, {4, 3, 2, 1}}, {{7}, {7}}, {{}, {}}};
  for (const auto& c : cases) {
    Bytes buffer = c.in;
    buffer.push_back(0xEE);  // a guard byte behind the length
    EXPECT_EQ(buffer.data(), ReverseBytes(buffer.data(), static_cast<uint32_t>(c.in.size())));
    EXPECT_EQ(0xEE, buffer.back());
    buffer.pop_back();
    EXPECT_EQ(c.out, buffer);

    // The extra byte catches a write past the length and also gives the empty case a real buffer
    // to point to.
    Bytes target(c.in.size() + 1, 0xEE);
    EXPECT_EQ(target.data(), ReverseCopy(c.in.data(), static_cast<uint32_t>(c.in.size()), target.data()));
    EXPECT_EQ(0xEE, target.back());
    target.pop_back();
    EXPECT_EQ(c.out, target);
  }
}

// A single digit left at the end becomes a byte of its own: "ABC" gives 0xAB and 0x0C, not 0xC0.
TEST(CVUtil, HexText) {
  const struct {
    const char* hex;
    Bytes bytes;
  } toBytes[] = {
      {"0aFF", {0x0A, 0xFF}}, {"ABC", {0xAB, 0x0C}}, {"00", {0x00}}, {"7", {0x07}}, {"123456", {0x12, 0x34, 0x56}}};
  for (const auto& c : toBytes) {
    Bytes out(c.bytes.size() + 1, 0xEE);
    EXPECT_EQ(out.data(), HexToBytes(c.hex, out.data()));
    EXPECT_EQ(0xEE, out.back()) << c.hex;
    out.pop_back();
    EXPECT_EQ(c.bytes, out) << c.hex;
  }
  uint8_t untouched[2] = {0xEE, 0xEE};
  HexToBytes("", untouched);
  EXPECT_EQ(0xEE, untouched[0]);

  char text[8];
  std::memset(text, 'x', sizeof text);
  const uint8_t bytes[] = {0x0A, 0xFF, 0x5c};
  EXPECT_EQ(text, BytesToHex(bytes, 2, text));
  // Six bytes are compared: four digits, the terminator and one untouched 'x', so exactly five
  // were written.
  EXPECT_EQ(0, std::memcmp("0AFF\0x", text, 6));
  EXPECT_STREQ("0AFF5C", BytesToHex(bytes, 3, text));
  EXPECT_STREQ("", BytesToHex(bytes, 0, text));
}

TEST(CVUtil, SlotContainerName) {
  char out[CV_SLOT_CONTAINER_NAME_SIZE + 8];
  std::memset(out, 'x', sizeof out);
  // The result is the full length of the name, here 5 for the prefix and 3 for "KEY". It is not
  // reduced when the text is cut, so the long name below still gives 206.
  EXPECT_EQ(8, FormatSlotContainerName(out, 3, "KEY"));
  EXPECT_STREQ("\\\\@3\\KEY", out);
  const std::string longName(200, 'k');
  std::memset(out, 'x', sizeof out);
  EXPECT_EQ(6 + 200, FormatSlotContainerName(out, 12, longName.c_str()));
  EXPECT_EQ(CV_SLOT_CONTAINER_NAME_SIZE - 1, std::strlen(out));  // cut to the buffer
  EXPECT_EQ('x', out[CV_SLOT_CONTAINER_NAME_SIZE]);
  EXPECT_EQ(0, std::strncmp("\\\\@12\\kkk", out, 9));
}

}  // namespace

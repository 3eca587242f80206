// The mailbox firmware's reading of an APDU from the command area, which carries no length of its
// own: P3 is Le for the commands that only answer data, else the length of the command data.
#include <gtest/gtest.h>

#include "TransportTestSupport.h"
#include "framing/MailboxFirmware.h"

using transporttest::Bytes;
using transporttest::Hex;

TEST(MailboxFirmware, ApduLengthFromTheCommandArea) {
  struct Case {
    const char* apdu;
    size_t cap;  // the bytes of the area; 0: the whole area
    size_t length;
  } cases[] = {
      {"00B0000080", 0, 5},                            // READ BINARY: Le
      {"0084000008", 0, 5},                            // GET CHALLENGE: Le
      {"8032000031", 0, 5},                            // device information: Le
      {"80A6000002", 0, 5},                            // the current DF: Le
      {"80C2000000", 0, 5},                            // no data
      {"00A4000002 3F00", 0, 7},                       // SELECT: Lc
      {"0020000008 3132333435363738", 0, 13},          // VERIFY with the PIN as command data
      {"042000000C 112233445566778899AABBCC", 0, 17},  // VERIFY under secure messaging
      {"80D6000010 0102", 7, 7},                       // Lc past the area: the area's end
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.apdu);
    Bytes area = Hex(c.apdu);
    area.resize(tokensim::MailboxFirmware::kApduArea, 0);
    EXPECT_EQ(tokensim::MailboxFirmware::ApduLength(area.data(), c.cap != 0 ? c.cap : area.size()), c.length);
  }
}

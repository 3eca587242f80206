// Recorded-answer replay with random card answers: every command that parses an answer gets
// truncated, overlong, empty and odd answers with every kind of status word, and must stay inside
// the caller's buffers (guard bytes around each output; the sanitizer build checks the rest).
#include <gtest/gtest.h>

#include <random>

#include "ReplaySupport.h"
#include "TestDevice.h"

using devtest::Bytes;
using devtest::Guarded;
using devtest::TestDevice;

namespace {

Bytes RandomAnswer(std::mt19937& rng) {
  static const uint16_t kStatus[] = {0x9000, 0x6110, 0x6100, 0x6C08, 0x6C00, 0x6B00, 0x6A82, 0x63C1, 0x9000};
  static const size_t kAnswerLengths[] = {0, 1, 2, 3, 7, 10, 17, 33, 34, 35, 128, 200, 255, 256, 300};
  return devtest::RandomAnswer(rng, kAnswerLengths, kStatus, [&rng](Bytes& answer) {
    // A leading length or tag that claims more than there is, now and then.
    if (!answer.empty() && rng() % 3 == 0) answer[0] = static_cast<uint8_t>(rng() % 40);
  });
}

}  // namespace

TEST(DeviceReplay, RandomAnswersStayInsideTheCallersBuffers) {
  std::mt19937 rng(20261226);
  TestDevice dev;
  ASSERT_EQ(dev.Open("replay reader", 1), CVR_OK);
  for (int round = 0; round < 400; ++round) {
    // Enough answers for the longest command sequence of one operation.
    for (int i = 0; i < 12; ++i) dev.Script(RandomAnswer(rng));
    switch (round % 8) {
      case 0: {
        Guarded<CV_LABEL_BUFFER> label;
        dev.GetLabel(reinterpret_cast<char*>(label.data));
        ASSERT_TRUE(label.Intact()) << round;
        break;
      }
      case 1: {
        Guarded<CV_SN_BUFFER> serial;
        dev.GetSN(reinterpret_cast<char*>(serial.data));
        ASSERT_TRUE(serial.Intact()) << round;
        break;
      }
      case 2: {
        Guarded<CV_ATR_TEXT_BUFFER> atr;
        dev.GetATR(reinterpret_cast<char*>(atr.data));
        ASSERT_TRUE(atr.Intact()) << round;
        break;
      }
      case 3: {
        Guarded<sizeof(CV_DEVINFO)> info;
        dev.GetDevInfo(reinterpret_cast<CV_DEVINFO*>(info.data));
        ASSERT_TRUE(info.Intact()) << round;
        break;
      }
      case 4: {
        Guarded<sizeof(CV_FILEINFO)> info;
        dev.GetFileInfo(reinterpret_cast<CV_FILEINFO*>(info.data), 1);
        WORD df = 0;
        dev.GetCurrentDF(&df);
        ASSERT_TRUE(info.Intact()) << round;
        break;
      }
      case 5:
      case 6: {
        Guarded<300> buffer;
        DWORD len = 1 + rng() % 300;
        const CVRV rv = dev.ReadFile(0xEF05, static_cast<WORD>(rng() % 512), buffer.data, &len, CV_FILE_MODE_PLAIN);
        ASSERT_TRUE(buffer.Intact()) << round;
        if (rv == CVR_OK) {
          ASSERT_LE(len, 300u);
        }
        break;
      }
      default: {
        Guarded<CV_TOKEN_INFO_LEN> info;
        dev.GetTokenInfo(info.data, 1);
        ASSERT_TRUE(info.Intact()) << round;
        break;
      }
    }
    // Drop what this operation did not use, so the next one starts from fresh answers.
    dev.ClearScript();
  }
}

// The HID transport against a HID token of the test's own whose reports carry the frames byte for
// byte to the token simulator's firmware: the report modes, the command and answer frames, the
// bounds of a hostile answer, late answers, the feature polls on a virtual clock and the errors of
// an unplugged device.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "CVKeyMgr/DeviceHID/CDevHID.h"
#include "FakeHid.h"
#include "TransportTestSupport.h"

using transporttest::Bytes;
using transporttest::FakeHid;
using transporttest::Hex;
using transporttest::VirtualClock;

namespace {

constexpr const char* kName = "\\\\?\\hid#vid_1015&pid_7a3e#hidraw0#{4d1e55b2-f16f-11cf-88cb-001111000030}";
constexpr const char* kInfo = "803200000E";
Bytes InfoAnswer() { return Hex(std::string("010201000308") + transporttest::kCardSerial); }

class DevHID : public ::testing::Test {
 protected:
  DevHID() : card(transporttest::NewCard()), hid(*card) {}

  CVRV OpenDevice(WORD input, WORD feature) {
    hid.caps = CVHID_CAPS{input, input, feature};
    device = std::make_unique<CDevHID>();
    return device->Open(kName, 1);
  }

  CVRV Send(const std::string& hex, Bytes* answer = nullptr, DWORD capacity = 2048) {
    const Bytes apdu = Hex(hex);
    BYTE buf[2048];
    DWORD len = capacity;
    const CVRV rv = device->SendAPDU(apdu.data(), static_cast<DWORD>(apdu.size()), buf, &len);
    if (answer != nullptr) answer->assign(buf, buf + (rv == CVR_OK ? len : 0));
    return rv;
  }

  VirtualClock clock;
  std::unique_ptr<tokensim::CardEngine> card;
  FakeHid hid;
  std::unique_ptr<CDevHID> device;
};

}  // namespace

TEST_F(DevHID, ConnectChoosesTheReportModeFromTheCapabilities) {
  ASSERT_EQ(OpenDevice(0, 300), CVR_OK);
  EXPECT_EQ(device->ReportMode(), CDevHID::MODE_FEATURE);
  EXPECT_EQ(device->ReportSize(), 300);
  ASSERT_EQ(OpenDevice(300, 300), CVR_OK);
  EXPECT_EQ(device->ReportMode(), CDevHID::MODE_INTERRUPT);
  DWORD type = 0;
  ASSERT_EQ(device->GetDevType(&type), CVR_OK);
  EXPECT_EQ(type, CV_DEV_TYPE_HID);
  device.reset();
  EXPECT_EQ(hid.openHandles, 0u);

  // No input and no feature report: nothing could carry a frame.
  EXPECT_EQ(OpenDevice(0, 0), CVR_DEVICE_UNREACHABLE);
  EXPECT_EQ(hid.openHandles, 0u);
  hid.capsError = ERROR_GEN_FAILURE;
  EXPECT_EQ(OpenDevice(300, 0), CVR_DEVICE_UNREACHABLE);
  EXPECT_EQ(hid.openHandles, 0u);
  hid.capsError = 0;
  hid.openError = ERROR_FILE_NOT_FOUND;
  EXPECT_EQ(OpenDevice(300, 0), CVR_DEVICE_UNREACHABLE);
}

TEST_F(DevHID, InterruptReportsCarryTheFramesByteForByte) {
  ASSERT_EQ(OpenDevice(300, 0), CVR_OK);
  hid.reportsWritten.clear();
  Bytes answer;
  ASSERT_EQ(Send(kInfo, &answer), CVR_OK);
  EXPECT_EQ(answer, InfoAnswer());
  ASSERT_EQ(hid.reportsWritten.size(), 1u);
  Bytes report = Hex(std::string("00 43 0005") + kInfo);
  report.resize(300, 0);
  EXPECT_EQ(hid.reportsWritten[0], report);
  EXPECT_EQ(hid.readTimeouts.back(), 20000u);
  // The reset command: the ATR and two bytes that are not a status word.
  char atr[CV_ATR_TEXT_BUFFER] = {};
  ASSERT_EQ(device->GetATR(atr), CVR_OK);
  EXPECT_STREQ(atr, "3B021450");
  hid.tamper = [](std::vector<uint8_t>& frame) {
    const Bytes f = Hex("52 0006 3B021450 6A82");
    std::copy(f.begin(), f.end(), frame.begin());
  };
  ASSERT_EQ(device->GetATR(atr), CVR_OK);
  EXPECT_STREQ(atr, "3B021450");
}

TEST_F(DevHID, KeyGenerationWaitsFiftySecondsForItsAnswer) {
  ASSERT_EQ(OpenDevice(300, 0), CVR_OK);
  struct Case {
    const char* apdu;
    DWORD timeout;
  } cases[] = {
      {"80CE0100050100EF11EF21", 50000},  // RSA-2048 key pair
      {"80CE0100050000EF11EF21", 50000},  // RSA-1024
      {"80CE0100058000EF11EF21", 20000},  // SM2
      {"80CE00000101", 50000},            // the key-pair read-out of part 0, byte 5 01
      {kInfo, 20000},
  };
  for (const Case& c : cases) {
    Send(c.apdu);
    EXPECT_EQ(hid.readTimeouts.back(), c.timeout) << c.apdu;
  }
}

TEST_F(DevHID, AnswerLengthIsBoundedByTheReport) {
  ASSERT_EQ(OpenDevice(300, 0), CVR_OK);  // frames of 299 bytes
  struct Case {
    const char* head;  // marker and L
    CVRV rv;
    DWORD got;
  } cases[] = {
      {"52 0128", CVR_OK, 294},                                                // L + 3 = 299: the whole frame
      {"52 0129", CVR_RECEIVE_FAILED, 0},                                      // one byte past it
      {"52 FFFF", CVR_RECEIVE_FAILED, 0}, {"52 0001", CVR_RECEIVE_FAILED, 0},  // shorter than a status word
      {"52 0000", CVR_RECEIVE_FAILED, 0}, {"52 0002", CVR_OK, 0},              // 'R' 00 02 90 00: an empty answer
      {"43 0002", CVR_RECEIVE_FAILED, 0},                                      // not an answer frame
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.head);
    hid.tamper = [&c](std::vector<uint8_t>& frame) {
      const Bytes head = Hex(c.head);
      std::copy(head.begin(), head.end(), frame.begin());
      const size_t len = (static_cast<size_t>(head[1]) << 8) | head[2];
      if (len >= 2 && 3 + len <= frame.size()) {
        frame[3 + len - 2] = 0x90;
        frame[3 + len - 1] = 0x00;
      }
    };
    Bytes answer;
    EXPECT_EQ(Send(kInfo, &answer), c.rv);
    EXPECT_EQ(answer.size(), c.got);
  }
  hid.tamper = nullptr;
  EXPECT_EQ(Send(kInfo, nullptr, 13), CVR_BUFFER_TOO_SMALL);
  EXPECT_EQ(Send("80320000 0E"), CVR_OK);
}

TEST_F(DevHID, AFrameLongerThanTheReportIsRefusedBeforeAnyIo) {
  ASSERT_EQ(OpenDevice(64, 0), CVR_OK);  // frames of 63 bytes: APDUs of 60 bytes
  hid.reportsWritten.clear();
  Bytes apdu(61, 0x11);
  apdu[0] = 0x80;
  BYTE buf[16];
  DWORD len = sizeof(buf);
  EXPECT_EQ(device->__SendAPDU(apdu.data(), 61, buf, &len), CVR_INVALID_PARAMETER);
  EXPECT_TRUE(hid.reportsWritten.empty());
  apdu.resize(60);
  device->__SendAPDU(apdu.data(), 60, buf, &len);
  EXPECT_EQ(hid.reportsWritten.size(), 1u);
  // Reports too small for any frame: nothing is sent and nothing read.
  ASSERT_EQ(OpenDevice(3, 0), CVR_OK);
  EXPECT_EQ(device->__SendAPDU(apdu.data(), 5, buf, &len), CVR_INVALID_PARAMETER);
  DWORD frameLen = 0;
  EXPECT_EQ(device->Recv(CDevHID::MODE_INTERRUPT, buf, &frameLen, 20), CVR_INVALID_PARAMETER);
  EXPECT_EQ(hid.reportsWritten.size(), 1u);
}

TEST_F(DevHID, ALateAnswerIsFlushedAndNeverAnswersTheNextCommand) {
  ASSERT_EQ(OpenDevice(300, 0), CVR_OK);
  hid.answerLate = true;
  EXPECT_EQ(Send("00A4000002 3F00"), CVR_RECEIVE_FAILED);
  EXPECT_EQ(hid.cancels, 1u) << "the read that timed out is cancelled";
  EXPECT_NE(transporttest::ReadLog().find("CDevHID::__SendAPDU Recv failed, rv = 0xe2000015. dwRecvTimeOut = 20"),
            std::string::npos);
  Bytes answer;
  ASSERT_EQ(Send(kInfo, &answer), CVR_OK);
  EXPECT_EQ(answer, InfoAnswer());

  // A write the device does not take within 2 s is given up and cancelled.
  hid.writeErrors = {ERROR_SEM_TIMEOUT};
  hid.cancels = 0;
  EXPECT_EQ(Send(kInfo), CVR_SEND_FAILED);
  EXPECT_EQ(hid.cancels, 1u);
  EXPECT_NE(transporttest::ReadLog().find("CDevHID::__SendAPDU Send failed, rv = 0xe2000014"), std::string::npos);
  // Without a device handle the send fails before any I/O.
  device->Disconnect();
  EXPECT_EQ(Send(kInfo), CVR_SEND_FAILED);
  EXPECT_NE(transporttest::ReadLog().find("CDevHID::__SendAPDU Send failed, rv = 0xe2000101"), std::string::npos);
}

TEST_F(DevHID, FeaturePollsFollowTheDelayTable) {
  ASSERT_EQ(OpenDevice(0, 300), CVR_OK);
  hid.notReadyPolls = 6;
  clock.sleeps.clear();
  Bytes answer;
  ASSERT_EQ(Send(kInfo, &answer), CVR_OK);
  EXPECT_EQ(answer, InfoAnswer());
  // The not-ready polls leave a semaphore time-out on the thread: it decides nothing.
  EXPECT_EQ(clock.sleeps, std::vector<DWORD>({0, 10, 10, 10, 20, 100}));
  EXPECT_EQ(hid.configurations, 0u);

  // A poll that fails with the semaphore time-out reads the configuration and waits 1000 ms.
  hid.getFeatureErrors = {0, ERROR_SEM_TIMEOUT};
  hid.notReadyPolls = 1;
  clock.sleeps.clear();
  ASSERT_EQ(Send(kInfo), CVR_OK);
  EXPECT_EQ(clock.sleeps, std::vector<DWORD>({0, 1000}));
  EXPECT_EQ(hid.configurations, 1u);

  // A device that never answers: the delays add up to the 20 s time-out.
  hid.notReadyPolls = 1000000;
  clock.now = 0;
  EXPECT_EQ(Send(kInfo), CVR_RECEIVE_FAILED);
  EXPECT_EQ(clock.now, 19250u) << "2450 ms of the table, then 800 ms until the next would reach 20000";
  EXPECT_NE(transporttest::ReadLog().find("CDevHID::Recv failed, TimeOut."), std::string::npos);
  const DWORD table[] = {0, 10, 10, 10, 20, 100, 500, 500, 500, 800, 800};
  for (DWORD i = 0; i < 11; ++i) EXPECT_EQ(CDevHID::PollDelay(i), table[i]);
}

TEST_F(DevHID, FeatureSetAttemptsAndAnUnpluggedDevice) {
  ASSERT_EQ(OpenDevice(0, 300), CVR_OK);
  // Twenty failed attempts and a twenty-first that works.
  hid.setFeatureErrors.assign(20, ERROR_GEN_FAILURE);
  hid.reportsWritten.clear();
  EXPECT_EQ(Send(kInfo), CVR_OK);
  EXPECT_EQ(hid.reportsWritten.size(), 21u);
  // Twenty-one failures: the last system error is the send's failure.
  hid.setFeatureErrors.assign(21, ERROR_GEN_FAILURE);
  EXPECT_EQ(Send(kInfo), CVR_SEND_FAILED);
  EXPECT_NE(transporttest::ReadLog().find("Send failed, rv = 0x0000001f"), std::string::npos);
  // Unplugged during the attempts: the send stops at once.
  hid.setFeatureErrors = {ERROR_GEN_FAILURE, ERROR_GEN_FAILURE, ERROR_DEVICE_NOT_CONNECTED};
  hid.reportsWritten.clear();
  EXPECT_EQ(Send(kInfo), CVR_SEND_FAILED);
  EXPECT_EQ(hid.reportsWritten.size(), 3u);
  EXPECT_NE(transporttest::ReadLog().find("Send failed, rv = 0x0000048f"), std::string::npos);
  // ... and during the polls.
  hid.setFeatureErrors.clear();
  hid.getFeatureErrors = {0, ERROR_DEVICE_NOT_CONNECTED};
  hid.notReadyPolls = 5;
  clock.sleeps.clear();
  EXPECT_EQ(Send(kInfo), CVR_RECEIVE_FAILED);
  EXPECT_EQ(clock.sleeps, std::vector<DWORD>({0}));
  EXPECT_NE(transporttest::ReadLog().find("Recv failed, rv = 0x0000048f"), std::string::npos);

  // A set that times out: after 400 ms a poll shows whether the device took the command.
  hid.getFeatureErrors.clear();
  hid.notReadyPolls = 0;
  hid.setFeatureErrors = {ERROR_SEM_TIMEOUT};
  hid.timedOutSetTaken = true;
  hid.reportsWritten.clear();
  clock.sleeps.clear();
  Bytes answer;
  // The label item, asked with the wrong length: the exchange completes it, and the answer is the
  // label's, not the one of the earlier command still in the feature report.
  EXPECT_EQ(Send("8032000301", &answer), CVR_OK);
  EXPECT_EQ(answer, Hex("0F 5472616E73706F727420546F6B656E"));
  EXPECT_EQ(clock.sleeps.front(), 400u);
}

TEST_F(DevHID, EnumerationKeepsTheProductAndAtMostTwelve) {
  hid.names = {"\\\\?\\hid#vid_046d&pid_c077#hidraw0#{4d1e55b2-f16f-11cf-88cb-001111000030}"};
  for (int i = 1; i <= 14; ++i) {
    hid.names.push_back("\\\\?\\hid#vid_1015&pid_7a3e#hidraw" + std::to_string(i) + "#x");
  }
  char names[CV_MAX_DEV_PER_TRANSPORT][CV_MAX_DEV_NAME];
  DWORD count = 0;
  ASSERT_EQ(CDevHID::EnumHIDDevices(names, &count), CVR_OK);
  EXPECT_EQ(count, 12u);
  EXPECT_STREQ(names[0], hid.names[1].c_str());
  EXPECT_STREQ(names[11], hid.names[12].c_str());
}

// The USB mass-storage transport against a token of the test's own whose vendor commands carry the
// frames byte for byte to the token simulator's firmware: the two commands and their requests, the
// reset answer, sense data, hostile frames, the device type by name and the enumeration.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <memory>
#include <string>

#include "CVKeyMgr/Device/DeviceTransports.h"
#include "CVKeyMgr/DeviceUDK/CDevUdk.h"
#include "FakeScsi.h"
#include "TransportTestSupport.h"

using transporttest::Bytes;
using transporttest::FakeScsi;
using transporttest::Hex;

namespace {

// The mixed case matters: the failed-open test looks for this name letter by letter in the log,
// and the type test needs the usbstor#cdrom part.
constexpr const char* kCdrom = "\\\\?\\usbstor#cdrom&ven_Calvorin&prod_Calvorin_Key&rev_1.00#sr0#{53f56308}";
// The last byte, 0x0E, asks for 14 bytes, and the expected answer has that size: six fixed bytes
// and then the eight of the serial.
constexpr const char* kInfo = "803200000E";
Bytes InfoAnswer() { return Hex(std::string("010201000308") + transporttest::kCardSerial); }

// Declaration order matters here: scsi is built on *card, so card comes first. Destruction runs
// backwards, so the device goes while the fake it talks to still exists.
class DevUdk : public ::testing::Test {
 protected:
  DevUdk() : card(transporttest::NewCard()), scsi(*card) {}

  // A second call replaces the device, so one test can open several names in turn. The result is
  // handed back because some tests expect the open to fail.
  CVRV OpenDevice(const char* name = kCdrom) {
    device = std::make_unique<CDevUdk>();
    return device->Open(name, 1);
  }

  // Goes through SendAPDU, whose len carries the buffer size in and the answer length out. On
  // failure the answer is emptied, so bytes of an earlier exchange cannot pass for a new one. The
  // capacity must stay within the 2048 bytes of buf.
  CVRV Send(const std::string& hex, Bytes* answer = nullptr, DWORD capacity = 2048) {
    const Bytes apdu = Hex(hex);
    BYTE buf[2048];
    DWORD len = capacity;
    const CVRV rv = device->SendAPDU(apdu.data(), static_cast<DWORD>(apdu.size()), buf, &len);
    if (answer != nullptr) answer->assign(buf, buf + (rv == CVR_OK ? len : 0));
    return rv;
  }

  std::unique_ptr<tokensim::CardEngine> card;
  FakeScsi scsi;
  std::unique_ptr<CDevUdk> device;
};

}  // namespace

TEST_F(DevUdk, TwoVendorCommandsCarryTheFrames) {
  ASSERT_EQ(OpenDevice(), CVR_OK);
  Bytes answer;
  ASSERT_EQ(Send(kInfo, &answer), CVR_OK);
  EXPECT_EQ(answer, InfoAnswer());
  ASSERT_EQ(scsi.calls.size(), 2u);
  const transporttest::ScsiCall& send = scsi.calls[0];
  EXPECT_EQ(send.cdb, Hex("FA3A 00000000000000000000"));
  EXPECT_EQ(send.direction, CV_SCSI_DATA_OUT);
  // The frame is a marker byte, the APDU length in two bytes with the high one first, and the
  // APDU: 43, 00 05 and five bytes, eight in all.
  EXPECT_EQ(send.dataOut, Hex(std::string("43 0005") + kInfo));
  EXPECT_EQ(send.senseLen, 96);
  EXPECT_EQ(send.timeoutMs, 300000u);
  const transporttest::ScsiCall& recv = scsi.calls[1];
  EXPECT_EQ(recv.cdb, Hex("FA08 00000000000000000000"));
  EXPECT_EQ(recv.direction, CV_SCSI_DATA_IN);
  // The host asks for a whole 512-byte frame whatever the answer's size, since the length is known
  // only from the frame's own header.
  EXPECT_EQ(recv.dataLen, 512u);
  // The reset command: all L bytes are the answer (the ATR alone), without a status check.
  char atr[CV_ATR_TEXT_BUFFER] = {};
  ASSERT_EQ(device->GetATR(atr), CVR_OK);
  EXPECT_STREQ(atr, "3B021450");
}

TEST_F(DevUdk, SenseDataAndFailedCalls) {
  ASSERT_EQ(OpenDevice(), CVR_OK);
  // Each queued error or outcome is used by one SCSI call, in order, so {0, ERROR_IO_DEVICE} lets
  // the send pass and fails the receive. The calls field shows how far the exchange got: after a
  // failed send there must be no receive.
  struct Case {
    const char* what;
    std::deque<DWORD> errors;
    std::deque<FakeScsi::Outcome> outcomes;
    CVRV rv;
    size_t calls;
  } cases[] = {
      {"sense after the send", {}, {{CV_SCSI_STATUS_CHECK_CONDITION, 18, 0}}, CVR_SCSI_COMMAND_FAILED, 1},
      {"sense bytes with status good", {}, {{CV_SCSI_STATUS_GOOD, 18, 0}}, CVR_SCSI_COMMAND_FAILED, 1},
      {"sense after the receive", {}, {{}, {CV_SCSI_STATUS_CHECK_CONDITION, 0, 0}}, CVR_SCSI_RESPONSE_FAILED, 2},
      {"the send call fails", {ERROR_IO_DEVICE}, {}, CVR_DEVICE_UNREACHABLE, 1},
      {"the receive call fails", {0, ERROR_IO_DEVICE}, {}, CVR_DEVICE_UNREACHABLE, 2},
      {"host adapter trouble", {}, {{CV_SCSI_STATUS_GOOD, 0, 7}}, CVR_DEVICE_UNREACHABLE, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    scsi.calls.clear();
    scsi.callErrors = c.errors;
    scsi.outcomes = c.outcomes;
    EXPECT_EQ(Send(kInfo), c.rv);
    EXPECT_EQ(scsi.calls.size(), c.calls);
  }
}

TEST_F(DevUdk, AnswerLengthIsBoundedByTheFrame) {
  ASSERT_EQ(OpenDevice(), CVR_OK);
  // L counts the answer and its two status bytes but not the three-byte header. A 512-byte frame
  // therefore holds L up to 509, which leaves 507 answer bytes, and an L below 2 has no room for
  // the status.
  struct Case {
    const char* head;
    CVRV rv;
    DWORD got;
  } cases[] = {
      {"52 01FD", CVR_OK, 507},            // L = 509: the whole frame
      {"52 01FE", CVR_RECEIVE_FAILED, 0},  // one byte past it
      {"52 FFFF", CVR_RECEIVE_FAILED, 0},
      {"52 0001", CVR_RECEIVE_FAILED, 0},
      {"52 0000", CVR_RECEIVE_FAILED, 0},
      {"52 0002", CVR_OK, 0},   // 90 00 alone: an empty answer
      {"00 0010", CVR_OK, 14},  // the marker is not checked
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.head);
    // Only the header is forged, and the firmware's frame stays behind it. This lets the length
    // claim more or less than was really sent.
    scsi.tamper = [&c](std::vector<uint8_t>& frame) {
      const Bytes head = Hex(c.head);
      std::copy(head.begin(), head.end(), frame.begin());
      const size_t len = (static_cast<size_t>(head[1]) << 8) | head[2];
      // The status must sit where the forged length puts it, or the good cases would fail on their
      // status instead. For L = 509 it lands on bytes 510 and 511, the last of the frame; lengths
      // that do not fit are left without one.
      if (len >= 2 && 3 + len <= frame.size()) {
        frame[3 + len - 2] = 0x90;
        frame[3 + len - 1] = 0x00;
      }
    };
    Bytes answer;
    EXPECT_EQ(Send(kInfo, &answer), c.rv);
    EXPECT_EQ(answer.size(), c.got);
  }
  scsi.tamper = nullptr;

  // A capacity of 10 for a 14-byte answer copies nothing.
  const Bytes apdu = Hex(kInfo);
  BYTE buf[16];
  // The fill makes a stray copy visible: buf[0] still holds 0xCC only if nothing was written over
  // it.
  std::memset(buf, 0xCC, sizeof(buf));
  DWORD len = 10;
  EXPECT_EQ(device->__SendAPDU(apdu.data(), 5, buf, &len), CVR_BUFFER_TOO_SMALL);
  EXPECT_EQ(len, 10u);
  EXPECT_EQ(buf[0], 0xCC);
}

TEST_F(DevUdk, ApdusOutsideTheFrameAreRefusedBeforeAnyIo) {
  ASSERT_EQ(OpenDevice(), CVR_OK);
  scsi.calls.clear();
  // With its three-byte header this APDU needs 513 bytes, one more than the frame. The other
  // refusals are an APDU shorter than five bytes and a null answer buffer.
  Bytes apdu(510, 0x11);
  apdu[0] = 0x80;
  BYTE buf[16];
  DWORD len = sizeof(buf);
  EXPECT_EQ(device->__SendAPDU(apdu.data(), 510, buf, &len), CVR_INVALID_PARAMETER);
  EXPECT_EQ(device->__SendAPDU(apdu.data(), 4, buf, &len), CVR_INVALID_PARAMETER);
  EXPECT_EQ(device->__SendAPDU(apdu.data(), 5, nullptr, &len), CVR_INVALID_PARAMETER);
  EXPECT_TRUE(scsi.calls.empty());
  // 3 + 509 fills the 512 bytes exactly. The result is ignored because the APDU is filler; what
  // counts is that both commands went out.
  device->__SendAPDU(apdu.data(), 509, buf, &len);  // the largest frame goes
  ASSERT_EQ(scsi.calls.size(), 2u);
  EXPECT_EQ(scsi.calls[0].dataLen, 512u);
  device->Disconnect();
  // A disconnected device refuses even a well-formed length, with the same code as a bad argument.
  EXPECT_EQ(device->__SendAPDU(apdu.data(), 5, buf, &len), CVR_INVALID_PARAMETER);
}

TEST_F(DevUdk, DeviceTypeByName) {
  // Both the usbstor bus and the device class decide the type. A CD-ROM on another bus still opens
  // and GetDevType succeeds, but the type is 0.
  struct Case {
    const char* name;
    DWORD type;
  } cases[] = {
      {"\\\\?\\usbstor#disk&ven_x&prod_Calvorin_Key&rev_1#sdb#{g}", CV_DEV_TYPE_UDISK},
      {kCdrom, CV_DEV_TYPE_UCDROM},
      {"\\\\?\\scsi#cdrom&ven_x&prod_Calvorin_Key#sr1#{g}", 0},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(OpenDevice(c.name), CVR_OK);
    // 99 is none of the expected types, so a call that leaves the value alone is caught, also
    // where 0 is expected.
    DWORD type = 99;
    EXPECT_EQ(device->GetDevType(&type), CVR_OK);
    EXPECT_EQ(type, c.type) << c.name;
  }
  scsi.openError = ERROR_ACCESS_DENIED;
  EXPECT_EQ(OpenDevice(), CVR_DEVICE_UNREACHABLE);
  EXPECT_NE(transporttest::ReadLog().find("CreateFile " + std::string(kCdrom) + " failed, LastError:0x00000005"),
            std::string::npos);
}

TEST_F(DevUdk, EnumerationByPatternThroughTheFactory) {
  scsi.disks = {"\\\\?\\usbstor#disk&ven_a&prod_usb_key&rev_1#sdb#{g}", "\\\\?\\usbstor#disk&ven_a&prod_other#sdc#{g}"};
  // Fourteen matching CD-ROMs are two more than the enumeration returns, so the cap is reached.
  for (int i = 0; i < 14; ++i) {
    scsi.cdroms.push_back("\\\\?\\usbstor#cdrom&ven_v&prod_calvorin_key&rev_1#sr" + std::to_string(i) + "#{g}");
  }
  // Placed first so that a wrong match would show up as names[0]; the first accepted name is
  // therefore cdroms[1].
  scsi.cdroms.insert(scsi.cdroms.begin(), "\\\\?\\usbstor#cdrom&ven_v&prod_usb_key&rev_1#sr99#{g}");
  char names[CV_MAX_DEV_PER_TRANSPORT][CV_MAX_DEV_NAME];
  DWORD count = 0;
  ASSERT_EQ(CDevUdk::EnumUdkDevices(names, &count, 1), CVR_OK);
  EXPECT_EQ(count, 1u);
  EXPECT_STREQ(names[0], scsi.disks[0].c_str());
  ASSERT_EQ(CDevUdk::EnumUdkDevices(names, &count, 2), CVR_OK);
  EXPECT_EQ(count, 12u) << "PROD_USB_KEY is a disk pattern only, and twelve at most";
  EXPECT_STREQ(names[0], scsi.cdroms[1].c_str());

  // The factory finds a CD-ROM through the enumeration and opens it.
  scsi.cdroms.resize(2);
  char all[24][CV_MAX_DEV_NAME];
  ASSERT_EQ(IDevice::EnumDevice(CV_DEV_TYPE_UCDROM | CV_DEV_TYPE_UDISK, nullptr, all, 24, &count), CVR_OK);
  EXPECT_EQ(count, 2u);
  EXPECT_STREQ(all[0], scsi.disks[0].c_str());
  EXPECT_STREQ(all[1], scsi.cdroms[1].c_str());
  IDevice* pDevice = nullptr;
  ASSERT_EQ(IDevice::CreateIDevice(scsi.cdroms[1].c_str(), 2, &pDevice), CVR_OK);
  DWORD type = 0;
  EXPECT_EQ(pDevice->GetDevType(&type), CVR_OK);
  EXPECT_EQ(type, CV_DEV_TYPE_UCDROM);
  char sn[CV_SN_BUFFER] = {};
  EXPECT_EQ(pDevice->GetSN(sn), CVR_OK);
  EXPECT_STREQ(sn, transporttest::kCardSerial);
  // The factory hands out a raw pointer, so the test has to release it itself.
  pDevice->Release();
}

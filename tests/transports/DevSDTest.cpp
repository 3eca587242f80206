// The mailbox-file transport against drives of the test's own, whose placeholder files carry the
// token simulator's firmware: enumeration and its filters, the placeholder check, the command and
// reload sectors byte for byte, the poll rounds on a virtual clock, hostile replies, and the
// session's life.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "CVKeyMgr/DeviceSD/CDevSD.h"
#include "FakeDrives.h"
#include "TransportTestSupport.h"

using transporttest::Bytes;
using transporttest::FakeDrives;
using transporttest::Hex;
using transporttest::PlaceholderFile;
using transporttest::VirtualClock;

namespace {

constexpr uint32_t kMailbox = 1024;
// The card's information item 00: six bytes and the serial number.
constexpr const char* kInfo = "803200000E";
Bytes InfoAnswer() { return Hex(std::string("010201000308") + transporttest::kCardSerial); }

class DevSD : public ::testing::Test {
 protected:
  void SetUp() override {
    CDevSD::ResetPlaceholderConfigForTests();
    ASSERT_EQ(CDevSD::SetPlaceholderDefaults(), CVR_OK);
    card = transporttest::NewCard();
    UseFirmware(tokensim::MailboxFirmware::Options());
  }

  void UseFirmware(const tokensim::MailboxFirmware::Options& options, uint32_t mailbox = kMailbox) {
    firmware = std::make_unique<tokensim::MailboxFirmware>(*card, options);
    drives.drives['E'].files["PlaceHolder.key"] = PlaceholderFile(mailbox, firmware.get());
  }

  CVRV OpenDevice(const char* drive = "E:") {
    device = std::make_unique<CDevSD>();
    return device->Open(drive, 1);
  }

  CVRV Send(const char* hex, Bytes* answer = nullptr, DWORD capacity = 2048) {
    const Bytes apdu = Hex(hex);
    BYTE buf[2048];
    DWORD len = capacity;
    const CVRV rv = device->SendAPDU(apdu.data(), static_cast<DWORD>(apdu.size()), buf, &len);
    if (answer != nullptr) answer->assign(buf, buf + (rv == CVR_OK ? len : 0));
    return rv;
  }

  FakeDrives drives;
  VirtualClock clock;
  std::unique_ptr<tokensim::CardEngine> card;
  std::unique_ptr<tokensim::MailboxFirmware> firmware;
  std::unique_ptr<CDevSD> device;
};

std::string List(const char* buf, DWORD size) { return std::string(buf, size); }

}  // namespace

TEST_F(DevSD, EnumerationKeepsRemovableDrivesAfterBOfFiveMiBWithAValidFile) {
  drives.drives['A'].files["PlaceHolder.key"] = PlaceholderFile(kMailbox, nullptr);  // letter A
  drives.drives['C'].type = DRIVE_FIXED;
  drives.drives['C'].files["PlaceHolder.key"] = PlaceholderFile(kMailbox, nullptr);
  drives.drives['F'].totalBytes = 4u << 20;  // 4 MiB: too small
  drives.drives['F'].files["PlaceHolder.key"] = PlaceholderFile(kMailbox, nullptr);
  drives.drives['G'].totalBytes = 0x500000;                                          // exactly 5 MiB
  drives.drives['G'].files["placeholder.key"] = PlaceholderFile(kMailbox, nullptr);  // another name
  drives.drives['H'].files["PlaceHolder.key"] = PlaceholderFile(kMailbox, nullptr, false);
  drives.drives['K'].totalBytes = 0x500000;
  drives.drives['K'].files["PlaceHolder.key"] = PlaceholderFile(kMailbox, nullptr);

  DWORD size = 0, count = 0;
  ASSERT_EQ(CDevSD::EnumSDDevices(nullptr, &size, &count), CVR_OK);
  EXPECT_EQ(size, 7u);  // "E:\0K:\0\0"
  char buf[64];
  std::memset(buf, 'x', sizeof(buf));
  size = sizeof(buf);
  ASSERT_EQ(CDevSD::EnumSDDevices(buf, &size, &count), CVR_OK);
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(List(buf, size), std::string("E:\0K:\0", 7));
  // The drive with the wrong signature was refused with the two warnings.
  const std::string log = transporttest::ReadLog();
  EXPECT_NE(log.find("The PlaceHolderFile can not recognized!"), std::string::npos);
  EXPECT_NE(log.find("BuffInPlaceHolder-32:7D D7 EB 3E "), std::string::npos);

  // 3n + 1 bytes are needed; one less is too small. A buffer without a count output is refused.
  size = 6;
  EXPECT_EQ(CDevSD::EnumSDDevices(buf, &size, &count), CVR_BUFFER_TOO_SMALL);
  size = sizeof(buf);
  EXPECT_EQ(CDevSD::EnumSDDevices(buf, &size, nullptr), CVR_INVALID_PARAMETER);
  EXPECT_EQ(CDevSD::EnumSDDevices(buf, nullptr, &count), CVR_INVALID_PARAMETER);

  // No drive at all: two NULs.
  drives.drives.clear();
  drives.drives['Q'].type = DRIVE_FIXED;
  size = sizeof(buf);
  ASSERT_EQ(CDevSD::EnumSDDevices(buf, &size, &count), CVR_OK);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(List(buf, size), std::string("\0\0", 2));
  size = 1;
  EXPECT_EQ(CDevSD::EnumSDDevices(buf, &size, &count), CVR_BUFFER_TOO_SMALL);
  drives.drives.clear();  // not even a fixed drive
  size = sizeof(buf);
  EXPECT_EQ(CDevSD::EnumSDDevices(buf, &size, &count), CVR_OK);
  drives.failDriveList = true;
  EXPECT_EQ(CDevSD::EnumSDDevices(buf, &size, &count), CVR_DRIVE_ENUM_FAILED);
}

TEST_F(DevSD, TheFactoryOpensAListedDriveOnly) {
  IDevice* pDevice = nullptr;
  ASSERT_EQ(IDevice::CreateIDevice("E:", 3, &pDevice), CVR_OK);
  DWORD type = 0;
  EXPECT_EQ(pDevice->GetDevType(&type), CVR_OK);
  EXPECT_EQ(type, CV_DEV_TYPE_SD);
  char sn[CV_SN_BUFFER] = {};
  EXPECT_EQ(pDevice->GetSN(sn), CVR_OK);
  EXPECT_STREQ(sn, transporttest::kCardSerial);
  pDevice->Release();
  // A drive without the mailbox file is not there, even after the factory enumerated again.
  drives.drives['Y'].totalBytes = 8u << 20;
  EXPECT_EQ(IDevice::CreateIDevice("Y:", 3, &pDevice), CVR_NO_DEVICE);
}

TEST_F(DevSD, PlaceholderCheckByDriveText) {
  struct Case {
    const char* drive;
    CVRV rv;
  } cases[] = {
      {"E:", CVR_OK},
      {"E:\\", CVR_OK},
      {"E:\\Sub\\", CVR_OK},                    // a third character '\\': the name follows directly
      {"E:x", CVR_MAILBOX_READ_OPEN_FAILED},    // "E:xPlaceHolder.key"
      {"E:\\x", CVR_MAILBOX_READ_OPEN_FAILED},  // "E:\\xPlaceHolder.key"
      {"E", CVR_INVALID_PARAMETER},
      {"E:xy", CVR_INVALID_PARAMETER},
      {"F:", CVR_MAILBOX_READ_OPEN_FAILED},
  };
  drives.drives['E'].files["Sub\\PlaceHolder.key"] = PlaceholderFile(kMailbox, nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.drive);
    DWORD offset = 0;
    uint64_t v1 = 0, v2 = 0;
    EXPECT_EQ(CDevSD::CheckPHFileAndLoadCommOffset(c.drive, &offset, &v1, &v2), c.rv);
    if (c.rv == CVR_OK) {
      EXPECT_EQ(offset, kMailbox);
      EXPECT_EQ(v1, 0xA7A6A5A4A3A2A1A0ull);
      EXPECT_EQ(v2, 0xAFAEADACABAAA9A8ull);
    }
  }
  // A file shorter than its second sector is a failed read.
  drives.drives['E'].files["PlaceHolder.key"].bytes.resize(700);
  DWORD offset = 0;
  uint64_t v1 = 0, v2 = 0;
  EXPECT_EQ(CDevSD::CheckPHFileAndLoadCommOffset("E:", &offset, &v1, &v2), CVR_RECEIVE_FAILED);

  // The mailbox offset the file names must put the sector inside the file, after the signature.
  struct Offset {
    uint32_t mailbox;
    size_t fileSize;
    CVRV rv;
  } offsets[] = {
      {1024, 1536, CVR_OK},                            // the last sector of the file
      {1024, 1535, CVR_MAILBOX_NOT_RECOGNISED},        // one byte short of it
      {512, 4096, CVR_MAILBOX_NOT_RECOGNISED},         // over the signature sector
      {0, 4096, CVR_MAILBOX_NOT_RECOGNISED},           // over the first sector
      {0xFFFFFE00, 4096, CVR_MAILBOX_NOT_RECOGNISED},  // far past the end: writing would grow the file
  };
  for (const Offset& o : offsets) {
    SCOPED_TRACE(o.mailbox);
    transporttest::FakeFile file = PlaceholderFile(o.mailbox, nullptr);
    file.bytes.resize(o.fileSize);
    drives.drives['E'].files["PlaceHolder.key"] = file;
    EXPECT_EQ(CDevSD::CheckPHFileAndLoadCommOffset("E:", &offset, &v1, &v2), o.rv);
  }
  EXPECT_NE(transporttest::ReadLog().find("The PlaceHolderFile mailbox offset 0xfffffe00 lies outside its 4096 bytes!"),
            std::string::npos);
}

TEST_F(DevSD, CommandSectorCarriesTheApduAndZeroesTheRest) {
  ASSERT_EQ(OpenDevice(), CVR_OK);
  DWORD type = 0;
  ASSERT_EQ(device->GetDevType(&type), CVR_OK);
  EXPECT_EQ(type, CV_DEV_TYPE_SD);
  // A long command first leaves bytes in the buffer that the short one after it must not carry.
  ASSERT_EQ(Send("00A4000002 3F00"), CVR_OK);
  Send("80E0000012 0001 000200 000000000000000000000000");  // its verdict is not the point here
  drives.mailboxWrites.clear();
  Bytes answer;
  ASSERT_EQ(Send(kInfo, &answer), CVR_OK);
  EXPECT_EQ(answer, InfoAnswer());
  ASSERT_EQ(drives.mailboxWrites.size(), 1u);
  Bytes expected = Hex(std::string("4580778D18BB162BC70DD8D5B0285557 01800000") + kInfo);
  expected.resize(512, 0);
  EXPECT_EQ(drives.mailboxWrites[0], expected);
  // The reset command goes to the device like any other: the ATR comes back with 90 00.
  char atr[CV_ATR_TEXT_BUFFER] = {};
  ASSERT_EQ(device->GetATR(atr), CVR_OK);
  EXPECT_STREQ(atr, "3B021450");
}

TEST_F(DevSD, BusyRepliesArePolledInRoundsOnTheDelayTable) {
  tokensim::MailboxFirmware::Options options;
  options.busyReads = 3;
  UseFirmware(options);
  ASSERT_EQ(OpenDevice(), CVR_OK);
  clock.sleeps.clear();
  clock.now = 0;
  Bytes answer;
  ASSERT_EQ(Send(kInfo, &answer), CVR_OK);
  EXPECT_EQ(answer, InfoAnswer());
  // Rounds 0 to 2 wait nothing, round 3 waits 100 ms.
  EXPECT_EQ(clock.sleeps, std::vector<DWORD>({100}));

  // The delay table, then 500 ms for every later round.
  const DWORD table[] = {0, 0, 0, 100, 100, 100, 100, 200, 200, 500, 500, 500};
  for (DWORD r = 0; r < 12; ++r) EXPECT_EQ(CDevSD::PollDelay(r), table[r]) << r;
}

TEST_F(DevSD, AFirmwareThatStaysBusyEndsAfterFiftySecondsOfDelays) {
  tokensim::MailboxFirmware::Options options;
  options.busyReads = 1000000;
  UseFirmware(options);
  ASSERT_EQ(OpenDevice(), CVR_OK);
  clock.now = 0;
  EXPECT_EQ(Send(kInfo), CVR_RECEIVE_FAILED);
  EXPECT_EQ(clock.now, 50000u);
}

TEST_F(DevSD, ACommandReadBackIsAnsweredWithTheReloadCommand) {
  tokensim::MailboxFirmware::Options options;
  options.echoReads = 1;
  UseFirmware(options);
  ASSERT_EQ(OpenDevice(), CVR_OK);
  drives.mailboxWrites.clear();
  Bytes answer;
  ASSERT_EQ(Send(kInfo, &answer), CVR_OK);
  EXPECT_EQ(answer, InfoAnswer());
  ASSERT_EQ(drives.mailboxWrites.size(), 2u);
  Bytes reload = Hex("4580778D18BB162BC70DD8D5B0285557 00000000 E1");
  reload.resize(512, 0);
  EXPECT_EQ(drives.mailboxWrites[1], reload);
  EXPECT_EQ(firmware->Reloads(), 1u);

  // Five reads without a reply in one round end the exchange; so does a reload that fails.
  drives.tamperRead = [](uint8_t* sector) { sector[0] = 0; };  // never a reply
  drives.mailboxWrites.clear();
  EXPECT_EQ(Send(kInfo), CVR_RECEIVE_FAILED);
  EXPECT_EQ(drives.mailboxWrites.size(), 6u) << "the command and a reload after each of the five reads";
  drives.tamperRead = nullptr;
  EXPECT_NE(transporttest::ReadLog().find("CDevSD::__SendAPDU#ReadFile failed!"), std::string::npos);
  options.echoReads = 1;
  UseFirmware(options);
  ASSERT_EQ(OpenDevice(), CVR_OK);
  drives.mailboxWrites.clear();
  drives.failWrite = 2;
  EXPECT_EQ(Send(kInfo), CVR_RECEIVE_FAILED);
  EXPECT_NE(transporttest::ReadLog().find("CDevSD::__SendAPDU#SendReloadResponseCmd failed!"), std::string::npos);
}

TEST_F(DevSD, ReplyLengthIsBoundedByTheSectorAndTheCapacity) {
  ASSERT_EQ(OpenDevice(), CVR_OK);
  struct Case {
    uint16_t length;
    DWORD capacity;
    CVRV rv;
    DWORD got;
  } cases[] = {
      {488, 2048, CVR_OK, 488},            // the most a sector holds
      {489, 2048, CVR_RECEIVE_FAILED, 0},  // the status word would lie past the sector
      {0xFFFF, 2048, CVR_RECEIVE_FAILED, 0},
      {12, 11, CVR_BUFFER_TOO_SMALL, 0},
      {0, 2048, CVR_OK, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    drives.tamperRead = [&c](uint8_t* sector) {
      sector[20] = static_cast<uint8_t>(c.length >> 8);
      sector[21] = static_cast<uint8_t>(c.length);
      if (22 + c.length + 2 <= 512) {
        sector[22 + c.length] = 0x90;
        sector[23 + c.length] = 0x00;
      }
    };
    Bytes answer;
    EXPECT_EQ(Send(kInfo, &answer, c.capacity), c.rv);
    EXPECT_EQ(answer.size(), c.got);
  }
  EXPECT_NE(transporttest::ReadLog().find("BuffTooSmall-32:E6 80 C9 FD "), std::string::npos);
}

TEST_F(DevSD, BadArgumentsAndUnalignedMailboxAreRefusedBeforeTheCard) {
  ASSERT_EQ(OpenDevice(), CVR_OK);
  drives.mailboxWrites.clear();
  Bytes apdu493(493, 0);
  apdu493[0] = 0x80;
  apdu493[1] = 0xD6;
  BYTE buf[16];
  DWORD len = sizeof(buf);
  EXPECT_EQ(device->__SendAPDU(apdu493.data(), 493, buf, &len), CVR_INVALID_PARAMETER);
  EXPECT_EQ(device->__SendAPDU(apdu493.data(), 4, buf, &len), CVR_INVALID_PARAMETER);
  EXPECT_EQ(device->__SendAPDU(apdu493.data(), 5, nullptr, &len), CVR_INVALID_PARAMETER);
  EXPECT_TRUE(drives.mailboxWrites.empty());

  // A mailbox offset that is not a sector multiple cannot be written without buffering.
  UseFirmware(tokensim::MailboxFirmware::Options(), 1100);
  ASSERT_EQ(OpenDevice(), CVR_OK);
  EXPECT_EQ(Send(kInfo), CVR_SEND_FAILED);
  EXPECT_NE(transporttest::ReadLog().find("CDevSD::__SendAPDU#WriteFile failed! LastError : 0x00000057"),
            std::string::npos);
}

TEST_F(DevSD, ConnectFailuresAndTheSessionsLife) {
  EXPECT_EQ(OpenDevice("E:\\"), CVR_OK);
  EXPECT_EQ(OpenDevice("F:"), CVR_MAILBOX_READ_OPEN_FAILED);
  EXPECT_NE(transporttest::ReadLog().find("CheckPHFileAndLoadCommOffset failed, resultInfo = 0xe2000201"),
            std::string::npos);
  EXPECT_EQ(OpenDevice("ABCDEFGHIJKLMNOPQRST"), CVR_INVALID_PARAMETER);  // 20 characters
  EXPECT_EQ(drives.OpenHandles(), 0u) << "a failed connect leaves no file open";

  ASSERT_EQ(OpenDevice(), CVR_OK);
  EXPECT_EQ(drives.OpenHandles(), 1u);
  EXPECT_EQ(Send(kInfo), CVR_OK);
  device->Disconnect();
  EXPECT_EQ(drives.OpenHandles(), 0u);
  BYTE buf[16];
  DWORD len = sizeof(buf);
  const Bytes apdu = Hex(kInfo);
  EXPECT_EQ(device->__SendAPDU(apdu.data(), 5, buf, &len), CVR_INVALID_HANDLE);
  device->Disconnect();  // closing again is a no-op
  CDevSD::CloseSDSession(nullptr);
  SDSession stranger{};  // never connected: closing it must not free it
  stranger.hFile = -1;
  CDevSD::CloseSDSession(&stranger);
  EXPECT_FALSE(CDevSD::IsLiveSDSession(&stranger));
  // A device that never connected has no session.
  CDevSD fresh;
  EXPECT_EQ(fresh.__SendAPDU(apdu.data(), 5, buf, &len), CVR_INVALID_PARAMETER);

  // Without the configuration nothing connects.
  CDevSD::ResetPlaceholderConfigForTests();
  CDevSD unconfigured;
  EXPECT_EQ(unconfigured.Connect("E:"), CVR_MAILBOX_NOT_INITIALIZED);
}

TEST_F(DevSD, PlaceholderConfigurationIsSetOnce) {
  CDevSD::ResetPlaceholderConfigForTests();
  struct Case {
    BYTE flag1, flag2;
    const char* name;
    CVRV rv;
  } refused[] = {
      {0, 1, "PlaceHolder.key", CVR_INVALID_PARAMETER},  // first flag not 1, second not 0
      {2, 5, "PlaceHolder.key", CVR_INVALID_PARAMETER},
      {1, 0, "ABCDEFGHIJKLMNOPQRST", CVR_INVALID_PARAMETER},  // 20 characters
  };
  for (const Case& c : refused) {
    PLACEHOLDER_CONFIG config{};
    config.bFlag1 = c.flag1;
    config.bFlag2 = c.flag2;
    std::strcpy(config.szFileName, c.name);
    EXPECT_EQ(CDevSD::SetPlaceholderConfig(&config), c.rv) << c.name;
    EXPECT_FALSE(CDevSD::IsPlaceholderConfigured());
  }
  PLACEHOLDER_CONFIG config{};
  config.bFlag1 = 0;
  config.bFlag2 = 0;
  config.wValue1 = 0x1015;
  config.wValue2 = 0x7A3E;
  std::strcpy(config.szFileName, "TOKEN.BIN");
  drives.drives['E'].files["TOKEN.BIN"] = PlaceholderFile(kMailbox, firmware.get());
  std::strcpy(config.szFileName, "ABCDEFGHIJKLMNOPQRS");  // 19 characters
  drives.drives['E'].files["ABCDEFGHIJKLMNOPQRS"] = PlaceholderFile(kMailbox, firmware.get());
  ASSERT_EQ(CDevSD::SetPlaceholderConfig(&config), CVR_OK);
  EXPECT_EQ(CDevSD::SetPlaceholderDefaults(), CVR_ALREADY_INITIALIZED);
  EXPECT_EQ(CDevSD::SetPlaceholderConfig(&config), CVR_ALREADY_INITIALIZED);
  ASSERT_EQ(OpenDevice(), CVR_OK);
  EXPECT_EQ(Send(kInfo), CVR_OK);
}

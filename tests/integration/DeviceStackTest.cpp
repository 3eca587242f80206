// The device layer over the real stack: a private pcscd with the virtual reader driver and the
// token simulator behind it. Enumeration, opening, the serial and label, file commands, removal,
// a reset by another PC/SC client, and two processes serialised by the device mutex.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "CVCommon/CLogManager.h"
#include "CVKeyMgr/Device/IDevice.h"
#include "CVPlatform/SCard.h"
#include "integration/HarnessSuite.h"
#include "support/TestEnvironment.h"

namespace {

constexpr const char* kSerial0 = "0A1B2C3D4E5F6071";
constexpr const char* kLabel0 = "Stack Token";

struct DeviceDeleter {
  void operator()(IDevice* p) const {
    if (p) p->Release();
  }
};
using DevicePtr = std::unique_ptr<IDevice, DeviceDeleter>;

DevicePtr Open(const std::string& reader, CVRV* pRv = nullptr) {
  IDevice* pDevice = nullptr;
  const CVRV rv = IDevice::CreateIDevice(reader.c_str(), 1, &pDevice);
  if (pRv) *pRv = rv;
  return DevicePtr(pDevice);
}

std::vector<uint8_t> Hex(const char* text) {
  std::vector<uint8_t> out;
  for (size_t i = 0; text[i] && text[i + 1]; i += 2)
    out.push_back(static_cast<uint8_t>(std::stoul(std::string(text + i, 2), nullptr, 16)));
  return out;
}

CVRV Raw(IDevice* pDevice, const char* hex) {
  const std::vector<uint8_t> apdu = Hex(hex);
  BYTE answer[2048];
  DWORD len = sizeof(answer);
  return pDevice->SendAPDU(apdu.data(), static_cast<DWORD>(apdu.size()), answer, &len);
}

std::vector<std::string> ReadLines(const std::string& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

const std::string& LogFolder() {
  static const std::string folder = [] {
    const std::string f = testsupport::RunFolder() + "/devstacklog";
    std::filesystem::create_directories(f);
    GetLogManager()->Configure(f.c_str(), "DEVSTACK", 10 * 1024 * 1024, 2, 5, 0, 0);
    return f;
  }();
  return folder;
}

// The logger copies its settings when it is made: configure it before any test logs a line.
const bool kLogConfigured = !LogFolder().empty();

std::string ReadLog() {
  std::string all;
  for (int i = 0; i < 2; ++i) {
    std::ifstream in(LogFolder() + "/DEVSTACK_" + std::to_string(i) + ".log");
    all.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return all;
}

// Enumerates the readers until the expected number is listed (at most three listings).
DWORD ListUntil(DWORD expected) {
  char names[CV_MAX_DEV_PER_TRANSPORT][CV_MAX_DEV_NAME];
  DWORD count = 0;
  for (int attempt = 0; attempt < 3 && count != expected; ++attempt) {
    if (IDevice::EnumDevice(CV_DEV_TYPE_CCID, nullptr, names, CV_MAX_DEV_PER_TRANSPORT, &count) != CVR_OK) count = 0;
  }
  return count;
}

class DeviceStack : public integration::HarnessSuite {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(kLogConfigured);
    std::vector<integration::SimulatedCard> cards(2);
    cards[0].args = {"--serial", kSerial0, "--label", kLabel0};
    cards[1].args = {"--t0", "--serial", "00112233445566778899AABBCCDDEEFF", "--label", "T0 Token"};
    // A context of an earlier service is given up by the first listing that meets it.
    if (StartHarness(cards)) ListUntil(2);
  }
  static void TearDownTestSuite() { StopHarness(); }
};

}  // namespace

TEST_F(DeviceStack, EnumerateOpenAndReadSerialAndLabel) {
  char names[CV_MAX_DEV_PER_TRANSPORT][CV_MAX_DEV_NAME];
  DWORD count = 0;
  ASSERT_EQ(IDevice::EnumDevice(CV_DEV_TYPE_DEFAULT, nullptr, names, CV_MAX_DEV_PER_TRANSPORT, &count), CVR_OK);
  ASSERT_EQ(count, 2u);
  EXPECT_EQ(names[0], harness->ReaderName(0));
  EXPECT_EQ(names[1], harness->ReaderName(1));

  DEVRECORD records[2];
  ASSERT_EQ(IDevice::EnumDevice(CV_DEV_TYPE_CCID, records, nullptr, 2, &count), CVR_OK);
  ASSERT_EQ(count, 2u);
  EXPECT_EQ(records[1].dwIndex, 1u);
  EXPECT_EQ(records[1].dwType, CV_DEV_TYPE_CCID);

  // A record request leaves the name map empty: the factory enumerates again by itself.
  CVRV rv = 0;
  DevicePtr device = Open(harness->ReaderName(0), &rv);
  ASSERT_EQ(rv, CVR_OK);
  DWORD type = 0;
  ASSERT_EQ(device->GetDevType(&type), CVR_OK);
  EXPECT_EQ(type, CV_DEV_TYPE_CCID);
  char serial[CV_SN_BUFFER];
  ASSERT_EQ(device->GetSN(serial), CVR_OK);
  EXPECT_STREQ(serial, kSerial0);
  char label[CV_LABEL_BUFFER];
  ASSERT_EQ(device->GetLabel(label), CVR_OK);
  EXPECT_STREQ(label, kLabel0);
  char atr[CV_ATR_TEXT_BUFFER];
  ASSERT_EQ(device->GetATR(atr), CVR_OK);
  EXPECT_STREQ(atr, "3B021450");
  CV_DEVINFO info;
  ASSERT_EQ(device->GetDevInfo(&info), CVR_OK);
  EXPECT_STREQ(info.szSerialNumber, kSerial0);
  std::printf("device layer: %s serial %s label \"%s\"\n", names[0], serial, label);
}

TEST_F(DeviceStack, EnumerationNeverWritesPastTheCallersArray) {
  char names[2][CV_MAX_DEV_NAME];
  std::memset(names, 0x5A, sizeof(names));
  DWORD count = 0;
  ASSERT_EQ(IDevice::EnumDevice(CV_DEV_TYPE_CCID, nullptr, names, 1, &count), CVR_OK);
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(names[0], harness->ReaderName(0));
  EXPECT_EQ(static_cast<unsigned char>(names[1][0]), 0x5A);
  // The map still knows every device: the second one opens without another enumeration.
  CVRV rv = 0;
  DevicePtr device = Open(harness->ReaderName(1), &rv);
  EXPECT_EQ(rv, CVR_OK);
}

TEST_F(DeviceStack, FilesOnPlainAndT0Cards) {
  for (size_t card = 0; card < 2; ++card) {
    CVRV rv = 0;
    DevicePtr device = Open(harness->ReaderName(card), &rv);
    ASSERT_EQ(rv, CVR_OK);
    // An application DF with one transparent EF of 600 bytes (created once; 6A 89 when it exists).
    const CVRV made = Raw(device.get(), "80E001000EDF011000F0F00000FF5A524B4559");
    ASSERT_TRUE(made == CVR_OK || made == 0xC0006A89) << std::hex << made;
    ASSERT_EQ(device->SelectFile(0xDF01), CVR_OK);
    const CVRV madeEF = Raw(device.get(), "80E002000B00EF070258F0F00100FF00");
    ASSERT_TRUE(madeEF == CVR_OK || madeEF == 0xC0006A89) << std::hex << madeEF;

    std::vector<BYTE> data(600);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<BYTE>(i * 7 + card);
    ASSERT_EQ(device->WriteFile(0xEF07, 0, data.data(), 600, CV_FILE_MODE_PLAIN), CVR_OK);
    std::vector<BYTE> back(700, 0xEE);
    DWORD len = 600;
    ASSERT_EQ(device->ReadFile(0xEF07, 0, back.data(), &len, CV_FILE_MODE_PLAIN), CVR_OK);
    ASSERT_EQ(len, 600u);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), back.begin()));
    EXPECT_EQ(back[600], 0xEE);
    // Past the end: 6B 00 ends a read of whole pieces with what was read.
    len = 256;
    ASSERT_EQ(device->ReadFile(0xEF07, 512, back.data(), &len, CV_FILE_MODE_PLAIN), CVR_OK);
    EXPECT_EQ(len, 88u);
    EXPECT_EQ(device->WriteFile(0xEF07, 590, data.data(), 11, CV_FILE_MODE_PLAIN), CVR_DATA_LEN_INVALID);
    CV_FILEINFO fileInfo;
    ASSERT_EQ(device->GetFileInfo(&fileInfo, 1), CVR_OK);
    EXPECT_EQ(fileInfo.wSize, 600);
    WORD df = 0;
    ASSERT_EQ(device->GetCurrentDF(&df), CVR_OK);
    EXPECT_EQ(df, 0xDF01);
  }
  // The T=0 card answered through the 6C xx and 61 xx conventions.
  bool wrongLength = false;
  for (const std::string& line : ReadLines(harness->ApduLogPath(1))) {
    if (line.size() >= 6 && line.compare(0, 4, "< 6C") == 0) wrongLength = true;
  }
  EXPECT_TRUE(wrongLength);
}

TEST_F(DeviceStack, ResetByAnotherClientIsSurvived) {
  CVRV rv = 0;
  DevicePtr device = Open(harness->ReaderName(0), &rv);
  ASSERT_EQ(rv, CVR_OK);
  ASSERT_EQ(device->SelectFile(0x3F00), CVR_OK);

  // Another program resets the card between two commands.
  CVSCARDCONTEXT ctx = 0;
  ASSERT_EQ(CVSCardEstablishContext(cvscard::SCOPE_USER, &ctx), cvscard::S_SUCCESS);
  CVSCARDHANDLE other = 0;
  DWORD protocol = 0;
  ASSERT_EQ(CVSCardConnectA(ctx, harness->ReaderName(0).c_str(), cvscard::SHARE_SHARED,
                            cvscard::PROTOCOL_T0 | cvscard::PROTOCOL_T1, &other, &protocol),
            cvscard::S_SUCCESS);
  ASSERT_EQ(CVSCardReconnect(other, cvscard::SHARE_SHARED, cvscard::PROTOCOL_T0, cvscard::RESET_CARD, &protocol),
            cvscard::S_SUCCESS);

  char serial[CV_SN_BUFFER];
  EXPECT_EQ(device->GetSN(serial), CVR_OK);
  EXPECT_STREQ(serial, kSerial0);
  char label[CV_LABEL_BUFFER];
  EXPECT_EQ(device->GetLabel(label), CVR_OK);
  EXPECT_NE(ReadLog().find("does not support the warm reset"), std::string::npos)
      << "the driver refuses the warm reset; the command is sent again all the same";
  CVSCardDisconnect(other, cvscard::LEAVE_CARD);
  CVSCardReleaseContext(ctx);
}

TEST_F(DeviceStack, RemovalIsSeenAsNoDevice) {
  CVRV rv = 0;
  DevicePtr device = Open(harness->ReaderName(0), &rv);
  ASSERT_EQ(rv, CVR_OK);
  ASSERT_TRUE(harness->RemoveCard(0));
  ASSERT_TRUE(harness->WaitForCard(0, false));
  char serial[CV_SN_BUFFER];
  EXPECT_EQ(device->GetSN(serial), CVR_GENERAL_FAILURE);
  char names[CV_MAX_DEV_PER_TRANSPORT][CV_MAX_DEV_NAME];
  DWORD count = 0;
  ASSERT_EQ(IDevice::EnumDevice(CV_DEV_TYPE_DEFAULT, nullptr, names, CV_MAX_DEV_PER_TRANSPORT, &count), CVR_OK);
  ASSERT_EQ(count, 1u) << "the empty reader is not listed: " << names[0] << " / " << names[1] << "\n" << ReadLog();
  EXPECT_EQ(names[0], harness->ReaderName(1));
  EXPECT_NE(ReadLog().find(" SCardConnect " + harness->ReaderName(0) + " failed."), std::string::npos);
  DevicePtr gone = Open(harness->ReaderName(0), &rv);
  EXPECT_EQ(rv, CVR_NO_DEVICE);
  EXPECT_EQ(gone, nullptr);

  ASSERT_TRUE(harness->InsertCard(0));
  ASSERT_TRUE(harness->WaitForCard(0, true));
  DevicePtr again = Open(harness->ReaderName(0), &rv);
  ASSERT_EQ(rv, CVR_OK);
  EXPECT_EQ(again->GetSN(serial), CVR_OK);
}

// Two processes send command pairs (a command answered 6C xx and its resend) to one token through
// their own device objects; the device mutex keeps each pair together in the card's log.
TEST_F(DeviceStack, TwoProcessesAreSerialisedByTheDeviceMutex) {
  constexpr int kRounds = 150;
  const std::string reader = harness->ReaderName(1);  // the T=0 card
  std::ofstream(harness->ApduLogPath(1), std::ios::trunc).close();
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // A fresh program in the child, so that it has a smart-card context of its own.
    const std::string filter = "--gtest_filter=DeviceStackChild.DISABLED_SendsCommandPairs";
    setenv("DEVSTACK_CHILD_READER", reader.c_str(), 1);
    setenv("DEVSTACK_CHILD_ROUNDS", std::to_string(kRounds).c_str(), 1);
    execl("/proc/self/exe", "child", filter.c_str(), "--gtest_also_run_disabled_tests", static_cast<char*>(nullptr));
    _exit(127);
  }
  DevicePtr device = Open(reader);
  ASSERT_NE(device, nullptr);
  int failures = 0;
  for (int i = 0; i < kRounds; ++i) {
    char serial[CV_SN_BUFFER];
    char label[CV_LABEL_BUFFER];
    failures += device->GetSN(serial) != CVR_OK;
    failures += device->GetLabel(label) != CVR_OK;
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  EXPECT_EQ(failures, 0);

  // Every 6C xx answer is followed at once by the same header with P3 = xx.
  const std::vector<std::string> log = ReadLines(harness->ApduLogPath(1));
  int pairs = 0;
  for (size_t i = 0; i + 2 < log.size(); ++i) {
    if (log[i].compare(0, 1, ">") != 0 || log[i + 1].compare(0, 4, "< 6C") != 0) continue;
    const std::string header = log[i].substr(2, 8);
    const std::string expected = "> " + header + log[i + 1].substr(4, 2);
    ASSERT_EQ(log[i + 2], expected) << "line " << i + 2 << ": another command came between";
    ++pairs;
  }
  EXPECT_GE(pairs, 4 * kRounds);
}

TEST(DeviceStackChild, DISABLED_SendsCommandPairs) {
  const char* reader = std::getenv("DEVSTACK_CHILD_READER");
  const char* rounds = std::getenv("DEVSTACK_CHILD_ROUNDS");
  if (reader == nullptr || rounds == nullptr)
    GTEST_SKIP() << "run by DeviceStack.TwoProcessesAreSerialisedByTheDeviceMutex";
  DevicePtr device = Open(reader);
  ASSERT_NE(device, nullptr);
  for (int i = 0; i < std::atoi(rounds); ++i) {
    char serial[CV_SN_BUFFER];
    char label[CV_LABEL_BUFFER];
    ASSERT_EQ(device->GetSN(serial), CVR_OK);
    ASSERT_EQ(device->GetLabel(label), CVR_OK);
  }
}

// The service goes away under an open device and comes back: the enumeration reports no devices,
// a new context serves new devices, and the old device's handle is not released under it.
TEST(DeviceStackService, RestartOfTheSmartCardService) {
  integration::PcscHarness harness;
  std::vector<integration::SimulatedCard> cards(1);
  PCSC_HARNESS_START(harness, cards);
  // A context of an earlier service is given up by the first listing that meets it.
  ASSERT_EQ(ListUntil(1), 1u);
  CVRV rv = 0;
  DevicePtr before = Open(harness.ReaderName(0), &rv);
  ASSERT_EQ(rv, CVR_OK);
  std::string why;
  ASSERT_TRUE(harness.RestartPcscd(&why)) << why;
  ASSERT_TRUE(harness.WaitForCard(0, true));
  char serial[CV_SN_BUFFER];
  EXPECT_EQ(before->GetSN(serial), CVR_GENERAL_FAILURE) << "the old connection died with the service";
  ASSERT_EQ(ListUntil(1), 1u);
  DevicePtr after = Open(harness.ReaderName(0), &rv);
  ASSERT_EQ(rv, CVR_OK) << ReadLog();
  EXPECT_EQ(after->GetSN(serial), CVR_OK);
  before.reset();
  EXPECT_EQ(after->GetSN(serial), CVR_OK) << "releasing the old device leaves the new context alone";
}

// The mailbox transport over a real file system: the mailboxfs program plays the token's firmware
// behind a FUSE mount, the drive table maps E: to it as a removable drive, and the device layer
// enumerates it as a type-16 device, opens it with unbuffered file I/O and runs the file, PIN and
// key commands through the mailbox sector. OpenSSL checks the card's signature.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "CVCrypto/AlgID.h"
#include "CVKeyMgr/Device/CardLayout.h"
#include "CVKeyMgr/Device/IDevice.h"
#include "integration/MailboxFsHarness.h"
#include "support/RsaOracle.h"

namespace {

constexpr const char* kSO = "20262026";
constexpr const char* kUser = "11223344";
constexpr const char* kSerial = "5A6B7C8D9EAFB0C1";

struct DeviceDeleter {
  void operator()(IDevice* p) const {
    if (p) p->Release();
  }
};
using DevicePtr = std::unique_ptr<IDevice, DeviceDeleter>;

std::vector<uint8_t> Sha256(const char* text) {
  std::vector<uint8_t> digest(32);
  unsigned int len = 0;
  EVP_Digest(text, std::strlen(text), digest.data(), &len, EVP_sha256(), nullptr);
  return digest;
}

// The PKCS#1 v1.5 block of a SHA-256 digest for a key of k bytes.
std::vector<uint8_t> SignatureBlock(const std::vector<uint8_t>& digest, size_t k) {
  const uint8_t prefix[] = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                            0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
  std::vector<uint8_t> block(k, 0xFF);
  block[0] = 0x00;
  block[1] = 0x01;
  block[k - 32 - sizeof(prefix) - 1] = 0x00;
  std::copy(prefix, prefix + sizeof(prefix), block.end() - 32 - sizeof(prefix));
  std::copy(digest.begin(), digest.end(), block.end() - 32);
  return block;
}

DevicePtr OpenMailboxDevice(const std::string& drive) {
  char names[24][CV_MAX_DEV_NAME] = {};
  DWORD count = 0;
  EXPECT_EQ(IDevice::EnumDevice(CV_DEV_TYPE_SD, nullptr, names, 24, &count), CVR_OK);
  EXPECT_EQ(count, 1u);
  EXPECT_STREQ(names[0], drive.c_str());
  IDevice* pDevice = nullptr;
  EXPECT_EQ(IDevice::CreateIDevice(drive.c_str(), 1, &pDevice), CVR_OK);
  return DevicePtr(pDevice);
}

}  // namespace

TEST(MailboxFsStack, EnumerateOpenAndRunFilePinAndKeyCommands) {
  integration::MailboxFsHarness harness;
  MAILBOXFS_START(harness, 'E', std::vector<std::string>({"--serial", kSerial, "--label", "Mailbox Token"}));
  DevicePtr dev = OpenMailboxDevice(harness.Drive());
  ASSERT_TRUE(dev);

  DWORD type = 0;
  ASSERT_EQ(dev->GetDevType(&type), CVR_OK);
  EXPECT_EQ(type, CV_DEV_TYPE_SD);
  char atr[CV_ATR_TEXT_BUFFER] = {};
  ASSERT_EQ(dev->GetATR(atr), CVR_OK);
  EXPECT_STREQ(atr, "3B021450");
  char sn[CV_SN_BUFFER] = {};
  ASSERT_EQ(dev->GetSN(sn), CVR_OK);
  EXPECT_STREQ(sn, kSerial);
  char label[CV_LABEL_BUFFER] = {};
  ASSERT_EQ(dev->GetLabel(label), CVR_OK);
  EXPECT_STREQ(label, "Mailbox Token");

  // Application creation sends most command forms of the card: every one must reach the card with
  // the length the firmware reads from the sector.
  ASSERT_EQ(dev->CreateApp(FID_SAFEAPP, 0xF000, 0, 0, kSO, 8, kUser, 5), CVR_OK);
  EXPECT_EQ(dev->VerifyPIN("00000000", CV_PIN_TYPE_USER), 0xC00063C4);
  ASSERT_EQ(dev->VerifyPIN(kUser, CV_PIN_TYPE_USER), CVR_OK);

  // An on-card key pair; its signature is checked by OpenSSL with the public key read back.
  ASSERT_EQ(dev->CreateContainerFiles(0, 0), CVR_OK);
  BYTE* pbBlob = nullptr;
  DWORD blobLen = 0;
  ASSERT_EQ(dev->GenKeyPair(CV_ALGID_RSA1024, 0xEF21, 0xEF11, &pbBlob, &blobLen), CVR_OK);
  const std::vector<uint8_t> blob(pbBlob, pbBlob + blobLen);
  dev->FreeBuffer(pbBlob);
  const std::vector<uint8_t> digest = Sha256("through the mailbox");
  const std::vector<uint8_t> block = SignatureBlock(digest, 128);
  BYTE sig[128];
  DWORD sigLen = sizeof(sig);
  ASSERT_EQ(dev->RSAPrivateOp(0xEF11, block.data(), 128, sig, &sigLen), CVR_OK);
  ASSERT_EQ(sigLen, 128u);
  const testsupport::Pkey pkey = testsupport::RsaPublicKeyFromExportBlob(blob);
  ASSERT_TRUE(pkey);
  EXPECT_TRUE(testsupport::OpenSSLVerifies(pkey.get(), digest, std::vector<uint8_t>(sig, sig + sigLen)));
  // A file larger than one read and one write piece, with zero bytes in it.
  std::vector<uint8_t> data(300);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i % 7 == 0 ? 0 : i * 31);
  ASSERT_EQ(dev->CreateBinaryFile(0x0B01, static_cast<DWORD>(data.size())), CVR_OK);
  ASSERT_EQ(dev->WriteFile(0x0B01, 0, data.data(), static_cast<DWORD>(data.size()), CV_FILE_MODE_PLAIN), CVR_OK);
  std::vector<uint8_t> back(data.size());
  DWORD len = static_cast<DWORD>(back.size());
  ASSERT_EQ(dev->ReadFile(0x0B01, 0, back.data(), &len, CV_FILE_MODE_PLAIN), CVR_OK);
  EXPECT_EQ(len, data.size());
  EXPECT_EQ(back, data);

  std::printf("mailbox token: %s on %s, serial %s, signature verified by OpenSSL\n", label, harness.Drive().c_str(),
              sn);

  // After Disconnect the device is no longer live.
  dev.reset();
}

TEST(MailboxFsStack, BusyAndEchoedSectorsArePolledThrough) {
  integration::MailboxFsHarness harness;
  // The firmware hands each command back once (the host sends the reload command) and is busy for
  // three reads, so every exchange runs into the fourth round with its 100 ms wait.
  MAILBOXFS_START(harness, 'F', std::vector<std::string>({"--serial", kSerial, "--busy", "3", "--echo", "1"}));
  DevicePtr dev = OpenMailboxDevice(harness.Drive());
  ASSERT_TRUE(dev);
  char sn[CV_SN_BUFFER] = {};
  ASSERT_EQ(dev->GetSN(sn), CVR_OK);
  EXPECT_STREQ(sn, kSerial);
}

TEST(MailboxFsStack, SmallDriveAndFixedDriveAreNotListed) {
  integration::MailboxFsHarness harness;
  MAILBOXFS_START(harness, 'G', std::vector<std::string>({"--size-mib", "4"}));
  char names[24][CV_MAX_DEV_NAME] = {};
  DWORD count = 0;
  ASSERT_EQ(IDevice::EnumDevice(CV_DEV_TYPE_SD, nullptr, names, 24, &count), CVR_OK);
  EXPECT_EQ(count, 0u) << "a 4 MiB drive is below the size of a token";

  integration::MailboxFsHarness fixed;
  MAILBOXFS_START(fixed, 'H', std::vector<std::string>({"--size-mib", "8"}));
  ASSERT_EQ(IDevice::EnumDevice(CV_DEV_TYPE_SD, nullptr, names, 24, &count), CVR_OK);
  EXPECT_EQ(count, 1u) << "an 8 MiB removable drive is a token";
  fixed.MapDrive("fixed");
  ASSERT_EQ(IDevice::EnumDevice(CV_DEV_TYPE_SD, nullptr, names, 24, &count), CVR_OK);
  EXPECT_EQ(count, 0u) << "a fixed drive is not";
}

TEST(MailboxFsStack, AMountThatDoesNotComeUpIsAFailureNotASkip) {
  if (!integration::MailboxFsHarness::Unavailable().empty()) {
    GTEST_SKIP() << integration::MailboxFsHarness::Unavailable();
  }
  integration::MailboxFsHarness harness;
  std::string why;
  // mailboxfs refuses an option it does not know and ends before mounting.
  EXPECT_EQ(harness.Start('J', {"--no-such-option", "1"}, &why), integration::MailboxFsHarness::StartResult::Failed);
  EXPECT_NE(why.find("ended before"), std::string::npos) << why;
}

// Personalisation and the main key path over the real stack: a private pcscd with the virtual
// reader driver, the token simulator behind it, and the device layer's PC/SC transport. A card as
// manufactured is personalised by the host's CreateApp, the user PIN is verified, a key pair is
// generated on the card and its signature is verified by OpenSSL with the public key read back;
// a card image written by cardperso is served the same way.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <memory>
#include <string>
#include <vector>

#include "CVCrypto/AlgID.h"
#include "CVKeyMgr/Device/CardLayout.h"
#include "CVKeyMgr/Device/IDevice.h"
#include "CVPlatform/Settings.h"
#include "CardPerso.h"
#include "integration/PcscHarness.h"
#include "support/RsaOracle.h"
#include "support/TestEnvironment.h"

namespace {

constexpr const char* kSO = "20262026";
constexpr const char* kUser = "11223344";

struct DeviceDeleter {
  void operator()(IDevice* p) const {
    if (p) p->Release();
  }
};
using DevicePtr = std::unique_ptr<IDevice, DeviceDeleter>;

DevicePtr Open(const std::string& reader) {
  IDevice* pDevice = nullptr;
  // A context of an earlier service is given up by the first listing that meets it.
  for (int attempt = 0; attempt < 3 && pDevice == nullptr; ++attempt) {
    char names[CV_MAX_DEV_PER_TRANSPORT][CV_MAX_DEV_NAME];
    DWORD count = 0;
    IDevice::EnumDevice(CV_DEV_TYPE_CCID, nullptr, names, CV_MAX_DEV_PER_TRANSPORT, &count);
    IDevice::CreateIDevice(reader.c_str(), 1, &pDevice);
  }
  return DevicePtr(pDevice);
}

// OpenSSL's verdict on a PKCS#1 v1.5 SHA-256 signature under the exported public key ('n', 'e').
bool OpenSSLVerifies(const std::vector<uint8_t>& blob, const std::vector<uint8_t>& digest,
                     const std::vector<uint8_t>& sig) {
  const testsupport::Pkey pkey = testsupport::RsaPublicKeyFromExportBlob(blob);
  return pkey && testsupport::OpenSSLVerifies(pkey.get(), digest, sig);
}

// Verify, container files, an on-card RSA-2048 key pair and a signature that OpenSSL checks.
void VerifyGenerateSign(IDevice* dev, const char* userPIN) {
  ASSERT_EQ(dev->VerifyPIN(userPIN, CV_PIN_TYPE_USER), CVR_OK);
  EXPECT_EQ(dev->GetCachedLogin(), 1u);
  ASSERT_EQ(dev->CreateContainerFiles(0, 0), CVR_OK);
  BYTE* pbBlob = nullptr;
  DWORD blobLen = 0;
  ASSERT_EQ(dev->GenKeyPair(CV_ALGID_RSA2048, 0xEF21, 0xEF11, &pbBlob, &blobLen), CVR_OK);
  const std::vector<uint8_t> blob(pbBlob, pbBlob + blobLen);
  dev->FreeBuffer(pbBlob);
  ASSERT_EQ(blobLen, 266u);

  std::vector<uint8_t> digest(32);
  unsigned int dl = 0;
  EVP_Digest("over the real stack", 19, digest.data(), &dl, EVP_sha256(), nullptr);
  std::vector<uint8_t> block(256, 0xFF);
  block[0] = 0x00;
  block[1] = 0x01;
  const uint8_t prefix[] = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                            0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
  block[256 - 32 - sizeof(prefix) - 1] = 0x00;
  std::copy(prefix, prefix + sizeof(prefix), block.end() - 32 - sizeof(prefix));
  std::copy(digest.begin(), digest.end(), block.end() - 32);
  BYTE sig[256];
  DWORD sigLen = sizeof(sig);
  ASSERT_EQ(dev->RSAPrivateOp(0xEF11, block.data(), 256, sig, &sigLen), CVR_OK);
  ASSERT_EQ(sigLen, 256u);
  EXPECT_TRUE(OpenSSLVerifies(blob, digest, std::vector<uint8_t>(sig, sig + sigLen)));
}

}  // namespace

TEST(DevicePersoStack, PersonaliseVerifyGenerateSign) {
  integration::PcscHarness harness;
  std::vector<integration::SimulatedCard> cards(2);
  cards[0].args = {"--serial", "1020304050607080"};
  cards[1].args = {"--t0", "--serial", "8070605040302010"};
  PCSC_HARNESS_START(harness, cards);

  // Cards as manufactured, personalised through the stack (plain answers and T=0 answers).
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(harness.ReaderName(i));
    DevicePtr dev = Open(harness.ReaderName(i));
    ASSERT_TRUE(dev);
    ASSERT_EQ(dev->CreateApp(FID_SAFEAPP, 0xF000, 0, 0, kSO, 8, kUser, 5), CVR_OK);
    DWORD left = 0;
    ASSERT_EQ(dev->GetUserPINRetry(&left), CVR_OK);
    EXPECT_EQ(left, 5u);
    EXPECT_EQ(dev->VerifyPIN("00000000", CV_PIN_TYPE_USER), 0xC00063C4);
    VerifyGenerateSign(dev.get(), kUser);
  }

  // The personalisation lives in the card image: after a restart of the simulator the PIN holds.
  std::string why;
  ASSERT_TRUE(harness.RestartSimulator(0, &why)) << why;
  ASSERT_TRUE(harness.WaitForCard(0, true));
  DevicePtr dev = Open(harness.ReaderName(0));
  ASSERT_TRUE(dev);
  ASSERT_EQ(dev->SelectFile(FID_SAFEAPP), CVR_OK);
  EXPECT_EQ(dev->VerifyPIN(kUser, CV_PIN_TYPE_USER), CVR_OK);
}

TEST(DevicePersoStack, CardpersoImageThroughTheStack) {
  const std::string image = testsupport::RunFolder() + "/stack-perso.img";
  cardperso::PersoOptions options;
  std::string why;
  ASSERT_TRUE(cardperso::PersonaliseImage(image, options, &why)) << why;

  integration::PcscHarness harness;
  std::vector<integration::SimulatedCard> cards(1);
  cards[0].image = image;
  PCSC_HARNESS_START(harness, cards);
  DevicePtr dev = Open(harness.ReaderName(0));
  ASSERT_TRUE(dev);
  ASSERT_EQ(dev->SelectFile(FID_SAFEAPP), CVR_OK);
  EXPECT_EQ(dev->VerifyPIN(cvplatform::GetSetting("DefaultSOPIN").c_str(), CV_PIN_TYPE_SO), CVR_OK);
  VerifyGenerateSign(dev.get(), cvplatform::GetSetting("DefaultUserPIN").c_str());
}

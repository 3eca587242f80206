// Container keys and certificates over the real stack (a private pcscd, the virtual reader and the
// simulator): a key pair generated and a certificate stored in one process are used by another
// process that opens the container again, the certificate is registered in the user's store and
// the token's cache file and cleared from both, and the card image holds what the host wrote.
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "CVCrypto/KeyBlob.h"
#include "CVKeyMgr/Device/CardLayout.h"
#include "CVKeyMgr/Device/IDevice.h"
#include "CVUtility/CertFixtures.h"
#include "CVUtility/Certificate/CertCache.h"
#include "ZUZudaRudiri/Container/CContainer.h"
#include "ZUZudaRudiri/KeySession/IKey.h"
#include "ZUZudaRudiri/KeyTestSupport.h"
#include "ZUZudaRudiri/Token/IToken.h"
#include "integration/CardImage.h"
#include "integration/StackSuite.h"
#include "support/Hex.h"
#include "support/RsaOracle.h"
#include "support/TestEnvironment.h"

namespace {

using keytest::PublicBlob;
using keytest::ReadCert;
using keytest::SignsFor;
using testsupport::Hex;
using testsupport::Unhex;
using Bytes = std::vector<uint8_t>;

constexpr char kSerial[] = "2233445566778899";
constexpr char kUserPIN[] = "87654321";
constexpr char kName[] = "stack-keys";

using namespace integration;

// Runs a test of ContainerStackChild in a second process; 0 means it passed.
int RunChild(const char* szTest, const std::vector<std::pair<std::string, std::string>>& env) {
  return testsupport::RunChildTest(std::string("ContainerStackChild.DISABLED_") + szTest, env);
}

class ContainerStack : public StackSuite {
 protected:
  // The layer without sessions is enough, as these tests reach the keys through containers and
  // give the PIN to the container itself.
  static void SetUpTestSuite() { StartStack({PersonalisedCard(kSerial, "12345678", kUserPIN)}, NoSessionsLayer()); }
  static void TearDownTestSuite() { StopStack(); }
};

// The parent creates the container, an exchange key pair and a certificate, and the child opens
// them while the parent's container is still open. Only then are the store, the cache file and the
// card image checked, and the container is deleted at the end.
TEST_F(ContainerStack, KeysAndCertificateServeAnotherProcess) {
  certfixtures::ScopedStoreRoot store;
  ClearCertCache(kSerial);
  IToken* pToken = LookupToken();
  ASSERT_NE(nullptr, pToken);
  DWORD flags = CV_CRYPT_NEWKEYSET;
  IContainer* c = nullptr;
  ASSERT_EQ(CVR_OK, pToken->CreateContainer(kName, &flags, &c));
  ASSERT_EQ(CVR_OK, c->SetProvParam(PP_KEYEXCHANGE_PIN, reinterpret_cast<const BYTE*>(kUserPIN), 0));
  DWORD alg = CV_ALGID_RSA1024, params = AT_KEYEXCHANGE;
  IKey* k = nullptr;
  ASSERT_EQ(CVR_OK, c->GenKeyPair(&alg, &params, &k));
  // Taken from the fresh key and passed to the child, which compares it with the key it reads from
  // the container.
  const Bytes pub = PublicBlob(k);
  certfixtures::CertSpec certSpec;
  certSpec.subjectCN = certSpec.issuerCN = "Stack User";
  const Bytes der = certfixtures::MakeCert(certSpec);
  DWORD param = KP_CERTIFICATE;
  ASSERT_EQ(CVR_OK, c->SetKeyParam(k, &param, der.data(), static_cast<DWORD>(der.size())));

  // The container is listed by the provider parameters, with its name and terminating zero.
  char name[65] = {};
  DWORD len = sizeof(name);
  ASSERT_EQ(CVR_OK, c->GetProvParam(PP_ENUMCONTAINERS, reinterpret_cast<BYTE*>(name), &len, CRYPT_FIRST));
  // The length counts the terminating zero: "stack-keys" has 10 characters, so 11 is expected.
  EXPECT_EQ(sizeof(kName), len);
  EXPECT_STREQ(kName, name);

  EXPECT_EQ(0, RunChild("UsesTheKeys", {{"CONTAINERSTACK_PUB", Hex(pub)}, {"CONTAINERSTACK_CERT", Hex(der)}}));

  // Registered in the user's store and in the token's cache file, and cleared from both.
  const std::string myStore = store.Store("CurrentUser", "MY");
  const auto stored = certfixtures::ListFolder(myStore);
  // The store keeps one file for each certificate, named by the SHA-1 of its DER bytes.
  EXPECT_NE(stored.end(), std::find(stored.begin(), stored.end(), certfixtures::Sha1Hex(der) + ".properties"));
  char cacheFile[260];
  GetCertCacheFileName(cacheFile, kSerial);
  const Bytes cached = certfixtures::ReadBytes(cacheFile);
  // Searched for inside the file, not compared with the whole of it, since the certificate need
  // not be all that the file holds.
  EXPECT_NE(cached.end(), std::search(cached.begin(), cached.end(), der.begin(), der.end()));
  EXPECT_EQ(CVR_OK, ClearCertCache(kSerial));
  EXPECT_FALSE(std::filesystem::exists(cacheFile));
  const auto after = certfixtures::ListFolder(myStore);
  EXPECT_EQ(after.end(), std::find(after.begin(), after.end(), certfixtures::Sha1Hex(der) + ".properties"));

  // The card image, read by the simulator's own engine.
  pToken->CloseContainer(c);
  CardImage reader;
  std::string error;
  ASSERT_TRUE(reader.Open(harness->ImagePath(0), "containerstack-image.copy", &error)) << error;
  BYTE index = 0xFF;
  // The index comes from the live token and is then used to read the copied image, so the record
  // is the one that was written to the card.
  ASSERT_EQ(CVR_OK, IContainer::FindIContainer(pToken, kName, &index));
  ContainerRecord record;
  ASSERT_EQ(CVR_OK, IContainer::ReadContainerRecord(reader.Device(), index, &record));
  EXPECT_EQ(CV_CONTAINER_STATE_CERT, record.bState);
  // Entry 0 of these arrays belongs to the exchange half, the only one this test fills.
  EXPECT_EQ(0x11, record.bKeyFlags[0]);
  EXPECT_EQ(1, record.bCert[0]);
  EXPECT_EQ(1, record.bUsage[0]);
  BYTE prefix[2];
  DWORD n = 2;
  // Two certificate files for each container, the exchange one first: index 0 gives the base,
  // index 1 base + 2.
  const WORD fid = static_cast<WORD>(FID_CERT_BASE + 2 * index);
  ASSERT_EQ(CVR_OK, reader->ReadFile(fid, 0, prefix, &n, CV_FILE_MODE_PLAIN));
  // The file starts with the length of the certificate in two bytes, high byte first: 02 5A would
  // mean 2 * 256 + 90 = 602 bytes. The certificate itself is therefore read from offset 2.
  Bytes onCard(256u * prefix[0] + prefix[1]);
  n = static_cast<DWORD>(onCard.size());
  ASSERT_EQ(CVR_OK, reader->ReadFile(fid, 2, onCard.data(), &n, CV_FILE_MODE_PLAIN));
  EXPECT_EQ(der, onCard);

  EXPECT_EQ(CVR_OK, pToken->DeleteContainer(kName));
  Mgr()->ReleaseToken(pToken);
}

// ---- The second process --------------------------------------------------------------------------

class ContainerStackChild : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skips unless the parent has set the variable. The child attaches only the token layer and
    // uses the stack the parent started.
    if (std::getenv("CONTAINERSTACK_PUB") == nullptr) GTEST_SKIP() << "run by the ContainerStack tests";
    AttachTokenLayer(NoSessionsLayer());
  }
  void TearDown() override { DetachTokenLayer(); }
};

TEST_F(ContainerStackChild, DISABLED_UsesTheKeys) {
  IToken* pToken = LookupToken();
  ASSERT_NE(nullptr, pToken);
  // No flag for a new key set: the container must already be on the card.
  DWORD flags = 0;
  IContainer* c = nullptr;
  ASSERT_EQ(CVR_OK, pToken->OpenContainer(kName, &flags, &c));
  ASSERT_EQ(CVR_OK, c->SetProvParam(PP_SIGNATURE_PIN, reinterpret_cast<const BYTE*>(kUserPIN), 0));
  DWORD params = AT_KEYEXCHANGE;
  IKey* k = nullptr;
  ASSERT_EQ(CVR_OK, c->GetUserKey(&params, &k));
  const Bytes pub = Unhex(std::getenv("CONTAINERSTACK_PUB"));
  EXPECT_EQ(pub, PublicBlob(k));
  // Equal public blobs show only that the public half was read. A signature that verifies under
  // the parent's public key shows that the private key on the card belongs to it.
  EXPECT_TRUE(SignsFor(k, testsupport::RsaPublicKeyFromExportBlob(pub).get()));
  EXPECT_EQ(Unhex(std::getenv("CONTAINERSTACK_CERT")), ReadCert(c, k));
  // Only an exchange pair was generated, so asking for the signature key must report that there is
  // none and not hand out the other one.
  params = AT_SIGNATURE;
  IKey* none = nullptr;
  EXPECT_EQ(CVR_NO_USER_KEY, c->GetUserKey(&params, &none));
  pToken->CloseContainer(c);
  Mgr()->ReleaseToken(pToken);
}

}  // namespace

// Certificate objects over the real stack (a private pcscd, the virtual reader and the simulator):
// a certificate object stored on a container's signature key in one process is read by the
// provider and by the object loader's object in another process, which also reads the exchange
// key's certificate that the provider stored, and destroys the object; the card image then holds
// the record and the files as the two processes left them.
#include <gtest/gtest.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "CVKeyMgr/Device/CardLayout.h"
#include "CVKeyMgr/Device/IDevice.h"
#include "CVUtility/CertFixtures.h"
#include "CVUtility/Certificate/CertCache.h"
#include "ZUZudaRudiri/Container/CContainer.h"
#include "ZUZudaRudiri/KeySession/IKey.h"
#include "ZUZudaRudiri/KeyTestSupport.h"
#include "ZUZudaRudiri/Object/ObjCertPubKey.h"
#include "ZUZudaRudiri/Token/IToken.h"
#include "integration/CardImage.h"
#include "integration/StackSuite.h"
#include "support/Hex.h"
#include "support/RsaOracle.h"
#include "support/TestEnvironment.h"

namespace {

using keytest::PublicBlob;
using keytest::ReadCert;
using testsupport::Hex;
using testsupport::Unhex;
using Bytes = std::vector<uint8_t>;

constexpr char kSerial[] = "3344556677889900";
constexpr char kUserPIN[] = "87654321";
// Both the container's name and the CKA_LABEL of the certificate objects, so the two sides of the
// test meet on this string.
constexpr char kName[] = "stack-certs";
// Named constants because a template holds pointers to its values. The templates below give these
// a length of 4, which relies on a four-byte CK_ULONG.
const CK_ULONG kClassCert = CKO_CERTIFICATE, kX509 = CKC_X_509;
const CK_BBOOL kTrue = 1;

using namespace integration;

// With a null output pointer OpenSSL allocates the buffer itself, so it has to go back through
// OPENSSL_free. A negative length from a failed encoding becomes an empty vector.
Bytes DerOf(X509_NAME* name) {
  unsigned char* p = nullptr;
  const int n = i2d_X509_NAME(name, &p);
  Bytes out(p, p + (n > 0 ? n : 0));
  OPENSSL_free(p);
  return out;
}

// A certificate for the card key's public key, signed by a test key; its subject DER out.
Bytes CertFor(const Bytes& exportBlob, const char* cn, Bytes* pSubject) {
  // A blob that gives no key ends in an empty certificate with *pSubject left alone; the caller's
  // emptiness check catches that.
  testsupport::Pkey pub = testsupport::RsaPublicKeyFromExportBlob(exportBlob);
  if (!pub) return {};
  X509* x = X509_new();
  // The version field counts from zero, so 2 means X.509 v3.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 77);
  X509_NAME* subject = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(subject, "C", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("DE"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  // Issuer and subject are the same name, yet the signature is made with the test key, so the
  // certificate does not verify under its own public key.
  X509_set_issuer_name(x, subject);
  // A fixed start and a length of 365 * 86400 = 31536000 seconds keep the validity independent of
  // the clock.
  ASN1_TIME_set(X509_getm_notBefore(x), 1704067200);
  ASN1_TIME_set(X509_getm_notAfter(x), 1704067200 + 365L * 86400);
  X509_set_pubkey(x, pub.get());
  X509_sign(x, certfixtures::TestKey(0), EVP_sha256());
  unsigned char* p = nullptr;
  const int n = i2d_X509(x, &p);
  Bytes der(p, p + (n > 0 ? n : 0));
  OPENSSL_free(p);
  *pSubject = DerOf(X509_get_subject_name(x));
  X509_free(x);
  return der;
}

// Asks twice: with a null pValue the first call only yields the length, the second fills a buffer
// of that size. A failure of either gives an empty result, which cannot equal a real certificate.
Bytes ReadValue(IObject* p) {
  CK_ATTRIBUTE a = {CKA_VALUE, nullptr, 0};
  const CK_ULONG one = 1;
  if (p->GetAttributeValue(&a, &one) != CKR_OK) return {};
  Bytes out(a.ulValueLen);
  a.pValue = out.data();
  if (p->GetAttributeValue(&a, &one) != CKR_OK) return {};
  return out;
}

// The object loader's object for a certificate file.
IObject* LoadCert(IDevice* pDevice, WORD fid) {
  // The attribute is passed as four bytes, so the two-byte file id is widened into a variable the
  // template can point to.
  const CK_ULONG ulFid = fid;
  CK_ATTRIBUTE t[] = {{CKA_CLASS, const_cast<CK_ULONG*>(&kClassCert), 4},
                      {CKA_CERTIFICATE_TYPE, const_cast<CK_ULONG*>(&kX509), 4},
                      {CKA_TOKEN, const_cast<CK_BBOOL*>(&kTrue), 1},
                      {CKA_LABEL, const_cast<char*>(kName), static_cast<CK_ULONG>(std::strlen(kName))},
                      {CKA_CV_OBJECT_FID, const_cast<CK_ULONG*>(&ulFid), 4}};
  CK_ULONG n = 5;
  IObject* p = nullptr;
  if (IObject::CreateIObject(pDevice, t, &n, &p) != CKR_OK) return nullptr;
  // Creating and filling are two steps over the same template. An object that fails to fill is
  // deleted here, so the caller gets either a filled object, which it then owns, or null.
  if (dynamic_cast<QPD310::CObject*>(p)->FillFromInternalTemplate(SAFE_OBJ_ATTR_CREATE, t, &n) != CKR_OK) {
    delete p;
    return nullptr;
  }
  return p;
}

// GoogleTest leaves tests named DISABLED_ out of an ordinary run, so the child's part is started
// by its full name, with its input in the environment.
int RunChild(const char* szTest, const std::vector<std::pair<std::string, std::string>>& env) {
  return testsupport::RunChildTest(std::string("CertObjectStackChild.DISABLED_") + szTest, env);
}

class CertObjectStack : public StackSuite {
 protected:
  static void SetUpTestSuite() { StartStack({PersonalisedCard(kSerial, "12345678", kUserPIN)}, NoSessionsLayer()); }
  static void TearDownTestSuite() { StopStack(); }
};

TEST_F(CertObjectStack, ObjectAndProviderCertificatesServeAnotherProcess) {
  certfixtures::ScopedStoreRoot store;
  // Cleared before and after the test, so certificates cached under this serial by another run do
  // not mix with the ones made here.
  ClearCertCache(kSerial);
  IToken* pToken = LookupToken();
  ASSERT_NE(nullptr, pToken);
  DWORD flags = CV_CRYPT_NEWKEYSET;
  IContainer* c = nullptr;
  ASSERT_EQ(CVR_OK, pToken->CreateContainer(kName, &flags, &c));
  ASSERT_EQ(CVR_OK, c->SetProvParam(PP_KEYEXCHANGE_PIN, reinterpret_cast<const BYTE*>(kUserPIN), 0));
  DWORD alg = CV_ALGID_RSA1024, exch = AT_KEYEXCHANGE, sig = AT_SIGNATURE;
  IKey* exchKey = nullptr;
  IKey* sigKey = nullptr;
  ASSERT_EQ(CVR_OK, c->GenKeyPair(&alg, &exch, &exchKey));
  ASSERT_EQ(CVR_OK, c->GenKeyPair(&alg, &sig, &sigKey));
  Bytes sigSubject, exchSubject;
  // Each certificate carries the public key exported from the card for its own key, which ties it
  // to one of the container's two key pairs.
  const Bytes sigCert = CertFor(PublicBlob(sigKey), "Stack Signer", &sigSubject);
  const Bytes exchCert = CertFor(PublicBlob(exchKey), "Stack Exchange", &exchSubject);
  ASSERT_FALSE(sigCert.empty() || exchCert.empty());

  // The provider stores the exchange key's certificate; a certificate object the signature key's.
  DWORD param = KP_CERTIFICATE;
  ASSERT_EQ(CVR_OK, c->SetKeyParam(exchKey, &param, exchCert.data(), static_cast<DWORD>(exchCert.size())));
  // The template names no key: the label fits the whole container, so only the subject and the
  // certificate itself point to the signature key.
  CK_ATTRIBUTE t[] = {{CKA_CLASS, const_cast<CK_ULONG*>(&kClassCert), 4},
                      {CKA_CERTIFICATE_TYPE, const_cast<CK_ULONG*>(&kX509), 4},
                      {CKA_TOKEN, const_cast<CK_BBOOL*>(&kTrue), 1},
                      {CKA_LABEL, const_cast<char*>(kName), static_cast<CK_ULONG>(std::strlen(kName))},
                      {CKA_SUBJECT, const_cast<uint8_t*>(sigSubject.data()), static_cast<CK_ULONG>(sigSubject.size())},
                      {CKA_VALUE, const_cast<uint8_t*>(sigCert.data()), static_cast<CK_ULONG>(sigCert.size())}};
  CK_ULONG n = 6;
  IObject* pObject = nullptr;
  ASSERT_EQ(CKR_OK, IObject::CreateIObject(pToken->GetDevice(), t, &n, &pObject));
  ASSERT_EQ(CKR_OK, pObject->Create(t, &n));
  // The object and the container are let go before the child starts; the token stays open for the
  // checks after it.
  delete pObject;
  pToken->CloseContainer(c);

  // Certificates travel as hex because environment values are text. The image is read only after
  // this call, since the checks below expect the child's Destroy to have happened.
  EXPECT_EQ(0, RunChild("ReadsAndDestroys", {{"CERTSTACK_SIG", Hex(sigCert)}, {"CERTSTACK_EXCH", Hex(exchCert)}}));

  // The card image, read by the simulator's own engine: the object's certificate is off its key
  // and its file keeps its contents; the provider's stays.
  CardImage reader;
  std::string error;
  ASSERT_TRUE(reader.Open(harness->ImagePath(0), "certobjectstack-image.copy", &error)) << error;
  BYTE index = 0xFF;
  // The index comes from the live token, while the record is read from the copied image under that
  // same index.
  ASSERT_EQ(CVR_OK, IContainer::FindIContainer(pToken, kName, &index));
  ContainerRecord record;
  ASSERT_EQ(CVR_OK, IContainer::ReadContainerRecord(reader.Device(), index, &record));
  // The exchange key's certificate is still there, so the container keeps its certificate state
  // although the signature key's flag is cleared.
  EXPECT_EQ(CV_CONTAINER_STATE_CERT, record.bState);
  EXPECT_EQ(1, record.bCert[0]);
  EXPECT_EQ(0, record.bCert[1]);
  // The subject text outlives the destroyed certificate. It holds the country entry, not the
  // common name, and strnlen bounds the read in case the 64-byte field has no terminator.
  EXPECT_EQ(std::string("DE"), std::string(record.keyInfo[1].subject, strnlen(record.keyInfo[1].subject, 64)));
  BYTE prefix[2];
  DWORD got = 2;
  // Each container has two neighbouring certificate files, exchange first: index 3 gives base + 6
  // for the exchange key and base + 7 for the signature key.
  const WORD fid = static_cast<WORD>(FID_CERT_BASE + 2 * index + 1);
  ASSERT_EQ(CVR_OK, reader->ReadFile(fid, 0, prefix, &got, CV_FILE_MODE_PLAIN));
  // The file starts with a two-byte length, high byte first: 0x03 0x10 gives 256 * 3 + 16 = 784
  // bytes, which follow at offset 2.
  Bytes onCard(256u * prefix[0] + prefix[1]);
  // The length argument is passed by pointer and still holds the prefix's size, so it is set anew
  // for the second read.
  got = static_cast<DWORD>(onCard.size());
  ASSERT_EQ(CVR_OK, reader->ReadFile(fid, 2, onCard.data(), &got, CV_FILE_MODE_PLAIN));
  EXPECT_EQ(sigCert, onCard);

  EXPECT_EQ(CVR_OK, pToken->DeleteContainer(kName));
  ClearCertCache(kSerial);
  Mgr()->ReleaseToken(pToken);
}

// ---- The second process --------------------------------------------------------------------------

class CertObjectStackChild : public ::testing::Test {
 protected:
  void SetUp() override {
    // Without the parent's variables there is nothing to compare with, so a run that includes
    // disabled tests skips here before attaching.
    if (std::getenv("CERTSTACK_SIG") == nullptr) GTEST_SKIP() << "run by the CertObjectStack tests";
    AttachTokenLayer(NoSessionsLayer());
  }
  void TearDown() override { DetachTokenLayer(); }
};

TEST_F(CertObjectStackChild, DISABLED_ReadsAndDestroys) {
  const Bytes sigCert = Unhex(std::getenv("CERTSTACK_SIG")), exchCert = Unhex(std::getenv("CERTSTACK_EXCH"));
  IToken* pToken = LookupToken();
  ASSERT_NE(nullptr, pToken);
  BYTE index = 0xFF;
  // The index is looked up again by name, as this process shares only the card and the environment
  // with its parent; the file ids below are computed from it.
  ASSERT_EQ(CVR_OK, IContainer::FindIContainer(pToken, kName, &index));
  // The provider reads the object's certificate.
  DWORD flags = 0;
  IContainer* c = nullptr;
  // Flags of 0 open the container the parent created, where the parent passed CV_CRYPT_NEWKEYSET
  // to make it.
  ASSERT_EQ(CVR_OK, pToken->OpenContainer(kName, &flags, &c));
  DWORD keySpec = AT_SIGNATURE;
  IKey* k = nullptr;
  ASSERT_EQ(CVR_OK, c->GetUserKey(&keySpec, &k));
  EXPECT_EQ(sigCert, ReadCert(c, k));
  pToken->CloseContainer(c);
  // The loader's objects read both certificates; the signature key's is destroyed.
  IObject* pExch = LoadCert(pToken->GetDevice(), static_cast<WORD>(FID_CERT_BASE + 2 * index));
  ASSERT_NE(nullptr, pExch);
  EXPECT_EQ(exchCert, ReadValue(pExch));
  delete pExch;
  IObject* pSig = LoadCert(pToken->GetDevice(), static_cast<WORD>(FID_CERT_BASE + 2 * index + 1));
  ASSERT_NE(nullptr, pSig);
  EXPECT_EQ(sigCert, ReadValue(pSig));
  // Comes last because the reads above need the certificate still in place. Its effect is checked
  // by the parent, from the card image.
  pSig->Destroy();
  Mgr()->ReleaseToken(pToken);
}

}  // namespace

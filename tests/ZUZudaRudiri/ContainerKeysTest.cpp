// A container's keys, hashes and certificates on a simulated card: key pairs generated or imported
// and used again after the container is opened anew, the handles it keeps, certificates stored in
// the card files, the record, the user's certificate store and the cache folder, and the refusals
// of containers without a record or a device. Signatures are checked with OpenSSL.
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>

#include "CVCrypto/IHash.h"
#include "CVCrypto/KeyBlob.h"
#include "CVCrypto/RsaTestKeys.h"
#include "CVKeyMgr/Device/CardLayout.h"
#include "CVUtility/CertFixtures.h"
#include "CVUtility/Certificate/CertCache.h"
#include "KeyTestSupport.h"
#include "TokenTestSupport.h"
#include "ZUZudaRudiri/Container/CContainer.h"
#include "ZUZudaRudiri/Container/CContainerNoDevice.h"
#include "ZUZudaRudiri/KeySession/IKey.h"
#include "support/RsaOracle.h"

namespace {

using keytest::PublicBlob;
using keytest::SignsFor;
using tokentest::Card;
using Bytes = std::vector<uint8_t>;

// A device whose next writes to one file fail (failures < 0: every one).
class FailingDevice : public tokentest::SimDevice {
 public:
  using SimDevice::SimDevice;
  CVRV WriteFile(WORD wFID, WORD wOffset, const BYTE* pbData, DWORD dwLen, DWORD dwMode) override {
    if (failures != 0 && wFID == failFID) {
      if (failures > 0) --failures;
      return CVR_CARD_STATUS(0x65, 0x81);
    }
    return SimDevice::WriteFile(wFID, wOffset, pbData, dwLen, dwMode);
  }
  // Reads of a file's contents (beyond its two-byte length prefix) fail while readFailures is set.
  CVRV ReadFile(WORD wFID, WORD wOffset, BYTE* pbBuffer, DWORD* pdwLen, DWORD dwMode) override {
    if (readFailures && wFID == failFID && wOffset >= 2) return CVR_CARD_STATUS(0x65, 0x81);
    return SimDevice::ReadFile(wFID, wOffset, pbBuffer, pdwLen, dwMode);
  }
  WORD failFID = 0;
  int failures = 0;
  bool readFailures = false;
};

class ContainerKeys : public ::testing::Test {
 protected:
  void SetUp() override {
    tokentest::ForgetSerial(tokentest::kSerial);
    tokentest::PrepareDevCache(tokentest::kSerial);
    device = new FailingDevice(card.engine.get(), CV_DEV_TYPE_CCID);
    device->Open("Calvorin SmartCard Reader 00 00", 1);
    IToken* pToken = nullptr;
    IToken::CreateIToken(device, &pToken, tokentest::kSerial, 16, 3, 1, 0xDF01, 1);
    token = static_cast<CToken*>(pToken);
    token->ReLogin(1);
    container = Open("keys", CV_CRYPT_NEWKEYSET);
    ASSERT_NE(nullptr, container);
    const char* pin = tokentest::kUserPIN;
    ASSERT_EQ(CVR_OK, container->SetProvParam(PP_KEYEXCHANGE_PIN, reinterpret_cast<const BYTE*>(pin), 0));
  }
  void TearDown() override {
    // Containers hold a reference on their token: closed first, the token goes with its release.
    for (IContainer* c : opened) token->CloseContainer(c);
    token->Release();
    tokentest::ForgetSerial(tokentest::kSerial);
  }
  // A container of the token, closed at the end of the test.
  IContainer* Open(const char* name, DWORD flags = 0) { return keytest::OpenContainer(token, name, flags, &opened); }
  ContainerRecord Record(BYTE i = 0) {
    std::unique_ptr<IDevice, void (*)(IDevice*)> d(card.NewDevice(), [](IDevice* p) { p->Release(); });
    ContainerRecord r;
    EXPECT_EQ(CVR_OK, IContainer::ReadContainerRecord(d.get(), i, &r));
    return r;
  }
  // A card file's length-prefixed contents.
  Bytes CardFile(WORD fid) {
    std::unique_ptr<IDevice, void (*)(IDevice*)> d(card.NewDevice(), [](IDevice* p) { p->Release(); });
    return keytest::PrefixedFile(d.get(), fid);
  }
  CVRV StoreCert(IContainer* c, IKey* k, const Bytes& der) {
    DWORD param = KP_CERTIFICATE;
    return c->SetKeyParam(k, &param, der.data(), static_cast<DWORD>(der.size()));
  }
  Bytes ReadCert(IContainer* c, IKey* k, CVRV* pRv = nullptr) {
    DWORD param = KP_CERTIFICATE, len = 0;
    CVRV rv = c->GetKeyParam(k, &param, nullptr, &len);
    Bytes out(len);
    if (rv == CVR_OK) rv = c->GetKeyParam(k, &param, out.data(), &len);
    if (pRv) *pRv = rv;
    out.resize(rv == CVR_OK ? len : 0);
    return out;
  }

  Card card;
  FailingDevice* device = nullptr;
  CToken* token = nullptr;
  IContainer* container = nullptr;
  std::vector<IContainer*> opened;
};

TEST_F(ContainerKeys, GeneratedPairsAreRecordedAndServeAfterReopening) {
  struct Case {
    DWORD alg, params;
  };
  const Case cases[] = {{CV_ALGID_RSA1024, AT_KEYEXCHANGE}, {CV_ALGID_RSA2048, AT_SIGNATURE}};
  Bytes pubs[2];
  for (const Case& c : cases) {
    DWORD alg = c.alg, params = c.params;
    IKey* k = nullptr;
    ASSERT_EQ(CVR_OK, container->GenKeyPair(&alg, &params, &k));
    pubs[params - 1] = PublicBlob(k);
    const DWORD kk = params - 1;
    const ContainerRecord r = Record();
    stdAlgID id = c.alg;
    EXPECT_EQ(0x11, r.bKeyFlags[kk]);
    EXPECT_EQ(AlgIdToCardAlg(&id), r.bCardAlg[kk]);
    EXPECT_EQ(0, r.bUsage[kk]) << "generation leaves the usage";
    const ContainerKeyInfo& info = r.keyInfo[kk];
    EXPECT_TRUE(info.bEncrypt && info.bDecrypt && info.bSign && info.bVerify);
    EXPECT_FALSE(info.bDerive || info.bWrap || info.bUnwrap);
  }
  // A new token on a new device, as another program would open it.
  IToken* pOther = nullptr;
  IToken::CreateIToken(card.NewDevice(), &pOther, tokentest::kSerial, 16, 3, 1, 0xDF01, 1);
  pOther->ReLogin(1);
  DWORD flags = 0;
  IContainer* again = nullptr;
  ASSERT_EQ(CVR_OK, pOther->OpenContainer("keys", &flags, &again));
  for (DWORD params : {AT_KEYEXCHANGE, AT_SIGNATURE}) {
    IKey* k = nullptr;
    ASSERT_EQ(CVR_OK, again->GetUserKey(&params, &k));
    EXPECT_EQ(pubs[params - 1], PublicBlob(k));
    EXPECT_EQ(params == AT_SIGNATURE ? CV_ALGID_RSA2048 : CV_ALGID_RSA1024, k->GetAlgID());
    EXPECT_TRUE(SignsFor(k, testsupport::RsaPublicKeyFromExportBlob(pubs[params - 1]).get())) << params;
  }
  pOther->CloseContainer(again);
  pOther->Release();
}

TEST_F(ContainerKeys, KeyPairRefusals) {
  DWORD rsa = CV_ALGID_RSA1024, des = CV_ALGID_DES, three = 3, exch = AT_KEYEXCHANGE, sig = AT_SIGNATURE;
  IKey* k = reinterpret_cast<IKey*>(1);
  EXPECT_EQ(CVR_INVALID_PARAMETER, container->GenKeyPair(&rsa, &three, &k));
  EXPECT_EQ(nullptr, k);
  EXPECT_EQ(CVR_NOT_SUPPORTED, container->ImportKeyPair(&rsa, &three, nullptr, 0, nullptr, 0, &k));
  EXPECT_EQ(CVR_ALG_NOT_SUPPORTED, container->GenKeyPair(&des, &exch, &k));
  EXPECT_EQ(0, Record().bKeyFlags[0]);
  EXPECT_EQ(CVR_NO_USER_KEY, container->GetUserKey(&exch, &k));
  EXPECT_EQ(CVR_INVALID_PARAMETER, container->GetUserKey(&three, &k));
  // A public key alone (key flags 01) is not a key pair.
  ContainerRecord r = Record();
  r.bKeyFlags[1] = CV_CONTAINER_KEY_PUBLIC;
  {
    std::unique_ptr<IDevice, void (*)(IDevice*)> d(card.NewDevice(), [](IDevice* p) { p->Release(); });
    ASSERT_EQ(CVR_OK, IContainer::WriteContainerRecord(d.get(), 0, &r));
  }
  IContainer* again = Open("keys");
  EXPECT_EQ(CVR_NO_USER_KEY, again->GetUserKey(&sig, &k));
}

TEST_F(ContainerKeys, ImportedPairSignsOnTheCard) {
  const RsaTestKey& key = TestKey(1024);
  uint32_t blobLen = static_cast<uint32_t>(key.msblobPrivate.size()), priLen = 1024, pubLen = 1024;
  Bytes pri(priLen), pub(pubLen);
  ASSERT_EQ(CVR_OK, CapiKeyBlobToTLV(key.msblobPrivate.data(), &blobLen, pri.data(), &priLen));
  ASSERT_EQ(CVR_OK, PrivateBlobToPublicTLV(key.msblobPrivate.data(), &blobLen, pub.data(), &pubLen));
  DWORD alg = CV_ALGID_RSA1024, params = AT_SIGNATURE;
  card.ClearLog();
  IKey* k = nullptr;
  ASSERT_EQ(CVR_OK, container->ImportKeyPair(&alg, &params, pri.data(), priLen, pub.data(), pubLen, &k));
  // The private key goes to the card under secure messaging, one command per 128 bytes.
  EXPECT_EQ((priLen + 127) / 128, card.CountCommands("04D6"));
  const ContainerRecord r = Record();
  EXPECT_EQ(1, r.bUsage[1]);
  EXPECT_EQ(0x11, r.bKeyFlags[1]);
  EXPECT_TRUE(SignsFor(k, testsupport::RsaPublicKeyFromExportBlob(PublicBlob(k)).get()));
  // The key's public half is OpenSSL's.
  Bytes n, e;
  ASSERT_TRUE(testsupport::ParseExportBlob(PublicBlob(k), &n, &e));
  EXPECT_EQ(key.n, n);
}

TEST_F(ContainerKeys, HandlesHashesAndSessionKeys) {
  DWORD rsa = CV_ALGID_RSA1024, exch = AT_KEYEXCHANGE;
  IKey* mine = nullptr;
  ASSERT_EQ(CVR_OK, container->GenKeyPair(&rsa, &exch, &mine));
  IContainer* other = Open("other", CV_CRYPT_NEWKEYSET);
  DWORD des = CV_ALGID_3DES, flags = CV_CRYPT_EXPORTABLE;
  IKey* foreign = nullptr;
  ASSERT_EQ(CVR_OK, other->GenSessionKey(&des, &flags, &foreign));

  DWORD keyType = CV_HANDLE_KEY, hashType = CV_HANDLE_HASH, badType = 3;
  void* h = mine;
  EXPECT_EQ(CVR_OK, container->CheckHandle(&h, &keyType));
  EXPECT_EQ(CVR_INVALID_HANDLE, container->CheckHandle(&h, &hashType));
  EXPECT_EQ(CVR_INVALID_PARAMETER, container->CheckHandle(&h, &badType));
  h = foreign;
  EXPECT_EQ(CVR_INVALID_HANDLE, container->CheckHandle(&h, &keyType));
  // Destroying a key the container did not hand out leaves it alone.
  EXPECT_EQ(CVR_OK, container->DestroyKey(foreign));
  EXPECT_EQ(CVR_OK, other->CheckHandle(&h, &keyType));

  IKey* copy = nullptr;
  ASSERT_EQ(CVR_OK, container->DuplicateKey(mine, &copy));
  h = copy;
  EXPECT_EQ(CVR_OK, container->CheckHandle(&h, &keyType));
  EXPECT_EQ(CVR_OK, container->DestroyKey(copy));
  EXPECT_EQ(CVR_INVALID_HANDLE, container->CheckHandle(&h, &keyType));

  for (DWORD alg = CV_ALGID_MD5; alg <= CV_ALGID_SHA256; ++alg) {
    IHash* hash = nullptr;
    ASSERT_EQ(CVR_OK, container->CreateHash(&alg, nullptr, &hash)) << alg;
    h = hash;
    EXPECT_EQ(CVR_OK, container->CheckHandle(&h, &hashType));
    IHash* dup = nullptr;
    ASSERT_EQ(CVR_OK, container->DuplicateHash(hash, &dup));
    EXPECT_EQ(CVR_OK, container->DestroyHash(hash));
    EXPECT_EQ(CVR_INVALID_HANDLE, container->CheckHandle(&h, &hashType));
    h = dup;
    EXPECT_EQ(CVR_OK, container->CheckHandle(&h, &hashType)) << "the copy stays listed";
  }
  for (DWORD alg : {0x402u, 0x408u}) {
    IHash* hash = reinterpret_cast<IHash*>(1);
    EXPECT_EQ(CVR_ALG_NOT_SUPPORTED, container->CreateHash(&alg, nullptr, &hash));
    EXPECT_EQ(nullptr, hash);
  }

  // An RSA "session key" is a key without files, which cannot generate a pair on the card; a
  // temporary public key is such a key with the caller's params.
  DWORD rsa2 = CV_ALGID_RSA1024, none = 0, sig = AT_SIGNATURE;
  IKey* tmp = reinterpret_cast<IKey*>(1);
  EXPECT_EQ(CVR_KEYSPEC_INVALID, container->GenSessionKey(&rsa2, &none, &tmp));
  EXPECT_EQ(nullptr, tmp);
  const Bytes pub = PublicBlob(mine);
  IKey* imported = nullptr;
  ASSERT_EQ(CVR_OK, container->ImportTmpPubKey(&rsa2, &sig, pub.data(), static_cast<DWORD>(pub.size()), &imported));
  EXPECT_EQ(CV_KEY_NO_INDEX, imported->GetKeyIndex());
  EXPECT_EQ(AT_SIGNATURE, imported->GetKeySpec());
  EXPECT_EQ(pub, PublicBlob(imported));
  const Bytes value(24, 0x5A);
  DWORD three = CV_ALGID_3DES, bad = 0x999;
  IKey* session = nullptr;
  ASSERT_EQ(CVR_OK, container->ImportSessionKey(&three, &flags, value.data(), 24, &session));
  EXPECT_EQ(CVR_KEY_LEN_INVALID, container->ImportSessionKey(&three, &flags, value.data(), 16, &session));
  EXPECT_EQ(nullptr, session);
  IKey* k = nullptr;
  EXPECT_EQ(CVR_ALG_NOT_SUPPORTED, container->GenSessionKey(&bad, &flags, &k));
  EXPECT_EQ(CVR_ALG_NOT_SUPPORTED, container->ImportSessionKey(&bad, &flags, value.data(), 24, &k));
  EXPECT_EQ(CVR_ALG_NOT_SUPPORTED, container->ImportTmpPubKey(&bad, &sig, pub.data(), 10, &k));
  // Every key and hash still listed is released with the container (the sanitizer build checks).
}

// ---- Certificates --------------------------------------------------------------------------------

class ContainerCerts : public ContainerKeys {
 protected:
  void SetUp() override {
    ContainerKeys::SetUp();
    DWORD rsa = CV_ALGID_RSA1024, exch = AT_KEYEXCHANGE, sig = AT_SIGNATURE;
    ASSERT_EQ(CVR_OK, container->GenKeyPair(&rsa, &exch, &exchKey));
    ASSERT_EQ(CVR_OK, container->GenKeyPair(&rsa, &sig, &sigKey));
    char name[260];
    GetCertCacheFileName(name, tokentest::kSerial);
    cacheFile = name;
    ClearCertCache(tokentest::kSerial);
  }
  void TearDown() override {
    ClearCertCache(tokentest::kSerial);
    ContainerKeys::TearDown();
  }
  static Bytes Cert(const std::string& cn, int keyIndex = 0, bool bIssuer = true) {
    certfixtures::CertSpec params;
    params.subjectCN = cn;
    params.issuerCN = bIssuer ? cn : "";
    params.keyIndex = keyIndex;
    params.subjectKeyId = {0xAA, 0xBB, 0xCC};
    return certfixtures::MakeCert(params);
  }
  bool InCache(const Bytes& der) {
    const Bytes file = certfixtures::ReadBytes(cacheFile);
    return std::search(file.begin(), file.end(), der.begin(), der.end()) != file.end();
  }

  certfixtures::ScopedStoreRoot store;
  IKey* exchKey = nullptr;
  IKey* sigKey = nullptr;
  std::string cacheFile;
};

TEST_F(ContainerCerts, SignatureCertificateIsStoredRegisteredAndReadBack) {
  const Bytes der = Cert("Signer");
  card.ClearLog();
  ASSERT_EQ(CVR_OK, StoreCert(container, sigKey, der));
  EXPECT_EQ(der, CardFile(0xEF32));
  const ContainerRecord r = Record();
  EXPECT_EQ(CV_CONTAINER_STATE_CERT, r.bState);
  EXPECT_EQ(1, r.bCert[1]);
  EXPECT_EQ(0, r.bCert[0]);
  EXPECT_EQ(2, r.bUsage[1]);
  EXPECT_STREQ("Signer", std::string(r.keyInfo[1].subject, strnlen(r.keyInfo[1].subject, 64)).c_str());
  EXPECT_EQ(3, r.keyInfo[1].id[0]);
  EXPECT_EQ(0xAA, r.keyInfo[1].id[1]);
  const std::string props =
      certfixtures::ReadText(store.Store("CurrentUser", "MY") + "/" + certfixtures::Sha1Hex(der) + ".properties");
  EXPECT_NE(std::string::npos, props.find("KeySpec = 2\n")) << props;
  EXPECT_NE(std::string::npos, props.find("ContainerName = \\\\@1\\keys\n")) << props;
  EXPECT_NE(std::string::npos, props.find("Calvorin Base CSP V1.0")) << props;
  EXPECT_TRUE(InCache(der));

  // Read back: the stored length first, then the DER with the length of its header.
  DWORD param = KP_CERTIFICATE, len = 0;
  ASSERT_EQ(CVR_OK, container->GetKeyParam(sigKey, &param, nullptr, &len));
  EXPECT_EQ(der.size(), len);
  DWORD small = len - 1;
  Bytes buf(len);
  EXPECT_EQ(CVR_BUFFER_TOO_SMALL, container->GetKeyParam(sigKey, &param, buf.data(), &small));
  EXPECT_EQ(der, ReadCert(container, sigKey));
  CVRV rv = 0;
  ReadCert(container, exchKey, &rv);
  EXPECT_EQ(CVR_CERT_ABSENT, rv);
  // Export for the user-interface library: the query keeps four bytes of room.
  DWORD what = 1, which = CV_EXPORT_CERT_SIGNATURE;
  len = 0;
  ASSERT_EQ(CVR_OK, container->ExportCert(&what, &which, nullptr, &len));
  EXPECT_EQ(der.size() + 4, len);
  buf.assign(len, 0);
  ASSERT_EQ(CVR_OK, container->ExportCert(&what, &which, buf.data(), &len));
  EXPECT_EQ(der, Bytes(buf.begin(), buf.begin() + len));
  which = CV_EXPORT_CERT_EXCHANGE;
  EXPECT_EQ(CVR_CERT_ABSENT, container->ExportCert(&what, &which, buf.data(), &len));

  // Another process sees it after opening the container again.
  IContainer* again = Open("keys");
  DWORD sig = AT_SIGNATURE;
  IKey* k = nullptr;
  ASSERT_EQ(CVR_OK, again->GetUserKey(&sig, &k));
  EXPECT_EQ(der, ReadCert(again, k));
}

TEST_F(ContainerCerts, ShortAndLongDerForms) {
  // An Ed25519 certificate is short enough for a one-byte length; an RSA-4096 one needs two.
  const Bytes small = Cert("S", 3), large = Cert("L", 2);
  ASSERT_EQ(0x81, small[1]);
  ASSERT_EQ(0x82, large[1]);
  ASSERT_EQ(CVR_OK, StoreCert(container, exchKey, small));
  EXPECT_EQ(small, ReadCert(container, exchKey));
  ASSERT_EQ(CVR_OK, StoreCert(container, exchKey, large));
  EXPECT_EQ(large, ReadCert(container, exchKey));
  EXPECT_EQ(large, CardFile(0xEF31));
}

TEST_F(ContainerCerts, LongNamesAreStoredAndCutToTheRecordField) {
  // Names the certificate utility answers in full (a common name of 200 bytes, as a name in a
  // double-byte script of 100 characters gives) do not keep a certificate from being stored.
  certfixtures::CertSpec params;
  params.subjectCN = std::string(200, 'S');
  params.issuerCN = std::string(300, 'I');
  const Bytes der = certfixtures::MakeCert(params);
  ASSERT_EQ(CVR_OK, StoreCert(container, exchKey, der));
  EXPECT_EQ(der, CardFile(0xEF31));
  const ContainerRecord r = Record();
  EXPECT_EQ(1, r.bCert[0]);
  EXPECT_EQ(std::string(64, 'S'), std::string(r.keyInfo[0].subject, 64));
}

TEST_F(ContainerCerts, RefusedCertificatesStoreNothing) {
  const Bytes der = Cert("User");
  DWORD des = CV_ALGID_DES, flags = 0;
  IKey* session = nullptr;
  ASSERT_EQ(CVR_OK, container->GenSessionKey(&des, &flags, &session));
  DWORD rsa = CV_ALGID_RSA1024, exch = AT_KEYEXCHANGE;
  IKey* noFiles = nullptr;
  const Bytes pub = PublicBlob(exchKey);
  ASSERT_EQ(CVR_OK, container->ImportTmpPubKey(&rsa, &exch, pub.data(), static_cast<DWORD>(pub.size()), &noFiles));
  Bytes notSeq = der;
  notSeq[0] = 0x31;
  Bytes huge(0x10003, 0);
  huge[0] = 0x30, huge[1] = 0x82, huge[2] = 0xFF, huge[3] = 0xFF;
  struct Case {
    const char* what;
    IKey* key;
    Bytes der;
    DWORD len;
    CVRV rv;
  };
  const Case cases[] = {
      {"session key", session, der, 0, CVR_KEY_NOT_USABLE},
      {"key without files", noFiles, der, 0, CVR_KEY_NOT_USABLE},
      {"null key", nullptr, der, 0, CVR_INVALID_PARAMETER},
      {"not a SEQUENCE", exchKey, notSeq, 0, CVR_CERT_INVALID},
      {"header beyond the given length", exchKey, der, static_cast<DWORD>(der.size() - 1), CVR_CERT_INVALID},
      {"too short for a header", exchKey, der, 3, CVR_CERT_INVALID},
      {"file size beyond four hex digits", exchKey, huge, 0, CVR_DATA_LEN_INVALID},
      {"no issuer name", exchKey, Cert("User", 0, false), 0, CVR_OK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    card.ClearLog();
    DWORD param = KP_CERTIFICATE;
    EXPECT_EQ(c.rv, container->SetKeyParam(c.key, &param, c.der.data(), c.len ? c.len : (DWORD)c.der.size()));
    EXPECT_EQ(0u, card.CountCommands("80E0")) << "no file created";
    EXPECT_EQ(0, Record().bCert[0]);
  }
  // The certificate object reads at most 2048 bytes: a longer certificate has no names for it and
  // is not stored, which is a failure, not a success.
  certfixtures::CertSpec longSpec;
  longSpec.subjectO = std::string(1200, 'O');
  longSpec.keyIndex = 2;
  const Bytes longer = certfixtures::MakeCert(longSpec);
  ASSERT_GT(longer.size(), 2048u);
  card.ClearLog();
  EXPECT_NE(CVR_OK, StoreCert(container, exchKey, longer));
  EXPECT_EQ(0u, card.CountCommands("80E0"));
  EXPECT_EQ(0, Record().bCert[0]);
  EXPECT_TRUE(certfixtures::ListFolder(store.Store("CurrentUser", "MY")).empty());
}

TEST_F(ContainerCerts, FailedReplacementKeepsTheOldCertificateOrClearsItsFlag) {
  const Bytes first = Cert("First"), second = Cert("Second");
  ASSERT_EQ(CVR_OK, StoreCert(container, exchKey, first));
  device->failFID = 0xEF31;
  // The new certificate's write fails: the old one is put back and stays recorded.
  device->failures = 1;
  EXPECT_EQ(CVR_CARD_STATUS(0x65, 0x81), StoreCert(container, exchKey, second));
  EXPECT_EQ(1, Record().bCert[0]);
  EXPECT_EQ(first, CardFile(0xEF31));
  EXPECT_EQ(first, ReadCert(container, exchKey));
  // Every write fails, so it cannot be put back either: the record no longer claims it.
  device->failures = -1;
  EXPECT_EQ(CVR_CARD_STATUS(0x65, 0x81), StoreCert(container, exchKey, second));
  device->failures = 0;
  EXPECT_EQ(0, Record().bCert[0]);
  CVRV rv = 0;
  ReadCert(container, exchKey, &rv);
  EXPECT_EQ(CVR_CERT_ABSENT, rv);
  // And the next store starts from no certificate.
  ASSERT_EQ(CVR_OK, StoreCert(container, exchKey, second));
  EXPECT_EQ(second, ReadCert(container, exchKey));
}

TEST_F(ContainerCerts, ACertificateThatCannotBeReadIsNotReplaced) {
  // The certificate being replaced cannot be read, so it could not be put back: it is not deleted,
  // and a store that then fails leaves it as it was.
  const Bytes first = Cert("First"), second = Cert("Second");
  ASSERT_EQ(CVR_OK, StoreCert(container, exchKey, first));
  device->failFID = 0xEF31;
  device->readFailures = true;
  device->failures = 1;
  EXPECT_NE(CVR_OK, StoreCert(container, exchKey, second));
  device->readFailures = false;
  device->failures = 0;
  EXPECT_EQ(1, Record().bCert[0]);
  EXPECT_EQ(first, CardFile(0xEF31));
  // Once it reads again, it is replaced.
  ASSERT_EQ(CVR_OK, StoreCert(container, exchKey, second));
  EXPECT_EQ(second, ReadCert(container, exchKey));
  // A stored length beyond its file is no certificate to keep: it is replaced as well.
  const BYTE beyond[2] = {0x7F, 0x00};
  ASSERT_EQ(CVR_OK, device->SimDevice::WriteFile(0xEF31, 0, beyond, 2, CV_FILE_MODE_PLAIN));
  ASSERT_EQ(CVR_OK, StoreCert(container, exchKey, first));
  EXPECT_EQ(first, ReadCert(container, exchKey));
}

TEST_F(ContainerCerts, StoredLengthsAreCheckedOnReading) {
  const Bytes der = Cert("Reader");
  ASSERT_EQ(CVR_OK, StoreCert(container, exchKey, der));
  std::unique_ptr<IDevice, void (*)(IDevice*)> d(card.NewDevice(), [](IDevice* p) { p->Release(); });
  struct Case {
    const char* what;
    BYTE prefix[2];
    DWORD at;
    Bytes bytes;
  };
  const DWORD n = static_cast<DWORD>(der.size());
  const Case cases[] = {
      // The length prefix claims more than the file holds.
      {"prefix beyond the file", {0x7F, 0x00}, 0, {}},
      // The DER header claims more than the stored length.
      {"header beyond the prefix", {static_cast<BYTE>(n >> 8), static_cast<BYTE>(n)}, 4, {0xFF}},
      {"not DER", {static_cast<BYTE>(n >> 8), static_cast<BYTE>(n)}, 2, {0x04}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(CVR_OK, d->WriteFile(0xEF31, 0, c.prefix, 2, CV_FILE_MODE_PLAIN));
    if (!c.bytes.empty()) {
      ASSERT_EQ(CVR_OK, d->WriteFile(0xEF31, static_cast<WORD>(c.at), c.bytes.data(), 1, CV_FILE_MODE_PLAIN));
    }
    DWORD param = KP_CERTIFICATE;
    DWORD len = 0x8000;
    Bytes buf(len);
    const CVRV rv = container->GetKeyParam(exchKey, &param, buf.data(), &len);
    EXPECT_EQ(CVR_CERT_INVALID, rv);
    EXPECT_EQ(0u, len);
    DWORD what = 1, which = 1;
    len = 0x8000;
    EXPECT_EQ(CVR_CERT_INVALID, container->ExportCert(&what, &which, buf.data(), &len));
    // Put the certificate back for the next case.
    Bytes file{static_cast<BYTE>(n >> 8), static_cast<BYTE>(n)};
    file.insert(file.end(), der.begin(), der.end());
    ASSERT_EQ(CVR_OK, d->WriteFile(0xEF31, 0, file.data(), static_cast<DWORD>(file.size()), CV_FILE_MODE_PLAIN));
  }
}

TEST_F(ContainerCerts, DataFileIsExportedAsItIs) {
  std::unique_ptr<IDevice, void (*)(IDevice*)> d(card.NewDevice(), [](IDevice* p) { p->Release(); });
  DWORD what = CV_EXPORT_DATA, which = 0, len = 64;
  Bytes buf(64);
  EXPECT_EQ(CVR_CERT_ABSENT, container->ExportCert(&what, &which, buf.data(), &len));
  const Bytes data{0x00, 0x05, 'h', 'e', 'l', 'l', 'o'};
  DWORD dataLen = static_cast<DWORD>(data.size());
  EXPECT_EQ(CVR_DATA_FILE_ABSENT, container->WriteData(data.data(), &dataLen));
  ASSERT_EQ(CVR_OK, d->CreateBinaryFile(0xEF41, 64));
  ContainerRecord r = Record();
  r.bDataFile = 1;
  ASSERT_EQ(CVR_OK, IContainer::WriteContainerRecord(d.get(), 0, &r));
  IContainer* again = Open("keys");
  DWORD tooLong = 2049, zero = 0;
  EXPECT_EQ(CVR_DATA_INVALID, again->WriteData(data.data(), &tooLong));
  EXPECT_EQ(CVR_DATA_INVALID, again->WriteData(data.data(), &zero));
  ASSERT_EQ(CVR_OK, again->WriteData(data.data(), &dataLen));
  len = 0;
  ASSERT_EQ(CVR_OK, again->ExportCert(&what, &which, nullptr, &len));
  EXPECT_EQ(5u + 4, len);
  ASSERT_EQ(CVR_OK, again->ExportCert(&what, &which, buf.data(), &len));
  EXPECT_EQ(5u, len) << "not parsed as a certificate";
  EXPECT_EQ(0, std::memcmp(buf.data(), "hello", 5));
}

TEST_F(ContainerKeys, ContainersWithoutARecordOrADevice) {
  DWORD flags = CV_CRYPT_VERIFYCONTEXT;
  IContainer* verify = nullptr;
  ASSERT_EQ(CVR_OK, token->OpenContainer(nullptr, &flags, &verify));
  opened.push_back(verify);
  std::unique_ptr<IContainer, void (*)(IContainer*)> none(new CContainerNoDevice(CV_CRYPT_VERIFYCONTEXT),
                                                          [](IContainer* p) { p->Release(); });
  const Bytes blob(16, 1);
  DWORD rsa = CV_ALGID_RSA1024, exch = AT_KEYEXCHANGE, len = 16, what = 1, which = 1, md5 = CV_ALGID_MD5;
  IKey* k = nullptr;
  IHash* h = nullptr;
  struct Case {
    const char* what;
    IContainer* c;
    std::function<CVRV(IContainer*)> op;
    CVRV rv;
  };
  const Case cases[] = {
      {"WriteData", verify, [&](IContainer* c) { return c->WriteData(blob.data(), &len); }, CVR_NO_CONTAINER_RECORD},
      {"GenKeyPair", verify, [&](IContainer* c) { return c->GenKeyPair(&rsa, &exch, &k); }, CVR_NO_CONTAINER_RECORD},
      {"GetUserKey", verify, [&](IContainer* c) { return c->GetUserKey(&exch, &k); }, CVR_NO_CONTAINER_RECORD},
      {"ImportKeyPair", verify,
       [&](IContainer* c) { return c->ImportKeyPair(&rsa, &exch, blob.data(), 16, blob.data(), 16, &k); },
       CVR_NO_CONTAINER_RECORD},
      {"ExportCert", verify, [&](IContainer* c) { return c->ExportCert(&what, &which, nullptr, &len); },
       CVR_NO_CONTAINER_RECORD},
      {"GenKeyPair", none.get(), [&](IContainer* c) { return c->GenKeyPair(&rsa, &exch, &k); }, CVR_NO_DEVICE},
      {"CreateHash", none.get(), [&](IContainer* c) { return c->CreateHash(&md5, nullptr, &h); }, CVR_NO_DEVICE},
      {"GetContainerInfo", none.get(), [&](IContainer* c) { return c->GetContainerInfo(nullptr); }, CVR_NO_DEVICE},
      {"ReLogin", none.get(), [&](IContainer* c) { return c->ReLogin(1); }, CVR_OK},
  };
  card.ClearLog();
  for (const Case& c : cases) EXPECT_EQ(c.rv, c.op(c.c)) << c.what;
  EXPECT_EQ(0u, card.Commands().size()) << "nothing reached the card";
  EXPECT_EQ(TRUE, none->IsDeviceRemoved());
  EXPECT_EQ(nullptr, none->GetToken());
  // A hash needs no record: a verification context on a token hashes.
  ASSERT_EQ(CVR_OK, verify->CreateHash(&md5, nullptr, &h));
}

}  // namespace

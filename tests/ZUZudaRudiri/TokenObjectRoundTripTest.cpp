// The token's object list over the real object classes on a simulated card: key pairs the provider
// generated on the card and certificates stored through the certificate objects come back from
// the loader as the container's objects, in order, with the card's values; a key pair stored
// through the key objects is read back by the loader; destroying a listed certificate takes it off
// its key, and a reload no longer lists it.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstring>
#include <string>
#include <vector>

#include "CVCache/CPKCSObjectChangeEventShareMemory.h"
#include "CVCrypto/AlgID.h"
#include "CVCrypto/RsaTestKeys.h"
#include "CVKeyMgr/Device/CardLayout.h"
#include "CVKeyMgr/Device/DeviceDefs.h"
#include "CVKeyMgr/Device/IDevice.h"
#include "CVPlatform/WinCrypt.h"
#include "CVUtility/CertFixtures.h"
#include "CVUtility/Certificate/CertCache.h"
#include "TokenTestSupport.h"
#include "ZUZudaRudiri/Container/CContainer.h"
#include "ZUZudaRudiri/ContainerBase/ContainerRecord.h"
#include "ZUZudaRudiri/ContainerBase/IContainer.h"
#include "ZUZudaRudiri/KeySession/IKey.h"
#include "ZUZudaRudiri/Object/CData.h"
#include "ZUZudaRudiri/Object/ObjCertPubKey.h"
#include "ZUZudaRudiri/Object/ObjKeyPriRSA.h"
#include "ZUZudaRudiri/Object/ObjKeyPubRSA.h"
#include "ZUZudaRudiri/Object/TokenObjectLoader.h"
#include "support/RsaOracle.h"

namespace {

using namespace tokentest;

// Templates hold pointers, so these values need an address that lasts as long as the run.
const CK_ULONG kClassCert = CKO_CERTIFICATE, kX509 = CKC_X_509, kClassPublic = CKO_PUBLIC_KEY,
               kClassPrivate = CKO_PRIVATE_KEY, kKeyRsa = CKK_RSA;
const CK_BBOOL kTrue = 1;
// The public exponent 65537 as big-endian bytes.
const Bytes kE65537 = {0x01, 0x00, 0x01};

// Only points at the data, so the source must outlive the call that uses the template. The
// const_cast is needed because the structure has one pointer type for both reading and writing.
CK_ATTRIBUTE A(CK_ATTRIBUTE_TYPE type, const void* pv, CK_ULONG len) {
  return CK_ATTRIBUTE{type, const_cast<void*>(pv), len};
}
CK_ATTRIBUTE A(CK_ATTRIBUTE_TYPE type, const Bytes& b) { return A(type, b.data(), static_cast<CK_ULONG>(b.size())); }
// The length leaves out the terminator.
CK_ATTRIBUTE A(CK_ATTRIBUTE_TYPE type, const char* sz) { return A(type, sz, static_cast<CK_ULONG>(std::strlen(sz))); }

// A DER certificate for a public key, signed by a test key.
Bytes CertFor(EVP_PKEY* pub, const char* cn) {
  X509* x = X509_new();
  // X.509 counts versions from zero, so 2 means version 3.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 42);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "C", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("US"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  // Subject and issuer are the same name although the signing key is not the certificate's own
  // key. What these tests need is the public key inside.
  X509_set_issuer_name(x, name);
  // Fixed times keep the validity period independent of the day of the run.
  ASN1_TIME_set(X509_getm_notBefore(x), 1704067200);
  ASN1_TIME_set(X509_getm_notAfter(x), 1704067200 + 365L * 86400);
  X509_set_pubkey(x, pub);
  // Comes last because the signature covers all the fields set above.
  X509_sign(x, certfixtures::TestKey(0), EVP_sha256());
  unsigned char* p = nullptr;
  // With a null pointer passed in, OpenSSL allocates the buffer, which has to be freed with
  // OPENSSL_free. A negative length means failure and gives an empty result.
  const int n = i2d_X509(x, &p);
  Bytes der(p, p + (n > 0 ? n : 0));
  OPENSSL_free(p);
  X509_free(x);
  return der;
}

// Exports twice: the first call, without a buffer, gives the length, the second fills the blob.
Bytes PublicBlob(IKey* k) {
  const uint32_t type = STD_KEY_TYPE_PUB;
  uint32_t len = 0;
  EXPECT_EQ(CVR_OK, k->Export(&type, nullptr, &len));
  Bytes blob(len);
  EXPECT_EQ(CVR_OK, k->Export(&type, blob.data(), &len));
  return blob;
}

// The modulus of an OpenSSL public key, big-endian.
Bytes ModulusOf(EVP_PKEY* pkey) {
  BIGNUM* n = nullptr;
  // Allocates the number because n is null, so it is freed here. BN_num_bytes counts no leading
  // zeros: a 1024-bit modulus gives 128 bytes.
  EVP_PKEY_get_bn_param(pkey, "n", &n);
  Bytes out(static_cast<size_t>(BN_num_bytes(n)));
  BN_bn2bin(n, out.data());
  BN_free(n);
  return out;
}

// Asks for the length first, then for the bytes. An object that refuses the first call gives an
// empty result without failing the test; a refusal of the second call is reported.
Bytes Read(IObject* p, CK_ATTRIBUTE_TYPE type) {
  CK_ATTRIBUTE a = A(type, nullptr, 0);
  const CK_ULONG one = 1;
  if (p->GetAttributeValue(&a, &one) != CKR_OK) return {};
  Bytes out(a.ulValueLen);
  a.pValue = out.data();
  EXPECT_EQ(CKR_OK, p->GetAttributeValue(&a, &one));
  // The length may come back smaller on the second call, so the result follows it.
  out.resize(a.ulValueLen);
  return out;
}

std::string Label(IObject* p) {
  char sz[65];
  GetTokenObjectLabel(p, sz, sizeof(sz));
  return sz;
}

// Zero stands for a missing file id or one that is not two bytes long.
WORD Fid(IObject* p) {
  const Bytes b = Read(p, CKA_CV_OBJECT_FID);
  WORD w = 0;
  if (b.size() == 2) std::memcpy(&w, b.data(), 2);
  return w;
}

class ObjectLayer : public FakeLayer {
 public:
  CVRV LoadObjects(IToken* pToken, std::list<IObject*>* pList) override { return LoadTokenObjects(pToken, pList); }
  void GetObjectLabel(IObject* pObject, char* szLabel, DWORD dwSize) override {
    GetTokenObjectLabel(pObject, szLabel, dwSize);
  }
  void DestroyObject(IObject* pObject, BOOL bRemoveStorage) override { DestroyTokenObject(pObject, bRemoveStorage); }
};

// Works with the real object classes throughout; no maker is replaced. Keys and certificates reach
// the card through containers and objects, and the token's list is then compared with what was put
// in.
class TokenObjectRoundTrip : public ::testing::Test {
 protected:
  void SetUp() override {
    ForgetSerial(kSerial);
    PrepareDevCache(kSerial);
    ASSERT_TRUE(CPKCSObjectChangeEventShareMemory::GetInstance()->Create());
    CPKCSObjectChangeEventShareMemory::GetInstance()->RemoveEntry(kSerial);
    token = MakeToken(card);
    device = card.NewDevice();
    // Objects made by Make write through this device, which has its own login apart from the
    // token's.
    ASSERT_EQ(CVR_OK, device->VerifyPIN(kUserPIN, CV_PIN_TYPE_USER));
    // Every test uses the same serial, so certificates cached by an earlier one must not answer
    // for this card.
    ClearCertCache(kSerial);
  }
  void TearDown() override {
    // Containers were opened through the token, so they are closed while it still exists.
    for (IContainer* c : opened) token->CloseContainer(c);
    ClearCertCache(kSerial);
    token->Release();
    device->Release();
    CPKCSObjectChangeEventShareMemory::GetInstance()->RemoveEntry(kSerial);
    ForgetSerial(kSerial);
  }
  // A provider container with both key pairs generated on the card.
  void ProviderContainer(const char* name, testsupport::Pkey* pExch, testsupport::Pkey* pSig) {
    DWORD flags = CV_CRYPT_NEWKEYSET;
    IContainer* c = nullptr;
    ASSERT_EQ(CVR_OK, token->CreateContainer(name, &flags, &c));
    // Noted before the next checks, so that TearDown closes the container even if one of them ends
    // this helper early.
    opened.push_back(c);
    ASSERT_EQ(CVR_OK, c->SetProvParam(PP_KEYEXCHANGE_PIN, reinterpret_cast<const BYTE*>(kUserPIN), 0));
    // The key specification chooses the slot: the exchange pair goes to index 0 of the record, the
    // signature pair to index 1.
    DWORD rsa = CV_ALGID_RSA1024, exch = AT_KEYEXCHANGE, sig = AT_SIGNATURE;
    IKey* exchKey = nullptr;
    IKey* sigKey = nullptr;
    ASSERT_EQ(CVR_OK, c->GenKeyPair(&rsa, &exch, &exchKey));
    ASSERT_EQ(CVR_OK, c->GenKeyPair(&rsa, &sig, &sigKey));
    *pExch = testsupport::RsaPublicKeyFromExportBlob(PublicBlob(exchKey));
    *pSig = testsupport::RsaPublicKeyFromExportBlob(PublicBlob(sigKey));
    // Empty if an exported blob could not be turned into a key; later steps use both without
    // asking.
    ASSERT_TRUE(*pExch && *pSig);
  }
  CK_RV Make(std::vector<CK_ATTRIBUTE> tmpl) {
    IObject* p = nullptr;
    CK_ULONG n = static_cast<CK_ULONG>(tmpl.size());
    // The same template serves twice: to choose the class and to write the object. If the first
    // step fails p stays null, and deleting null does nothing.
    CK_RV rv = IObject::CreateIObject(device, tmpl.data(), &n, &p);
    if (rv == CKR_OK) rv = p->Create(tmpl.data(), &n);
    delete p;
    return rv;
  }
  CK_RV StoreCert(const Bytes& der, const char* label) {
    // d2i_X509 moves the pointer it is given, so it gets a copy and der stays as it was.
    const unsigned char* pb = der.data();
    X509* x = d2i_X509(nullptr, &pb, static_cast<long>(der.size()));
    unsigned char* ps = nullptr;
    const int n = x ? i2d_X509_NAME(X509_get_subject_name(x), &ps) : 0;
    // If the certificate cannot be parsed, n is 0 and the subject is empty, so the failure shows
    // in the result of Make.
    const Bytes subject(ps, ps + (n > 0 ? n : 0));
    OPENSSL_free(ps);
    X509_free(x);
    return Make({A(CKA_CLASS, &kClassCert, 4), A(CKA_CERTIFICATE_TYPE, &kX509, 4), A(CKA_TOKEN, &kTrue, 1),
                 A(CKA_LABEL, label), A(CKA_SUBJECT, subject), A(CKA_VALUE, der)});
  }

  ObjectLayer layer;
  Card card;
  CToken* token = nullptr;
  IDevice* device = nullptr;
  std::vector<IContainer*> opened;
  certfixtures::ScopedStoreRoot store;
};

TEST_F(TokenObjectRoundTrip, ProviderKeysAndStoredCertificatesComeBackInOrder) {
  testsupport::Pkey exch, sig;
  ProviderContainer("keys", &exch, &sig);
  const Bytes exchCert = CertFor(exch.get(), "Exchanger");
  const Bytes sigCert = CertFor(sig.get(), "Signer");
  // Stored in the opposite order to the one expected in the list. Both have the label of the
  // container, so only the public key inside tells which key a certificate belongs to.
  ASSERT_EQ(CKR_OK, StoreCert(sigCert, "keys"));
  ASSERT_EQ(CKR_OK, StoreCert(exchCert, "keys"));

  std::list<IObject*>& list = token->GetObjectList(1);
  // One container object and three objects for each of the two keys: 1 + 2 * 3 = 7.
  ASSERT_EQ(7u, list.size());
  std::vector<IObject*> v(list.begin(), list.end());
  // The container object, then per key (exchange, signature) certificate, public and private key.
  EXPECT_NE(nullptr, dynamic_cast<CData*>(v[0]));
  EXPECT_EQ("CONTAINER", Label(v[0]));
  EXPECT_EQ((Bytes{'k', 'e', 'y', 's', 0}), Read(v[0], CKA_VALUE));
  const struct {
    const Bytes* cert;
    EVP_PKEY* pub;
    WORD k;
  } keys[] = {{&exchCert, exch.get(), 0}, {&sigCert, sig.get(), 1}};
  for (const auto& key : keys) {
    // For k = 0 these are entries 1, 2 and 3, for k = 1 entries 4, 5 and 6.
    IObject* pCert = v[1 + 3 * key.k];
    IObject* pPub = v[2 + 3 * key.k];
    IObject* pPri = v[3 + 3 * key.k];
    ASSERT_NE(nullptr, dynamic_cast<CCerificateX509*>(pCert)) << key.k;
    EXPECT_EQ(*key.cert, Read(pCert, CKA_VALUE)) << key.k;
    EXPECT_EQ(0xEF31 + key.k, Fid(pCert));
    ASSERT_NE(nullptr, dynamic_cast<CPublicKeyRSA*>(pPub)) << key.k;
    EXPECT_EQ(ModulusOf(key.pub), Read(pPub, CKA_MODULUS)) << key.k;
    EXPECT_EQ(0xEF21 + key.k, Fid(pPub));
    ASSERT_NE(nullptr, dynamic_cast<CPrivateKeyRSA*>(pPri)) << key.k;
    // The private key was generated on the card; its modulus must still match the exported public
    // half.
    EXPECT_EQ(ModulusOf(key.pub), Read(pPri, CKA_MODULUS)) << key.k;
    EXPECT_EQ(Bytes{1}, Read(pPri, CKA_SIGN)) << key.k;
    EXPECT_EQ(Bytes{1}, Read(pPri, CKA_SENSITIVE)) << key.k;
    for (IObject* p : {pCert, pPub, pPri}) EXPECT_EQ("keys", Label(p));
  }

  // Destroying the signature certificate through the list takes it off its key; a reload no
  // longer lists it, and the keys stay.
  token->DeleteObject(v[4]);
  ContainerRecord r;
  ASSERT_EQ(CVR_OK, IContainer::ReadContainerRecord(device, 0, &r));
  // The certificate byte of the signature key is cleared on the card while that of the exchange
  // key stays, so exactly one link was cut.
  EXPECT_EQ(0, r.bCert[1]);
  EXPECT_EQ(1, r.bCert[0]);
  // A stamp other than the one the token knows forces a reload. The pointers in v are no longer
  // valid after it.
  CPKCSObjectChangeEventShareMemory::GetInstance()->SetChangeStamp(kSerial, 1);
  ASSERT_EQ(6u, token->GetObjectList(1).size());
  int certs = 0;
  // The comparison adds 1 for each certificate object and 0 for the others.
  for (IObject* p : token->GetObjectList(0)) certs += dynamic_cast<CCerificateX509*>(p) != nullptr;
  EXPECT_EQ(1, certs);
}

TEST_F(TokenObjectRoundTrip, AKeyPairStoredThroughTheObjectsLoadsBack) {
  const RsaTestKey& key = TestKey(1024);
  // Public and private half are stored by separate calls with the same label and modulus, and must
  // end up in one container.
  ASSERT_EQ(CKR_OK, Make({A(CKA_CLASS, &kClassPublic, 4), A(CKA_KEY_TYPE, &kKeyRsa, 4), A(CKA_TOKEN, &kTrue, 1),
                          A(CKA_LABEL, "pair"), A(CKA_MODULUS, key.n), A(CKA_PUBLIC_EXPONENT, kE65537),
                          A(CKA_VERIFY, &kTrue, 1)}));
  ASSERT_EQ(CKR_OK, Make({A(CKA_CLASS, &kClassPrivate, 4), A(CKA_KEY_TYPE, &kKeyRsa, 4), A(CKA_TOKEN, &kTrue, 1),
                          A(CKA_LABEL, "pair"), A(CKA_MODULUS, key.n), A(CKA_PUBLIC_EXPONENT, kE65537),
                          A(CKA_PRIVATE_EXPONENT, key.d), A(CKA_PRIME_1, key.p), A(CKA_PRIME_2, key.q),
                          A(CKA_EXPONENT_1, key.dp), A(CKA_EXPONENT_2, key.dq), A(CKA_COEFFICIENT, key.qinv),
                          A(CKA_SIGN, &kTrue, 1)}));
  std::list<IObject*>& list = token->GetObjectList(1);
  // One container object with its two key halves; two separate containers would have given four
  // entries.
  ASSERT_EQ(3u, list.size());
  std::vector<IObject*> v(list.begin(), list.end());
  EXPECT_EQ("CONTAINER", Label(v[0]));
  ASSERT_NE(nullptr, dynamic_cast<CPublicKeyRSA*>(v[1]));
  ASSERT_NE(nullptr, dynamic_cast<CPrivateKeyRSA*>(v[2]));
  for (IObject* p : {v[1], v[2]}) {
    EXPECT_EQ("pair", Label(p));
    // Both halves must report the modulus that was put in, the private one included.
    EXPECT_EQ(key.n, Read(p, CKA_MODULUS));
  }
  // Each half was stored with one usage flag of its own, and each has to bring it back from the
  // card.
  EXPECT_EQ(Bytes{1}, Read(v[1], CKA_VERIFY));
  EXPECT_EQ(Bytes{1}, Read(v[2], CKA_SIGN));
}

}  // namespace

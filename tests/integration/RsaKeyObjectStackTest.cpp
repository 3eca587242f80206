// RSA key objects over the real stack (a private pcscd, the virtual reader and the simulator): a
// 2048-bit pair of OpenSSL's created as token objects in one process, its private half written
// under secure messaging over PC/SC; another process rebuilds both objects from the card, signs with
// the card key (OpenSSL verifies under the modulus the first process knows), opens the pair through
// the provider's container and destroys the private object; the card image then holds the public
// key file and a record that keeps the container for the public key left in it.
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "CVCrypto/KeyBlob.h"
#include "CVCrypto/RsaTestKeys.h"
#include "CVKeyMgr/Device/CardLayout.h"
#include "CVKeyMgr/Device/IDevice.h"
#include "ZUZudaRudiri/Container/CContainer.h"
#include "ZUZudaRudiri/KeySession/IKey.h"
#include "ZUZudaRudiri/KeyTestSupport.h"
#include "ZUZudaRudiri/Object/CObject.h"
#include "ZUZudaRudiri/Object/ObjKeyPriRSA.h"
#include "ZUZudaRudiri/Object/ObjKeyPubRSA.h"
#include "ZUZudaRudiri/Token/IToken.h"
#include "integration/CardImage.h"
#include "integration/StackSuite.h"
#include "support/Hex.h"
#include "support/RsaOracle.h"
#include "support/TestEnvironment.h"

namespace {

using keytest::SignsFor;
using testsupport::Unhex;
constexpr char kSerial[] = "3344556677889900";
constexpr char kUserPIN[] = "87654321";
constexpr char kName[] = "objstack";
const CK_ULONG kClassPublic = CKO_PUBLIC_KEY, kClassPrivate = CKO_PRIVATE_KEY, kKeyRsa = CKK_RSA;
const CK_BBOOL kTrue = 1;
const Bytes kE65537 = {1, 0, 1};

using namespace integration;

// The key classes are registered with the object factory by their files; naming them here links
// them into this program.
void RegisterKeyClasses() {
  CPublicKeyRSA::Register();
  CPrivateKeyRSA::Register();
}

CK_ATTRIBUTE A(CK_ATTRIBUTE_TYPE type, const void* pv, CK_ULONG len) {
  return CK_ATTRIBUTE{type, const_cast<void*>(pv), len};
}
CK_ULONG Len(const Bytes& b) { return static_cast<CK_ULONG>(b.size()); }

// Makes an object by the factory and fills it from a template in a mode (internal: the loader's).
IObject* MakeObject(IDevice* pDevice, std::vector<CK_ATTRIBUTE> t, bool bInternal, CK_RV* pRv) {
  IObject* p = nullptr;
  CK_ULONG n = t.size();
  *pRv = IObject::CreateIObject(pDevice, t.data(), &n, &p);
  if (*pRv != CKR_OK) return nullptr;
  *pRv = bInternal ? dynamic_cast<QPD310::CObject*>(p)->FillFromInternalTemplate(SAFE_OBJ_ATTR_CREATE, t.data(), &n)
                   : p->Create(t.data(), &n);
  if (*pRv != CKR_OK) {
    delete p;
    return nullptr;
  }
  return p;
}

Bytes ReadAttr(IObject* p, CK_ATTRIBUTE_TYPE type) {
  Bytes buf(512);
  CK_ATTRIBUTE a = A(type, buf.data(), Len(buf));
  const CK_ULONG one = 1;
  EXPECT_EQ(CKR_OK, p->GetAttributeValue(&a, &one));
  buf.resize(a.ulValueLen == CK_UNAVAILABLE_INFORMATION ? 0 : a.ulValueLen);
  return buf;
}

class RsaKeyObjectStack : public StackSuite {
 protected:
  static void SetUpTestSuite() {
    RegisterKeyClasses();
    StartStack({PersonalisedCard(kSerial, "12345678", kUserPIN)}, NoSessionsLayer());
  }
  static void TearDownTestSuite() { StopStack(); }
};

TEST_F(RsaKeyObjectStack, TokenKeyPairServesAnotherProcessAndTheProvider) {
  const RsaTestKey& key = TestKey(2048);
  IToken* pToken = LookupToken();
  ASSERT_NE(nullptr, pToken);
  IDevice* pDevice = pToken->GetDevice();
  ASSERT_EQ(CVR_OK, pDevice->VerifyPIN(kUserPIN, CV_PIN_TYPE_USER));
  CK_RV rv = 0;
  IObject* pub = MakeObject(pDevice,
                            {A(CKA_CLASS, &kClassPublic, 4), A(CKA_KEY_TYPE, &kKeyRsa, 4), A(CKA_TOKEN, &kTrue, 1),
                             A(CKA_LABEL, kName, sizeof(kName) - 1), A(CKA_MODULUS, key.n.data(), Len(key.n)),
                             A(CKA_PUBLIC_EXPONENT, kE65537.data(), 3)},
                            false, &rv);
  ASSERT_EQ(CKR_OK, rv);
  IObject* pri =
      MakeObject(pDevice,
                 {A(CKA_CLASS, &kClassPrivate, 4), A(CKA_KEY_TYPE, &kKeyRsa, 4), A(CKA_TOKEN, &kTrue, 1),
                  A(CKA_LABEL, kName, sizeof(kName) - 1), A(CKA_MODULUS, key.n.data(), Len(key.n)),
                  A(CKA_PUBLIC_EXPONENT, kE65537.data(), 3), A(CKA_PRIVATE_EXPONENT, key.d.data(), Len(key.d)),
                  A(CKA_PRIME_1, key.p.data(), Len(key.p)), A(CKA_PRIME_2, key.q.data(), Len(key.q)),
                  A(CKA_EXPONENT_1, key.dp.data(), Len(key.dp)), A(CKA_EXPONENT_2, key.dq.data(), Len(key.dq)),
                  A(CKA_COEFFICIENT, key.qinv.data(), Len(key.qinv))},
                 false, &rv);
  ASSERT_EQ(CKR_OK, rv);
  const WORD pubFid = dynamic_cast<CStorage*>(pub)->GetObjectFID(),
             priFid = dynamic_cast<CStorage*>(pri)->GetObjectFID();
  EXPECT_EQ(pubFid - 0x10, priFid);
  delete pri;
  delete pub;

  char hex[2 * 256 + 1];
  for (size_t i = 0; i < key.n.size(); ++i) std::snprintf(hex + 2 * i, 3, "%02X", key.n[i]);
  EXPECT_EQ(0, testsupport::RunChildTest("RsaKeyObjectStackChild.DISABLED_UsesTheObjects",
                                         {{"RSAOBJSTACK_N", hex}, {"RSAOBJSTACK_FID", std::to_string(pubFid)}}));

  // The card image, read by the simulator's own engine: the public key stays, and with it the
  // container.
  CardImage reader;
  std::string error;
  ASSERT_TRUE(reader.Open(harness->ImagePath(0), "rsaobjstack-image.copy", &error)) << error;
  const BYTE index = static_cast<BYTE>((pubFid - FID_PUBKEY_BASE) / 2), k = (pubFid - FID_PUBKEY_BASE) % 2;
  ContainerRecord record;
  ASSERT_EQ(CVR_OK, IContainer::ReadContainerRecord(reader.Device(), index, &record));
  EXPECT_STREQ(kName, record.name);
  EXPECT_EQ(CV_CONTAINER_STATE_CREATED, record.bState);
  EXPECT_EQ(0x01, record.bKeyFlags[k]);
  EXPECT_EQ(0xA2, record.bCardAlg[k]);
  Bytes file(264);
  DWORD n = static_cast<DWORD>(file.size());
  ASSERT_EQ(CVR_OK, reader->ReadFile(pubFid, 0, file.data(), &n, CV_FILE_MODE_PLAIN));
  Bytes expect(2 + key.n.size() + 6, 0);
  expect[0] = 'n';
  std::copy(key.n.begin(), key.n.end(), expect.begin() + 2);
  const uint8_t e[6] = {'e', 4, 0, 1, 0, 1};
  std::copy(e, e + 6, expect.begin() + 2 + key.n.size());
  EXPECT_EQ(expect, file);

  EXPECT_EQ(CVR_OK, pToken->DeleteContainer(kName));
  Mgr()->ReleaseToken(pToken);
}

// ---- The second process --------------------------------------------------------------------------

class RsaKeyObjectStackChild : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("RSAOBJSTACK_N") == nullptr) GTEST_SKIP() << "run by the RsaKeyObjectStack tests";
    RegisterKeyClasses();
    AttachTokenLayer(NoSessionsLayer());
  }
  void TearDown() override { DetachTokenLayer(); }
};

TEST_F(RsaKeyObjectStackChild, DISABLED_UsesTheObjects) {
  const Bytes n = Unhex(std::getenv("RSAOBJSTACK_N"));
  const WORD pubFid = static_cast<WORD>(std::atoi(std::getenv("RSAOBJSTACK_FID")));
  const WORD priFid = static_cast<WORD>(pubFid - 0x10);
  IToken* pToken = LookupToken();
  ASSERT_NE(nullptr, pToken);
  IDevice* pDevice = pToken->GetDevice();
  ASSERT_EQ(CVR_OK, pDevice->VerifyPIN(kUserPIN, CV_PIN_TYPE_USER));
  const BYTE alg = 0xA2;
  CK_RV rv = 0;
  IObject* pub = MakeObject(pDevice,
                            {A(CKA_CLASS, &kClassPublic, 4), A(CKA_KEY_TYPE, &kKeyRsa, 4), A(CKA_TOKEN, &kTrue, 1),
                             A(CKA_CV_OBJECT_FID, &pubFid, 2), A(CKA_CV_CARD_ALGID, &alg, 1)},
                            true, &rv);
  ASSERT_EQ(CKR_OK, rv);
  IObject* pri = MakeObject(pDevice,
                            {A(CKA_CLASS, &kClassPrivate, 4), A(CKA_KEY_TYPE, &kKeyRsa, 4), A(CKA_TOKEN, &kTrue, 1),
                             A(CKA_CV_OBJECT_FID, &priFid, 2), A(CKA_CV_CARD_ALGID, &alg, 1)},
                            true, &rv);
  ASSERT_EQ(CKR_OK, rv);
  EXPECT_EQ(n, ReadAttr(pub, CKA_MODULUS));
  EXPECT_EQ(n, ReadAttr(pri, CKA_MODULUS));
  EXPECT_EQ((Bytes{1}), ReadAttr(pub, CKA_TRUSTED));
  EXPECT_EQ((Bytes{1}), ReadAttr(pri, CKA_SENSITIVE));
  IKey* raw = nullptr;
  ASSERT_EQ(CKR_OK, pri->GetIKey(&raw));
  EXPECT_TRUE(SignsFor(raw, testsupport::RsaPublicKey(n, kE65537).get()));
  raw->Release();

  // The provider opens the pair the objects wrote.
  DWORD flags = 0;
  IContainer* c = nullptr;
  ASSERT_EQ(CVR_OK, pToken->OpenContainer(kName, &flags, &c));
  ASSERT_EQ(CVR_OK, c->SetProvParam(PP_KEYEXCHANGE_PIN, reinterpret_cast<const BYTE*>(kUserPIN), 0));
  DWORD keyKind = AT_KEYEXCHANGE;
  IKey* k = nullptr;
  ASSERT_EQ(CVR_OK, c->GetUserKey(&keyKind, &k));
  EXPECT_TRUE(SignsFor(k, testsupport::RsaPublicKey(n, kE65537).get()));
  c->DestroyKey(k);
  pToken->CloseContainer(c);

  pri->Destroy();
  delete pub;
  Mgr()->ReleaseToken(pToken);
}

}  // namespace

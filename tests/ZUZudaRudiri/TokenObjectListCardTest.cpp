// The token's object list over the real object classes on the in-process simulated card: a card
// written by the provider and by token objects is loaded in the card's order with every object of
// its class and its attributes; deleting an object other than a container object leaves the rest
// of the list as it is, deleting a container object reloads it; the card image then holds what the
// list shows, and a second token of the card loads the same list. A change another process
// publishes while the first session's load reads the card is not hidden by that load.
#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "CVCache/CPKCSObjectChangeEventShareMemory.h"
#include "CVKeyMgr/Device/CardLayout.h"
#include "CVKeyMgr/Device/IDevice.h"
#include "CVUtility/CertFixtures.h"
#include "CVUtility/Certificate/CertCache.h"
#include "TokenObjectCard.h"
#include "TokenTestSupport.h"
#include "ZUZudaRudiri/Object/IObject.h"
#include "ZUZudaRudiri/Object/TokenObjectLoader.h"
#include "ZUZudaRudiri/TokenMgr/CTokenMgr.h"
#include "support/TestEnvironment.h"

namespace {

using namespace tokentest;

class CardObjectLayer : public FakeLayer {
 public:
  CVRV LoadObjects(IToken* pToken, std::list<IObject*>* pList) override {
    ++loads;
    return LoadTokenObjects(pToken, pList);
  }
  void GetObjectLabel(IObject* pObject, char* szLabel, DWORD dwSize) override {
    GetTokenObjectLabel(pObject, szLabel, dwSize);
  }
  void DestroyObject(IObject* pObject, BOOL bRemoveStorage) override { DestroyTokenObject(pObject, bRemoveStorage); }
};

class TokenObjectListCard : public ::testing::Test {
 protected:
  void SetUp() override {
    ForgetSerial(kSerial);
    PrepareDevCache(kSerial);
    ClearCertCache(kSerial);
    ASSERT_TRUE(CPKCSObjectChangeEventShareMemory::GetInstance()->Create());
    CPKCSObjectChangeEventShareMemory::GetInstance()->RemoveEntry(kSerial);
    token = MakeToken(card);
    token->ReLogin(1);
    device = card.NewDevice();
  }
  void TearDown() override {
    token->Release();
    device->Release();
    ClearCertCache(kSerial);
    CPKCSObjectChangeEventShareMemory::GetInstance()->RemoveEntry(kSerial);
    ForgetSerial(kSerial);
  }

  certfixtures::ScopedStoreRoot store;
  CardObjectLayer layer;
  Card card;
  CToken* token = nullptr;
  IDevice* device = nullptr;
};

TEST_F(TokenObjectListCard, ProviderCardLoadsInOrderAndDeletesAsTheListSays) {
  objcard::WrittenCard written;
  objcard::WriteCard(token, device, kUserPIN, &written);
  ASSERT_FALSE(HasFatalFailure());
  // The pair's data file holds a certificate (another one of the test issuer's).
  objcard::WriteRootCertificate(device, certfixtures::MakeCert(certfixtures::CertSpec()), &written);
  ASSERT_FALSE(HasFatalFailure());

  std::list<IObject*>& list = token->GetObjectList(1);
  EXPECT_EQ(1, layer.loads);
  objcard::CheckList(list, objcard::ExpectedObjects(written));
  ASSERT_FALSE(HasFatalFailure());

  // An object other than a container object goes alone: the others stay the same objects.
  const std::vector<IObject*> before(list.begin(), list.end());
  IObject* pSigPrivate =
      objcard::FindObject(list, CKO_PRIVATE_KEY, static_cast<WORD>(FID_PRIKEY_BASE + 2 * written.pairIndex + 1));
  ASSERT_NE(nullptr, pSigPrivate);
  token->DeleteObject(pSigPrivate);
  EXPECT_EQ(1, layer.loads);
  std::vector<IObject*> kept;
  for (IObject* p : before)
    if (p != pSigPrivate) kept.push_back(p);
  EXPECT_EQ(kept, std::vector<IObject*>(list.begin(), list.end()));
  objcard::CheckList(list, objcard::ExpectedObjects(written, false));

  // A container object reloads: its container and its key are gone, the rest is loaded again.
  IObject* pBox = objcard::FindObject(list, CKO_DATA, static_cast<WORD>(written.publicIndex + 1));
  ASSERT_NE(nullptr, pBox);
  token->DeleteObject(pBox);
  EXPECT_EQ(2, layer.loads);
  objcard::CheckList(list, objcard::ExpectedObjects(written, false, false));
  EXPECT_EQ(CVR_CONTAINER_NOT_FOUND, token->FindContainer(objcard::kPublicName));

  // The card, through another device and another token of it.
  IDevice* reader = card.NewDevice();
  objcard::CheckCardImage(reader, written, false, false);
  reader->Release();
  CToken* other = MakeToken(card);
  objcard::CheckList(other->GetObjectList(1), objcard::ExpectedObjects(written, false, false));
  other->Release();
}

// The first session of a process loads the objects; another token of the card (another process)
// stores an object and publishes its change while that load reads the card.
class ChangeDuringLoadLayer : public CardObjectLayer {
 public:
  CVRV LoadObjects(IToken* pToken, std::list<IObject*>* pList) override {
    const CVRV rv = CardObjectLayer::LoadObjects(pToken, pList);
    if (pOther != nullptr && loads == 1) {
      const CK_ULONG cls = CKO_DATA;
      const CK_BBOOL yes = 1;
      CK_ATTRIBUTE t[] = {{CKA_CLASS, const_cast<CK_ULONG*>(&cls), 4},
                          {CKA_TOKEN, const_cast<CK_BBOOL*>(&yes), 1},
                          {CKA_LABEL, const_cast<char*>("meanwhile"), 9},
                          {CKA_VALUE, const_cast<char*>("v"), 1}};
      CK_ULONG n = 4;
      IObject* p = nullptr;
      if (IObject::CreateIObject(pOther->GetDevice(), t, &n, &p) == CKR_OK && p->Create(t, &n) == CKR_OK)
        pOther->AddObject(p);
      else
        delete p;
    }
    return rv;
  }
  CToken* pOther = nullptr;
};

TEST(TokenObjectListFirstSession, AChangeDuringTheFirstLoadIsSeenAtTheNextRefresh) {
  // The first session of a process loads the list once: a process of its own.
  EXPECT_EQ(0, testsupport::RunChildTest("TokenObjectListFirstSessionChild.DISABLED_ChangeDuringLoad",
                                         {{"OBJLIST_FIRST_SESSION", "1"}}));
}

TEST(TokenObjectListFirstSessionChild, DISABLED_ChangeDuringLoad) {
  if (std::getenv("OBJLIST_FIRST_SESSION") == nullptr) GTEST_SKIP() << "run by TokenObjectListFirstSession";
  ForgetSerial(kSerial);
  PrepareDevCache(kSerial);
  CPKCSObjectChangeEventShareMemory* pBlock = CPKCSObjectChangeEventShareMemory::GetInstance();
  ASSERT_TRUE(pBlock->Create());
  // Another process registered the serial's stamp before this one opened its first session.
  pBlock->RemoveEntry(kSerial);
  pBlock->SetChangeStamp(kSerial, 1234);
  ChangeDuringLoadLayer layer;
  Card card;
  CToken* token = MakeToken(card);
  CToken* other = MakeToken(card);
  layer.pOther = other;
  ISession* pSession = nullptr;
  ASSERT_EQ(CVR_OK, token->OpenSession(CKF_SERIAL_SESSION_ | CKF_RW_SESSION_, nullptr, nullptr, &pSession));
  EXPECT_EQ(1, layer.loads);
  EXPECT_TRUE(token->GetObjectList(0).empty()) << "the load read the card before the change";
  layer.pOther = nullptr;
  std::list<IObject*>& list = token->GetObjectList(1);
  EXPECT_EQ(2, layer.loads);
  ASSERT_EQ(1u, list.size());
  char label[65];
  GetTokenObjectLabel(list.front(), label, sizeof(label));
  EXPECT_STREQ("meanwhile", label);
  token->CloseAllSessions();
  other->Release();
  token->Release();
  pBlock->RemoveEntry(kSerial);
  ForgetSerial(kSerial);
}

}  // namespace

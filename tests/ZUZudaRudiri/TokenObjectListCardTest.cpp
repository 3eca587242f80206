// The token's object list over the real object classes on the in-process simulated card: a card
// written by the provider and by token objects is loaded in the card's order with every object of
// its class and its attributes; deleting an object other than a container object leaves the rest
// of the list as it is, deleting a container object reloads it; the card image then holds what the
// list shows, and a second token of the card loads the same list.
#include <gtest/gtest.h>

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

}  // namespace

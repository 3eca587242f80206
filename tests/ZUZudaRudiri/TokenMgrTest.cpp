// The token manager's own bookkeeping: its reference-counted life, slot status, the handle
// counter, and what a device removal does to the tokens of the map.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "CVCache/CPKCSObjectChangeEventShareMemory.h"
#include "CVCache/CSlotInfoShareMemory.h"
#include "CVCache/CacheInstances.h"
#include "CVCache/ICache.h"
#include "CVKeyMgr/Device/CDeviceLayer.h"
#include "TokenTestSupport.h"
#include "ZUZudaRudiri/TokenMgr/CTokenMgr.h"
#include "ZUZudaRudiri/TokenMgr/TokenLayerDllMain.h"

class CTokenMgrTestPeer {
 public:
  // Enters a token under a slot as a lookup does (the map's reference is the one of creation).
  static void Put(CTokenMgr* pMgr, DWORD dwSlot, IToken* pToken, const char* szSerial) {
    CCriticalSectionGuard guard(&pMgr->m_cs);
    pMgr->m_mapToken[dwSlot] = CTokenMgr::TokenEntry{pToken, szSerial};
  }
  static CVRV OpenApp(IDevice* pDevice, const char* szSerial, BYTE* pbFlags, DWORD* pdwReselect, WORD* pwFID) {
    CTokenMgr::LookupState state;
    return CTokenMgr::__OpenApp(pDevice, szSerial, static_cast<DWORD>(std::strlen(szSerial)), pbFlags, pdwReselect,
                                pwFID, &state);
  }
  static size_t Count(CTokenMgr* pMgr) {
    CCriticalSectionGuard guard(&pMgr->m_cs);
    return pMgr->m_mapToken.size();
  }
};

namespace {

using namespace tokentest;

CTokenMgr* Mgr() { return static_cast<CTokenMgr*>(CTokenMgr::GetInstance()); }

// A token that needs no card: a serial of its own and no device.
IToken* LooseToken(const char* szSerial) {
  IToken* pToken = nullptr;
  IToken::CreateIToken(nullptr, &pToken, szSerial, static_cast<DWORD>(std::strlen(szSerial)), 3, 0, 0xDF01, 1);
  return pToken;
}

TEST(TokenMgr, InitializeAndFinalizeAreCounted) {
  ITokenMgr* pMgr = Mgr();
  EXPECT_EQ(CVR_TOKENMGR_NOT_INITIALIZED, pMgr->Finalize());
  EXPECT_EQ(CVR_OK, pMgr->Initialize());
  EXPECT_EQ(CVR_OK, pMgr->Initialize());
  EXPECT_TRUE(pMgr->IsInitialized());
  EXPECT_EQ(CVR_OK, pMgr->Finalize());
  EXPECT_TRUE(pMgr->IsInitialized());
  // The last Finalize releases the map's tokens.
  IToken* pToken = LooseToken("AAAA000000000001");
  pToken->AddRef();  // the test's own reference
  CTokenMgrTestPeer::Put(Mgr(), 3, pToken, "AAAA000000000001");
  EXPECT_EQ(CVR_OK, pMgr->Finalize());
  EXPECT_FALSE(pMgr->IsInitialized());
  EXPECT_EQ(0u, CTokenMgrTestPeer::Count(Mgr()));
  EXPECT_EQ(0u, pToken->Release()) << "only the test's reference was left";
  EXPECT_EQ(CVR_TOKENMGR_NOT_INITIALIZED, pMgr->Finalize());
}

TEST(TokenMgr, SlotStatus) {
  CSlotInfoShareMemory* pBlock = CSlotInfoShareMemory::GetInstance();
  ASSERT_TRUE(pBlock->Create());
  std::vector<std::string> names;
  for (int i = 1; i <= 12; ++i) names.push_back("Reader " + std::to_string(i));
  if (!pBlock->IsInitialized()) {
    ASSERT_TRUE(pBlock->InitSlots(names));
  }
  for (uint32_t s = 1; s <= 12; ++s) {
    if (!pBlock->IsSlotInUse(s)) pBlock->AddSlot(("Reader " + std::to_string(s)).c_str());
  }
  pBlock->RemoveSlot(5);
  struct Case {
    DWORD dwSlot;
    DWORD dwStatus;
  };
  for (const Case& c : {Case{0, 2}, Case{1, 1}, Case{5, 2}, Case{12, 1}, Case{13, 2}}) {
    DWORD dwSlot = c.dwSlot, dwStatus = 0;
    EXPECT_EQ(CVR_OK, Mgr()->GetSlotStatus(&dwSlot, &dwStatus));
    EXPECT_EQ(c.dwStatus, dwStatus) << c.dwSlot;
  }
  for (uint32_t s = 1; s <= 12; ++s) pBlock->RemoveSlot(s);
}

TEST(TokenMgr, HandlesAfterTheCounterWrapped) {
  CTokenMgr* pMgr = Mgr();
  ISession* pSession = reinterpret_cast<ISession*>(0x10);
  IObject* pObject = reinterpret_cast<IObject*>(0x20);
  pMgr->PresetHandleCounter(0);
  // Taken alternately: consecutive, never shared between sessions and objects.
  EXPECT_EQ(1u, pMgr->AddSessionHandle(pSession));
  EXPECT_EQ(2u, pMgr->AddObjectHandle(pObject));
  EXPECT_EQ(3u, pMgr->AddSessionHandle(pSession));
  EXPECT_EQ(pObject, pMgr->GetObject(2));
  EXPECT_EQ(nullptr, pMgr->GetSession(2));
  EXPECT_EQ(CVR_OK, pMgr->RemoveSessionHandle(1));
  EXPECT_EQ(CVR_GENERAL_FAILURE, pMgr->RemoveSessionHandle(1));

  // Near the end: 0 and the handles in use (2, 3) are skipped after the wrap.
  pMgr->PresetHandleCounter(0xFFFFFFFE);
  EXPECT_EQ(0xFFFFFFFFu, pMgr->AddSessionHandle(pSession));
  EXPECT_EQ(1u, pMgr->AddObjectHandle(pObject));
  EXPECT_EQ(4u, pMgr->AddSessionHandle(pSession));
  // A hundred handles in use in a row: the allocation gives up.
  for (DWORD h = 5; h < 200; ++h) ASSERT_EQ(h, pMgr->AddObjectHandle(pObject));
  pMgr->PresetHandleCounter(0);
  EXPECT_EQ(0u, pMgr->AddSessionHandle(pSession));
  for (DWORD h = 1; h < 200; ++h) {
    pMgr->RemoveSessionHandle(h);
    pMgr->RemoveObjectHandle(h);
  }
  pMgr->RemoveSessionHandle(0xFFFFFFFF);
}

// A removal takes the tokens of its serial out of the map, whatever slot they sit in, marked
// removed; a token of the slot with another serial stays, and a slot without a token loses only
// the PIN cache's login record.
TEST(TokenMgr, RemovalFollowsTheSerial) {
  CTokenMgr* pMgr = Mgr();
  const char kA[] = "AAAA000000000002";
  const char kB[] = "BBBB000000000002";
  IToken* pA = LooseToken(kA);
  IToken* pB = LooseToken(kB);
  pA->AddRef();
  pB->AddRef();
  CTokenMgrTestPeer::Put(pMgr, 2, pA, kA);
  CTokenMgrTestPeer::Put(pMgr, 4, pB, kB);

  ICache* pPIN = CDeviceLayer::GetCachePIN();
  ASSERT_NE(nullptr, pPIN);
  uint32_t len = 16, field = CV_CACHEPIN_LOGIN;
  const BYTE one = 1;
  ASSERT_EQ(CVR_OK, pPIN->Set(kA, &len, &one, &field));
  uint32_t dwOffset = 0;

  // Slot 2 named with the serial of B (the slot numbers of two processes disagree): B goes, A stays.
  EXPECT_EQ(CVR_OK, pMgr->OnDevChange("dev", 4, kB, 16, 2, TRUE));
  EXPECT_EQ(CVR_OK, pMgr->CheckToken(pA));
  EXPECT_EQ(CVR_INVALID_HANDLE, pMgr->CheckToken(pB));
  EXPECT_TRUE(pB->IsRemoved());
  EXPECT_FALSE(pA->IsRemoved());
  EXPECT_TRUE(pPIN->Find(kA, 16, &dwOffset)) << "another serial's login stays";

  // An arrival changes nothing; a removal of a serial without a token only drops its login.
  EXPECT_EQ(CVR_OK, pMgr->OnDevChange("dev", 4, kA, 16, 7, FALSE));
  EXPECT_EQ(CVR_OK, pMgr->CheckToken(pA));
  EXPECT_EQ(CVR_OK, pMgr->OnDevChange("dev", 4, "CCCC000000000002", 16, 9, TRUE));
  EXPECT_EQ(CVR_OK, pMgr->CheckToken(pA));
  EXPECT_EQ(CVR_OK, pMgr->OnDevChange("dev", 4, kA, 16, 2, TRUE));
  EXPECT_FALSE(pPIN->Find(kA, 16, &dwOffset));
  EXPECT_TRUE(pA->IsRemoved());

  // The callers' references are theirs: releasing them ends both tokens.
  EXPECT_EQ(CVR_OK, pMgr->ReleaseToken(pA));
  EXPECT_EQ(CVR_OK, pMgr->ReleaseToken(pB));
  EXPECT_EQ(0u, CTokenMgrTestPeer::Count(pMgr));
}

// ReleaseToken drops the reference of the token it is given, not of whatever token now sits in
// that slot.
TEST(TokenMgr, ReleaseTokenActsOnThePointer) {
  CTokenMgr* pMgr = Mgr();
  IToken* pOld = LooseToken("AAAA000000000003");
  pOld->AddRef();
  CTokenMgrTestPeer::Put(pMgr, 1, pOld, "AAAA000000000003");
  ASSERT_EQ(CVR_OK, pMgr->RemoveToken(1));
  IToken* pNew = LooseToken("BBBB000000000003");
  pNew->AddRef();
  CTokenMgrTestPeer::Put(pMgr, 1, pNew, "BBBB000000000003");
  EXPECT_EQ(CVR_OK, pMgr->ReleaseToken(pOld));  // pOld is gone now
  EXPECT_EQ(3u, pNew->AddRef()) << "the new token kept the map's and its holder's references";
  pNew->Release();
  EXPECT_EQ(CVR_OK, pMgr->RemoveToken(1));
  EXPECT_EQ(CVR_INVALID_HANDLE, pMgr->RemoveToken(1));
  EXPECT_EQ(0u, pNew->Release());
  EXPECT_EQ(CVR_INVALID_HANDLE, pMgr->ReleaseToken(nullptr));
}

// A removal that waits for the token-manager mutex while the last Finalize runs: neither blocks
// the other.
TEST(TokenMgr, FinalizeWhileARemovalWaits) {
  CTokenMgr* pMgr = Mgr();
  ASSERT_EQ(CVR_OK, pMgr->Initialize());
  IToken* pToken = LooseToken("AAAA000000000004");
  CTokenMgrTestPeer::Put(pMgr, 6, pToken, "AAAA000000000004");
  std::promise<void> locked, release;
  std::thread holder([&] {
    pMgr->Lock(10000);
    locked.set_value();
    release.get_future().wait();
    pMgr->Unlock();
  });
  locked.get_future().wait();
  auto removal =
      std::async(std::launch::async, [&] { return pMgr->OnDevChange("d", 2, "AAAA000000000004", 16, 6, TRUE); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  auto finalize = std::async(std::launch::async, [&] { return pMgr->Finalize(); });
  EXPECT_EQ(std::future_status::ready, finalize.wait_for(std::chrono::seconds(10)));
  release.set_value();
  holder.join();
  EXPECT_EQ(std::future_status::ready, removal.wait_for(std::chrono::seconds(10)));
  EXPECT_EQ(CVR_OK, finalize.get());
  EXPECT_EQ(CVR_OK, removal.get());
  EXPECT_EQ(0u, CTokenMgrTestPeer::Count(pMgr));
}

TEST(TokenMgr, SupportedDeviceNamesAreBounded) {
  EXPECT_TRUE(Mgr()->IsSupportedDevice("Calvorin SmartCard Reader 0 00 00", 33));
  EXPECT_FALSE(Mgr()->IsSupportedDevice("Calvorin SmartCard Reader 0 00 00", 8)) << "only the given length";
  const std::string tooLong(300, 'C');
  EXPECT_FALSE(Mgr()->IsSupportedDevice(tooLong.c_str(), 300));
  EXPECT_FALSE(Mgr()->IsSupportedDevice(nullptr, 4));
}

// The token layer's detach: the manager's Finalize (400 when nothing acquired it), then the
// monitor and the caches, whose pointers are cleared; attaching again makes them anew on demand.
TEST(TokenLayer, DetachFinalisesOnceAndClosesTheCaches) {
  ASSERT_TRUE(TokenLayerDllMain(reinterpret_cast<HMODULE>(0x1234), DLL_PROCESS_ATTACH));
  EXPECT_EQ(reinterpret_cast<HMODULE>(0x1234), GetTokenLayerModule());
  ASSERT_NE(nullptr, CCacheInstances::GetDev());
  ASSERT_NE(nullptr, CDeviceLayer::GetCachePIN());
  ASSERT_TRUE(TokenLayerDllMain(nullptr, DLL_PROCESS_DETACH));
  EXPECT_EQ(nullptr, CCacheInstances::PeekDev());
  EXPECT_EQ(nullptr, CCacheInstances::PeekFormatInfo());
  EXPECT_EQ(nullptr, CDeviceLayer::PeekCachePIN());
  EXPECT_EQ(CVR_TOKENMGR_NOT_INITIALIZED, Mgr()->Finalize()) << "the detach found the count at 0";

  // The provider's destruction finalised first: the detach releases nothing a second time.
  ASSERT_TRUE(TokenLayerDllMain(nullptr, DLL_PROCESS_ATTACH));
  EXPECT_TRUE(CPKCSObjectChangeEventShareMemory::GetInstance()->Create());
  ASSERT_EQ(CVR_OK, Mgr()->Initialize());
  IToken* pToken = LooseToken("AAAA000000000005");
  pToken->AddRef();
  CTokenMgrTestPeer::Put(Mgr(), 8, pToken, "AAAA000000000005");
  ASSERT_EQ(CVR_OK, Mgr()->Finalize());
  ASSERT_TRUE(TokenLayerDllMain(nullptr, DLL_PROCESS_DETACH));
  EXPECT_EQ(0u, pToken->Release()) << "the map's reference went once, the test's is the last";
  ASSERT_TRUE(TokenLayerDllMain(nullptr, DLL_PROCESS_ATTACH));
  EXPECT_NE(nullptr, CCacheInstances::GetDev());
  ASSERT_TRUE(TokenLayerDllMain(nullptr, DLL_PROCESS_DETACH));
}

// The application models of the format information against a card with the application DFs
// 4F03 and 4F04: which DF the token gets, and that the master file is never taken.
TEST(TokenMgr, ApplicationModels) {
  struct Case {
    const char* what;
    BYTE format[5];        // bytes 0 to 4 of the format information
    const char* entry[4];  // names of the application table; "" empty (00), "-" empty (FF)
    const char* configured;
    WORD wCurrent;  // selected before the lookup (0: the master file)
    CVRV rv;
    WORD wFID;
  };
  const std::string full44(44, 'X');
  const Case cases[] = {
      {"first app, entries 0 and 1 empty", {1, 0, 4, 2, 0}, {"", "-", "THIRD", "FOURTH"}, "", 0, CVR_OK, 0x4F04},
      {"first app, none", {1, 0, 4, 2, 0}, {"", "-", "", "-"}, "", 0, CVR_NOT_FORMATTED, 0},
      {"configured name in entry 1", {1, 0, 4, 3, 0}, {"ONE", "CFG", "", ""}, "CFG", 0x4F04, CVR_OK, 0x4F03},
      {"configured name unbounded on the card",
       {1, 0, 4, 3, 0},
       {"", full44.c_str(), "", ""},
       full44.c_str(),
       0,
       CVR_OK,
       0x4F03},
      {"configured name absent", {1, 0, 4, 3, 0}, {"ONE", "TWO", "", ""}, "CFG", 0, CVR_NOT_FORMATTED, 0},
      {"current DF", {1, 0, 4, 4, 0}, {"", "", "", ""}, "", 0x4F04, CVR_OK, 0x4F04},
      {"current DF is the master file", {1, 0, 4, 4, 0}, {"", "", "", ""}, "", 0, CVR_NOT_FORMATTED, 0},
      {"unknown model", {1, 0, 4, 9, 0}, {"", "", "", ""}, "", 0, CVR_NOT_FORMATTED, 0},
      {"fixed model without its check byte", {1, 0, 4, 1, 0}, {"", "", "", ""}, "", 0, CVR_NOT_FORMATTED, 0},
      {"fixed model: DF01, absent here", {1, 0, 4, 1, 1}, {"", "", "", ""}, "", 0, CVR_CARD_STATUS(0x6A, 0x82), 0},
      {"not formatted", {0, 1, 3, 0, 0}, {"", "", "", ""}, "", 0, CVR_NOT_FORMATTED, 0},
  };
  const char kModelSerial[] = "0A0B0C0D0E0F1011";
  Card card(false, kModelSerial);
  {
    std::unique_ptr<SimDevice> device(card.NewDevice());
    for (WORD fid : {0x4F03, 0x4F04}) {
      ASSERT_EQ(CVR_OK, device->SelectFile(FID_MF));
      ASSERT_EQ(CVR_OK, device->CreateApp(fid, 0x4000, 0, 0, kSOPIN, 8, kUserPIN, 8)) << std::hex << fid;
    }
  }
  for (const Case& c : cases) {
    ForgetSerial(kModelSerial);
    FORMATINFO info;
    std::memset(&info, 0, sizeof(info));
    std::memcpy(&info, c.format, sizeof(c.format));
    info.bCacheValid = 1;
    std::memcpy(info.szAppName, c.configured, strnlen(c.configured, sizeof(info.szAppName)));
    uint32_t len = 16, field = 0;
    ASSERT_EQ(CVR_OK, CCacheInstances::GetFormatInfo()->Set(kModelSerial, &len, &info, &field));
    BYTE table[CV_APPTABLE_LEN] = {};
    for (int i = 0; i < 4; ++i) {
      if (std::strcmp(c.entry[i], "-") == 0)
        std::memset(table + 44 * i, 0xFF, 44);
      else
        std::memcpy(table + 44 * i, c.entry[i], strnlen(c.entry[i], 44));
    }
    PrepareDevCache(kModelSerial, FID_MF);
    len = 16;
    field = CV_CACHEDEV_APPTABLE;
    ASSERT_EQ(CVR_OK, CCacheInstances::GetDev()->Set(kModelSerial, &len, table, &field));

    std::unique_ptr<SimDevice> device(card.NewDevice());
    ASSERT_EQ(CVR_OK, device->SelectFile(FID_MF));
    if (c.wCurrent) {
      ASSERT_EQ(CVR_OK, device->SelectFile(c.wCurrent));
    }
    card.ClearLog();
    BYTE bFlags = 0;
    DWORD dwReselect = 7;
    WORD wFID = 0xFFFF;
    EXPECT_EQ(c.rv, CTokenMgrTestPeer::OpenApp(device.get(), kModelSerial, &bFlags, &dwReselect, &wFID)) << c.what;
    if (c.rv == CVR_OK || c.rv == CVR_NOT_FORMATTED) {
      EXPECT_EQ(c.wFID, wFID == 0xFFFF ? 0 : wFID) << c.what;
    }
    if (c.rv != CVR_OK) continue;
    WORD wNow = 0;
    ASSERT_EQ(CVR_OK, device->GetCurrentDF(&wNow));
    EXPECT_EQ(c.wFID, wNow) << c.what;
    if (c.format[3] == 3 && c.wCurrent != 0) {
      // Model 3 goes through the master file to the sibling DF.
      const auto cmds = card.Commands();
      size_t mf = cmds.size(), target = cmds.size();
      for (size_t i = 0; i < cmds.size(); ++i) {
        if (cmds[i].rfind("00A40000023F00", 0) == 0 && mf == cmds.size()) mf = i;
        if (cmds[i].rfind("00A40000024F03", 0) == 0) target = i;
      }
      EXPECT_LT(mf, target) << c.what;
    }
  }
  ForgetSerial(kModelSerial);
}

}  // namespace

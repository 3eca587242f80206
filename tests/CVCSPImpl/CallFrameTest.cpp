// The call frame: the implementation runs only under the token manager's lock, the lock is given
// back however it ends, and exceptions become result codes. Also the provider handle check.
#include <gtest/gtest.h>

#include <atomic>
#include <new>
#include <stdexcept>
#include <thread>

#include "CVCSPImpl/CSPEntry/CCSPCallFrame.h"
#include "CVCSPImpl/CSPEntry/CCSPImpl.h"
#include "CVCSPImpl/CSPEntry/MapError.h"
#include "CVPlatform/WinBase.h"
#include "ZUZudaRudiri/Token/IToken.h"
#include "ZUZudaRudiri/TokenMgr/CTokenMgr.h"

// Reaches the provider object's private handle check and its list of open contexts.
class CCSPImplTestPeer {
 public:
  static DWORD IsValidProv(CCSPImpl& impl, HCRYPTPROV hProv) { return impl.__IsValidProv(hProv); }
  static void Open(CCSPImpl& impl, HCRYPTPROV hProv) { impl.m_lstProv.push_back(reinterpret_cast<IContainer*>(hProv)); }
  static void Close(CCSPImpl& impl, HCRYPTPROV hProv) { impl.m_lstProv.remove(reinterpret_cast<IContainer*>(hProv)); }
  static void SetTokenMgr(CCSPImpl& impl, ITokenMgr* pMgr) { impl.m_pTokenMgr = pMgr; }
  static CVRV LoginUI(CCSPImpl& impl, IToken* pToken) { return impl.__LoginUI(pToken); }
};

namespace {

// A manager that offers only its lock; the other operations answer as for nothing at all.
class LockOnlyTokenMgr : public ITokenMgr {
 public:
  CVRV Initialize() override { return CVR_OK; }
  CVRV Finalize() override { return CVR_OK; }
  CVRV EnumTokens(DWORD*, DWORD, void*, char (*)[CV_MAX_DEV_NAME], DWORD*) override { return CVR_NOT_SUPPORTED; }
  CVRV GetSlotList(DWORD, BOOL*, DWORD*, DWORD*) override { return CVR_NOT_SUPPORTED; }
  CVRV GetToken(const void*, DWORD*, IToken**) override { return CVR_NOT_SUPPORTED; }
  CVRV GetSlotStatus(DWORD*, DWORD*) override { return CVR_OK; }
  CVRV RemoveToken(DWORD) override { return CVR_INVALID_HANDLE; }
  CVRV ReleaseToken(IToken*) override { return CVR_INVALID_HANDLE; }
  BOOL IsSupportedDevice(const char*, DWORD) override { return FALSE; }
  CVRV AddDevChangeListener(IDevChangeListener*) override { return CVR_NOT_SUPPORTED; }
  CVRV RemoveDevChangeListener(IDevChangeListener*) override { return CVR_NOT_SUPPORTED; }
  CVRV RegisterDeviceNotifications(HWND, void**, DWORD*) override { return CVR_NOT_SUPPORTED; }
  CVRV UnregisterDeviceNotifications(void**, DWORD*) override { return CVR_NOT_SUPPORTED; }
  CVRV WaitForSlotEvent(DWORD, DWORD*) override { return CVR_GENERAL_FAILURE; }
  CVRV CheckToken(IToken*) override { return CVR_INVALID_HANDLE; }
  BOOL IsInitialized() override { return FALSE; }
  DWORD AddSessionHandle(ISession*) override { return 0; }
  ISession* GetSession(DWORD) override { return nullptr; }
  CVRV RemoveSessionHandle(DWORD) override { return CVR_GENERAL_FAILURE; }
  DWORD AddObjectHandle(IObject*) override { return 0; }
  IObject* GetObject(DWORD) override { return nullptr; }
  CVRV RemoveObjectHandle(DWORD) override { return CVR_GENERAL_FAILURE; }
  void SetObjectChange(const char*, DWORD) override {}
  void ClearObjectChange(const char*) override {}
};

class FakeTokenMgr : public LockOnlyTokenMgr {
 public:
  explicit FakeTokenMgr(CVRV lockResult = CVR_OK) : m_lockResult(lockResult) {}
  CVRV Lock(DWORD dwMilliseconds) override {
    ++m_locks;
    m_lastTimeout = dwMilliseconds;
    if (m_lockResult == CVR_OK) m_held = true;
    return m_lockResult;
  }
  CVRV Unlock() override {
    ++m_unlocks;
    m_held = false;
    return CVR_OK;
  }
  CVRV m_lockResult;
  int m_locks = 0;
  int m_unlocks = 0;
  bool m_held = false;
  DWORD m_lastTimeout = 0;
};

// A manager whose lock is taken once: taking it again (after the PIN dialog) times out.
class RelockFailsTokenMgr : public FakeTokenMgr {
 public:
  CVRV Lock(DWORD dwMilliseconds) override {
    FakeTokenMgr::Lock(dwMilliseconds);
    if (m_locks == 1) return CVR_OK;
    m_held = false;
    return CVR_GENERAL_FAILURE;
  }
};

// The PIN dialog gives the lock up while it is made; when it cannot be taken again the call goes
// on without it: NTE_FAIL, the token's reference given back, and neither the call's clean-up nor
// the frame releases the lock a second time (another thread or process may own it by then).
TEST(CallFrame, LockNotTakenAgainAfterThePinDialog) {
  RelockFailsTokenMgr mgr;
  CCSPImpl impl;
  CCSPImplTestPeer::SetTokenMgr(impl, &mgr);
  IToken* pToken = nullptr;
  ASSERT_EQ(CVR_OK, IToken::CreateIToken(nullptr, &pToken, "0011223344556677", 16, 0, 0, 0, 1));
  bool bHeldAfter = true;
  const CVRV rv = CCSPCallFrame::Run(&mgr, [&] {
    const CVRV rvLogin = CCSPImplTestPeer::LoginUI(impl, pToken);
    bHeldAfter = CCSPCallFrame::HoldsLock();
    return rvLogin;
  });
  EXPECT_EQ(static_cast<CVRV>(NTE_FAIL), rv);
  EXPECT_FALSE(bHeldAfter);
  EXPECT_EQ(2, mgr.m_locks);
  EXPECT_EQ(1, mgr.m_unlocks) << "a lock no longer held was released";
  EXPECT_TRUE(CCSPCallFrame::HoldsLock()) << "the next call starts with the lock it takes";
  EXPECT_EQ(2u, pToken->AddRef()) << "the dialog's token reference was kept";
  pToken->Release();
  pToken->Release();

  // The next call on the thread takes and gives back its lock as usual.
  FakeTokenMgr next;
  EXPECT_EQ(CVR_OK, CCSPCallFrame::Run(&next, [] { return CVR_OK; }));
  EXPECT_EQ(1, next.m_unlocks);
  CCSPImplTestPeer::SetTokenMgr(impl, nullptr);
}

TEST(CallFrame, RunsTheImplementationUnderTheLockAndReturnsItsCode) {
  FakeTokenMgr mgr;
  bool heldInside = false;
  const CVRV rv = CCSPCallFrame::Run(&mgr, [&] {
    heldInside = mgr.m_held;
    return CVR_BUFFER_TOO_SMALL;
  });
  EXPECT_EQ(CVR_BUFFER_TOO_SMALL, rv);
  EXPECT_EQ(ERROR_MORE_DATA, MapError(rv));
  EXPECT_TRUE(heldInside);
  EXPECT_EQ(60000u, mgr.m_lastTimeout);
  EXPECT_EQ(1, mgr.m_locks);
  EXPECT_EQ(1, mgr.m_unlocks);
}

TEST(CallFrame, LockNotTakenRunsNothingAndReleasesNothing) {
  for (CVRV lockResult : {CVR_GENERAL_FAILURE, CVR_INVALID_HANDLE}) {
    FakeTokenMgr mgr(lockResult);
    bool ran = false;
    const CVRV rv = CCSPCallFrame::Run(&mgr, [&] {
      ran = true;
      return CVR_OK;
    });
    EXPECT_FALSE(ran) << std::hex << lockResult;
    EXPECT_EQ(0, mgr.m_unlocks) << std::hex << lockResult;
    EXPECT_EQ(NTE_FAIL, MapError(rv)) << std::hex << lockResult;
  }
  bool ran = false;
  EXPECT_EQ(NTE_FAIL, MapError(CCSPCallFrame::Run(nullptr, [&] {
              ran = true;
              return CVR_OK;
            })));
  EXPECT_FALSE(ran);
}

TEST(CallFrame, ExceptionsBecomeCodesAndTheLockIsReleased) {
  struct Case {
    int kind;
    DWORD err;
  } cases[] = {{0, NTE_NO_MEMORY}, {1, NTE_FAIL}, {2, NTE_FAIL}};
  for (const Case& c : cases) {
    FakeTokenMgr mgr;
    const CVRV rv = CCSPCallFrame::Run(&mgr, [&]() -> CVRV {
      if (c.kind == 0) throw std::bad_alloc();
      if (c.kind == 1) throw std::runtime_error("inside");
      throw 7;
    });
    EXPECT_EQ(c.err, MapError(rv)) << c.kind;
    EXPECT_EQ(1, mgr.m_unlocks) << c.kind;
    EXPECT_FALSE(mgr.m_held) << c.kind;
  }
}

// With the real token manager: after an implementation threw, another thread (which the recursive
// mutex does not let in while this one owns it) takes the named mutex at once.
TEST(CallFrame, RealTokenMgrMutexIsFreeAfterAThrowingImplementation) {
  ITokenMgr* pMgr = CTokenMgr::GetInstance();
  ASSERT_NE(nullptr, pMgr);
  char szName[CTokenMgr::RW_MUTEX_NAME_SIZE];
  CTokenMgr::GetMutexName(szName);
  const std::string globalName = std::string("Global\\") + szName;

  auto otherThreadCanTake = [&](DWORD dwWaitMs) {
    std::atomic<DWORD> dwWait{WAIT_FAILED};
    std::thread other([&] {
      HANDLE h = CreateMutexA(nullptr, FALSE, globalName.c_str());
      if (!h) return;
      dwWait = WaitForSingleObject(h, dwWaitMs);
      if (dwWait == WAIT_OBJECT_0 || dwWait == WAIT_ABANDONED) ReleaseMutex(h);
      CloseHandle(h);
    });
    other.join();
    return dwWait.load();
  };

  DWORD dwInside = WAIT_FAILED;
  const CVRV rv = CCSPCallFrame::Run(pMgr, [&]() -> CVRV {
    dwInside = otherThreadCanTake(50);
    throw std::runtime_error("implementation failed");
  });
  EXPECT_EQ(NTE_FAIL, MapError(rv));
  EXPECT_EQ(WAIT_TIMEOUT, dwInside) << "the mutex was not held while the implementation ran";
  EXPECT_EQ(WAIT_OBJECT_0, otherThreadCanTake(0)) << "the mutex stayed owned after the exception";
}

TEST(CCSPImpl, IsValidProvAcceptsOnlyOpenContexts) {
  CCSPImpl impl;
  int containerA = 0, containerB = 0;
  const HCRYPTPROV hA = reinterpret_cast<HCRYPTPROV>(&containerA);
  const HCRYPTPROV hB = reinterpret_cast<HCRYPTPROV>(&containerB);
  EXPECT_EQ(NTE_BAD_UID, CCSPImplTestPeer::IsValidProv(impl, 0));
  EXPECT_EQ(NTE_BAD_UID, CCSPImplTestPeer::IsValidProv(impl, hA)) << "never opened";
  CCSPImplTestPeer::Open(impl, hA);
  EXPECT_EQ(0u, CCSPImplTestPeer::IsValidProv(impl, hA));
  EXPECT_EQ(NTE_BAD_UID, CCSPImplTestPeer::IsValidProv(impl, hB)) << "foreign handle";
  CCSPImplTestPeer::Close(impl, hA);
  EXPECT_EQ(NTE_BAD_UID, CCSPImplTestPeer::IsValidProv(impl, hA)) << "released";
}

}  // namespace

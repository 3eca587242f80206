#include "ZUZudaRudiri/TokenMgr/TokenLayerDllMain.h"

#include <atomic>

#include "CVCache/CPKCSObjectChangeEventShareMemory.h"
#include "CVCache/CSlotInfoShareMemory.h"
#include "CVCache/CacheData.h"
#include "CVCache/CacheInstances.h"
#include "CVKeyMgr/Device/CDeviceLayer.h"
#include "CVKeyMgr/Device/CSlotDeviceOpener.h"
#include "ZUZudaRudiri/MonitorDev/CMonitorDev.h"
#include "ZUZudaRudiri/Session/CPkcs11Layer.h"
#include "ZUZudaRudiri/Token/ITokenPkcs11Layer.h"
#include "ZUZudaRudiri/TokenMgr/CTokenMgr.h"

namespace {
std::atomic<HMODULE> g_hTokenLayerModule{nullptr};

// The monitor reaches the process's record caches through this: the cache of a kind if the
// process has made it, else null.
ICache* PeekCacheOfKind(uint32_t dwKind) {
  switch (dwKind) {
    case CV_CACHE_KIND_DEV:
      return CCacheInstances::PeekDev();
    case CV_CACHE_KIND_FORMATINFO:
      return CCacheInstances::PeekFormatInfo();
    case CV_CACHE_KIND_SESSIONKEY:
      return CCacheInstances::PeekSessionKey();
    case CV_CACHE_KIND_PIN:
      return CDeviceLayer::PeekCachePIN();
    default:
      return nullptr;
  }
}
}  // namespace

HMODULE GetTokenLayerModule() { return g_hTokenLayerModule.load(); }

BOOL TokenLayerDllMain(HMODULE hModule, DWORD dwReason) {
  if (dwReason == DLL_PROCESS_ATTACH) {
    CDeviceLayer::Attach();
    // The slot-information block fills a new slot's label and serial through the device layer.
    CSlotInfoShareMemory::GetInstance()->SetDeviceOpener(CSlotDeviceOpener::Instance());
    // A block that cannot be made behaves as its kind says; the results are not looked at.
    CSlotInfoShareMemory::GetInstance()->Create();
    CPKCSObjectChangeEventShareMemory::GetInstance()->Create();
    g_hTokenLayerModule.store(hModule);
    CMonitorDev::SetCacheLookup(PeekCacheOfKind);
    CMonitorDev::MakeSharedObjects();
    CTokenMgr::ReserveInstance();
    // The tokens open their PKCS#11 sessions and keep their objects through this layer; a layer
    // registered before the attach (a stand-in of a test program) is kept.
    if (GetTokenPkcs11Layer() == nullptr) SetTokenPkcs11Layer(CPkcs11Layer::Instance());
  } else if (dwReason == DLL_PROCESS_DETACH) {
    // The token manager first (normally the provider's destruction has finalised it already and
    // this finds the count at 0), then the monitor, whose thread may still enumerate devices while
    // the count is above 0, then the caches: nothing that runs before may still use them.
    ITokenMgr* pTokenMgr = CTokenMgr::GetInstance();
    if (pTokenMgr) pTokenMgr->Finalize();
    CMonitorDev::ReleaseInstance();
    // The PIN cache goes with the device layer's detach (its pointer is cleared there).
    CDeviceLayer::Detach();
    CCacheInstances::ReleaseAll();
    if (GetTokenPkcs11Layer() == CPkcs11Layer::Instance()) SetTokenPkcs11Layer(nullptr);
  }
  return TRUE;
}

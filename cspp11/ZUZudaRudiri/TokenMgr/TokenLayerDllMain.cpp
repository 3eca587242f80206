#include "ZUZudaRudiri/TokenMgr/TokenLayerDllMain.h"

#include <atomic>

#include "CVCache/CPKCSObjectChangeEventShareMemory.h"
#include "CVCache/CSlotInfoShareMemory.h"
#include "CVKeyMgr/Device/CDeviceLayer.h"
#include "CVKeyMgr/Device/CSlotDeviceOpener.h"
#include "ZUZudaRudiri/TokenMgr/CTokenMgr.h"

namespace {
std::atomic<HMODULE> g_hTokenLayerModule{nullptr};
}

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
    CTokenMgr::ReserveInstance();
  } else if (dwReason == DLL_PROCESS_DETACH) {
    // The PIN cache goes with the device layer's detach. The token manager only owns its mutex so
    // far, which its exit-time destructor closes.
    CDeviceLayer::Detach();
  }
  return TRUE;
}

#include "ZUZudaRudiri/TokenMgr/TokenLayerDllMain.h"

#include <atomic>

#include "ZUZudaRudiri/TokenMgr/CTokenMgr.h"

namespace {
std::atomic<HMODULE> g_hTokenLayerModule{nullptr};
}

HMODULE GetTokenLayerModule() { return g_hTokenLayerModule.load(); }

BOOL TokenLayerDllMain(HMODULE hModule, DWORD dwReason) {
  if (dwReason == DLL_PROCESS_ATTACH) {
    // The objects of the device layer and the shared-memory blocks are made here as they join the
    // token layer; today the layer keeps the module handle and the token manager's holder.
    CTokenMgr::ReserveInstance();
    g_hTokenLayerModule.store(hModule);
  } else if (dwReason == DLL_PROCESS_DETACH) {
    // Nothing of the token layer is running yet that would need taking down: the token manager
    // only owns its mutex, which its exit-time destructor closes.
  }
  return TRUE;
}

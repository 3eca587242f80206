/*
 * Starts and stops the module's process-wide parts: the module handle, the logger, the token layer
 * and the provider object. Attach sets up logging before the banner and the token layer, and
 * detach takes things down in the opposite direction.
 */
#include "CVCSPImpl/CSPEntry/CSPDllMain.h"

#include <atomic>

#include "CVCSPImpl/CSPEntry/CSPInstance.h"
#include "CVCSPImpl/CSPImpl/ProviderSignature.h"
#include "CVCommon/CLogManager.h"
#include "CVCommon/CVLog.h"
#include "CVPlatform/WinBase.h"
#include "ZUZudaRudiri/TokenMgr/TokenLayerDllMain.h"

namespace {
constexpr int32_t LOG_FOLDER_IN_TEMP = 1;
std::atomic<HMODULE> g_hCSPModule{nullptr};
}  // namespace

HMODULE GetCSPModuleHandle() { return g_hCSPModule.load(); }

BOOL DllMain(HMODULE hModule, DWORD dwReason, LPVOID /*lpReserved*/) {
  try {
    if (dwReason == DLL_PROCESS_ATTACH) {
      g_hCSPModule.store(hModule);
      RegisterProviderSignatureResource();
      LogInit(HKEY_LOCAL_MACHINE, CSP_LOG_CONFIG_KEY, LOG_FOLDER_IN_TEMP, hModule, CSP_LOG_MODULE_NAME);
      WriteStartBanner();
      TokenLayerDllMain(hModule, DLL_PROCESS_ATTACH);
    } else if (dwReason == DLL_PROCESS_DETACH) {
      // Must precede the token layer's detach: the provider's destructor still releases containers
      // and finalises the token manager.
      DestroyCSPImpl();
      TokenLayerDllMain(hModule, DLL_PROCESS_DETACH);
      CVLOG_DBG("DllMain. Process detach: the provider and the token layer are shut down.");
      // Last, because the line above still logs.
      LogShutdown();
    }
  } catch (...) {
    // Loading and unloading never fail; what could not be made is made on first use.
  }
  return TRUE;
}

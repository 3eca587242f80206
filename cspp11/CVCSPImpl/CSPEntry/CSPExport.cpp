// Compiled into the module only: the module's start and end, and its one export.
#include "CVCSPImpl/CSPEntry/CSPDllMain.h"
#include "CVCSPImpl/CSPEntry/CSPInstance.h"
#include "CVCSPImpl/CSPEntry/ICSPImpl.h"
#include "CVPlatform/WinBase.h"

namespace {

HMODULE OwnModuleHandle() { return CVGetModuleOfAddress(reinterpret_cast<const void*>(&OwnModuleHandle)); }

// The process attach when the module is loaded and the process detach when it is unloaded. Every
// other static of the module is made on first use, after this one, and the token layer's holders are
// made during the attach, so that all of them are still there when the detach runs.
class CModuleLifetime {
 public:
  CModuleLifetime() : m_hModule(OwnModuleHandle()) { DllMain(m_hModule, DLL_PROCESS_ATTACH, nullptr); }
  ~CModuleLifetime() { DllMain(m_hModule, DLL_PROCESS_DETACH, nullptr); }
  CModuleLifetime(const CModuleLifetime&) = delete;
  CModuleLifetime& operator=(const CModuleLifetime&) = delete;

 private:
  HMODULE m_hModule;
};

CModuleLifetime g_moduleLifetime;

}  // namespace

extern "C" __attribute__((visibility("default"))) ICSPImpl* CreateICSPImpl() {
  try {
    return CSPGetOrCreateInstance();
  } catch (...) {
    return nullptr;
  }
}

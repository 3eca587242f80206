// Compiled into the module only: the module's start and end, and its one export.
#include "CVCSPImpl/CSPEntry/CSPDllMain.h"
#include "CVCSPImpl/CSPEntry/CSPInstance.h"
#include "CVCSPImpl/CSPEntry/ICSPImpl.h"
#include "CVPlatform/WinBase.h"

namespace {

HMODULE OwnModuleHandle() { return CVGetModuleOfAddress(reinterpret_cast<const void*>(&OwnModuleHandle)); }

// The process attach when the module is loaded and the process detach when it is unloaded or the
// process exits. The detach runs as this object's exit-time destructor, so it comes after the
// destructors of every static made later (they run in reverse order of construction, whether by
// dlclose, exit() or the return from main). Every process-wide object that the detach or the
// device-change monitor's threads use is therefore made during the attach, before this object is
// complete (the token layer's holders, the monitor's and the device layer's objects, the PKCS#11
// layer's tables), or lives in the platform library, which is loaded before the module; a static
// of the module made on first use later must not be used by those threads or by the detach.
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

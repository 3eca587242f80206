#include "CVCSPImpl/CSPEntry/CSPInstance.h"

#include <mutex>
#include <new>

#include "CVCSPImpl/CSPEntry/CCSPImpl.h"

namespace {
// Both are constant-initialised, so they are usable from the module's first to its last moment,
// whatever the order in which other statics come and go.
std::mutex g_instanceLock;
ICSPImpl* g_pCSPImpl = nullptr;
}  // namespace

ICSPImpl* CSPGetOrCreateInstance() {
  std::lock_guard<std::mutex> guard(g_instanceLock);
  if (!g_pCSPImpl) g_pCSPImpl = new (std::nothrow) CCSPImpl();
  return g_pCSPImpl;
}

void DestroyCSPImpl() {
  ICSPImpl* pImpl = nullptr;
  {
    std::lock_guard<std::mutex> guard(g_instanceLock);
    pImpl = g_pCSPImpl;
    g_pCSPImpl = nullptr;
  }
  delete pImpl;
}

void CSPReleaseInstance(ICSPImpl* pImpl) {
  {
    std::lock_guard<std::mutex> guard(g_instanceLock);
    if (g_pCSPImpl == pImpl) g_pCSPImpl = nullptr;
  }
  delete pImpl;
}

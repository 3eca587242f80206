#include "CVKeyMgr/Device/CDeviceLayer.h"

#include <cstring>
#include <mutex>

#include "CVCache/CacheData.h"
#include "CVCache/ICache.h"
#include "CVCommon/CVLog.h"
#include "CVKeyMgr/Device/DeviceTransports.h"

namespace {

std::recursive_mutex& Section() {
  static std::recursive_mutex s_cs;
  return s_cs;
}

ICache*& CachePIN() {
  static ICache* s_pCachePIN = nullptr;
  return s_pCachePIN;
}

}  // namespace

void CDeviceLayer::Attach() {
  // The section exists from first use; attaching only makes sure it is constructed before any
  // thread of the process can race for it. The layer's other process-wide objects are made here
  // too: the device-change monitor's threads use them until the detach stops those threads.
  Section();
  CVMakeDeviceObjects();
}

void CDeviceLayer::Detach() {
  CDeviceLayerGuard guard;
  if (CachePIN() != nullptr) {
    CachePIN()->Release();
    CachePIN() = nullptr;
  }
}

void CDeviceLayer::Enter() { Section().lock(); }

void CDeviceLayer::Leave() { Section().unlock(); }

ICache* CDeviceLayer::GetCachePIN() {
  CDeviceLayerGuard guard;
  if (CachePIN() == nullptr) {
    uint32_t kind = CV_CACHE_KIND_PIN;
    CachePIN() = ICache::CreateCache(CV_CACHE_NAME_PIN, &kind);
    if (CachePIN() == nullptr) CVLOG_ERR("CDeviceLayer::GetCachePIN: the PIN cache cannot be opened.");
  }
  return CachePIN();
}

ICache* CDeviceLayer::PeekCachePIN() {
  CDeviceLayerGuard guard;
  return CachePIN();
}

void CDeviceLayer::DeleteLoginRecord(const char* szSerial) {
  if (szSerial == nullptr || szSerial[0] == '\0') return;
  ICache* pCache = PeekCachePIN();
  if (pCache == nullptr) return;
  uint32_t len = static_cast<uint32_t>(std::strlen(szSerial));
  pCache->Delete(szSerial, &len);
}

DWORD CDeviceLayer::GetLoginFlag(const char* szSerial) {
  if (szSerial == nullptr || szSerial[0] == '\0') return 0;
  ICache* pCache = GetCachePIN();
  if (pCache == nullptr) return 0;
  uint32_t len = static_cast<uint32_t>(std::strlen(szSerial));
  uint32_t field = CV_CACHEPIN_LOGIN;
  DWORD dwLogin = 0;
  if (pCache->Get(szSerial, &len, &dwLogin, &field) != CVR_OK) return 0;
  return dwLogin;
}

/*
 * Lists the attached devices, opens one briefly to read its serial, finds record caches through a
 * registered function and supplies the time and pauses. The lookup function is the only state kept
 * between calls; until one is set, PeekCache answers null.
 */
#include "ZUZudaRudiri/MonitorDev/CMonitorDevEnv.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <new>

#include "CVCommon/CVLog.h"
#include "CVKeyMgr/Device/DeviceDefs.h"
#include "CVKeyMgr/Device/IDevice.h"
#include "CVPlatform/WinBase.h"

namespace {
std::atomic<CMonitorDev::PFN_PEEK_CACHE> g_pfnPeekCache{nullptr};
}

CMonitorDevEnv* CMonitorDevEnv::Instance() {
  static CMonitorDevEnv s_env;
  return &s_env;
}

void CMonitorDevEnv::SetCacheLookup(CMonitorDev::PFN_PEEK_CACHE pfnPeekCache) { g_pfnPeekCache.store(pfnPeekCache); }

CVRV CMonitorDevEnv::EnumDeviceNames(DWORD dwTypes, DWORD dwCapacity, std::vector<std::string>& names) {
  names.clear();
  if (dwCapacity == 0) return CVR_INVALID_PARAMETER;
  // The trailing () zero-fills the array, so an entry the enumeration leaves unwritten reads as an
  // empty name.
  std::unique_ptr<char[][CV_MAX_DEV_NAME]> buf(new (std::nothrow) char[dwCapacity][CV_MAX_DEV_NAME]());
  if (!buf) return CVR_NO_MEMORY;
  DWORD dwCount = 0;
  // The array's capacity goes with it: a device beyond it is not listed.
  const CVRV rv = IDevice::EnumDevice(dwTypes, nullptr, buf.get(), dwCapacity, &dwCount);
  if (rv != CVR_OK) return rv;
  // The loop below indexes buf by this count, so a count above the capacity would read past the
  // array.
  if (dwCount > dwCapacity) dwCount = dwCapacity;
  for (DWORD i = 0; i < dwCount; ++i) names.emplace_back(buf[i], strnlen(buf[i], CV_MAX_DEV_NAME - 1));
  return CVR_OK;
}

CVRV CMonitorDevEnv::ReadSerial(const char* szDevName, char* szSerial, DWORD cchSerial) {
  if (szDevName == nullptr || szSerial == nullptr || cchSerial == 0) return CVR_INVALID_PARAMETER;
  szSerial[0] = '\0';
  IDevice* pDevice = nullptr;
  CVRV rv = IDevice::CreateIDevice(szDevName, 0, &pDevice);
  if (rv != CVR_OK || pDevice == nullptr) {
    if (rv == CVR_OK) rv = CVR_NO_DEVICE;
    CVLOG_ERR("CMonitorDev-IDevice::CreateIDevice failed. szDevName:%s, cvrv = 0x%08x", szDevName, rv);
    return rv;
  }
  char sn[CV_SN_BUFFER] = {};
  rv = pDevice->GetSN(sn);
  // Released before rv is looked at, so the failure return below does not leak the device.
  pDevice->Release();
  if (rv != CVR_OK) {
    CVLOG_ERR("CMonitorDev-IDevice::GetSN failed. szDevName:%s, cvrv = 0x%08x", szDevName, rv);
    return rv;
  }
  const size_t len = strnlen(sn, sizeof(sn) - 1);
  // A serial is refused, never cut: with cchSerial 33, 32 characters fit with their terminator and
  // 33 do not.
  if (len >= cchSerial) return CVR_DATA_INVALID;
  std::memcpy(szSerial, sn, len);
  szSerial[len] = '\0';
  return CVR_OK;
}

ICache* CMonitorDevEnv::PeekCache(uint32_t dwKind) {
  // Loaded once, so a concurrent SetCacheLookup(nullptr) cannot come between the test and the
  // call.
  CMonitorDev::PFN_PEEK_CACHE pfn = g_pfnPeekCache.load();
  return pfn ? pfn(dwKind) : nullptr;
}

uint64_t CMonitorDevEnv::NowMs() {
  // The steady clock does not go back, which the unsigned age subtraction in DeliverPendingEvent
  // relies on.
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

void CMonitorDevEnv::Pause(DWORD dwMilliseconds) { Sleep(dwMilliseconds); }

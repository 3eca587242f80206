// The system's HID port: the platform's hidraw facade.
#include <atomic>

#include "CVKeyMgr/DeviceHID/IHidPort.h"

namespace {

class CHidPort : public IHidPort {
 public:
  DWORD Enumerate(std::vector<std::string>* pNames) override { return cvplatform::HidEnumerate(pNames); }
  DWORD Open(const char* szName, int* pfd) override { return cvplatform::HidOpen(szName, pfd); }
  void Close(int fd) override { cvplatform::HidClose(fd); }
  DWORD GetCaps(int fd, CVHID_CAPS* pCaps) override { return cvplatform::HidGetCaps(fd, pCaps); }
  DWORD Write(int fd, const BYTE* pbReport, DWORD cbReport, DWORD dwTimeoutMs) override {
    return cvplatform::HidWrite(fd, pbReport, cbReport, dwTimeoutMs);
  }
  DWORD Read(int fd, BYTE* pbReport, DWORD cbReport, DWORD dwTimeoutMs, DWORD* pcbRead) override {
    return cvplatform::HidRead(fd, pbReport, cbReport, dwTimeoutMs, pcbRead);
  }
  // hidraw transfers are complete when their call returns: nothing is left running.
  void CancelIo(int /*fd*/) override {}
  DWORD FlushInput(int fd) override { return cvplatform::HidFlushInput(fd); }
  DWORD SetFeature(int fd, const BYTE* pbReport, DWORD cbReport) override {
    return cvplatform::HidSetFeature(fd, pbReport, cbReport);
  }
  DWORD GetFeature(int fd, BYTE* pbReport, DWORD cbReport) override {
    return cvplatform::HidGetFeature(fd, pbReport, cbReport);
  }
  DWORD GetConfiguration(int fd, BYTE* pbConfig, DWORD cbConfig) override {
    return cvplatform::HidGetConfiguration(fd, pbConfig, cbConfig);
  }
};

CHidPort g_systemPort;
std::atomic<IHidPort*> g_pPort{&g_systemPort};

}  // namespace

IHidPort* CVHidPort() { return g_pPort.load(); }

IHidPort* CVSetHidPort(IHidPort* pPort) { return g_pPort.exchange(pPort != nullptr ? pPort : &g_systemPort); }

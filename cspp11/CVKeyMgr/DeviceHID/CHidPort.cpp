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

// Made on first use; the token layer's attach makes it, so that it is destroyed only after the
// detach has stopped the threads that may still use it.
IHidPort* System() {
  static CHidPort s_system;
  return &s_system;
}

std::atomic<IHidPort*> g_pPort{nullptr};  // null: the system's

}  // namespace

IHidPort* CVHidPort() {
  IHidPort* p = g_pPort.load();
  return p != nullptr ? p : System();
}

IHidPort* CVSetHidPort(IHidPort* pPort) {
  IHidPort* pOld = g_pPort.exchange(pPort);
  return pOld != nullptr ? pOld : System();
}

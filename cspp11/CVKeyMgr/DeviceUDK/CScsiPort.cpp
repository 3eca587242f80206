// The system's SCSI port: the platform's SG_IO facade and sysfs enumeration.
#include <atomic>
#include <string>

#include "CVKeyMgr/DeviceUDK/IScsiPort.h"
#include "CVPlatform/DeviceErrors.h"
#include "CVPlatform/UnbufferedFile.h"

namespace {

class CScsiPort : public IScsiPort {
 public:
  DWORD Enumerate(DWORD dwKind, std::vector<std::string>* pNames) override {
    return cvplatform::ScsiEnumerate(dwKind, pNames);
  }
  DWORD Open(const char* szName, int* pfd) override {
    std::string node;
    if (!cvplatform::ScsiNodeOfName(szName, &node)) {
      *pfd = -1;
      return ERROR_FILE_NOT_FOUND;
    }
    return CVFileOpen(node.c_str(), CV_FILE_READ | CV_FILE_WRITE, pfd);
  }
  void Close(int fd) override { CVFileClose(fd); }
  DWORD PassThrough(int fd, const CV_SCSI_REQUEST* pRequest, CV_SCSI_RESULT* pResult) override {
    return cvplatform::ScsiPassThrough(fd, pRequest, pResult);
  }
};

// Made on first use; the token layer's attach makes it, so that it is destroyed only after the
// detach has stopped the threads that may still use it.
IScsiPort* System() {
  static CScsiPort s_system;
  return &s_system;
}

std::atomic<IScsiPort*> g_pPort{nullptr};  // null: the system's

}  // namespace

IScsiPort* CVScsiPort() {
  IScsiPort* p = g_pPort.load();
  return p != nullptr ? p : System();
}

IScsiPort* CVSetScsiPort(IScsiPort* pPort) {
  IScsiPort* pOld = g_pPort.exchange(pPort);
  return pOld != nullptr ? pOld : System();
}

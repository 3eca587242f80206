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

CScsiPort g_systemPort;
std::atomic<IScsiPort*> g_pPort{&g_systemPort};

}  // namespace

IScsiPort* CVScsiPort() { return g_pPort.load(); }

IScsiPort* CVSetScsiPort(IScsiPort* pPort) { return g_pPort.exchange(pPort != nullptr ? pPort : &g_systemPort); }

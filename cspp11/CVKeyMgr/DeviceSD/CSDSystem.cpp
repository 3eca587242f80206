// The real drives: the platform's drive table and its unbuffered files.
#include <atomic>

#include "CVKeyMgr/DeviceSD/ISDSystem.h"
#include "CVPlatform/DeviceErrors.h"
#include "CVPlatform/DriveTable.h"
#include "CVPlatform/UnbufferedFile.h"
#include "CVPlatform/WinBase.h"

namespace {

class CSDSystem : public ISDSystem {
 public:
  bool GetLogicalDriveStrings(DWORD cchBuffer, char* pszBuffer) override {
    SetLastError(ERROR_SUCCESS);
    const DWORD len = CVGetLogicalDriveStringsA(cchBuffer, pszBuffer);
    return len < cchBuffer && (len != 0 || GetLastError() == ERROR_SUCCESS);
  }
  DWORD GetDriveType(const char* szRoot) override { return CVGetDriveTypeA(szRoot); }
  bool GetDriveTotalBytes(const char* szRoot, uint64_t* pqwTotal) override {
    return CVGetDriveTotalBytes(szRoot, pqwTotal) != FALSE;
  }
  DWORD OpenFile(const char* szPath, DWORD dwFlags, int* pfd) override {
    char local[4096];
    *pfd = -1;
    if (!CVTranslateDrivePath(szPath, local, sizeof(local))) return GetLastError();
    return CVFileOpen(local, dwFlags, pfd);
  }
  DWORD ReadAt(int fd, uint64_t qwOffset, void* pvBuffer, DWORD dwLen, DWORD* pdwDone) override {
    return CVFileReadAt(fd, qwOffset, pvBuffer, dwLen, pdwDone);
  }
  DWORD WriteAt(int fd, uint64_t qwOffset, const void* pvBuffer, DWORD dwLen, DWORD* pdwDone) override {
    return CVFileWriteAt(fd, qwOffset, pvBuffer, dwLen, pdwDone);
  }
  DWORD GetFileSize(int fd, uint64_t* pqwSize) override { return CVFileSize(fd, pqwSize); }
  void Close(int fd) override { CVFileClose(fd); }
};

// Made on first use; the token layer's attach makes it, so that it is destroyed only after the
// detach has stopped the threads that may still use it.
ISDSystem* System() {
  static CSDSystem s_system;
  return &s_system;
}

std::atomic<ISDSystem*> g_pSystem{nullptr};  // null: the system's

}  // namespace

ISDSystem* CVSDSystem() {
  ISDSystem* p = g_pSystem.load();
  return p != nullptr ? p : System();
}

ISDSystem* CVSetSDSystem(ISDSystem* pSystem) {
  ISDSystem* pOld = g_pSystem.exchange(pSystem);
  return pOld != nullptr ? pOld : System();
}

// The last error of each thread. It lives in this shared library only, so that every module of a
// process (provider, user-interface library, front end) reads and writes the same value.
#include "CVPlatform/WinBase.h"

namespace {
thread_local DWORD t_lastError = ERROR_SUCCESS;
}  // namespace

extern "C" {

void SetLastError(DWORD dwErrCode) { t_lastError = dwErrCode; }

DWORD GetLastError() { return t_lastError; }

}  // extern "C"

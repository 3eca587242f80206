// Tick count, sleeping, process and thread ids, and the temporary folder.
#include <sched.h>
#include <signal.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "CVPlatform/WinBase.h"

extern "C" {

DWORD GetTickCount() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  uint64_t ms = static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
  return static_cast<DWORD>(ms);  // wraps after 49.7 days, as the system's does
}

void Sleep(DWORD dwMilliseconds) {
  if (dwMilliseconds == INFINITE) {
    for (;;) pause();
  }
  if (dwMilliseconds == 0) {
    sched_yield();  // gives up the rest of the time slice, as the system's Sleep(0) does
    return;
  }
  timespec ts{static_cast<time_t>(dwMilliseconds / 1000), static_cast<long>(dwMilliseconds % 1000) * 1000000L};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

DWORD GetCurrentProcessId() { return static_cast<DWORD>(getpid()); }

BOOL CVIsProcessAlive(DWORD dwProcessId) {
  if (dwProcessId == 0 || dwProcessId > static_cast<DWORD>(INT32_MAX)) return FALSE;
  return (kill(static_cast<pid_t>(dwProcessId), 0) == 0 || errno == EPERM) ? TRUE : FALSE;
}

DWORD GetCurrentThreadId() { return static_cast<DWORD>(gettid()); }

DWORD GetTempPathA(DWORD nBufferLength, LPSTR lpBuffer) {
  const char* env = std::getenv("TMPDIR");
  std::string path = (env && *env) ? env : "/tmp/";
  if (path.back() != '/') path.push_back('/');
  if (path.size() >= MAX_PATH) {
    SetLastError(ERROR_FILENAME_EXCED_RANGE);
    return 0;
  }
  DWORD length = static_cast<DWORD>(path.size());
  if (!lpBuffer || nBufferLength <= length) return length + 1;  // the size needed, with the NUL
  std::memcpy(lpBuffer, path.c_str(), length + 1);
  return length;
}

}  // extern "C"

// The random source: the kernel's (getrandom), never a user-space generator.
#include <sys/random.h>

#include <cerrno>

#include "CVPlatform/WinBase.h"

extern "C" {

BOOL CVGenRandom(void* pbBuffer, size_t cbBuffer) {
  // Comes before the null check, so an empty request succeeds even without a buffer.
  if (cbBuffer == 0) return TRUE;
  if (!pbBuffer) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  unsigned char* out = static_cast<unsigned char*>(pbBuffer);
  size_t done = 0;
  // getrandom may deliver fewer bytes than asked, so the loop continues behind those already
  // written. On failure the buffer may be partly filled.
  while (done < cbBuffer) {
    ssize_t n = getrandom(out + done, cbBuffer - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      SetLastError(ERROR_INVALID_FUNCTION);
      return FALSE;
    }
    done += static_cast<size_t>(n);
  }
  return TRUE;
}

}  // extern "C"

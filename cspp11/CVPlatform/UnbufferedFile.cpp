/*
 * Opens files and block devices as plain descriptors and moves data at explicit offsets, turning
 * errno into system error codes. Reads and writes first pass CheckTransfer, which asks the
 * descriptor itself whether it is unbuffered, so no state is kept here between calls. Both then
 * loop until the length is done, a call moves nothing or a call fails, and after an I/O error they
 * still report the bytes moved before it. Buffers from CVAllocAligned meet the address rule for
 * unbuffered transfers.
 */
#include "CVPlatform/UnbufferedFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "CVPlatform/DeviceErrors.h"

namespace {

// A failed fcntl counts as buffered, which skips the alignment check.
bool Unbuffered(int fd) {
  const int flags = fcntl(fd, F_GETFL);
  return flags != -1 && (flags & O_DIRECT) != 0;
}

// Offset 1024 with length 512 passes if the address fits too, while length 700 fails because 700 %
// 512 is 188.
bool Aligned(uint64_t offset, const void* pv, DWORD len) {
  return offset % CV_SECTOR_SIZE == 0 && len % CV_SECTOR_SIZE == 0 &&
         reinterpret_cast<uintptr_t>(pv) % CV_SECTOR_SIZE == 0;
}

DWORD CheckTransfer(int fd, uint64_t offset, const void* pv, DWORD len, DWORD* pdwDone) {
  if (pdwDone == nullptr || (pv == nullptr && len != 0)) return ERROR_INVALID_PARAMETER;
  *pdwDone = 0;
  // The count is already cleared here, so a refused descriptor, offset or alignment reports 0
  // bytes moved.
  if (fd < 0) return ERROR_INVALID_HANDLE;
  if (offset > static_cast<uint64_t>(std::numeric_limits<off_t>::max())) return ERROR_NEGATIVE_SEEK;
  if (Unbuffered(fd) && !Aligned(offset, pv, len)) return ERROR_INVALID_PARAMETER;
  return ERROR_SUCCESS;
}

}  // namespace

DWORD CVFileOpen(LPCSTR lpPath, DWORD dwFlags, int* pfd) {
  if (pfd == nullptr) return ERROR_INVALID_PARAMETER;
  *pfd = -1;
  if (lpPath == nullptr || (dwFlags & (CV_FILE_READ | CV_FILE_WRITE)) == 0) return ERROR_INVALID_PARAMETER;
  int flags = O_CLOEXEC;
  if ((dwFlags & CV_FILE_READ) && (dwFlags & CV_FILE_WRITE))
    flags |= O_RDWR;
  else
    flags |= (dwFlags & CV_FILE_WRITE) ? O_WRONLY : O_RDONLY;
  if (dwFlags & CV_FILE_NO_BUFFERING) flags |= O_DIRECT;
  if (dwFlags & CV_FILE_SHARED_CHECK) {
    // A block device opened with O_EXCL fails with EBUSY while another holder claims it; the probe
    // is closed again so that this open claims nothing itself.
    struct stat st {};
    // Only block devices are probed, because O_EXCL without O_CREAT has no defined meaning for
    // other files. A path that stat cannot reach is left for the open below to report.
    if (stat(lpPath, &st) == 0 && S_ISBLK(st.st_mode)) {
      const int probe = open(lpPath, flags | O_EXCL);
      if (probe == -1) return CVErrnoToSystemError(errno);
      close(probe);
    }
  }
  const int fd = open(lpPath, flags);
  if (fd == -1) return CVErrnoToSystemError(errno);
  *pfd = fd;
  return ERROR_SUCCESS;
}

DWORD CVFileReadAt(int fd, uint64_t qwOffset, void* pvBuffer, DWORD dwLen, DWORD* pdwDone) {
  const DWORD rv = CheckTransfer(fd, qwOffset, pvBuffer, dwLen, pdwDone);
  if (rv != ERROR_SUCCESS) return rv;
  DWORD done = 0;
  while (done < dwLen) {
    const ssize_t n = pread(fd, static_cast<char*>(pvBuffer) + done, dwLen - done, static_cast<off_t>(qwOffset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      *pdwDone = done;
      return CVErrnoToSystemError(errno);
    }
    // The end of the file is a success with a smaller count: 1000 bytes asked at offset 0 of a
    // buffered 600-byte file typically give 600, then 0, and the caller gets 600.
    if (n == 0) break;
    done += static_cast<DWORD>(n);
    // An unbuffered transfer moves whole sectors; a short one is the end of the file.
    if (Unbuffered(fd)) break;
  }
  *pdwDone = done;
  return ERROR_SUCCESS;
}

DWORD CVFileWriteAt(int fd, uint64_t qwOffset, const void* pvBuffer, DWORD dwLen, DWORD* pdwDone) {
  const DWORD rv = CheckTransfer(fd, qwOffset, pvBuffer, dwLen, pdwDone);
  if (rv != ERROR_SUCCESS) return rv;
  DWORD done = 0;
  while (done < dwLen) {
    const ssize_t n =
        pwrite(fd, static_cast<const char*>(pvBuffer) + done, dwLen - done, static_cast<off_t>(qwOffset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      *pdwDone = done;
      return CVErrnoToSystemError(errno);
    }
    if (n == 0) break;
    done += static_cast<DWORD>(n);
  }
  *pdwDone = done;
  return ERROR_SUCCESS;
}

DWORD CVFileSize(int fd, uint64_t* pqwSize) {
  if (pqwSize == nullptr) return ERROR_INVALID_PARAMETER;
  *pqwSize = 0;
  if (fd < 0) return ERROR_INVALID_HANDLE;
  struct stat st {};
  if (fstat(fd, &st) != 0) return CVErrnoToSystemError(errno);
  if (S_ISREG(st.st_mode)) {
    *pqwSize = static_cast<uint64_t>(st.st_size);
    return ERROR_SUCCESS;
  }
  // A device: its end is its size (the transfers go by position, so the offset does not matter).
  const off_t end = lseek(fd, 0, SEEK_END);
  if (end < 0) return CVErrnoToSystemError(errno);
  *pqwSize = static_cast<uint64_t>(end);
  return ERROR_SUCCESS;
}

DWORD CVFileFlush(int fd) {
  if (fd < 0) return ERROR_INVALID_HANDLE;
  return fsync(fd) == 0 ? ERROR_SUCCESS : CVErrnoToSystemError(errno);
}

void CVFileClose(int fd) {
  if (fd >= 0) close(fd);
}

void* CVAllocAligned(size_t cbSize) {
  const long page = sysconf(_SC_PAGESIZE);
  void* pv = nullptr;
  // A size of 0 still asks for one byte, so that null is left to mean failure alone; memset then
  // touches nothing.
  if (posix_memalign(&pv, page > 0 ? static_cast<size_t>(page) : 4096, cbSize == 0 ? 1 : cbSize) != 0) return nullptr;
  std::memset(pv, 0, cbSize);
  return pv;
}

void CVFreeAligned(void* pv) { std::free(pv); }

#pragma once
// Files and devices opened by path and moved by position (pread and pwrite), with the errors as
// system error codes. With CV_FILE_NO_BUFFERING the file bypasses the page cache (O_DIRECT), and
// every offset, length and buffer address must then be a multiple of the sector size
// (CV_SECTOR_SIZE), as unbuffered files require; CVAllocAligned gives such buffers.
#include <cstddef>
#include <cstdint>

#include "CVPlatform/CVPlatformApi.h"
#include "CVPlatform/WinTypes.h"

constexpr DWORD CV_FILE_READ = 0x1;
constexpr DWORD CV_FILE_WRITE = 0x2;
constexpr DWORD CV_FILE_NO_BUFFERING = 0x4;
// Fails with ERROR_SHARING_VIOLATION when another holder has the device open exclusively (a block
// device mounted or opened with O_EXCL); the file itself is opened shared.
constexpr DWORD CV_FILE_SHARED_CHECK = 0x8;

constexpr DWORD CV_SECTOR_SIZE = 512;

extern "C" {

// Opens an existing file; *pfd is -1 on failure. Returns 0 or the system error.
CVPLATFORM_API DWORD CVFileOpen(LPCSTR lpPath, DWORD dwFlags, int* pfd);
// Reads or writes at a byte offset; *pdwDone is the number of bytes moved (a read at or past the
// end moves 0). ERROR_NEGATIVE_SEEK for an offset beyond the signed range; ERROR_INVALID_PARAMETER
// for an unaligned transfer on an unbuffered file.
CVPLATFORM_API DWORD CVFileReadAt(int fd, uint64_t qwOffset, void* pvBuffer, DWORD dwLen, DWORD* pdwDone);
CVPLATFORM_API DWORD CVFileWriteAt(int fd, uint64_t qwOffset, const void* pvBuffer, DWORD dwLen, DWORD* pdwDone);
// The size of the file or device in bytes.
CVPLATFORM_API DWORD CVFileSize(int fd, uint64_t* pqwSize);
// Writes the file's buffers to the device (fsync).
CVPLATFORM_API DWORD CVFileFlush(int fd);
CVPLATFORM_API void CVFileClose(int fd);
// A zero-filled buffer aligned to the page size, or null; freed by CVFreeAligned.
CVPLATFORM_API void* CVAllocAligned(size_t cbSize);
CVPLATFORM_API void CVFreeAligned(void* pv);

}  // extern "C"

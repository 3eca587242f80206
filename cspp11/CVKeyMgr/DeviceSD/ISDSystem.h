#pragma once
// What the mailbox transport needs of the system: the drives and their files. The system uses the
// platform's drive table and unbuffered files (CSDSystem); tests put a drive of their own in its
// place.
#include <cstdint>

#include "CVPlatform/WinTypes.h"

class ISDSystem {
 public:
  virtual ~ISDSystem() = default;
  // The roots of the drives ("X:\", NUL after each, a final NUL; no drive at all is one NUL); false
  // when they cannot be listed or do not fit the buffer.
  virtual bool GetLogicalDriveStrings(DWORD cchBuffer, char* pszBuffer) = 0;
  virtual DWORD GetDriveType(const char* szRoot) = 0;
  virtual bool GetDriveTotalBytes(const char* szRoot, uint64_t* pqwTotal) = 0;
  // Opens an existing file by its drive path ("E:\PlaceHolder.key") with CV_FILE_ flags; a system
  // error.
  virtual DWORD OpenFile(const char* szPath, DWORD dwFlags, int* pfd) = 0;
  virtual DWORD ReadAt(int fd, uint64_t qwOffset, void* pvBuffer, DWORD dwLen, DWORD* pdwDone) = 0;
  virtual DWORD WriteAt(int fd, uint64_t qwOffset, const void* pvBuffer, DWORD dwLen, DWORD* pdwDone) = 0;
  virtual DWORD GetFileSize(int fd, uint64_t* pqwSize) = 0;
  virtual void Close(int fd) = 0;
};

// The system in use, and the call that puts another in place (null: the real one), returning the
// old one.
ISDSystem* CVSDSystem();
ISDSystem* CVSetSDSystem(ISDSystem* pSystem);

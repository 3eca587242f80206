#pragma once
// Files of this user that several processes read and append to under a whole-file lock (the
// certificate cache files), with the folder they live in. Results are Windows error codes.
#include <cstdint>
#include <string>
#include <vector>

#include "CVPlatform/CVPlatformApi.h"
#include "CVPlatform/WinTypes.h"

namespace cvplatform {

class CVPLATFORM_API CLockedFile {
 public:
  CLockedFile() = default;
  ~CLockedFile();
  CLockedFile(const CLockedFile&) = delete;
  CLockedFile& operator=(const CLockedFile&) = delete;

  // Opens the file, creating it (mode 0600) when it does not exist, and takes an exclusive lock
  // over the whole file, waiting for it as long as another holder keeps it. The lock is an open
  // file description lock, so it also excludes other threads of this process. A file that was
  // removed or replaced while the lock was awaited is opened again, so the holder always has the
  // file that the name now stands for. Never opens through a symbolic link or anything but a
  // regular file (ERROR_ACCESS_DENIED).
  DWORD OpenLocked(const char* path);
  // The size of the open file.
  DWORD GetSize(uint64_t* size) const;
  // Reads up to len bytes at the offset; *read gets the count (short at the end of the file).
  DWORD ReadAt(uint64_t offset, void* buffer, DWORD len, DWORD* read) const;
  // Writes len bytes at the offset.
  DWORD WriteAt(uint64_t offset, const void* buffer, DWORD len) const;
  // Removes the file's name while the lock is still held (a waiter then opens the new file).
  DWORD Unlink();
  // Releases the lock and closes the file.
  void Close();

 private:
  int m_fd = -1;
  std::string m_path;
};

// Makes a folder of this user only (mode 0700, one level), or accepts an existing one when it is a
// real folder (not a symbolic link) owned by this user that nobody else can write.
CVPLATFORM_API DWORD CVMakePrivateFolder(const char* path);

// Reads a file of this user whole (at most maxSize bytes): a regular file, not reached through a
// symbolic link, owned by this user and writable by nobody else (ERROR_ACCESS_DENIED otherwise:
// another user could change what the file makes this process do). *othersMayRead tells whether its
// group or others may read it. The content may be a secret: the caller wipes it.
CVPLATFORM_API DWORD CVReadOwnFile(const char* path, size_t maxSize, std::string& content, bool* othersMayRead);

// One entry of a folder listing.
struct CVFolderEntry {
  std::string name;
  bool isFolder;
  bool readOnly;  // the owner may not write it
};

// The entries of a folder whose names match a shell pattern (fnmatch), without "." and "..".
CVPLATFORM_API DWORD CVListFolder(const char* folder, const char* pattern, std::vector<CVFolderEntry>& out);

}  // namespace cvplatform

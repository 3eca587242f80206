#pragma once
// A folder that only this user can write, held open while it is used, so that every name in it is
// resolved inside the folder that was checked (no path is looked up twice) and no symbolic link is
// followed. The log files live in one: a folder that another user can write, or a link planted in
// its place, would let that user make this process write to any file it can write.
#include <cstdint>
#include <cstdio>
#include <string>

#include "CVPlatform/CVPlatformApi.h"

namespace cvplatform {

class CVPLATFORM_API CPrivateFolder {
 public:
  CPrivateFolder() = default;
  ~CPrivateFolder();
  CPrivateFolder(const CPrivateFolder&) = delete;
  CPrivateFolder& operator=(const CPrivateFolder&) = delete;

  // Opens the folder, making it first (one level, mode 0700) when it does not exist. Refused, with
  // the reason: a symbolic link, anything but a folder, a folder whose owner is not this user, and
  // one that its group or others may write.
  bool Open(const std::string& path, std::string* why);
  void Close();
  bool IsOpen() const { return m_fd >= 0; }

  // Whether an entry of that name exists (a link counts as one, it is not followed), and the size
  // of a regular file; false and nothing else when there is no such entry.
  bool Entry(const std::string& name, int64_t* size) const;
  bool Remove(const std::string& name) const;
  bool Rename(const std::string& from, const std::string& to) const;

  // Opens a regular file of the folder for appending (made with mode 0600 when missing; a link in
  // its place is refused). Null with errno set on failure.
  FILE* OpenAppend(const std::string& name) const;

 private:
  int m_fd = -1;
};

}  // namespace cvplatform

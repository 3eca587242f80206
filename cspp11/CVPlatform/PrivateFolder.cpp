/*
 * Holds one checked folder open as a descriptor and does all work on its entries relative to that
 * descriptor. Open must succeed first; until then, and after Close, the entry operations fail.
 * Because the descriptor stays bound to the folder itself, renaming or replacing the path later
 * does not redirect them.
 */
#include "CVPlatform/PrivateFolder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace cvplatform {

CPrivateFolder::~CPrivateFolder() { Close(); }

void CPrivateFolder::Close() {
  if (m_fd >= 0) close(m_fd);
  m_fd = -1;
}

bool CPrivateFolder::Open(const std::string& path, std::string* why) {
  // The old folder is let go first, so a failed Open leaves the object closed. The reason is
  // written through why, which must not be null on failure.
  Close();
  if (path.empty()) return *why = "no folder is named", false;
  // Made with its final mode; an existing folder is checked below whoever made it.
  if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return *why = "it cannot be made", false;
  const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return *why = errno == ELOOP ? "it is a symbolic link" : "it is not a folder that opens", false;
  struct stat st;
  // The checks use the opened descriptor, not the path, so they apply to the very folder that is
  // kept.
  if (fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode)) {
    close(fd);
    return *why = "it is not a folder", false;
  }
  if (st.st_uid != geteuid()) {
    close(fd);
    return *why = "another user owns it", false;
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    close(fd);
    return *why = "its group or other users may write it", false;
  }
  m_fd = fd;
  return true;
}

bool CPrivateFolder::Entry(const std::string& name, int64_t* size) const {
  struct stat st;
  if (m_fd < 0 || fstatat(m_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  *size = S_ISREG(st.st_mode) ? static_cast<int64_t>(st.st_size) : 0;
  return true;
}

bool CPrivateFolder::Remove(const std::string& name) const { return m_fd >= 0 && unlinkat(m_fd, name.c_str(), 0) == 0; }

bool CPrivateFolder::Rename(const std::string& from, const std::string& to) const {
  return m_fd >= 0 && renameat(m_fd, from.c_str(), m_fd, to.c_str()) == 0;
}

FILE* CPrivateFolder::OpenAppend(const std::string& name) const {
  if (m_fd < 0) {
    errno = EBADF;
    return nullptr;
  }
  // O_NONBLOCK: a FIFO in the file's place must not hang the opening; it is refused below.
  const int fd = openat(m_fd, name.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
  if (fd < 0) return nullptr;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    errno = EINVAL;
    return nullptr;
  }
  const int flags = fcntl(fd, F_GETFL);
  // The flag was needed only for opening; later writes use the normal blocking mode.
  if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  FILE* stream = fdopen(fd, "a");
  if (!stream) {
    const int saved = errno;
    close(fd);
    errno = saved;
  }
  return stream;
}

}  // namespace cvplatform

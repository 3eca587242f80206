/*
 * Gives one holder at a time a private file under a whole-file lock, and adds helpers that make a
 * private folder, read a file of the user's own and list a folder. OpenLocked must succeed before
 * the read, write, size and unlink calls, which otherwise return ERROR_INVALID_HANDLE. The lock
 * lasts until Close or the destructor, so a sequence of reads and writes in between is not
 * interleaved with other users of this class.
 */
#include "CVPlatform/CLockedFile.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <new>

#include "CVPlatform/SharedObjectName.h"

namespace cvplatform {
namespace {

constexpr mode_t kPrivateFileMode = 0600;
constexpr mode_t kPrivateFolderMode = 0700;
constexpr int kMaxReopen = 1000;

// Maps what open reports for a symbolic link under O_NOFOLLOW (ELOOP), a folder opened for writing
// (EISDIR) or a socket (ENXIO) to a refusal, since none of them is a plain file.
DWORD FileError(int err) {
  switch (err) {
    case ELOOP:
    case EISDIR:
    case ENXIO:
      return ERROR_ACCESS_DENIED;
    case ENOTDIR:
      return ERROR_PATH_NOT_FOUND;
    default:
      return ErrorFromErrno(err);
  }
}

// An exclusive lock over the whole file, present and future bytes, waited for.
DWORD LockWhole(int fd) {
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 0;  // to the end, however far the file grows
  // An open-file-description lock belongs to this open, not to the process: two CLockedFile
  // objects in one process exclude each other, and closing another descriptor of the file does not
  // drop it. These locks need l_pid to be 0, which the empty initialiser provides.
  while (fcntl(fd, F_OFD_SETLKW, &fl) != 0) {
    if (errno != EINTR) return ERROR_LOCK_VIOLATION;
  }
  return ERROR_SUCCESS;
}

}  // namespace

CLockedFile::~CLockedFile() { Close(); }

DWORD CLockedFile::OpenLocked(const char* path) {
  Close();
  if (!path || !*path) return ERROR_INVALID_PARAMETER;
  for (int attempt = 0; attempt < kMaxReopen; ++attempt) {
    // O_NONBLOCK keeps the open from hanging on a special file such as a device; the fstat below
    // then turns away what is not a regular file.
    int fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, kPrivateFileMode);
    if (fd < 0) return FileError(errno);
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      close(fd);
      return ERROR_ACCESS_DENIED;
    }
    DWORD err = LockWhole(fd);
    if (err != ERROR_SUCCESS) {
      close(fd);
      return err;
    }
    // The name may have been removed (a clear) or replaced while the lock was awaited.
    struct stat now;
    // Compares the locked file with what the name means now. If A unlinks the file while B waits,
    // B gets the lock on a nameless file; the lookup fails or finds another inode, and B opens
    // again, creating the file if needed.
    if (lstat(path, &now) == 0 && now.st_dev == st.st_dev && now.st_ino == st.st_ino) {
      try {
        m_path = path;
      } catch (const std::bad_alloc&) {
        close(fd);
        return ERROR_NOT_ENOUGH_MEMORY;
      }
      // Set last, so a failure on the way leaves the object closed.
      m_fd = fd;
      return ERROR_SUCCESS;
    }
    close(fd);
  }
  return ERROR_LOCK_VIOLATION;
}

DWORD CLockedFile::GetSize(uint64_t* size) const {
  struct stat st;
  if (m_fd < 0) return ERROR_INVALID_HANDLE;
  if (fstat(m_fd, &st) != 0) return ErrorFromErrno(errno);
  *size = static_cast<uint64_t>(st.st_size);
  return ERROR_SUCCESS;
}

DWORD CLockedFile::ReadAt(uint64_t offset, void* buffer, DWORD len, DWORD* read) const {
  *read = 0;
  if (m_fd < 0) return ERROR_INVALID_HANDLE;
  char* p = static_cast<char*>(buffer);
  while (*read < len) {
    ssize_t n = pread(m_fd, p + *read, len - *read, static_cast<off_t>(offset + *read));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return ERROR_CANTREAD;
    // The end of the file is not an error: reading 100 bytes at offset 40 of a 60-byte file
    // succeeds with *read at 20. Callers must check the count.
    if (n == 0) break;
    *read += static_cast<DWORD>(n);
  }
  return ERROR_SUCCESS;
}

DWORD CLockedFile::WriteAt(uint64_t offset, const void* buffer, DWORD len) const {
  if (m_fd < 0) return ERROR_INVALID_HANDLE;
  const char* p = static_cast<const char*>(buffer);
  DWORD done = 0;
  while (done < len) {
    ssize_t n = pwrite(m_fd, p + done, len - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    // Bytes written before the failure stay in the file.
    if (n <= 0) return ERROR_CANTWRITE;
    done += static_cast<DWORD>(n);
  }
  return ERROR_SUCCESS;
}

DWORD CLockedFile::Unlink() {
  if (m_fd < 0) return ERROR_INVALID_HANDLE;
  // The descriptor and its lock stay open, so waiters wake only after Close and then notice that
  // the name has changed. A name already gone counts as removed.
  if (unlink(m_path.c_str()) != 0 && errno != ENOENT) return ErrorFromErrno(errno);
  return ERROR_SUCCESS;
}

void CLockedFile::Close() {
  if (m_fd >= 0) close(m_fd);  // closing the description releases its lock
  m_fd = -1;
  m_path.clear();
}

DWORD CVMakePrivateFolder(const char* path) {
  if (!path || !*path) return ERROR_INVALID_PARAMETER;
  if (mkdir(path, kPrivateFolderMode) == 0) return ERROR_SUCCESS;
  if (errno != EEXIST) return FileError(errno);
  struct stat st;
  if (lstat(path, &st) != 0) return ErrorFromErrno(errno);
  // An existing path is accepted when it is a real folder (lstat does not follow a link), belongs
  // to the effective user and is not writable by group or others: 0755 passes, 0775 does not.
  if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    return ERROR_ACCESS_DENIED;
  return ERROR_SUCCESS;
}

DWORD CVReadOwnFile(const char* path, size_t maxSize, std::string& content, bool* othersMayRead) {
  content.clear();
  if (!path || !*path) return ERROR_INVALID_PARAMETER;
  const int fd = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return errno == ELOOP ? ERROR_ACCESS_DENIED : FileError(errno);
  struct stat st;
  DWORD err = ERROR_SUCCESS;
  if (fstat(fd, &st) != 0) {
    err = ErrorFromErrno(errno);
  } else if (!S_ISREG(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    err = ERROR_ACCESS_DENIED;
  } else if (static_cast<uint64_t>(st.st_size) > maxSize) {
    err = ERROR_NOT_ENOUGH_QUOTA;
  } else {
    // Reported rather than refused: 0644 gives true, 0600 false. It is left untouched when a check
    // above fails.
    if (othersMayRead) *othersMayRead = (st.st_mode & (S_IRGRP | S_IROTH)) != 0;
    try {
      content.resize(static_cast<size_t>(st.st_size));
      size_t done = 0;
      while (done < content.size()) {
        const ssize_t n = read(fd, &content[done], content.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // shorter than it was: what was read
        done += static_cast<size_t>(n);
      }
      content.resize(done);
    } catch (const std::bad_alloc&) {
      err = ERROR_NOT_ENOUGH_MEMORY;
    }
  }
  close(fd);
  return err;
}

DWORD CVListFolder(const char* folder, const char* pattern, std::vector<CVFolderEntry>& out) {
  out.clear();
  if (!folder || !pattern) return ERROR_INVALID_PARAMETER;
  DIR* dir = opendir(folder);
  if (!dir) return FileError(errno);
  DWORD err = ERROR_SUCCESS;
  try {
    while (struct dirent* e = readdir(dir)) {
      std::string name = e->d_name;
      // With FNM_PERIOD a leading dot must be matched explicitly, so "*" passes over ".hidden".
      if (name == "." || name == ".." || fnmatch(pattern, name.c_str(), FNM_PERIOD) != 0) continue;
      struct stat st;
      std::string full = std::string(folder) + "/" + name;
      if (lstat(full.c_str(), &st) != 0) continue;  // gone meanwhile
      // Since lstat describes the link itself, a link to a folder is not listed as a folder. The
      // last field is true when the owner's write bit is missing.
      out.push_back({name, S_ISDIR(st.st_mode), (st.st_mode & S_IWUSR) == 0});
    }
  } catch (const std::bad_alloc&) {
    err = ERROR_NOT_ENOUGH_MEMORY;
  }
  closedir(dir);
  return err;
}

}  // namespace cvplatform

/*
 * Gives the commands their file access, their error messages and the lifetime of a provider
 * context. The file functions print their own message through Complain and hand back a status, so
 * a caller has only to return it. ReportFailure instead reads the thread's last error, and so has
 * to follow the failed provider call directly.
 */
#include "CliSupport.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "CVPlatform/WinBase.h"
#include "CliCommand.h"
#include "ErrorText.h"

// The code is fetched before anything else can change it. In a caller's return statement this runs
// before the destructors of its handles, whose provider calls could set another error.
int ReportFailure(const std::string& command, const char* szCall) {
  const DWORD dwErr = GetLastError();
  std::fprintf(stderr, "cspcli %s: %s failed: %s\n", command.c_str(), szCall, ErrorText(dwErr).c_str());
  return 1;
}

int Complain(const std::string& command, const std::string& text, int status) {
  std::fprintf(stderr, "cspcli %s: %s\n", command.c_str(), text.c_str());
  return status;
}

// The bytes are to be used only on CLI_OK, since a read error partway can leave the first part in
// *pData.
int ReadInputFile(const std::string& command, const std::string& path, size_t cbMax, CliBytes* pData) {
  pData->clear();
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
    const int err = fd < 0 ? errno : EISDIR;
    if (fd >= 0) close(fd);
    return Complain(command, "cannot read " + path + ": " + std::strerror(err), CLI_FILE);
  }
  // A regular file too large is refused before it is read; other files (pipes) are read up to
  // one byte past the limit.
  bool bTooLarge = S_ISREG(st.st_mode) && static_cast<unsigned long long>(st.st_size) > cbMax;
  int err = 0;
  BYTE buffer[65536];
  while (!bTooLarge) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    // A signal that interrupts the read is no error, so the read is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) err = errno;
    if (n <= 0) break;
    // The subtraction can't wrap, because the loop goes on only while the size is within cbMax.
    // With a limit of 4096, a first read of 5000 bytes from a pipe sets the flag and ends the
    // loop.
    if (static_cast<size_t>(n) > cbMax - pData->size()) bTooLarge = true;
    pData->insert(pData->end(), buffer, buffer + n);
  }
  close(fd);
  if (bTooLarge) {
    pData->clear();
    return Complain(command, path + " is larger than " + std::to_string(cbMax) + " bytes", CLI_FILE);
  }
  if (err) return Complain(command, "cannot read " + path + ": " + std::strerror(err), CLI_FILE);
  return CLI_OK;
}

int WriteOutputFile(const std::string& command, const std::string& path, const BYTE* pbData, size_t cbData,
                    bool bPrivate) {
  // A symbolic link in the last place is not followed: a link planted where the file goes would
  // otherwise have another file overwritten.
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, bPrivate ? 0600 : 0644);
  if (fd < 0) {
    // errno is saved before the message is built, as the string work may change it.
    const int err = errno;
    return Complain(
        command,
        "cannot write " + path + ": " +
            (err == ELOOP ? std::string("it is a symbolic link, which is not followed") : std::strerror(err)),
        CLI_FILE);
  }
  int err = 0;
  // write may take fewer bytes than asked, so the loop goes on from where it stopped. With cbData
  // 0 it doesn't run, and the file is left empty.
  for (size_t done = 0; done < cbData;) {
    const ssize_t n = write(fd, pbData + done, cbData - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = errno;
      break;
    }
    done += static_cast<size_t>(n);
  }
  // Some write errors show up only at close, so its result counts too, but an earlier error is the
  // one reported.
  if (close(fd) != 0 && !err) err = errno;
  if (err) return Complain(command, "cannot write " + path + ": " + std::strerror(err), CLI_FILE);
  return CLI_OK;
}

BOOL CCliContext::Acquire(const std::string& container, DWORD dwFlags) {
  // A context already held is given back first, or its handle would be overwritten and lost.
  Release();
  return m_pImpl->CPAcquireContext(&m_hProv, container.empty() ? nullptr : container.c_str(), dwFlags, nullptr);
}

BOOL CCliContext::Release() {
  if (!m_hProv) return TRUE;
  const BOOL bOk = m_pImpl->CPReleaseContext(m_hProv, 0);
  // The handle is cleared even when the release fails, so the destructor doesn't release it a
  // second time.
  m_hProv = 0;
  return bOk;
}

std::string HexText(const BYTE* pb, size_t cb) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string text;
  for (size_t i = 0; i < cb; ++i) {
    text += kDigits[pb[i] >> 4];
    text += kDigits[pb[i] & 0xF];
  }
  return text;
}

bool ParseDecimal(const std::string& text, DWORD dwMax, DWORD* pdwValue) {
  // Signs and spaces are refused here because strtoull would accept them. Ten digits can't
  // overflow its 64-bit result, and leading zeros count towards the ten.
  if (text.empty() || text.size() > 10 || text.find_first_not_of("0123456789") != std::string::npos) return false;
  const unsigned long long value = std::strtoull(text.c_str(), nullptr, 10);
  if (value > dwMax) return false;
  *pdwValue = static_cast<DWORD>(value);
  return true;
}

// The controlling terminal through /dev/tty and termios.
#include "CVPlatform/Terminal.h"

#include <errno.h>
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cstring>

namespace cvplatform {

namespace {

constexpr unsigned char kCtrlC = 0x03;
constexpr unsigned char kCtrlD = 0x04;
constexpr unsigned char kBackspace = 0x08;
constexpr unsigned char kCtrlU = 0x15;
constexpr unsigned char kDelete = 0x7F;
constexpr unsigned char kEscape = 0x1B;

// The terminal's settings for the time of one read: no echo, no line editing, no signal keys.
class CRawMode {
 public:
  // If either termios call fails, m_bSet stays false, so the destructor leaves the terminal alone
  // and ReadLine gives up before it shows the prompt.
  explicit CRawMode(int fd) : m_fd(fd) {
    if (tcgetattr(fd, &m_saved) != 0) return;
    struct termios raw = m_saved;
    raw.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    raw.c_iflag &= ~static_cast<tcflag_t>(IXON);
    // Each read waits without a time limit for at least one byte, so a pause in typing never looks
    // like the end of the terminal.
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    m_bSet = tcsetattr(fd, TCSAFLUSH, &raw) == 0;  // also drops what was typed ahead
  }
  ~CRawMode() {
    if (m_bSet) tcsetattr(m_fd, TCSANOW, &m_saved);  // what is typed after the line stays
  }
  CRawMode(const CRawMode&) = delete;
  CRawMode& operator=(const CRawMode&) = delete;
  bool IsSet() const { return m_bSet; }

 private:
  int m_fd;
  struct termios m_saved {};
  bool m_bSet = false;
};

DWORD WriteAll(int fd, const char* p, size_t n) {
  // write may take only part of the text, so p and n move on by what was taken: with 10 bytes and
  // a first write of 4, the second starts at byte 4 with 6 left.
  while (n > 0) {
    const ssize_t w = write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return ERROR_CANTWRITE;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return ERROR_SUCCESS;
}

}  // namespace

CTerminal::~CTerminal() { Close(); }

DWORD CTerminal::Open() {
  Close();
  m_fd = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  return m_fd >= 0 ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND;
}

void CTerminal::Close() {
  if (m_fd >= 0) close(m_fd);
  m_fd = -1;
}

DWORD CTerminal::Write(const std::string& text) const {
  if (m_fd < 0) return ERROR_INVALID_HANDLE;
  return WriteAll(m_fd, text.data(), text.size());
}

DWORD CTerminal::ReadLine(const std::string& prompt, bool bEcho, char* pBuffer, size_t cchMax, size_t* pcch) const {
  if (!pBuffer || !pcch) return ERROR_INVALID_PARAMETER;
  *pcch = 0;
  pBuffer[0] = '\0';
  if (m_fd < 0) return ERROR_INVALID_HANDLE;
  // Made before the prompt is written, because setting the mode flushes pending input; its
  // destructor restores the settings on each return below.
  CRawMode mode(m_fd);
  if (!mode.IsSet()) return ERROR_NOT_SUPPORTED;  // not a terminal after all
  if (WriteAll(m_fd, prompt.data(), prompt.size()) != ERROR_SUCCESS) return ERROR_CANTWRITE;
  size_t n = 0;
  // An escape sequence (arrow keys and the like) is dropped: 1 after ESC, 2 inside "ESC [" or
  // "ESC O" until its final byte.
  int escape = 0;
  for (;;) {
    unsigned char c = 0;
    const ssize_t r = read(m_fd, &c, 1);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      explicit_bzero(pBuffer, n);
      pBuffer[0] = '\0';
      return ERROR_HANDLE_EOF;
    }
    if (escape == 1) {
      // The up arrow can arrive as ESC [ A, which takes escape from 1 to 2 and back to 0. In ESC [
      // 3 ~ the digit is below 0x40, so the state holds until the tilde.
      escape = (c == '[' || c == 'O') ? 2 : 0;
      continue;
    }
    if (escape == 2) {
      if (c >= 0x40 && c <= 0x7E) escape = 0;
      continue;
    }
    if (c == '\r' || c == '\n') break;
    // Ctrl-D after typed text falls through to the control-key test below and is ignored.
    if (c == kCtrlC || (c == kCtrlD && n == 0)) {
      explicit_bzero(pBuffer, n);
      pBuffer[0] = '\0';
      WriteAll(m_fd, "\n", 1);
      return ERROR_CANCELLED;
    }
    if (c == kEscape) {
      escape = 1;
      continue;
    }
    if (c == kBackspace || c == kDelete) {
      if (n > 0) {
        // Clearing the erased byte keeps what was typed within the first n bytes, which is all
        // that the wipes on failure cover.
        pBuffer[--n] = '\0';
        if (bEcho) WriteAll(m_fd, "\b \b", 3);
      }
      continue;
    }
    if (c == kCtrlU) {
      if (bEcho)
        for (size_t i = 0; i < n; ++i) WriteAll(m_fd, "\b \b", 3);
      explicit_bzero(pBuffer, n);
      n = 0;
      continue;
    }
    if (c < 0x20) continue;  // other control keys
    // Stopping at cchMax leaves index cchMax free for the closing NUL; with cchMax 0 each
    // printable character rings the bell and Enter returns an empty line.
    if (n >= cchMax) {
      WriteAll(m_fd, "\a", 1);
      continue;
    }
    pBuffer[n++] = static_cast<char>(c);
    if (bEcho) WriteAll(m_fd, reinterpret_cast<const char*>(&c), 1);
  }
  pBuffer[n] = '\0';
  *pcch = n;
  WriteAll(m_fd, "\n", 1);
  return ERROR_SUCCESS;
}

bool CVStdErrIsTerminal() { return isatty(STDERR_FILENO) == 1; }

}  // namespace cvplatform

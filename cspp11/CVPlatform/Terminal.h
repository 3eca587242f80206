#pragma once
// The controlling terminal of the process, for dialogs with the person at it. Dialogs talk to the
// terminal itself, never to standard input or output, so that a program whose standard input a
// pipeline feeds still asks the person, and its output stays clean. Results are Windows codes.
#include <cstddef>
#include <string>

#include "CVPlatform/CVPlatformApi.h"
#include "CVPlatform/DeviceErrors.h"
#include "CVPlatform/WinTypes.h"

namespace cvplatform {

class CVPLATFORM_API CTerminal {
 public:
  CTerminal() = default;
  ~CTerminal();
  CTerminal(const CTerminal&) = delete;
  CTerminal& operator=(const CTerminal&) = delete;

  // Opens the controlling terminal for reading and writing; ERROR_FILE_NOT_FOUND when the process
  // has none (a service, a job without a terminal).
  DWORD Open();
  bool IsOpen() const { return m_fd >= 0; }
  void Close();

  // Writes the text to the terminal.
  DWORD Write(const std::string& text) const;

  // Shows the prompt and reads one line typed at the terminal, key by key, with the terminal's own
  // echo and signals off for the time of the read (restored in every case). Input typed before the
  // prompt appeared is discarded first, so that type-ahead never becomes an answer.
  // Backspace erases a character, Ctrl-U the line; Enter ends it. Ctrl-C, and Ctrl-D on an empty
  // line, give ERROR_CANCELLED; the end of the terminal (hang-up) ERROR_HANDLE_EOF. Characters
  // beyond cchMax are refused with a bell. With bEcho the characters kept are shown, else nothing
  // is.
  //
  // The line goes to pBuffer (cchMax characters and a NUL, so cchMax + 1 bytes), *pcch gets its
  // length; the caller keeps a secret in memory that it wipes.
  DWORD ReadLine(const std::string& prompt, bool bEcho, char* pBuffer, size_t cchMax, size_t* pcch) const;

 private:
  int m_fd = -1;
};

// True when the standard error stream goes to a terminal (a line there can be redrawn in place).
CVPLATFORM_API bool CVStdErrIsTerminal();

}  // namespace cvplatform

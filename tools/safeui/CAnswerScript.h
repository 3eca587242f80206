#pragma once
// The scriptable mode of the dialogs, for tests and automation. The environment variable
// CSPP11_SAFEUI_SCRIPT names a file of answers, one a line ('#' starts a comment line):
//
//   pin TEXT    the PIN dialog verifies TEXT (the rest of the line) through the token
//   result N    the PIN dialog ends with N (a failure other than 0) without asking the token
//   index N     the token or container choice ends with index N as it stands (0 is the first)
//   cancel      the dialog is cancelled by the user
//   none        the dialog ends with nothing chosen (-1)
//
// Each dialog that needs an answer takes the next one, across every process that names the same
// file; the progress and certificate dialogs take none. Every dialog shown appends one line with its
// kind ("pin", "progress", "token", "container", "certificate") to the journal "<file>.shown", whose
// line count is the count of dialogs shown and whose answer-taking lines give the position of the
// next answer. The journal is changed under a whole-file lock, so that processes take answers in
// turn. No answer left, or one that does not fit the dialog, ends the dialog with nothing chosen
// and a message on standard error; the script never falls back to asking at the terminal. The
// script must be a file of the user's own that nobody else can write (another user could answer
// the dialogs otherwise); a PIN in a file that others can read is used with a warning.
#include <string>

#include "CVPlatform/WinTypes.h"

constexpr const char* SAFEUI_SCRIPT_VARIABLE = "CSPP11_SAFEUI_SCRIPT";

// The journal names of the dialogs.
constexpr const char* SAFEUI_SHOWN_PIN = "pin";
constexpr const char* SAFEUI_SHOWN_PROGRESS = "progress";
constexpr const char* SAFEUI_SHOWN_TOKEN = "token";
constexpr const char* SAFEUI_SHOWN_CONTAINER = "container";
constexpr const char* SAFEUI_SHOWN_CERTIFICATE = "certificate";

struct SCRIPT_ANSWER {
  enum Kind { PIN, RESULT, INDEX, CANCEL, NONE, MISSING, MALFORMED };
  Kind kind = MISSING;
  int value = 0;      // RESULT, INDEX
  std::string text;   // PIN; wiped when the answer ends
  unsigned line = 0;  // the line of the file, for messages
  SCRIPT_ANSWER() = default;
  ~SCRIPT_ANSWER();
  SCRIPT_ANSWER(const SCRIPT_ANSWER&) = delete;
  SCRIPT_ANSWER& operator=(const SCRIPT_ANSWER&) = delete;
};

class CAnswerScript {
 public:
  // The script the environment names; false (terminal mode) when the variable is unset or empty.
  static bool FromEnvironment(CAnswerScript* pScript);

  const std::string& Path() const { return m_path; }

  // Records a dialog of the journal name szShown; when pAnswer is given, the dialog takes the next
  // answer into it (MISSING when none is left or the file cannot be read). False when the journal
  // cannot be written (the dialog then shows nothing and ends with nothing chosen).
  bool Show(const char* szShown, SCRIPT_ANSWER* pAnswer) const;

  // A message about the script on standard error.
  void Complain(const SCRIPT_ANSWER& answer, const char* szDialog) const;

 private:
  std::string m_path;
};

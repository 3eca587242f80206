/*
 * Takes the answers to dialogs from a text file, in step with a journal of the dialogs already
 * shown. Show opens the journal under its lock, counts the lines that used up an answer, appends
 * the line of the new dialog and has ReadAnswer fetch the answer at that count. ParseAnswer turns
 * the line found into a kind with its value or text. The position is kept in the journal alone:
 * the object holds just the path, which FromEnvironment must set before Show is called.
 */
#include "CAnswerScript.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <vector>

#include "CVPlatform/CLockedFile.h"

namespace {

constexpr uint64_t MAX_JOURNAL_SIZE = 1u << 20;
constexpr size_t MAX_PIN_TEXT = 64;
constexpr size_t MAX_SCRIPT_SIZE = 64u << 10;

// The bytes are cleared before clear(), which drops the size needed here; explicit_bzero is a call
// the compiler may not optimise away.
void Wipe(std::string& s) {
  if (!s.empty()) explicit_bzero(&s[0], s.size());
  s.clear();
}

// Must name the same dialogs that pass a pAnswer to Show. A kind that takes an answer but is left
// out here would not move the count, and the next dialog would get the same answer again.
bool TakesAnswer(const std::string& shown) {
  return shown == SAFEUI_SHOWN_PIN || shown == SAFEUI_SHOWN_TOKEN || shown == SAFEUI_SHOWN_CONTAINER;
}

bool ParseInt(const std::string& text, int* pValue) {
  if (text.empty()) return false;
  char* pEnd = nullptr;
  const long value = std::strtol(text.c_str(), &pEnd, 10);
  // The whole text must be the number: "12x" stops at the x and fails. Where long has 64 bits, the
  // range test also keeps 2147483648 from being cut down to an int.
  if (*pEnd != '\0' || value < -2147483647L - 1 || value > 2147483647L) return false;
  *pValue = static_cast<int>(value);
  return true;
}

// Parses one answer line (without its line break).
void ParseAnswer(const std::string& line, SCRIPT_ANSWER* pAnswer) {
  // Only the first space splits the line, so "pin 12 34" gives the PIN "12 34".
  const size_t space = line.find(' ');
  const std::string word = line.substr(0, space);
  const std::string rest = space == std::string::npos ? std::string() : line.substr(space + 1);
  // Stands unless a branch below accepts the line. "index" without a number, "cancel now" and
  // "result 0" all stay malformed.
  pAnswer->kind = SCRIPT_ANSWER::MALFORMED;
  if (word == "cancel" && rest.empty()) {
    pAnswer->kind = SCRIPT_ANSWER::CANCEL;
  } else if (word == "none" && rest.empty()) {
    pAnswer->kind = SCRIPT_ANSWER::NONE;
  } else if (word == "pin" && !rest.empty() && rest.size() <= MAX_PIN_TEXT) {
    pAnswer->kind = SCRIPT_ANSWER::PIN;
    pAnswer->text = rest;
  } else if (word == "index" && ParseInt(rest, &pAnswer->value)) {
    pAnswer->kind = SCRIPT_ANSWER::INDEX;
  } else if (word == "result" && ParseInt(rest, &pAnswer->value) && pAnswer->value != 0) {
    pAnswer->kind = SCRIPT_ANSWER::RESULT;
  }
}

// The n-th answer of the file (0 is the first). The file must be the user's own, which nobody
// else can write; a PIN in a file that others can read is taken with a warning.
void ReadAnswer(const std::string& path, size_t n, SCRIPT_ANSWER* pAnswer) {
  pAnswer->kind = SCRIPT_ANSWER::MISSING;
  std::string content;
  bool bOthersMayRead = false;
  const DWORD dwErr = cvplatform::CVReadOwnFile(path.c_str(), MAX_SCRIPT_SIZE, content, &bOthersMayRead);
  if (dwErr != ERROR_SUCCESS) {
    Wipe(content);
    std::fprintf(stderr, "safeui: the answer script %s cannot be used (error %u)%s\n", path.c_str(), dwErr,
                 dwErr == ERROR_ACCESS_DENIED ? ": it must be a file of yours that nobody else can write" : "");
    return;
  }
  unsigned lineNo = 0;
  size_t seen = 0;
  size_t pos = 0;
  while (pos < content.size()) {
    size_t end = content.find('\n', pos);
    if (end == std::string::npos) end = content.size();
    ++lineNo;
    size_t len = end - pos;
    if (len > 0 && content[pos + len - 1] == '\r') --len;
    const bool bAnswer = len > 0 && content[pos] != '#';
    if (bAnswer && seen++ == n) {
      std::string line = content.substr(pos, len);
      pAnswer->line = lineNo;
      ParseAnswer(line, pAnswer);
      Wipe(line);
      break;
    }
    pos = end + 1;
  }
  Wipe(content);
  if (pAnswer->kind == SCRIPT_ANSWER::PIN && bOthersMayRead)
    std::fprintf(stderr, "safeui: warning: other users can read the PIN in %s (chmod 600 it)\n", path.c_str());
}

}  // namespace

SCRIPT_ANSWER::~SCRIPT_ANSWER() { Wipe(text); }

bool CAnswerScript::FromEnvironment(CAnswerScript* pScript) {
  const char* szPath = std::getenv(SAFEUI_SCRIPT_VARIABLE);
  if (!szPath || !*szPath) return false;
  pScript->m_path = szPath;
  return true;
}

bool CAnswerScript::Show(const char* szShown, SCRIPT_ANSWER* pAnswer) const {
  cvplatform::CLockedFile journal;
  uint64_t size = 0;
  if (journal.OpenLocked((m_path + ".shown").c_str()) != ERROR_SUCCESS || journal.GetSize(&size) != ERROR_SUCCESS ||
      size > MAX_JOURNAL_SIZE) {
    std::fprintf(stderr, "safeui: the journal %s.shown cannot be used\n", m_path.c_str());
    return false;
  }
  std::string text(static_cast<size_t>(size), '\0');
  DWORD read = 0;
  if (size && (journal.ReadAt(0, &text[0], static_cast<DWORD>(size), &read) != ERROR_SUCCESS || read != size))
    return false;
  // Counted before the new line is appended: a journal of pin, progress and token gives 2, so this
  // dialog gets the third answer.
  size_t taken = 0;
  std::istringstream lines(text);
  std::string shown;
  while (std::getline(lines, shown))
    if (TakesAnswer(shown)) ++taken;
  const std::string entry = std::string(szShown) + "\n";
  // Written before the answer is read, so the position is used up even when the answer turns out
  // missing or malformed.
  if (journal.WriteAt(size, entry.data(), static_cast<DWORD>(entry.size())) != ERROR_SUCCESS) return false;
  if (pAnswer) ReadAnswer(m_path, taken, pAnswer);
  return true;
}

void CAnswerScript::Complain(const SCRIPT_ANSWER& answer, const char* szDialog) const {
  if (answer.kind == SCRIPT_ANSWER::MISSING)
    std::fprintf(stderr, "safeui: %s has no answer left for the %s\n", m_path.c_str(), szDialog);
  else
    std::fprintf(stderr, "safeui: %s line %u does not answer the %s\n", m_path.c_str(), answer.line, szDialog);
}

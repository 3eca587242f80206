#include "CAnswerScript.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "CVPlatform/CLockedFile.h"

namespace {

constexpr uint64_t MAX_JOURNAL_SIZE = 1u << 20;
constexpr size_t MAX_PIN_TEXT = 64;

void Wipe(std::string& s) {
  if (!s.empty()) explicit_bzero(&s[0], s.size());
  s.clear();
}

bool TakesAnswer(const std::string& shown) {
  return shown == SAFEUI_SHOWN_PIN || shown == SAFEUI_SHOWN_TOKEN || shown == SAFEUI_SHOWN_CONTAINER;
}

bool ParseInt(const std::string& text, int* pValue) {
  if (text.empty()) return false;
  char* pEnd = nullptr;
  const long value = std::strtol(text.c_str(), &pEnd, 10);
  if (*pEnd != '\0' || value < -2147483647L - 1 || value > 2147483647L) return false;
  *pValue = static_cast<int>(value);
  return true;
}

// Parses one answer line (without its line break).
void ParseAnswer(const std::string& line, SCRIPT_ANSWER* pAnswer) {
  const size_t space = line.find(' ');
  const std::string word = line.substr(0, space);
  const std::string rest = space == std::string::npos ? std::string() : line.substr(space + 1);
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

// The n-th answer of the file (0 is the first).
void ReadAnswer(const std::string& path, size_t n, SCRIPT_ANSWER* pAnswer) {
  pAnswer->kind = SCRIPT_ANSWER::MISSING;
  std::ifstream in(path, std::ios::binary);
  std::string line;
  unsigned lineNo = 0;
  size_t seen = 0;
  while (std::getline(in, line)) {
    ++lineNo;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') {
      Wipe(line);
      continue;
    }
    if (seen++ == n) {
      pAnswer->line = lineNo;
      ParseAnswer(line, pAnswer);
      Wipe(line);
      return;
    }
    Wipe(line);
  }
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
  size_t taken = 0;
  std::istringstream lines(text);
  std::string shown;
  while (std::getline(lines, shown))
    if (TakesAnswer(shown)) ++taken;
  const std::string entry = std::string(szShown) + "\n";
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

/*
 * Asks for a PIN or a choice at the terminal, and shows text there. Each function opens its own
 * CTerminal; without one, the PIN and the choice end with nothing chosen, while the text goes to
 * standard error. The two questions loop until there is a usable answer, a cancel or an error. The
 * PIN loop lets the token judge each entry and reads its retry counter anew before each prompt.
 */
#include "ConsoleDialogs.h"

#include <cstdio>
#include <cstdlib>

#include "CVCSPImpl/CSPEntry/ISafeUI.h"
#include "CVKeyMgr/Device/CardLayout.h"
#include "CVKeyMgr/Device/DeviceCrypto.h"
#include "CVKeyMgr/Device/IDevice.h"
#include "CVPlatform/Terminal.h"

namespace {

constexpr size_t MAX_PIN_LEN = 64;
constexpr size_t MAX_CHOICE_LEN = 8;
// Clears the low four bits, which hold the tries left: 0xC00063C2 becomes 0xC00063C0 and matches
// SW_WRONG_PIN.
constexpr CVRV SW_WRONG_PIN_MASK = 0xFFFFFFF0;
constexpr CVRV SW_WRONG_PIN = 0xC00063C0;  // 63 Cx: x tries left
constexpr CVRV SW_PIN_BLOCKED = 0xC0006983;

std::string Hex32(DWORD value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", value);
  return text;
}

// The token's label and serial for the prompt, each empty when the token does not give it.
std::string TokenName(IDevice* pDevice) {
  char szLabel[CV_LABEL_BUFFER + 1] = {0};
  char szSN[CV_SN_BUFFER + 1] = {0};
  // Whatever a failed call left in the buffer is dropped, so the prompt shows no partial name.
  if (pDevice->GetLabel(szLabel) != CVR_OK) szLabel[0] = '\0';
  if (pDevice->GetSN(szSN) != CVR_OK) szSN[0] = '\0';
  std::string name = szLabel[0] ? std::string("\"") + szLabel + "\"" : std::string("the token");
  if (szSN[0]) name += std::string(" (serial ") + szSN + ")";
  return name;
}

}  // namespace

int ConsolePinDialog(IDevice* pDevice) {
  cvplatform::CTerminal terminal;
  if (terminal.Open() != ERROR_SUCCESS) {
    std::fprintf(stderr, "safeui: the user PIN is needed, but there is no terminal to ask at\n");
    return SAFEUI_NONE;
  }
  terminal.Write("User PIN of " + TokenName(pDevice) + ". An empty line or Ctrl-C cancels.\n");
  for (;;) {
    DWORD dwTries = 0;
    // A counter that cannot be read does not stop the dialog: the prompt is then a plain "PIN",
    // and the result of VerifyPIN decides.
    const bool bTriesKnown = pDevice->GetUserPINRetry(&dwTries) == CVR_OK;
    if (bTriesKnown && dwTries == 0) {
      terminal.Write("The user PIN is blocked.\n");
      return SAFEUI_NONE;
    }
    std::string prompt = "PIN";
    if (bTriesKnown) prompt += dwTries == 1 ? " (last try)" : " (" + std::to_string(dwTries) + " tries left)";
    // One byte more than ReadLine is allowed to fill, as VerifyPIN below takes the PIN as text
    // without a length.
    CWipedBytes<MAX_PIN_LEN + 1> pin;
    size_t cch = 0;
    const DWORD dwRead = terminal.ReadLine(prompt + ": ", false, reinterpret_cast<char*>(pin.get()), MAX_PIN_LEN, &cch);
    // An empty line ends here, before VerifyPIN, so it is not sent to the token as a try.
    if (dwRead == ERROR_CANCELLED || (dwRead == ERROR_SUCCESS && cch == 0)) {
      terminal.Write("Cancelled.\n");
      return SAFEUI_CANCELLED;
    }
    if (dwRead != ERROR_SUCCESS) return SAFEUI_NONE;
    const CVRV rv = pDevice->VerifyPIN(reinterpret_cast<const char*>(pin.get()), CV_PIN_TYPE_USER);
    if (rv == CVR_OK) return SAFEUI_OK;
    if ((rv & SW_WRONG_PIN_MASK) == SW_WRONG_PIN) {
      terminal.Write("Wrong PIN.\n");
      continue;  // the next round shows the tries left, or that the PIN is now blocked
    }
    if (rv == CVR_PIN_LOCKED || rv == SW_PIN_BLOCKED) {
      terminal.Write("The user PIN is blocked.\n");
      return SAFEUI_NONE;
    }
    terminal.Write("The token could not check the PIN (" + Hex32(rv) + ").\n");
    return SAFEUI_NONE;
  }
}

int ConsoleChoice(const std::string& title, const std::vector<std::string>& entries) {
  cvplatform::CTerminal terminal;
  if (terminal.Open() != ERROR_SUCCESS) {
    std::fprintf(stderr, "safeui: a choice is needed (%s), but there is no terminal to ask at\n", title.c_str());
    return SAFEUI_NONE;
  }
  if (entries.empty()) return SAFEUI_NONE;
  std::string text = title + "\n";
  // The list is numbered from 1 for the reader, but the result counts from 0: typing 2 returns 1.
  for (size_t i = 0; i < entries.size(); ++i) text += "  " + std::to_string(i + 1) + ") " + entries[i] + "\n";
  terminal.Write(text);
  for (;;) {
    const std::string prompt = "Number (1-" + std::to_string(entries.size()) + "; an empty line or Ctrl-C cancels): ";
    char szLine[MAX_CHOICE_LEN + 1] = {0};
    size_t cch = 0;
    const DWORD dwRead = terminal.ReadLine(prompt, true, szLine, MAX_CHOICE_LEN, &cch);
    if (dwRead == ERROR_CANCELLED || (dwRead == ERROR_SUCCESS && cch == 0)) {
      terminal.Write("Cancelled.\n");
      return SAFEUI_CANCELLED;
    }
    if (dwRead != ERROR_SUCCESS) return SAFEUI_NONE;
    char* pEnd = nullptr;
    const unsigned long n = std::strtoul(szLine, &pEnd, 10);
    // The first character must be a digit because strtoul also accepts leading blanks and signs,
    // and would turn "-1" into a huge number. The test of *pEnd refuses "2x". With at most 8
    // characters the value cannot overflow.
    if (szLine[0] >= '0' && szLine[0] <= '9' && *pEnd == '\0' && n >= 1 && n <= entries.size())
      return static_cast<int>(n - 1);
    terminal.Write("There is no choice \"" + std::string(szLine) + "\".\n");
  }
}

void ConsoleShowText(const std::string& title, const std::string& text) {
  cvplatform::CTerminal terminal;
  if (terminal.Open() != ERROR_SUCCESS) {
    std::fprintf(stderr, "%s\n%s\n", title.c_str(), text.c_str());
    return;
  }
  terminal.Write(title + "\n" + text + (text.empty() || text.back() == '\n' ? "" : "\n"));
  char szLine[2] = {0};
  size_t cch = 0;
  // The result is ignored, so a cancel or a read error closes the view just as Enter does.
  terminal.ReadLine("Press Enter to close. ", false, szLine, 0, &cch);
}

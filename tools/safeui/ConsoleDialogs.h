#pragma once
// The dialogs for a person at the controlling terminal. Without a terminal nothing is asked and
// each dialog ends with nothing chosen; standard input is never read.
#include <string>
#include <vector>

#include "CVPlatform/WinTypes.h"

class IDevice;

// Asks for the user PIN of the token and verifies it through the device, again after a wrong PIN
// while tries are left. SAFEUI_OK when verified, SAFEUI_CANCELLED when the person cancels (an
// empty line, Ctrl-C, Ctrl-D), SAFEUI_NONE for every failure (no terminal, the PIN blocked, the
// token not answering).
int ConsolePinDialog(IDevice* pDevice);

// Offers the entries as numbered choices 1 to n and asks until a number in range is typed. The
// 0-based index of the choice, SAFEUI_CANCELLED when the person cancels, SAFEUI_NONE without a
// terminal.
int ConsoleChoice(const std::string& title, const std::vector<std::string>& entries);

// Shows the text at the terminal until the person presses Enter; on standard error when there is
// no terminal.
void ConsoleShowText(const std::string& title, const std::string& text);

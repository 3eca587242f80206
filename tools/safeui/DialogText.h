#pragma once
// The texts the dialogs show: the entries of the token and container lists taken from the
// provider's buffers (every name bounded to its field), and dates.
#include <string>
#include <vector>

#include "CVCSPImpl/CSPEntry/ISafeUI.h"

// The display names of a token list; empty when the count is outside 1 to 12.
std::vector<std::string> TokenEntries(const SAFEUI_TOKEN_LIST& list);

// One line per container of the list (name, then each certificate with its subject, issuer,
// validity and usage code); empty when the count is outside 1 to 12.
std::vector<std::string> ContainerEntries(const SAFEUI_CONTAINER_LIST& list);

// "YYYY-MM-DD" of a FILETIME (100 ns since 1601), "-" for 0.
std::string FileTimeDate(const FILETIME& ft);

// What the progress line says about the pair being made, from the callback's arguments.
std::string KeyPairDescription(DWORD dwAlgId, DWORD dwKeySpec);

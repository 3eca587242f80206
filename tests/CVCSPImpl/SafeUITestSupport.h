#pragma once
// The user-interface library as the provider reaches it, and the answer script of its scriptable
// mode.
#include <cstring>
#include <string>
#include <vector>

#include "CVCSPImpl/CSPEntry/ISafeUI.h"

namespace safeuitest {

// "DE_DI32.dll" beside the module, loaded the way the provider loads it, and its export.
PFN_CreateSafeUI LoadCreateSafeUI();

// A dialog of the kind with its parameter (the first argument a DWORD set to 0, as the provider
// passes it).
ISafeUI* Create(DWORD dwKind, void* pParam);

// A token list of the names.
SAFEUI_TOKEN_LIST TokenList(const std::vector<std::string>& names);

// Points the scriptable mode at a fresh script of the lines (its journal removed) and returns its
// path.
std::string WriteScript(const std::string& name, const std::vector<std::string>& lines);

// The journal of dialogs shown for the script, one kind a line.
std::vector<std::string> Journal(const std::string& scriptPath);

}  // namespace safeuitest

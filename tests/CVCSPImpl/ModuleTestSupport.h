#pragma once
// The provider module as the front end sees it: loaded with dlopen from the build's bin folder (or a
// copy elsewhere), its one export called, and its log read back from the log folder that the test
// registry configures.
#include <string>

#include "CVCSPImpl/CSPEntry/ICSPImpl.h"

namespace moduletest {

// The build's bin folder (CSPP11_BIN), with a trailing '/'.
std::string BinDir();

// Writes MaxLogLevel 5 into the provider's log configuration, so that the Enter and Leave lines of
// a module loaded afterwards are written. Idempotent.
void EnableDebugLog();

// Loads the module at path (RTLD_NOW) and returns its CreateICSPImpl, or null with the reason.
PFN_CreateICSPImpl LoadModule(const std::string& path, std::string* pError);

// The provider's log files (index 0 and 1) in the default log folder, concatenated.
std::string ReadLog();

// How often text occurs in the log as the end of a line.
size_t CountLines(const std::string& log, const std::string& lineEnd);

// The output of a command.
std::string RunCommand(const std::string& command);

}  // namespace moduletest

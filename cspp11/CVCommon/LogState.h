#pragma once
// Process-wide state of the logging besides the manager: the handle of "LogMutex" and the
// missed-lines counter of the loggers that write the module's shared file.
#include <cstdint>
#include <string>

#include "CVPlatform/WinTypes.h"

namespace cvlog {

HANDLE LogMutexHandle();
uint32_t& SharedMissedLines();

// The folder "QPD310Log" in the temporary folder: the log folder of folder mode 1, and the folder of
// a manager that no configuration has reached.
std::string DefaultLogFolder();

}  // namespace cvlog

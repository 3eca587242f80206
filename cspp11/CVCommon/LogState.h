#pragma once
// Process-wide state of the logging besides the manager: the handle of "LogMutex" and the
// missed-lines counter of the loggers that write the module's shared file.
#include <cstdint>

#include "CVPlatform/WinTypes.h"

namespace cvlog {

HANDLE LogMutexHandle();
uint32_t& SharedMissedLines();

}  // namespace cvlog

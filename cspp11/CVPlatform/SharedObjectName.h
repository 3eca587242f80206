#pragma once
// Names of the POSIX shared-memory objects behind named mutexes and file mappings. Internal to the
// platform library.
//
// "Global\NAME", "Local\NAME" and "NAME" reach one object (Linux has one namespace). The object is
// "/<NamePrefix><kind>.<NAME>" with every byte outside [A-Za-z0-9._-] written as %XX; a name too
// long for the file system keeps its first bytes and ends in a SHA-256 of the whole name.
#include <string>

#include "CVPlatform/WinTypes.h"

namespace cvplatform {

enum class SharedKind : char { Mutex = 'm', Mapping = 'f' };

// ERROR_SUCCESS and the object name in out, or the error of the system for that name:
// ERROR_FILENAME_EXCED_RANGE for names longer than MAX_PATH, ERROR_ACCESS_DENIED for a "Global\"
// name while the test setting "DenyGlobalNamespace" is nonzero, ERROR_BAD_CONFIGURATION (with the
// refusal text) while the settings have an error.
DWORD BuildSharedObjectName(SharedKind kind, const char* name, std::string& out);

// The system's error for an errno of shm_open, ftruncate or mmap.
DWORD ErrorFromErrno(int err);

}  // namespace cvplatform

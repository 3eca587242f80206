#pragma once
// Settings of the system: built-in keys, constants and the knobs of the platform emulation.
//
// Every setting has a built-in default (config/defaults.conf, compiled in). A configuration file
// overrides them: the file named by the environment variable CSPP11_CONFIG, else
// /etc/cspp11/cspp11.conf when it exists. Lines read "name = value"; '#' starts a comment.
// Values are never logged. Tests change values at run time with SetSetting.
//
// The file must be a regular file of at most 1 MiB. A named file that cannot be used (missing,
// unreadable, not a regular file, too large), a line that is not of that form, or a value its
// reader cannot use (a number, hex bytes) is a configuration error: it names the file, the line
// and the setting, is written once to stderr, and is kept (GetSettingsError). Nothing falls back
// to another file. While there is an error, named mutexes and file mappings and the registry
// store refuse to work (ERROR_BAD_CONFIGURATION), so that a process never meets the objects or
// hives of a configuration it was not given.
#include <cstddef>
#include <cstdint>
#include <string>

#include "CVPlatform/CVPlatformApi.h"

namespace cvplatform {

// The value of a setting, or an empty string when it is unknown. Thread-safe.
CVPLATFORM_API std::string GetSetting(const char* name);

// The value as an unsigned number (decimal, or hex with 0x); def when unknown or malformed (a
// malformed value of the configuration file is a configuration error).
CVPLATFORM_API uint32_t GetSettingU32(const char* name, uint32_t def);

// The value as hex bytes; true only when it holds exactly len bytes (a configuration error when a
// value of the configuration file does not).
CVPLATFORM_API bool GetSettingBytes(const char* name, uint8_t* out, size_t len);

// Replaces a value for the rest of the process (tests; the emulated system record).
// A null value restores the configured or built-in one.
CVPLATFORM_API void SetSetting(const char* name, const char* value);

// True, with its text, once the configuration has an error.
CVPLATFORM_API bool GetSettingsError(std::string& text);

}  // namespace cvplatform

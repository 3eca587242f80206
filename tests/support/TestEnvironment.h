#pragma once
// Every test program runs in its own world: a name prefix for named mutexes and mappings, a
// registry root and a temporary folder of its own, written to a configuration file that forked
// and executed children inherit (CSPP11_CONFIG). Everything is removed at the end.
#include <string>

namespace testsupport {

// The folder that holds this run's registry, temporary files and configuration.
const std::string& RunFolder();

// The name prefix of this run.
const std::string& NamePrefix();

}  // namespace testsupport

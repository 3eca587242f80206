#pragma once
// Every test program runs in its own world: a name prefix for named mutexes and mappings, a
// registry root and a temporary folder of its own, written to a configuration file that forked
// and executed children inherit (CSPP11_CONFIG; a test program executed by another joins its world
// through CSPP11_TEST_WORLD). Everything is removed at the end by the process that made it.
#include <cstddef>
#include <string>

namespace testsupport {

// The folder that holds this run's registry, temporary files and configuration.
const std::string& RunFolder();

// The name prefix of this run.
const std::string& NamePrefix();

// Removes this run's named mutexes and file mappings now; returns how many were removed.
size_t RemoveRunSharedObjects();

// The file in /dev/shm behind an object of this run, by the platform layer's object name without
// the prefix (for example "m.NAME" for the mutex NAME, "f.NAME" for the mapping NAME).
std::string SharedObjectPath(const std::string& objectName);

}  // namespace testsupport

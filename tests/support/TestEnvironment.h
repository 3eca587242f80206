#pragma once
// Every test program runs in its own world: a name prefix for named mutexes and mappings, a
// registry root and a temporary folder of its own, written to a configuration file that forked
// and executed children inherit (CSPP11_CONFIG; a test program executed by another joins its world
// through CSPP11_TEST_WORLD). Everything is removed at the end by the process that made it.
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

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

// Runs one disabled test of this program (szTest is "Suite.DISABLED_Name") in a new process with the
// extra environment variables, waits for it and returns its exit status (128 + the signal when it
// was killed). The child is a fresh program, so it has a smart-card context and handles of its own.
int RunChildTest(const std::string& szTest, const std::vector<std::pair<std::string, std::string>>& env);

}  // namespace testsupport

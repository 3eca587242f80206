#include "TestEnvironment.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "CVPlatform/Settings.h"

namespace testsupport {
namespace {

const char kSharedMemoryFolder[] = "/dev/shm";

// Named mutexes and file mappings of the platform layer are POSIX shared-memory objects whose
// names begin with the name prefix.
size_t RemoveSharedObjects(const std::string& prefix) {
  if (prefix.empty()) return 0;  // never touch objects of a system without a prefix
  size_t removed = 0;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(kSharedMemoryFolder, ec)) {
    if (entry.path().filename().string().compare(0, prefix.size(), prefix) == 0 &&
        std::filesystem::remove(entry.path(), ec))
      ++removed;
  }
  return removed;
}

// What CTest would give a test program, set here when the program runs on its own: the test data
// folder of the source tree, and the folder of the built programs (this program's own folder).
void SetBuildEnvironment() {
  if (!std::getenv("CSPP11_TEST_DATA")) setenv("CSPP11_TEST_DATA", CSPP11_TEST_DATA_DIR, 1);
  if (!std::getenv("CSPP11_BIN")) {
    char exe[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n > 0) {
      exe[n] = '\0';
      setenv("CSPP11_BIN", std::filesystem::path(exe).parent_path().c_str(), 1);
    }
  }
}

struct RunWorld {
  std::string folder;
  std::string prefix;
  pid_t owner = 0;

  RunWorld() {
    SetBuildEnvironment();
    // A test program started by another test program (fork+exec) joins its parent's world.
    const char* inherited = std::getenv("CSPP11_TEST_WORLD");
    if (inherited && *inherited && std::getenv("CSPP11_CONFIG")) {
      folder = inherited;
      prefix = cvplatform::GetSetting("NamePrefix");
      owner = 0;  // the parent removes it
      return;
    }
    char tmpl[] = "/tmp/cspp11-test-XXXXXX";
    const char* made = mkdtemp(tmpl);
    if (!made) {
      std::perror("mkdtemp");
      std::abort();
    }
    folder = made;
    owner = getpid();
    prefix = "cvt" + std::to_string(owner) + "_";
    // Process ids come round again: a run that ended without its clean-up (killed, or aborted by a
    // sanitizer) under this id left objects that would be taken for this run's own.
    RemoveSharedObjects(prefix);
    std::filesystem::create_directories(folder + "/registry");
    std::filesystem::create_directories(folder + "/tmp");
    std::string config = folder + "/cspp11.conf";
    {
      std::ofstream out(config);
      out << "NamePrefix = " << prefix << "\n";
      out << "RegistryRoot = " << folder << "/registry\n";
      out << "CertStoreRoot = " << folder << "/certstore\n";
    }
    setenv("CSPP11_CONFIG", config.c_str(), 1);
    setenv("CSPP11_TEST_WORLD", folder.c_str(), 1);
    setenv("TMPDIR", (folder + "/tmp/").c_str(), 1);
    // The dialogs of the user-interface library answer from a script of the run (empty unless a
    // test writes it), never by asking at the terminal of the person running the tests.
    setenv("CSPP11_SAFEUI_SCRIPT", (folder + "/safeui-answers").c_str(), 1);
    cvplatform::SetSetting("NamePrefix", prefix.c_str());
    cvplatform::SetSetting("RegistryRoot", (folder + "/registry").c_str());
    cvplatform::SetSetting("CertStoreRoot", (folder + "/certstore").c_str());
  }

  ~RunWorld() {
    if (getpid() != owner) return;  // a forked child leaves the world to its parent
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
    RemoveSharedObjects(prefix);
  }
};

RunWorld& World() {
  static RunWorld world;
  return world;
}

// Build the world before any test runs.
const bool kWorldReady = (World(), true);

}  // namespace

const std::string& RunFolder() { return World().folder; }
const std::string& NamePrefix() { return World().prefix; }

size_t RemoveRunSharedObjects() { return RemoveSharedObjects(World().prefix); }

std::string SharedObjectPath(const std::string& objectName) {
  return std::string(kSharedMemoryFolder) + "/" + World().prefix + objectName;
}

}  // namespace testsupport

#include "TestEnvironment.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "CVPlatform/Settings.h"

namespace testsupport {
namespace {

struct RunWorld {
  std::string folder;
  std::string prefix;
  pid_t owner = 0;

  RunWorld() {
    char tmpl[] = "/tmp/cspp11-test-XXXXXX";
    const char* made = mkdtemp(tmpl);
    if (!made) {
      std::perror("mkdtemp");
      std::abort();
    }
    folder = made;
    owner = getpid();
    prefix = "cvt" + std::to_string(owner) + "_";
    std::filesystem::create_directories(folder + "/registry");
    std::filesystem::create_directories(folder + "/tmp");
    std::string config = folder + "/cspp11.conf";
    {
      std::ofstream out(config);
      out << "NamePrefix = " << prefix << "\n";
      out << "RegistryRoot = " << folder << "/registry\n";
    }
    setenv("CSPP11_CONFIG", config.c_str(), 1);
    setenv("TMPDIR", (folder + "/tmp/").c_str(), 1);
    cvplatform::SetSetting("NamePrefix", prefix.c_str());
    cvplatform::SetSetting("RegistryRoot", (folder + "/registry").c_str());
  }

  ~RunWorld() {
    if (getpid() != owner) return;  // a forked child leaves the world to its parent
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
    // Shared objects of this run live in /dev/shm under the run's prefix.
    for (const auto& entry : std::filesystem::directory_iterator("/dev/shm", ec)) {
      if (entry.path().filename().string().find(prefix) != std::string::npos)
        std::filesystem::remove(entry.path(), ec);
    }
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

}  // namespace testsupport

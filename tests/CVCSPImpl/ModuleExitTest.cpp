// The end of a process that still has the module's device-change monitor running: a child loads a
// copy of the module, starts the monitor with a first CPAcquireContext and then unloads the module,
// calls exit() with it loaded, or returns from main. However it ends, the monitor's, the reader
// notifier's and the device watcher's threads must be gone before anything they use is destroyed:
// the child exits with its own status, in time, and the sanitizers have nothing to say.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>

#include "CVPlatform/WinBase.h"
#include "ModuleTestSupport.h"

namespace {

namespace fs = std::filesystem;

constexpr int kExitStatus = 3;        // what the child passes to exit()
constexpr int kChildTimeoutSec = 60;  // a child still running then hangs at its end

const char* Env(const char* szName) {
  const char* sz = std::getenv(szName);
  return sz ? sz : "";
}

// The child: everything it writes to stderr (the sanitizers' reports too) goes to the file the
// parent names; the module is the copy the parent made.
TEST(ModuleExitChild, DISABLED_StartTheMonitorAndLeave) {
  const int fd = open(Env("CV_EXIT_STDERR"), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  dup2(fd, STDERR_FILENO);
  close(fd);
  void* hModule = dlopen(Env("CV_EXIT_MODULE"), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(nullptr, hModule) << dlerror();
  auto pfnCreate = reinterpret_cast<PFN_CreateICSPImpl>(dlsym(hModule, "CreateICSPImpl"));
  ASSERT_NE(nullptr, pfnCreate);
  ICSPImpl* p = pfnCreate();
  ASSERT_NE(nullptr, p);
  HCRYPTPROV hProv = 0;
  // The first context initialises the provider: the token manager starts the monitor, whose
  // window registers with the device watcher and the reader notifier.
  ASSERT_TRUE(p->CPAcquireContext(&hProv, nullptr, CRYPT_VERIFYCONTEXT, nullptr)) << GetLastError();
  ASSERT_TRUE(p->CPReleaseContext(hProv, 0));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const std::string mode = Env("CV_EXIT_MODE");
  if (mode == "dlclose") {
    dlclose(hModule);  // the provider object is still there: the detach destroys it
  } else if (mode == "exit") {
    std::exit(kExitStatus);
  }
  // "return": main returns with the module loaded and the object alive.
}

struct ExitCase {
  const char* mode;
  int status;  // the child's exit status
};

void PrintTo(const ExitCase& c, std::ostream* os) { *os << c.mode; }

class ModuleExit : public ::testing::TestWithParam<ExitCase> {
 protected:
  void SetUp() override {
    moduletest::EnableDebugLog();
    char szTemp[MAX_PATH] = {0};
    GetTempPathA(MAX_PATH, szTemp);
    m_folder = fs::path(szTemp) / (std::string("module-exit-") + GetParam().mode);
    fs::create_directories(m_folder);
    m_folder = fs::canonical(m_folder);
    for (const char* szFile : {"libqpd310_cspimpl.so", "libDE_DI32.so"})
      fs::copy_file(moduletest::BinDir() + szFile, m_folder / szFile, fs::copy_options::overwrite_existing);
  }

  // Runs the child test; its exit status, 128 + the signal when it was killed, or -1 when it
  // did not end in time (it is killed then).
  int RunChild() {
    const pid_t pid = fork();
    if (pid < 0) return -2;
    if (pid == 0) {
      setenv("CV_EXIT_MODULE", (m_folder / "libqpd310_cspimpl.so").c_str(), 1);
      setenv("CV_EXIT_MODE", GetParam().mode, 1);
      setenv("CV_EXIT_STDERR", StderrFile().c_str(), 1);
      execl("/proc/self/exe", "child", "--gtest_filter=ModuleExitChild.DISABLED_StartTheMonitorAndLeave",
            "--gtest_also_run_disabled_tests", static_cast<char*>(nullptr));
      _exit(127);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kChildTimeoutSec);
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        return -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  std::string StderrFile() const { return (m_folder / "stderr.txt").string(); }

  std::string ChildStderr() const {
    std::ifstream in(StderrFile(), std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  fs::path m_folder;
};

TEST_P(ModuleExit, EndsCleanlyWhileTheMonitorRuns) {
  const int status = RunChild();
  const std::string err = ChildStderr();
  EXPECT_EQ(GetParam().status, status) << (status == -1 ? "the child hung at its end\n" : "") << err;
  for (const char* szReport : {"runtime error", "AddressSanitizer", "LeakSanitizer", "ThreadSanitizer"})
    EXPECT_EQ(std::string::npos, err.find(szReport)) << err;
}

INSTANTIATE_TEST_SUITE_P(Ways, ModuleExit,
                         ::testing::Values(ExitCase{"dlclose", 0}, ExitCase{"exit", kExitStatus},
                                           ExitCase{"return", 0}),
                         [](const ::testing::TestParamInfo<ExitCase>& info) { return std::string(info.param.mode); });

}  // namespace

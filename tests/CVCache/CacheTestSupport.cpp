/*
 * Runs test steps in other processes, looks at shared objects from outside the tested classes, and
 * fakes slot devices. A child is either a plain fork, which inherits the parent's memory, or a
 * fresh execution of this program, which main sends to RunChildMode. Both report through their
 * exit code, which WaitChild collects.
 */
#include "CacheTestSupport.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "CVPlatform/Settings.h"
#include "CVPlatform/WinBase.h"
#include "support/TestEnvironment.h"

namespace cachetest {

int WaitChild(pid_t pid) {
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

pid_t StartChild(const std::function<int()>& body) {
  // Unflushed output would be copied into the child and could then be written twice.
  fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    int rc = 99;
    try {
      rc = body();
    } catch (...) {
      // An exception must end here, or the child would unwind into its copy of the parent's test
      // code.
      rc = 98;
    }
    // Skips the exit handlers and static destructors inherited from the parent.
    _exit(rc);
  }
  return pid;
}

int RunInChild(const std::function<int()>& body) { return WaitChild(StartChild(body)); }

int ExecChild(const std::string& mode, const std::vector<std::string>& args) {
  // The order matches what main reads: the prefix at index 2, the mode at 3 and its arguments from
  // 4.
  std::vector<std::string> argv = {"/proc/self/exe", "--cache-child", testsupport::NamePrefix(), mode};
  argv.insert(argv.end(), args.begin(), args.end());
  fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
    cargv.push_back(nullptr);
    execv(cargv[0], cargv.data());
    // Reached only when execv fails.
    _exit(97);
  }
  return WaitChild(pid);
}

RawView::RawView(const char* name, uint32_t size) : m_h(nullptr), m_p(nullptr) {
  m_h = OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, name);
  if (m_h) m_p = static_cast<uint8_t*>(MapViewOfFile(m_h, FILE_MAP_ALL_ACCESS, 0, 0, size));
}

RawView::~RawView() {
  if (m_p) UnmapViewOfFile(m_p);
  if (m_h) CloseHandle(m_h);
}

std::string SharedObjectPath(char kind, const char* name) {
  return "/dev/shm/" + testsupport::NamePrefix() + kind + "." + name;
}

bool MutexHeldElsewhere(const char* mutexName) {
  bool held = false;
  // A mutex belongs to a thread and can be taken again by its owner, so a wait on the calling
  // thread would succeed even while that thread holds it.
  std::thread probe([&] {
    HANDLE h = OpenMutexA(SYNCHRONIZE, FALSE, mutexName);
    if (!h) {
      held = false;
      return;
    }
    DWORD rv = WaitForSingleObject(h, 0);
    held = (rv == WAIT_TIMEOUT);
    // An abandoned mutex also passes to the waiter, so it needs releasing too.
    if (rv == WAIT_OBJECT_0 || rv == WAIT_ABANDONED) ReleaseMutex(h);
    CloseHandle(h);
  });
  probe.join();
  return held;
}

namespace {

// Works on a copy of the settings but counts into the opener, which must therefore outlive it.
// Release deletes the object.
class CFakeDevice : public ISlotDevice {
 public:
  CFakeDevice(const FakeDevice& d, FakeOpener& opener) : m_d(d), m_opener(opener) {}
  CVRV GetLabel(char* szLabel, uint32_t dwCapacity) override {
    if (m_d.labelRv) return m_d.labelRv;
    if (m_d.labelFillsBuffer) {
      std::memset(szLabel, 'L', dwCapacity);
      return 0;
    }
    // The terminator needs room too: a label of 32 characters fits a capacity of 33, not 32.
    if (m_d.label.size() + 1 > dwCapacity) return 0xE2000007;
    std::memcpy(szLabel, m_d.label.c_str(), m_d.label.size() + 1);
    return 0;
  }
  CVRV GetSN(char* szSerial, uint32_t dwCapacity) override {
    // Counted before the checks, so failed reads count as well.
    ++m_opener.serialReads;
    if (m_d.serialRv) return m_d.serialRv;
    if (m_d.serial.size() + 1 > dwCapacity) return 0xE2000007;
    std::memcpy(szSerial, m_d.serial.c_str(), m_d.serial.size() + 1);
    return 0;
  }
  void Release() override {
    ++m_opener.released;
    delete this;
  }

 private:
  FakeDevice m_d;
  FakeOpener& m_opener;
};

}  // namespace

CVRV FakeOpener::OpenDevice(const char* szDevName, ISlotDevice** ppDevice) {
  *ppDevice = nullptr;
  auto it = devices.find(szDevName);
  if (it == devices.end()) return 0xE2000101;
  if (it->second.openRv) return it->second.openRv;
  // Only successful opens count, so the number matches released once each device is given back.
  ++opened;
  *ppDevice = new CFakeDevice(it->second, *this);
  return 0;
}

}  // namespace cachetest

// Child mode: "--cache-child PREFIX MODE ARGS..." runs one step of a cross-process test in a fresh
// process image that shares the parent's name prefix; otherwise the tests run.
int main(int argc, char** argv) {
  // The run's own world (name prefix, registry, temporary folder) is made before anything opens a
  // shared object.
  const std::string& prefix = testsupport::NamePrefix();
  if (argc >= 4 && std::strcmp(argv[1], "--cache-child") == 0) {
    // Replaces this process's own prefix before any shared object is opened, so both processes
    // meet the same names.
    cvplatform::SetSetting("NamePrefix", argv[2]);
    std::vector<std::string> args(argv + 4, argv + argc);
    return cachetest::RunChildMode(argv[3], args);
  }
  if (cvplatform::GetSetting("NamePrefix") != prefix) return 95;
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}

/*
 * Runs the mailboxfs program as a child process and points a drive letter at the folder it mounts.
 * Start checks for /dev/fuse and the program, forks, then polls until the folder's file system is
 * FUSE, and only then sets the drive table. Stop ends the child, detaches a mount left behind and
 * clears the setting. m_pid is above zero only while a child has yet to be reaped.
 */
#include "integration/MailboxFsHarness.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include "CVPlatform/Settings.h"
#include "support/TestEnvironment.h"

namespace integration {
namespace {

constexpr long kFuseSuperMagic = 0x65735546;

std::string ProgramPath() {
  const char* bin = std::getenv("CSPP11_BIN");
  return std::string(bin != nullptr ? bin : ".") + "/mailboxfs";
}

// The folder exists before the mount, so a successful statfs is not enough; the file system type
// tells the two states apart.
bool Mounted(const std::string& folder) {
  struct statfs st {};
  return statfs(folder.c_str(), &st) == 0 && st.f_type == kFuseSuperMagic;
}

}  // namespace

std::string MailboxFsHarness::Unavailable() {
  const int fd = open("/dev/fuse", O_RDWR | O_CLOEXEC);
  if (fd < 0) return std::string("/dev/fuse cannot be opened (") + std::strerror(errno) + "): no FUSE mount here";
  close(fd);
  return std::string();
}

MailboxFsHarness::~MailboxFsHarness() { Stop(); }

MailboxFsHarness::StartResult MailboxFsHarness::Start(char letter, const std::vector<std::string>& args,
                                                      std::string* why) {
  *why = Unavailable();
  if (!why->empty()) return StartResult::Unavailable;
  if (access(ProgramPath().c_str(), X_OK) != 0) {
    *why = "the mailboxfs program is missing (" + ProgramPath() + "; libfuse3-dev comes with scripts/deps)";
    return StartResult::Failed;
  }
  m_letter = letter;
  m_folder = testsupport::RunFolder() + "/mailbox-" + std::string(1, letter);
  std::filesystem::create_directories(m_folder);
  std::vector<std::string> argv = {ProgramPath(), m_folder};
  argv.insert(argv.end(), args.begin(), args.end());
  const pid_t pid = fork();
  if (pid < 0) {
    *why = "fork failed";
    return StartResult::Failed;
  }
  if (pid == 0) {
    std::vector<char*> cargv;
    for (std::string& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    execv(cargv[0], cargv.data());
    _exit(127);
  }
  m_pid = pid;
  for (int i = 0; i < 200 && !Mounted(m_folder); ++i) {
    int status = 0;
    if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
      // waitpid returned the pid, so the child is already reaped; clearing m_pid keeps Stop from
      // signalling a number the system may reuse.
      m_pid = -1;
      *why = "mailboxfs ended before its file system was mounted (exit status " +
             std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1) + ")";
      return StartResult::Failed;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (!Mounted(m_folder)) {
    Stop();
    *why = "the mailbox file system did not appear within 10 s";
    return StartResult::Failed;
  }
  MapDrive("removable");
  return StartResult::Mounted;
}

void MailboxFsHarness::MapDrive(const char* flag) {
  // For letter E and folder /run/mailbox-E this gives E=/run/mailbox-E,removable.
  const std::string table = std::string(1, m_letter) + "=" + m_folder + "," + flag;
  cvplatform::SetSetting("DriveTable", table.c_str());
}

void MailboxFsHarness::Stop() {
  if (m_pid > 0) {
    kill(m_pid, SIGTERM);
    int status = 0;
    // 100 rounds of 50 ms give SIGTERM about 5 s to work before SIGKILL, which the child cannot
    // catch.
    for (int i = 0; i < 100; ++i) {
      if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
        m_pid = -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (m_pid > 0) {
      kill(m_pid, SIGKILL);
      waitpid(m_pid, &status, 0);
      m_pid = -1;
    }
  }
  // A killed child has no chance to unmount; MNT_DETACH takes the mount out of the tree even while
  // files on it are open.
  if (!m_folder.empty() && Mounted(m_folder)) umount2(m_folder.c_str(), MNT_DETACH);
  if (!m_folder.empty()) cvplatform::SetSetting("DriveTable", nullptr);
}

}  // namespace integration

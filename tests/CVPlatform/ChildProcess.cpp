#include "ChildProcess.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>

namespace childprocess {
namespace {

const char kChildFlag[] = "--cv-child";

std::map<std::string, Mode>& Modes() {
  static std::map<std::string, Mode> modes;
  return modes;
}

std::string SelfPath() {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return std::string();
  return std::string(buf, static_cast<size_t>(n));
}

}  // namespace

pid_t Fork(const std::function<int()>& fn) {
  pid_t pid = fork();
  if (pid == 0) {
    int rc = 99;
    try {
      rc = fn();
    } catch (...) {
    }
    _exit(rc);
  }
  return pid;
}

pid_t ExecThrough(const std::vector<std::string>& launcher, const std::string& mode,
                  const std::vector<std::string>& args, const std::vector<int>& keepFds,
                  const std::vector<std::pair<std::string, std::string>>& env) {
  std::string self = SelfPath();
  pid_t pid = fork();
  if (pid != 0) return pid;
  for (int fd : keepFds) {
    int flags = fcntl(fd, F_GETFD);
    if (flags >= 0) fcntl(fd, F_SETFD, flags & ~FD_CLOEXEC);
  }
  for (const auto& var : env) setenv(var.first.c_str(), var.second.c_str(), 1);
  std::vector<std::string> all = launcher;
  all.insert(all.end(), {self, kChildFlag, mode});
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  execv(argv[0], argv.data());
  _exit(98);
}

pid_t Exec(const std::string& mode, const std::vector<std::string>& args, const std::vector<int>& keepFds) {
  return ExecThrough({}, mode, args, keepFds, {});
}

int Wait(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

bool RegisterMode(const std::string& name, Mode fn) {
  Modes()[name] = fn;
  return true;
}

Pipe::Pipe() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) == 0) {
    readFd = fds[0];
    writeFd = fds[1];
  }
}

Pipe::~Pipe() {
  CloseRead();
  CloseWrite();
}

void Pipe::CloseRead() {
  if (readFd >= 0) close(readFd);
  readFd = -1;
}

void Pipe::CloseWrite() {
  if (writeFd >= 0) close(writeFd);
  writeFd = -1;
}

bool Pipe::WriteByte(char c) {
  for (;;) {
    ssize_t n = write(writeFd, &c, 1);
    if (n == 1) return true;
    if (n < 0 && errno == EINTR) continue;
    return false;
  }
}

bool Pipe::ReadByte(char& c) {
  for (;;) {
    ssize_t n = read(readFd, &c, 1);
    if (n == 1) return true;
    if (n < 0 && errno == EINTR) continue;
    return false;
  }
}

}  // namespace childprocess

// The test program, or one of its child modes when started with --cv-child MODE ARGS...
int main(int argc, char** argv) {
  if (argc >= 3 && std::strcmp(argv[1], childprocess::kChildFlag) == 0) {
    auto& modes = childprocess::Modes();
    auto it = modes.find(argv[2]);
    if (it == modes.end()) return 97;
    std::vector<std::string> args(argv + 3, argv + argc);
    return it->second(args);
  }
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}

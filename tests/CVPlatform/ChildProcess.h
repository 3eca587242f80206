#pragma once
// Real child processes for the cross-process tests: forked children that run a function, and
// executed children (this test program started again in a child mode).
#include <sys/types.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace childprocess {

// Forks; the child runs fn and exits with its result without running any exit handler.
pid_t Fork(const std::function<int()>& fn);

// Starts this program again in the named child mode with the arguments; fds listed in keepFds
// stay open in the child under the same numbers.
pid_t Exec(const std::string& mode, const std::vector<std::string>& args, const std::vector<int>& keepFds = {});

// The same, run through a launcher (such as setpriv with its options) with the variables of env
// set in the child's environment.
pid_t ExecThrough(const std::vector<std::string>& launcher, const std::string& mode,
                  const std::vector<std::string>& args, const std::vector<int>& keepFds,
                  const std::vector<std::pair<std::string, std::string>>& env);

// The exit code of a child, or 128 + the signal that ended it.
int Wait(pid_t pid);

// Registers a child mode of this program (from a static initialiser of a test file).
using Mode = int (*)(const std::vector<std::string>& args);
bool RegisterMode(const std::string& name, Mode fn);

// A pipe both ends of which close with the object.
struct Pipe {
  int readFd = -1;
  int writeFd = -1;
  Pipe();
  ~Pipe();
  void CloseRead();
  void CloseWrite();
  bool WriteByte(char c);
  bool ReadByte(char& c);  // false at end of file
};

}  // namespace childprocess

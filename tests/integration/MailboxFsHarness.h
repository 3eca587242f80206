#pragma once
// A mailbox token on a real file system: the mailboxfs program (FUSE) mounted on a folder of the
// run, with the drive table pointing a drive letter at it as a removable drive. Mounting needs
// /dev/fuse; Unavailable() says why a machine cannot, and the tests skip with that reason.
#include <sys/types.h>

#include <string>
#include <vector>

namespace integration {

class MailboxFsHarness {
 public:
  MailboxFsHarness() = default;
  ~MailboxFsHarness();
  MailboxFsHarness(const MailboxFsHarness&) = delete;
  MailboxFsHarness& operator=(const MailboxFsHarness&) = delete;

  static std::string Unavailable();

  // Mounts the token with the given mailboxfs arguments and maps `letter` to it.
  bool Start(char letter, const std::vector<std::string>& args, std::string* why);
  void Stop();

  const std::string& Folder() const { return m_folder; }
  std::string Drive() const { return std::string(1, m_letter) + ":"; }

 private:
  std::string m_folder;
  char m_letter = 'E';
  pid_t m_pid = -1;
};

}  // namespace integration

#define MAILBOXFS_START(harness, letter, args)                           \
  do {                                                                   \
    std::string why_;                                                    \
    if (!(harness).Start((letter), (args), &why_)) GTEST_SKIP() << why_; \
  } while (0)

#pragma once
// A mailbox token on a real file system: the mailboxfs program (FUSE) mounted on a folder of the
// run, with the drive table pointing a drive letter at it as a removable drive. Mounting needs
// /dev/fuse; Unavailable() says why a machine cannot, and the tests skip with that reason. Where
// /dev/fuse is there, a mount that does not come up (the program missing, ending early, or no file
// system within the time) is a failure of the test, never a skip.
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

  enum class StartResult { Mounted, Unavailable, Failed };
  // Mounts the token with the given mailboxfs arguments and maps `letter` to it as a removable
  // drive; otherwise *why says what is missing or what went wrong.
  StartResult Start(char letter, const std::vector<std::string>& args, std::string* why);
  // Maps the drive again with another flag of the drive table ("removable" or "fixed").
  void MapDrive(const char* flag);
  void Stop();

  const std::string& Folder() const { return m_folder; }
  std::string Drive() const { return std::string(1, m_letter) + ":"; }

 private:
  std::string m_folder;
  char m_letter = 'E';
  pid_t m_pid = -1;
};

}  // namespace integration

#define MAILBOXFS_START(harness, letter, args)                                                    \
  do {                                                                                            \
    std::string why_;                                                                             \
    const auto result_ = (harness).Start((letter), (args), &why_);                                \
    if (result_ == integration::MailboxFsHarness::StartResult::Unavailable) GTEST_SKIP() << why_; \
    ASSERT_EQ(result_, integration::MailboxFsHarness::StartResult::Mounted) << why_;              \
  } while (0)

// The dialogs for a person, on a pseudo-terminal that is the child's controlling terminal: the
// numbered choice, the PIN read without echo and verified on the simulated card (again after a
// wrong PIN), cancelling, the live progress line, the terminal's settings restored, and nothing
// ever read from the standard input that a pipeline feeds.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "CVCSPImpl/CSPEntry/ISafeUI.h"
#include "CVKeyMgr/Device/IDevice.h"
#include "CardOracle.h"
#include "SafeUITestSupport.h"

namespace {

// The exit code of a child whose dialog ended with result (-2 and up).
int ExitCodeOf(int result) { return result + 10; }

// One step of a conversation: wait until the output shows the text, then type the keys.
struct Step {
  std::string waitFor;
  std::string keys;
};

struct Conversation {
  std::string output;  // everything the child wrote to the terminal
  int exitCode = -1;
  bool complete = true;  // every awaited text appeared
};

// Feeds the child's standard input from a pipe holding pipelineInput, so that a dialog reading it
// would take those answers.
void FeedStandardInput(const std::string& pipelineInput) {
  int fds[2];
  if (pipe(fds) != 0) _exit(100);
  if (write(fds[1], pipelineInput.data(), pipelineInput.size()) != static_cast<ssize_t>(pipelineInput.size()))
    _exit(100);
  close(fds[1]);
  dup2(fds[0], STDIN_FILENO);
  close(fds[0]);
}

// Whether the controlling terminal has its echo and line editing back.
bool TerminalRestored() {
  const int fd = open("/dev/tty", O_RDWR | O_NOCTTY);
  struct termios t {};
  const bool ok = fd >= 0 && tcgetattr(fd, &t) == 0 && (t.c_lflag & ECHO) && (t.c_lflag & ICANON) && (t.c_lflag & ISIG);
  if (fd >= 0) close(fd);
  return ok;
}

// Runs dialog in a child whose controlling terminal is a new pseudo-terminal (in terminal mode,
// standard input a pipe of pipelineInput) and holds the conversation at the terminal. The child
// exits with ExitCodeOf(result), or 99 when the terminal was left changed.
Conversation RunOnTerminal(const std::function<int()>& dialog, const std::vector<Step>& steps,
                           const std::string& pipelineInput) {
  Conversation c;
  int master = -1;
  const pid_t child = forkpty(&master, nullptr, nullptr, nullptr);
  if (child < 0) {
    c.complete = false;
    return c;
  }
  if (child == 0) {
    unsetenv("CSPP11_SAFEUI_SCRIPT");
    FeedStandardInput(pipelineInput);
    const int result = dialog();
    _exit(TerminalRestored() ? ExitCodeOf(result) : 99);
  }
  auto readFor = [&](const std::string& text, size_t from, size_t* pFound) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
      const size_t pos = c.output.find(text, from);
      if (pos != std::string::npos) {
        *pFound = pos + text.size();
        return true;
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      struct pollfd p = {master, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      char buf[512];
      const ssize_t n = read(master, buf, sizeof buf);
      if (n <= 0) return false;  // the child closed the terminal
      c.output.append(buf, static_cast<size_t>(n));
    }
  };
  size_t at = 0;
  for (const Step& step : steps) {
    if (!readFor(step.waitFor, at, &at)) {
      c.complete = false;
      break;
    }
    if (!step.keys.empty() && write(master, step.keys.data(), step.keys.size()) < 0) c.complete = false;
  }
  size_t ignored = 0;
  readFor(std::string(1, '\0'), 0, &ignored);  // the rest of the output, until the child closes it
  // A child still waiting for input after the conversation has hung: it is stopped, not awaited.
  int status = 0;
  pid_t reaped = 0;
  for (int i = 0; i < 100 && (reaped = waitpid(child, &status, WNOHANG)) == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  if (reaped != child) {
    c.complete = false;
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
  }
  c.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  close(master);
  return c;
}

int TokenChoice() {
  SAFEUI_TOKEN_LIST tokens = safeuitest::TokenList({"Token A(0001)", "Token B(0002)", "Token C(0003)"});
  ISafeUI* pUI = safeuitest::Create(SAFEUI_KIND_SELECT_TOKEN, &tokens);
  if (!pUI) return 90;
  const int index = pUI->GetSelectedIndex();
  pUI->Release();
  return index;
}

int PinEntry() {
  devtest::PersonalisedCard card;
  if (card.createResult != CVR_OK) return 90;
  ISafeUI* pUI = safeuitest::Create(SAFEUI_KIND_PIN, static_cast<IDevice*>(card.device.get()));
  if (!pUI) return 90;
  const int result = pUI->DoModal();
  pUI->Release();
  return result;
}

TEST(SafeUITerminal, TokenChoiceIsANumberedChoiceAtTheTerminal) {
  struct Case {
    const char* name;
    std::vector<Step> steps;
    int result;
  };
  const Case cases[] = {
      {"a number out of range is asked again",
       {{"3) Token C(0003)", ""}, {"Number (1-3", "4\r"}, {"no choice \"4\"", ""}, {"Number (1-3", "2\r"}},
       1},
      {"backspace corrects the number",
       {{"Number (1-3",
         "1\x7f"
         "3\r"}},
       2},
      {"an empty line cancels", {{"Number (1-3", "\r"}}, SAFEUI_CANCELLED},
      {"Ctrl-C cancels", {{"Number (1-3", "\x03"}}, SAFEUI_CANCELLED},
  };
  for (const Case& k : cases) {
    // A dialog that read its standard input would take the first token.
    const Conversation c = RunOnTerminal(TokenChoice, k.steps, "1\n");
    EXPECT_TRUE(c.complete) << k.name << "\n" << c.output;
    EXPECT_EQ(ExitCodeOf(k.result), c.exitCode) << k.name << "\n" << c.output;
    EXPECT_NE(std::string::npos, c.output.find("1) Token A(0001)")) << c.output;
  }
}

FILETIME FileTime(unsigned long long ticks) {
  FILETIME ft;
  ft.dwLowDateTime = static_cast<DWORD>(ticks);
  ft.dwHighDateTime = static_cast<DWORD>(ticks >> 32);
  return ft;
}

// The container choice shows each container's certificates with their names, dates and usage.
TEST(SafeUITerminal, ContainerChoiceShowsTheCertificates) {
  const Conversation c = RunOnTerminal(
      [] {
        auto list = std::make_unique<SAFEUI_CONTAINER_LIST>();
        *list = {};
        list->dwCount = 2;
        std::strcpy(list->records[0].szName, "plain");
        SAFEUI_CONTAINER_RECORD& r = list->records[1];
        std::strcpy(r.szName, "with-cert");
        r.bHasExchangeCert = 1;
        std::strcpy(r.exchange.szSubjectCN, "Alice");
        std::strcpy(r.exchange.szIssuerCN, "Test CA");
        r.exchange.ftNotBefore = FileTime(133485408000000000ull);  // 2024-01-01
        r.exchange.ftNotAfter = FileTime(134432352000000000ull);   // 2027-01-01
        r.exchange.dwUsage = 2;
        ISafeUI* pUI = safeuitest::Create(SAFEUI_KIND_SELECT_CONTAINER, list.get());
        if (!pUI) return 90;
        const int index = pUI->SelectContainer();
        pUI->Release();
        return index;
      },
      {{"Number (1-2", "2\r"}}, "");
  EXPECT_TRUE(c.complete) << c.output;
  EXPECT_EQ(ExitCodeOf(1), c.exitCode) << c.output;
  EXPECT_NE(std::string::npos, c.output.find("1) plain")) << c.output;
  EXPECT_NE(std::string::npos, c.output.find("2) with-cert")) << c.output;
  EXPECT_NE(
      std::string::npos,
      c.output.find("exchange certificate of \"Alice\" from \"Test CA\", valid 2024-01-01 to 2027-01-01, usage 2"))
      << c.output;
}

TEST(SafeUITerminal, PinIsReadWithoutEchoAndAskedAgainAfterAWrongOne) {
  const Conversation c = RunOnTerminal(
      PinEntry, {{"PIN (3 tries left): ", "00000000\r"}, {"Wrong PIN.", ""}, {"PIN (2 tries left): ", "12345678\r"}},
      "12345678\n");
  EXPECT_TRUE(c.complete) << c.output;
  EXPECT_EQ(ExitCodeOf(SAFEUI_OK), c.exitCode) << c.output;
  EXPECT_NE(std::string::npos, c.output.find("User PIN of \"")) << c.output;
  // Nothing follows a prompt on its line: neither the PIN nor a mask.
  size_t prompts = 0;
  const std::string prompt = "tries left): ";
  for (size_t pos = c.output.find(prompt); pos != std::string::npos; pos = c.output.find(prompt, pos + 1)) {
    ++prompts;
    const size_t end = c.output.find_first_of("\r\n", pos);
    EXPECT_EQ(prompt, c.output.substr(pos, end - pos)) << c.output;
  }
  EXPECT_EQ(2u, prompts) << c.output;
}

TEST(SafeUITerminal, PinEntryCancels) {
  for (const char* keys : {"\x03", "\x04", "\r", "12\x15\r"}) {
    const Conversation c = RunOnTerminal(PinEntry, {{"PIN (3 tries left): ", keys}, {"Cancelled.", ""}}, "");
    EXPECT_TRUE(c.complete) << c.output;
    EXPECT_EQ(ExitCodeOf(SAFEUI_CANCELLED), c.exitCode) << c.output;
  }
}

TEST(SafeUITerminal, ProgressIsALiveLineOnStandardError) {
  const Conversation c = RunOnTerminal(
      [] {
        ISafeUI* pUI = safeuitest::Create(SAFEUI_KIND_GENKEY_PROGRESS, nullptr);
        if (!pUI) return 90;
        HCRYPTKEY hKey = 0;
        const DWORD rv = pUI->RunWithProgress(
            [](IContainer*, DWORD, DWORD, HCRYPTKEY* phKey) -> DWORD {
              std::this_thread::sleep_for(std::chrono::milliseconds(700));
              *phKey = 0x77;
              return 0;
            },
            nullptr, 513, 1, &hKey);
        pUI->Release();
        return rv == 0 && hKey == 0x77 ? 0 : 1;
      },
      {{"done in", ""}}, "");
  EXPECT_TRUE(c.complete) << c.output;
  EXPECT_EQ(ExitCodeOf(0), c.exitCode) << c.output;
  const std::string line = "\rGenerating the 1024-bit RSA exchange key pair on the token ";
  size_t redraws = 0;
  for (size_t pos = c.output.find(line); pos != std::string::npos; pos = c.output.find(line, pos + 1)) ++redraws;
  EXPECT_GE(redraws, 3u) << c.output;
}

// Without a controlling terminal nothing is asked: the dialog ends with nothing chosen at once and
// leaves standard input alone.
TEST(SafeUITerminal, WithoutATerminalNothingIsAsked) {
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    setsid();  // a new session has no controlling terminal
    unsetenv("CSPP11_SAFEUI_SCRIPT");
    FeedStandardInput("1\n");
    const int result = TokenChoice();
    char c = 0;
    const bool inputLeft = read(STDIN_FILENO, &c, 1) == 1 && c == '1';
    _exit(inputLeft ? ExitCodeOf(result) : 98);
  }
  int status = 0;
  ASSERT_EQ(child, waitpid(child, &status, 0));
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(ExitCodeOf(SAFEUI_NONE), WEXITSTATUS(status));
}

}  // namespace

/*
 * Builds a disposable PC/SC stack out of child processes and tears it down again. Start() writes a
 * reader configuration with freshly picked ports, launches pcscd on it, launches one simulator per
 * card, then polls through the PC/SC client until each card is listed. Each child is forked by
 * Spawn(), and its pid is kept in the harness so that Terminate() can end and reap it; a pid of -1
 * means there is nothing to end. The remove, insert and restart calls work on those stored pids
 * and ports, so they need an earlier successful Start(). Two process-wide atomics record whether
 * harnesses are running or were started.
 */
#include "integration/PcscHarness.h"

#include <PCSC/winscard.h>
#include <PCSC/wintypes.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

#include "support/TestEnvironment.h"

namespace integration {
namespace {

const char kVpcdDriver[] = "/usr/lib/pcsc/drivers/serial/libifdvpcd.so";
// Goes into the configuration as FRIENDLYNAME and into ReaderName(); the two must agree, or
// WaitForCard() polls for a reader that never appears.
const char kReaderName[] = "Calvorin SmartCard Reader";

// Returns the first executable match as a full path, which Spawn() needs because execv does not
// search PATH. An empty result means not found.
std::string Which(const char* program) {
  const char* path = std::getenv("PATH");
  std::string all = path ? path : "/usr/sbin:/usr/bin:/sbin:/bin";
  size_t start = 0;
  while (start <= all.size()) {
    size_t end = all.find(':', start);
    if (end == std::string::npos) end = all.size();
    std::string candidate = all.substr(start, end - start) + "/" + program;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  // The sbin folders are tried even when PATH leaves them out, as the PATH of an ordinary account
  // often does.
  for (const char* dir : {"/usr/sbin/", "/sbin/"}) {
    std::string candidate = std::string(dir) + program;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::string();
}

// Empty when CSPP11_BIN is unset; the access() check in Unavailable() then fails and reports the
// program as missing.
std::string SimulatorPath() {
  const char* bin = std::getenv("CSPP11_BIN");
  return bin ? std::string(bin) + "/tokensim" : std::string();
}

// Tests by binding and closing at once, so the answer holds only for that moment and the port is
// not reserved.
bool PortFree(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  const bool ok = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
  close(fd);
  return ok;
}

// A pair of free ports (vpcd listens on PORT and PORT + 1): ask the kernel for one, check the next.
uint16_t FreePortPair() {
  for (int attempt = 0; attempt < 200; ++attempt) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    socklen_t len = sizeof(a);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      if (fd >= 0) close(fd);
      continue;
    }
    // The probe socket has to be closed first, or PortFree() would find the port taken by this
    // very function.
    close(fd);
    uint16_t port = ntohs(a.sin_port);
    // Rounds down to an even port: 40001 becomes 40000 and the pair is 40000 and 40001. An even
    // port is at most 65534, so adding 1 cannot overflow.
    if (port & 1) --port;
    if (port > 1024 && PortFree(port) && PortFree(static_cast<uint16_t>(port + 1))) return port;
  }
  return 0;
}

// Returns the child's pid, or -1 when fork fails. A failed execv is not visible here: the child
// ends with status 127, which the callers notice through waitpid.
pid_t Spawn(const std::vector<std::string>& argv, const std::string& output) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    // Appending keeps the earlier output when a restarted process writes to the same log.
    int fd = open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd >= 0) {
      dup2(fd, 1);
      dup2(fd, 2);
      close(fd);
    }
    // Never inherit the test's blocked signals or ignored dispositions into the stack.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execv(args[0], args.data());
    // _exit skips the exit handlers and stdio buffers copied from the test program, which must not
    // run or be flushed twice.
    _exit(127);
  }
  return pid;
}

void SleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

std::atomic<int> g_running{0};
std::atomic<bool> g_started{false};

}  // namespace

PcscHarness::~PcscHarness() { Stop(); }

// Checks stop at the first missing prerequisite, so the reason names one problem at a time.
std::string PcscHarness::Unavailable() {
  if (geteuid() != 0)
    return "the private pcscd needs root (it runs in its own mount namespace, unshare -m); not root, so the PC/SC "
           "integration test is skipped";
  if (Which("pcscd").empty()) return "pcscd is not installed (scripts/deps installs it)";
  if (Which("unshare").empty()) return "unshare is not installed (util-linux)";
  if (access(kVpcdDriver, R_OK) != 0) return std::string("the vpcd driver is missing: ") + kVpcdDriver;
  if (access(SimulatorPath().c_str(), X_OK) != 0)
    return "the tokensim program is missing (CSPP11_BIN=" + SimulatorPath() + ")";
  return std::string();
}

bool PcscHarness::MustRun() {
  const char* ci = std::getenv("CI");
  if (ci && std::strcmp(ci, "true") == 0) return true;
  return Unavailable().empty();
}

int PcscHarness::Running() { return g_running.load(); }

// Reads and clears in one atomic step, so one start is reported once.
bool PcscHarness::TakeStartedFlag() { return g_started.exchange(false); }

// pcsc-lite appends the reader and slot numbers to the configured name. Card 1 gives 1 / 2 = 0 and
// an odd slot, so its name ends in "Reader 0 00 01".
std::string PcscHarness::ReaderName(size_t card) const {
  return std::string(kReaderName) + " " + std::to_string(card / 2) + (card % 2 ? " 00 01" : " 00 00");
}

bool PcscHarness::Start(const std::vector<SimulatedCard>& cards, std::string* why) {
  Stop();
  const std::string reason = Unavailable();
  // The comma expression stores the reason and then yields false; the other error returns use the
  // same form.
  if (!reason.empty()) return *why = reason, false;
  if (cards.empty()) return *why = "no card to simulate", false;
  // The vpcd driver keeps its connections by slot number alone, so a second reader entry in the
  // same pcscd would share the slots of the first: one reader, two cards at most.
  if (cards.size() > 2) return *why = "the harness simulates at most two cards (one vpcd reader, two slots)", false;

  // One socket folder per test program: pcsc-lite's client keeps the socket name it saw first.
  m_folder = testsupport::RunFolder() + "/pcsc";
  m_socketFolder = m_folder + "/run";
  m_socket = m_socketFolder + "/pcscd.comm";
  mkdir(m_folder.c_str(), 0755);
  mkdir(m_socketFolder.c_str(), 0755);
  setenv("PCSCLITE_CSOCK_NAME", m_socket.c_str(), 1);

  // The run number goes into the configuration, default image and log names, so a later Start() in
  // this program does not read the log of an earlier one.
  static int run = 0;
  const std::string tag = std::to_string(++run);
  m_conf = m_folder + "/reader-" + tag + ".conf";
  std::ofstream conf(m_conf);
  m_cards.clear();
  for (size_t i = 0; i < cards.size(); ++i) {
    Card c;
    c.request = cards[i];
    c.image = cards[i].image.empty() ? m_folder + "/card-" + tag + "-" + std::to_string(i) + ".img" : cards[i].image;
    c.log = m_folder + "/apdu-" + tag + "-" + std::to_string(i) + ".log";
    // An even card opens a reader entry and picks the port pair; the odd card after it takes the
    // second port. With port 40000 the entry carries 0x9C40, card 0 connects to 40000 and card 1
    // to 40001.
    if (i % 2 == 0) {
      c.port = FreePortPair();
      if (!c.port) return *why = "no free pair of TCP ports for vpcd", false;
      char hex[16];
      snprintf(hex, sizeof(hex), "0x%X", c.port);
      conf << "FRIENDLYNAME \"" << kReaderName << " " << i / 2 << "\"\n"
           << "DEVICENAME   /dev/null:" << hex << "\n"
           << "LIBPATH      " << kVpcdDriver << "\n"
           << "CHANNELID    " << hex << "\n\n";
    } else {
      c.port = static_cast<uint16_t>(m_cards.back().port + 1);
    }
    m_cards.push_back(c);
  }
  // Closing flushes the file, which must be complete before pcscd reads it.
  conf.close();
  if (!StartPcscd(why)) return Stop(), false;
  for (auto& c : m_cards)
    if (!StartSimulator(c, why)) return Stop(), false;
  for (size_t i = 0; i < m_cards.size(); ++i) {
    if (!WaitForCard(i, true)) {
      *why = "pcsc-lite did not list the card in \"" + ReaderName(i) + "\" within 10 s (see " + m_folder + ")";
      Stop();
      return false;
    }
  }
  // Set only after full success, because Stop() lowers g_running only when this is true; a failed
  // start therefore leaves the count alone.
  m_running = true;
  ++g_running;
  g_started = true;
  return true;
}

bool PcscHarness::StartPcscd(std::string* why) {
  // StartPcscd() takes the existence of the socket file as the sign of readiness, so a file left
  // by an earlier run would end the wait too soon.
  unlink(m_socket.c_str());
  unlink((m_socketFolder + "/pcscd.pid").c_str());
  // In a private mount namespace the run folder stands in for pcscd's socket folder.
  const std::string script = "mkdir -p /run/pcscd && mount --bind \"$0\" /run/pcscd && exec \"$1\" -f -c \"$2\"";
  // The arguments after the script become $0, $1 and $2: socket folder, pcscd and configuration.
  // unshare and the shell both exec their successor, so the stored pid ends up being pcscd itself
  // and Terminate() signals it directly.
  m_pcscd = Spawn({Which("unshare"), "-m", "/bin/sh", "-c", script, m_socketFolder, Which("pcscd"), m_conf},
                  m_folder + "/pcscd.log");
  if (m_pcscd < 0) return *why = "cannot start pcscd", false;
  for (int i = 0; i < 200; ++i) {
    struct stat st;
    if (stat(m_socket.c_str(), &st) == 0) return true;
    int status;
    if (waitpid(m_pcscd, &status, WNOHANG) == m_pcscd) {
      // waitpid has reaped the child, so its pid may be reused and must not be signalled later.
      m_pcscd = -1;
      return *why = "pcscd ended at once (unshare -m refused? see " + m_folder + "/pcscd.log)", false;
    }
    SleepMs(25);
  }
  return *why = "pcscd made no socket within 5 s (see " + m_folder + "/pcscd.log)", false;
}

bool PcscHarness::StartSimulator(Card& c, std::string* why) {
  std::vector<std::string> argv = {SimulatorPath(), "--port", std::to_string(c.port), "--image", c.image,
                                   "--log",         c.log};
  argv.insert(argv.end(), c.request.args.begin(), c.request.args.end());
  c.pid = Spawn(argv, c.log + ".err");
  if (c.pid < 0) return *why = "cannot start tokensim", false;
  // A short pause catches a simulator that ends immediately, for example over a bad argument. One
  // that ends later shows up as a timeout in WaitForCard().
  SleepMs(20);
  int status;
  if (waitpid(c.pid, &status, WNOHANG) == c.pid) {
    c.pid = -1;
    std::ifstream err(c.log + ".err");
    std::string text((std::istreambuf_iterator<char>(err)), std::istreambuf_iterator<char>());
    return *why = "tokensim ended at once: " + text, false;
  }
  return true;
}

// False means the state could not be learned: no service, or an unknown reader. *present is then
// left untouched. A new context per call lets polling continue across a pcscd restart.
bool PcscHarness::ReaderListed(const std::string& reader, bool* present) const {
  SCARDCONTEXT ctx = 0;
  if (SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &ctx) != SCARD_S_SUCCESS) return false;
  SCARD_READERSTATE state{};
  state.szReader = reader.c_str();
  state.dwCurrentState = SCARD_STATE_UNAWARE;
  // With a timeout of 0 and the state given as unaware, the call reports the current state at once
  // instead of waiting for a change.
  const LONG rv = SCardGetStatusChange(ctx, 0, &state, 1);
  SCardReleaseContext(ctx);
  if (rv != SCARD_S_SUCCESS || (state.dwEventState & SCARD_STATE_UNKNOWN)) return false;
  *present = (state.dwEventState & SCARD_STATE_PRESENT) != 0;
  return true;
}

// The comparison is textual, so the prefix must use the log's letter case. A log that cannot be
// opened counts as 0.
size_t PcscHarness::CountCommands(size_t card, const char* prefix) const {
  std::ifstream in(ApduLogPath(card));
  const std::string command = std::string("> ") + prefix;
  size_t n = 0;
  for (std::string line; std::getline(in, line);)
    if (line.compare(0, command.size(), command) == 0) ++n;
  return n;
}

std::vector<std::string> PcscHarness::LoggedCommands(size_t card) const {
  std::ifstream in(ApduLogPath(card));
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);)
    if (line.compare(0, 2, "> ") == 0) lines.push_back(line.substr(2));
  return lines;
}

// Reads hex pairs up to a '[' and then a decimal count. "0020[8]" gives 00 20 plus eight zero
// bytes, ten in all, with *pbWithheld true.
std::vector<uint8_t> PcscHarness::ParseLoggedCommand(const std::string& line, bool* pbWithheld) {
  std::vector<uint8_t> b;
  size_t i = 0;
  for (; i + 1 < line.size() && line[i] != '['; i += 2)
    b.push_back(static_cast<uint8_t>(std::stoi(line.substr(i, 2), nullptr, 16)));
  *pbWithheld = i < line.size() && line[i] == '[';
  if (*pbWithheld) b.resize(b.size() + std::stoul(line.substr(i + 1)), 0);
  return b;
}

// Asks at least once, even with a timeout of 0. A reader that is not listed satisfies neither
// wait, so waiting for absence still needs the reader itself to be there.
bool PcscHarness::WaitForCard(size_t card, bool present, int timeoutMs) const {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  do {
    bool now = false;
    if (ReaderListed(ReaderName(card), &now) && now == present) return true;
    SleepMs(50);
  } while (std::chrono::steady_clock::now() < until);
  return false;
}

// True says only that the signal was sent; WaitForCard() tells when pcsc-lite has noticed. The pid
// check matters because kill with -1 would signal every process it may reach. The index must be
// below CardCount().
bool PcscHarness::RemoveCard(size_t card) { return m_cards[card].pid > 0 && kill(m_cards[card].pid, SIGUSR1) == 0; }
bool PcscHarness::InsertCard(size_t card) { return m_cards[card].pid > 0 && kill(m_cards[card].pid, SIGUSR2) == 0; }

// Reuses the card's port, image and log. It returns once the simulator is running, so the caller
// still has to wait for the card to be listed.
bool PcscHarness::RestartSimulator(size_t card, std::string* why) {
  Terminate(m_cards[card].pid);
  // Let pcsc-lite see the card go, so that a wait for its return does not meet the old state.
  if (!WaitForCard(card, false, 5000)) return *why = "pcsc-lite still lists the card of a stopped simulator", false;
  return StartSimulator(m_cards[card], why);
}

// The configuration and ports stay the same, which lets the running simulators find the new pcscd.
// Success means the socket exists, not that the cards are back.
bool PcscHarness::RestartPcscd(std::string* why) {
  Terminate(m_pcscd);
  return StartPcscd(why);
}

// Allows about 2 s (100 polls of 20 ms) after SIGTERM, then kills and reaps. The pid is taken by
// reference and reset to -1, so a repeated call does nothing.
void PcscHarness::Terminate(pid_t& pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  for (int i = 0; i < 100; ++i) {
    int status;
    if (waitpid(pid, &status, WNOHANG) == pid) {
      pid = -1;
      return;
    }
    SleepMs(20);
  }
  kill(pid, SIGKILL);
  int status;
  waitpid(pid, &status, 0);
  pid = -1;
}

// May be called repeatedly or after a partial start. m_cards is kept, so image and log paths
// remain readable until the next Start().
void PcscHarness::Stop() {
  for (auto& c : m_cards) Terminate(c.pid);
  Terminate(m_pcscd);
  if (m_running) --g_running;
  m_running = false;
}

}  // namespace integration

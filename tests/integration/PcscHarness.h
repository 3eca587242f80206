#pragma once
// A private PC/SC stack for integration tests: pcscd in the foreground with virtual readers of
// vsmartcard-vpcd, and one token simulator (the tokensim program) per card.
//
// As root, pcscd runs inside its own mount namespace (unshare -m) where a folder of this test
// program is mounted on pcscd's socket folder, so parallel runs and a system pcscd never meet; the
// clients of this process (and its children) reach it through PCSCLITE_CSOCK_NAME, which Start()
// sets. Without root the stack cannot be isolated: Start() fails with a reason. Whether the test
// then skips or fails is MustRun()'s answer: under CI=true, or whenever the stack's prerequisites
// are all here, a harness that does not start is a failure, so that the real-stack tests cannot
// vanish as skips (PCSC_HARNESS_START and PCSC_HARNESS_NOT_STARTED do this).
//
// One harness runs at a time in a test program (pcsc-lite's client keeps the first socket name it
// sees, so every harness of a program uses the same socket folder).
//
// At most two cards: vpcd tells its connections apart by slot number only, so one pcscd carries one
// vpcd reader. Card i sits in reader i / 2, slot i % 2: "Calvorin SmartCard Reader <i/2> 00 00" or
// "... 00 01";
// the supported-device pattern of the device layer matches these names. Ports are picked free per
// run. Stop() (and the destructor) ends only the processes this harness started.
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace integration {

// A card of the harness. Examples of args: {"--personalise", "SOPIN:USERPIN"} for a card that holds
// the application DF01 as the host's application creation leaves it; {"--t0"} for T=0 answers
// (61 xx, 6C xx); {"--fault", "sw,match=80CA0200,sw=6985"} for a scripted status word; see
// tools/tokensim/vpcd/TokensimMain.cpp for all options.
struct SimulatedCard {
  std::string image;              // card image file; empty: a file in the run folder, made fresh
  std::vector<std::string> args;  // more tokensim arguments
};

class PcscHarness {
 public:
  PcscHarness() = default;
  ~PcscHarness();
  PcscHarness(const PcscHarness&) = delete;
  PcscHarness& operator=(const PcscHarness&) = delete;

  // Why this machine cannot run the stack, or empty when it can.
  static std::string Unavailable();
  // True when a harness that does not start must fail the test rather than skip it: CI=true is
  // set, or every prerequisite of the stack is present (Unavailable() is empty).
  static bool MustRun();

  // Harnesses of this process that are running now, and whether one was started since the last
  // call (the real-stack test count of the integration program reads both).
  static int Running();
  static bool TakeStartedFlag();

  // Starts pcscd and the simulators and waits until pcsc-lite lists every card (10 s at most).
  bool Start(const std::vector<SimulatedCard>& cards, std::string* why);
  void Stop();

  size_t CardCount() const { return m_cards.size(); }
  std::string ReaderName(size_t card) const;
  const std::string& ImagePath(size_t card) const { return m_cards[card].image; }
  // The simulator's exchange log: lines "> command" and "< answer" in hex.
  const std::string& ApduLogPath(size_t card) const { return m_cards[card].log; }
  // How many commands of that log start with the hex `prefix` (for example "0420").
  size_t CountCommands(size_t card, const char* prefix) const;
  // The commands of that log so far, in order (hex text, without the "> ").
  std::vector<std::string> LoggedCommands(size_t card) const;
  // A logged command back to bytes. The log withholds the part of a command that carries a secret
  // ("[n]" for n bytes): that part becomes n zero bytes, and *pbWithheld says whether it was there.
  static std::vector<uint8_t> ParseLoggedCommand(const std::string& line, bool* pbWithheld);
  const std::string& SocketPath() const { return m_socket; }

  // Polls pcsc-lite until the reader of `card` shows the card present (or absent).
  bool WaitForCard(size_t card, bool present, int timeoutMs = 10000) const;

  // Takes the card out of its reader and puts it back (the simulator disconnects and reconnects).
  bool RemoveCard(size_t card);
  bool InsertCard(size_t card);
  // Ends and restarts one simulator, keeping its card image.
  bool RestartSimulator(size_t card, std::string* why);
  // Ends pcscd and starts it again; the simulators reconnect by themselves.
  bool RestartPcscd(std::string* why);

 private:
  struct Card {
    SimulatedCard request;
    std::string image, log;
    uint16_t port = 0;
    pid_t pid = -1;
  };
  bool StartPcscd(std::string* why);
  bool StartSimulator(Card& card, std::string* why);
  bool ReaderListed(const std::string& reader, bool* present) const;
  static void Terminate(pid_t& pid);

  std::vector<Card> m_cards;
  std::string m_folder, m_conf, m_socketFolder, m_socket;
  pid_t m_pcscd = -1;
  bool m_running = false;
};

}  // namespace integration

// Ends the test for a harness that did not start: a failure with the reason when the stack must
// run here (PcscHarness::MustRun), else a skip with the reason.
#define PCSC_HARNESS_NOT_STARTED(why)                               \
  do {                                                              \
    if (integration::PcscHarness::MustRun())                        \
      FAIL() << "the private PC/SC stack did not start: " << (why); \
    else                                                            \
      GTEST_SKIP() << (why);                                        \
  } while (0)

// Starts `harness` with `cards`, or ends the test as PCSC_HARNESS_NOT_STARTED says.
#define PCSC_HARNESS_START(harness, cards)                                \
  do {                                                                    \
    std::string why_;                                                     \
    if (!(harness).Start((cards), &why_)) PCSC_HARNESS_NOT_STARTED(why_); \
  } while (0)

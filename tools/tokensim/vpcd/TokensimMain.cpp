// tokensim: the simulated token as a card in the virtual reader of vsmartcard-vpcd.
//
//   tokensim [--image FILE] [--host HOST] [--port PORT] [--log FILE] [--t0] [--lenient] [--fill-ff]
//            [--no-mf] [--drop-session-keys] [--keep-d] [--serial HEX] [--label TEXT]
//            [--capacity BYTES] [--reinsert-ms MS] [--personalise SOPIN:USERPIN[:SOTRIES:USERTRIES]]
//            [--fault KIND[,match=HEX][,nth=N][,sw=XXXX][,count=N]]...
//
// A new image (or a card without one) is made as manufactured, or with --personalise as the host's
// application creation leaves it (line keys from the settings: CSPP11_CONFIG over the defaults).
// --keep-d makes a card whose key-pair export keeps the private exponent (part 1 answers 6A 86).
//
// KIND is sw, short, long, endless61, reset or remove. SIGUSR1 removes the card (closes the
// connection), SIGUSR2 inserts it again; SIGTERM and SIGINT end the program.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "engine/CardEngine.h"
#include "engine/CommandLog.h"
#include "vpcd/VpcdClient.h"

namespace {

// The signal handler sets these flags and Run receives them. They are atomic because a handler can
// interrupt the program at any point and may do little more than such a store.
std::atomic<bool> g_stop{false};
std::atomic<bool> g_remove{false};
std::atomic<bool> g_insert{false};

void OnSignal(int sig) {
  if (sig == SIGUSR1)
    g_remove = true;
  else if (sig == SIGUSR2)
    g_insert = true;
  else
    g_stop = true;
}

// Two digits make one byte, so "80CA" gives 80 CA. An odd length fails, and so does "8G", where
// strtoul stops before the G. Empty text succeeds with no bytes.
bool ParseHex(const std::string& text, std::vector<uint8_t>& out) {
  out.clear();
  if (text.size() % 2) return false;
  for (size_t i = 0; i < text.size(); i += 2) {
    char* end = nullptr;
    const std::string byte = text.substr(i, 2);
    unsigned long v = strtoul(byte.c_str(), &end, 16);
    if (*end) return false;
    out.push_back(static_cast<uint8_t>(v));
  }
  return true;
}

bool ParseFault(const std::string& text, tokensim::Fault& f) {
  using tokensim::FaultKind;
  size_t comma = text.find(',');
  // Without a comma, find gives npos and substr takes the whole text, so a bare kind is valid and
  // the loop below is skipped.
  const std::string kind = text.substr(0, comma);
  if (kind == "sw")
    f.kind = FaultKind::StatusWord;
  else if (kind == "short")
    f.kind = FaultKind::ShortAnswer;
  else if (kind == "long")
    f.kind = FaultKind::LongAnswer;
  else if (kind == "endless61")
    f.kind = FaultKind::Endless61;
  else if (kind == "reset")
    f.kind = FaultKind::ResetBefore;
  else if (kind == "remove")
    f.kind = FaultKind::Remove;
  else
    return false;
  // Each turn takes the item between two commas. In "sw,match=80CA,nth=2" the first item runs from
  // 3 to 12 and the next starts at 14. Fields that aren't named keep the defaults of Fault, and an
  // unknown name or an item without '=' refuses the whole option.
  while (comma != std::string::npos) {
    const size_t next = text.find(',', comma + 1);
    const std::string item = text.substr(comma + 1, next == std::string::npos ? std::string::npos : next - comma - 1);
    const size_t eq = item.find('=');
    if (eq == std::string::npos) return false;
    const std::string key = item.substr(0, eq), value = item.substr(eq + 1);
    char* end = nullptr;
    if (key == "match") {
      if (!ParseHex(value, f.match)) return false;
    } else if (key == "nth") {
      f.nth = static_cast<uint32_t>(strtoul(value.c_str(), &end, 10));
      // Counting starts at 1. The zero test also refuses an empty value, which strtoul turns into
      // 0 without complaint.
      if (*end || f.nth == 0) return false;
    } else if (key == "sw") {
      f.sw = static_cast<uint16_t>(strtoul(value.c_str(), &end, 16));
      if (*end) return false;
    } else if (key == "count") {
      f.count = static_cast<uint32_t>(strtoul(value.c_str(), &end, 10));
      if (*end) return false;
    } else {
      return false;
    }
    comma = next;
  }
  return true;
}

// SOPIN:USERPIN[:SOTRIES:USERTRIES]
bool ParsePersonalisation(const std::string& text, tokensim::CardOptions& o) {
  std::vector<std::string> parts;
  size_t start = 0;
  // The part after the last colon is pushed before the loop ends, so a trailing colon adds an
  // empty part: "A:B:" gives three parts and is refused. As the colon separates, a PIN can't
  // contain one.
  for (;;) {
    const size_t colon = text.find(':', start);
    parts.push_back(text.substr(start, colon == std::string::npos ? std::string::npos : colon - start));
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  if ((parts.size() != 2 && parts.size() != 4) || parts[0].empty() || parts[1].empty()) return false;
  o.soPin = parts[0];
  o.userPin = parts[1];
  if (parts.size() == 4) {
    // atoi gives 0 for text that is no number, which the lower bound then refuses. The try counts
    // are accepted from 1 to 15.
    const int so = atoi(parts[2].c_str()), user = atoi(parts[3].c_str());
    if (so < 1 || so > 15 || user < 1 || user > 15) return false;
    o.soTries = static_cast<uint8_t>(so);
    o.userTries = static_cast<uint8_t>(user);
  }
  return true;
}

// Returns the exit status for a bad command line, so that callers can print and leave in one
// statement.
int Usage() {
  fprintf(stderr,
          "usage: tokensim [--image FILE] [--host HOST] [--port PORT] [--log FILE] [--t0] [--lenient]\n"
          "                [--fill-ff] [--no-mf] [--drop-session-keys] [--keep-d] [--serial HEX]\n"
          "                [--label TEXT] [--capacity BYTES] [--reinsert-ms MS]\n"
          "                [--personalise SOPIN:USERPIN[:SOTRIES:USERTRIES]]\n"
          "                [--fault KIND[,match=HEX][,nth=N][,sw=XXXX][,count=N]]...\n"
          "KIND: sw short long endless61 reset remove\n");
  return 2;
}

}  // namespace

// Reads the options, makes or opens the card, adds the faults and opens the log before the client
// runs. The exit status is 2 for bad usage, 1 when the card or log can't be opened and 0 once Run
// has returned.
int main(int argc, char** argv) {
  tokensim::CardOptions options;
  std::string image, host = "127.0.0.1", logPath;
  unsigned long port = 35963;
  int reinsertMs = 0;
  std::vector<tokensim::Fault> faults;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Takes the argument after the option and moves i past it. In the chain below it stands behind
    // the name test, so only a matching option consumes a value. When none is left it returns
    // false, and the chain falls through to Usage.
    auto value = [&](std::string& out) {
      if (i + 1 >= argc) return false;
      out = argv[++i];
      return true;
    };
    std::string v;
    if (arg == "--t0")
      options.t0Mode = true;
    else if (arg == "--lenient")
      options.strict = false;
    else if (arg == "--fill-ff")
      options.fillFF = true;
    else if (arg == "--no-mf")
      options.noMasterFile = true;
    else if (arg == "--drop-session-keys")
      options.keepSessionKeysOnReset = false;
    else if (arg == "--keep-d")
      options.exportKeepsD = true;
    else if (arg == "--image" && value(image))
      continue;
    else if (arg == "--host" && value(host))
      continue;
    else if (arg == "--log" && value(logPath))
      continue;
    else if (arg == "--label" && value(options.label))
      continue;
    else if (arg == "--port" && value(v)) {
      // Base 0 also accepts hexadecimal, such as 0x8C7B for 35963. Text that is no number gives 0
      // and is refused, and the upper bound lets the later cast to 16 bits keep the value.
      port = strtoul(v.c_str(), nullptr, 0);
      if (port == 0 || port > 65535) return Usage();
    } else if (arg == "--serial" && value(v)) {
      // The serial is 8 or 16 bytes, so 16 or 32 hex digits.
      if (!ParseHex(v, options.serial) || (options.serial.size() != 8 && options.serial.size() != 16)) return Usage();
    } else if (arg == "--capacity" && value(v)) {
      options.capacity = static_cast<uint32_t>(strtoul(v.c_str(), nullptr, 0));
    } else if (arg == "--personalise" && value(v)) {
      if (!ParsePersonalisation(v, options)) return Usage();
    } else if (arg == "--reinsert-ms" && value(v)) {
      reinsertMs = atoi(v.c_str());
    } else if (arg == "--fault" && value(v)) {
      tokensim::Fault f;
      if (!ParseFault(v, f)) {
        fprintf(stderr, "tokensim: bad fault \"%s\"\n", v.c_str());
        return Usage();
      }
      // The option may be repeated; the faults wait here in order because the card doesn't exist
      // yet.
      faults.push_back(f);
    } else {
      return Usage();
    }
  }

  std::unique_ptr<tokensim::CardEngine> card;
  // Without --image the card is constructed directly and reports trouble through LastError. Open
  // returns null instead and fills the error string.
  if (image.empty()) {
    card = std::make_unique<tokensim::CardEngine>(options);
    if (!card->LastError().empty()) {
      fprintf(stderr, "tokensim: %s\n", card->LastError().c_str());
      return 1;
    }
  } else {
    std::string error;
    card = tokensim::CardEngine::Open(image, options, &error);
    if (!card) {
      fprintf(stderr, "tokensim: %s\n", error.c_str());
      return 1;
    }
  }
  // Faults are added only after the card is complete, so they can't disturb its creation or
  // personalisation.
  for (const auto& f : faults) card->AddFault(f);

  FILE* log = nullptr;
  if (!logPath.empty()) {
    std::string error;
    log = tokensim::CommandLog::Open(logPath, error);
    if (!log) {
      fprintf(stderr, "tokensim: %s\n", error.c_str());
      return 1;
    }
  }

  // The zeroed structure leaves SA_RESTART off, so a blocking call such as recv returns with EINTR
  // when one of these signals arrives, instead of resuming by itself.
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGUSR1, SIGUSR2}) sigaction(sig, &sa, nullptr);
  // Writing to a connection the reader has closed would otherwise end the process; ignored, the
  // write fails with EPIPE.
  signal(SIGPIPE, SIG_IGN);

  // The client works on the card by reference. It is declared after the card and so destroyed
  // before it.
  tokensim::VpcdClient client(*card, host, static_cast<uint16_t>(port));
  client.SetLogFile(log);
  client.Run(g_stop, g_remove, g_insert, reinsertMs);
  // The client was given this same FILE, so it is closed only after Run has returned. It is null
  // without --log.
  if (log) fclose(log);
  // An error the card still holds after the run is printed but doesn't change the exit status.
  if (!card->LastError().empty()) fprintf(stderr, "tokensim: %s\n", card->LastError().c_str());
  return 0;
}

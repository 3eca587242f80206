#include "engine/CommandLog.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace tokensim {
namespace {

bool Is(const Bytes& c, uint8_t cla, uint8_t ins) { return c.size() >= 4 && c[0] == cla && c[1] == ins; }

// Commands whose data field is withheld.
bool CarriesSecret(const Bytes& c) {
  if (c.size() <= 5) return false;  // no data field
  // VERIFY, CHANGE and UNBLOCK carry cryptograms over a challenge under a PIN key: with the
  // challenge beside them in the log they would allow guessing the PIN offline.
  if (Is(c, 0x04, 0x20) || Is(c, 0x84, 0x5E) || Is(c, 0x84, 0x24)) return true;
  // Secure-messaging writes are enciphered under the line key, which derives from the public
  // default settings: as good as clear.
  if (Is(c, 0x04, 0xD6)) return true;
  if (c[0] != 0x80) return false;
  // The session-key import under a card key (80 E8 00 00, Lc 0B, 13 or 1B): its wrapping key lies
  // in an ordinary file, so the key bytes count as clear; the import under the line key
  // (80 A0 01 00) for the reason above.
  const bool cardKeyImport =
      c[1] == 0xE8 && c[2] == 0x00 && c[3] == 0x00 && (c[4] == 0x0B || c[4] == 0x13 || c[4] == 0x1B);
  const bool lineKeyImport = c[1] == 0xA0 && c[2] == 0x01 && c[3] == 0x00;
  // 80 2A carries the card-initialisation value, a setting.
  return c[1] == 0xD4 || (c[1] == 0xCA && (c[2] == 0x80 || c[2] == 0x82)) || (c[1] == 0xE8 && c[2] == 0x81) ||
         cardKeyImport || lineKeyImport || c[1] == 0x2A;
}

// Answers whose data is withheld, by the command they answer: the private parts of an exported key
// pair, secure-messaging reads (enciphered under the line key), and the results of RSA private-key
// operations and SM2 decryptions (a decryption gives the plain text, such as a session key being
// imported).
bool AnswerCarriesSecret(const Bytes& c) {
  const bool privateKeyResult = Is(c, 0x80, 0xCA) && ((c[2] == 0x00 && c[3] == 0x02) || (c[2] == 0x03 && c[3] == 0x00));
  const bool sm2Decryption = Is(c, 0x80, 0xE8) && c[2] == 0x00 &&
                             (c[3] == 0x02 || (c[3] == 0x00 && c.size() >= 5 && c[4] >= 0x82 && c[4] <= 0x84));
  return (Is(c, 0x80, 0xCE) && c[2] == 0x00 && c[3] >= 0x01 && c[3] <= 0x06) || Is(c, 0x04, 0xB0) || privateKeyResult ||
         sm2Decryption;
}

void AppendHex(std::string& out, const uint8_t* p, size_t n) {
  static const char kHex[] = "0123456789ABCDEF";
  for (size_t i = 0; i < n; ++i) {
    out.push_back(kHex[p[i] >> 4]);
    out.push_back(kHex[p[i] & 15]);
  }
}

}  // namespace

std::string CommandLog::Line(char dir, const Bytes& message, const Bytes& command) {
  std::string out{dir, ' '};
  const bool isCommand = dir == '>';
  if (!(isCommand ? CarriesSecret(message) : AnswerCarriesSecret(command))) {
    AppendHex(out, message.data(), message.size());
    return out;
  }
  // The header (or the status word) and the number of bytes left out.
  const size_t keep = isCommand ? std::min<size_t>(message.size(), 5) : 0;
  const size_t tail = !isCommand && message.size() >= 2 ? 2 : 0;
  AppendHex(out, message.data(), keep);
  out += "[" + std::to_string(message.size() - keep - tail) + " bytes withheld]";
  AppendHex(out, message.data() + message.size() - tail, tail);
  return out;
}

Bytes CommandLog::Answered(const Bytes& answered, const Bytes& command) {
  if (Is(command, 0x00, 0xC0)) return answered;
  return Bytes(command.begin(), command.begin() + static_cast<long>(std::min<size_t>(command.size(), 5)));
}

FILE* CommandLog::Open(const std::string& path, std::string& error) {
  int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    error = "cannot open " + path + ": " + std::strerror(errno);
    return nullptr;
  }
  FILE* f = fdopen(fd, "a");
  if (!f) {
    error = "cannot open " + path + ": " + std::strerror(errno);
    close(fd);
  }
  return f;
}

}  // namespace tokensim

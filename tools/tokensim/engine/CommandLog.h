#pragma once
// The simulator's command log file: each exchange as "> command" and "< answer" in hex. The data of
// commands that carry key material in the clear, or that anyone with the public default settings
// could decipher, is left out (the header and the number of bytes stay), and so is the data of
// answers that hand out such material (the status word stays).
#include <cstdio>
#include <string>

#include "engine/Bytes.h"

namespace tokensim {

class CommandLog {
 public:
  // The line for one message without its newline: dir is '>' for a command, '<' for an answer,
  // whose filter depends on the command it answers.
  static std::string Line(char dir, const Bytes& message, const Bytes& command);

  // The command whose answer the answer to command carries, given the one the answer before it
  // carried (answered): command itself, but a GET RESPONSE (00 C0) fetches the rest of the answer
  // of the command before it, so its answer is filtered as that command's would be.
  static Bytes Answered(const Bytes& answered, const Bytes& command);

  // Opens the log for appending, made with mode 0600 when new (it shows the card's traffic). A
  // symbolic link in its place is refused. Null with the reason in error.
  static FILE* Open(const std::string& path, std::string& error);
};

}  // namespace tokensim

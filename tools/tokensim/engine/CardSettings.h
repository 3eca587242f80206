#pragma once
// The system's settings as the simulator reads them: the built-in defaults (config/defaults.conf,
// compiled in) overridden by the file named in CSPP11_CONFIG, else /etc/cspp11/cspp11.conf. Lines
// read "name = value"; '#' starts a comment. The simulator needs them only to personalise a card the
// way the host's application creation would (the built-in key string and the derivation constants).
#include <string>

#include "engine/Bytes.h"

namespace tokensim {

class CardSettings {
 public:
  // The value of a setting, empty when unknown.
  static std::string Get(const std::string& name);
  // A value of hex digits as exactly `len` bytes; false otherwise.
  static bool GetBytes(const std::string& name, size_t len, Bytes& out);
};

}  // namespace tokensim

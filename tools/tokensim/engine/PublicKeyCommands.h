#pragma once
// The public-key family 80 C6 (and 8C C6, the stored-key verification that answers its status only):
// select a key file, load a host's public key, send data in blocks and compute x^e mod n on the last
// block, and export a fresh session key wrapped under the loaded public key.
#include "engine/CommandHandler.h"

namespace tokensim {

class PublicKeyCommands : public CommandHandler {
 public:
  bool Handle(CardContext& ctx, const Apdu& apdu, Answer& ans) override;

 private:
  static void Data(CardContext& ctx, const Apdu& apdu, Answer& ans, bool statusOnly);
  static void HostKey(CardContext& ctx, const Apdu& apdu, Answer& ans);
  static void ExportSessionKey(CardContext& ctx, const Apdu& apdu, Answer& ans);
};

}  // namespace tokensim

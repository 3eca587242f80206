#pragma once
// The private-key family 80 CA: select a private-key file, load a host's RSA private key or SM2
// scalar, send the input in blocks, and compute the raw private operation (RSA) or the signature
// of a digest (SM2) on the last block.
#include "engine/CommandHandler.h"

namespace tokensim {

class PrivateKeyCommands : public CommandHandler {
 public:
  bool Handle(CardContext& ctx, const Apdu& apdu, Answer& ans) override;

 private:
  static void SelectKey(CardContext& ctx, const Apdu& apdu, Answer& ans);
  static void Data(CardContext& ctx, const Apdu& apdu, Answer& ans);
  static void HostRsaKey(CardContext& ctx, const Apdu& apdu, Answer& ans);
  static void HostSm2Key(CardContext& ctx, const Apdu& apdu, Answer& ans);
  static void OneShot(CardContext& ctx, const Apdu& apdu, Answer& ans);
};

}  // namespace tokensim

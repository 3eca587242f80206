#pragma once
// On-card key generation: 80 CE 01 writes a new RSA or SM2 key pair into a private-key file and a
// public-key file of the current DF; 80 CE 00 i generates a pair and hands it out item by item
// (with the option exportKeepsD, part 1 answers 6A 86: the card keeps d, the host computes it).
#include "engine/CommandHandler.h"

namespace tokensim {

class KeyGenCommands : public CommandHandler {
 public:
  bool Handle(CardContext& ctx, const Apdu& apdu, Answer& ans) override;

 private:
  static void Generate(CardContext& ctx, const Apdu& apdu, Answer& ans);
  static void Export(CardContext& ctx, const Apdu& apdu, Answer& ans);
};

}  // namespace tokensim

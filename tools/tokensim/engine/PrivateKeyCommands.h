#pragma once
// The private-key family 80 CA: select a private-key file, load a host's RSA private key or SM2
// scalar, send the input in blocks, and compute the raw private operation (RSA) or the signature
// of a digest (SM2) on the last block.
//
// The card keeps one block buffer for the input. 80 CA 03 00 00, the result without input, computes
// over what the buffer holds (blocks sent with P2 00 and 01, without a last block): the host adds no
// input with it. Without a key it answers 69 85, with an input that is not the modulus length 67 00
// (so a select followed directly by 03 answers 67 00: a select empties the buffer).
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
  static void ResultWithoutInput(CardContext& ctx, const Apdu& apdu, Answer& ans);
  // The private operation over the block buffer, which it empties.
  static void Compute(CardContext& ctx, Answer& ans);
};

}  // namespace tokensim

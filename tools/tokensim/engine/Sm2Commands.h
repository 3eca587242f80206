#pragma once
// SM2 commands: verification with a host key (80 E6), encryption with a host key or a key file
// (80 EA), decryption with a key file or a host scalar (80 E8), and signing a digest with a key file
// (00 CB). Cipher texts are C1 (X || Y) || C3 || C2; signatures r || s.
#include "engine/CommandHandler.h"

namespace tokensim {

class Sm2Commands : public CommandHandler {
 public:
  bool Handle(CardContext& ctx, const Apdu& apdu, Answer& ans) override;

 private:
  static void Verify(CardContext& ctx, const Apdu& apdu, Answer& ans);
  static void Encrypt(CardContext& ctx, const Apdu& apdu, Answer& ans);
  static void Decrypt(CardContext& ctx, const Apdu& apdu, Answer& ans);
  static void Sign(CardContext& ctx, const Apdu& apdu, Answer& ans);
};

}  // namespace tokensim

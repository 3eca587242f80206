#pragma once
// PIN and secure-messaging commands: GET CHALLENGE, VERIFY, the retry counters, CHANGE and UNBLOCK,
// clearing the security state, WRITE KEY, and the secure-messaging READ and UPDATE BINARY.
//
// The PIN object of identifier 00 (user) or 01 (SO) is the key record (3A, id) of the current DF:
// the fourth header byte holds max << 4 | left, the 16 key bytes are the PIN key. The line key of
// secure messaging is the key record (36, 00).
#include "engine/CommandHandler.h"

namespace tokensim {

class PinCommands : public CommandHandler {
 public:
  bool Handle(CardContext& ctx, const Apdu& apdu, Answer& ans) override;

 private:
  static void Challenge(CardContext& ctx, const Apdu& apdu, Answer& ans);
  static void Verify(CardContext& ctx, const Apdu& apdu, Answer& ans);
  static void PinInfo(CardContext& ctx, const Apdu& apdu, Answer& ans);
  static void Change(CardContext& ctx, const Apdu& apdu, Answer& ans);
  static void Unblock(CardContext& ctx, const Apdu& apdu, Answer& ans);
  static void WriteKey(CardContext& ctx, const Apdu& apdu, Answer& ans);
  static void SecureRead(CardContext& ctx, const Apdu& apdu, Answer& ans);
  static void SecureUpdate(CardContext& ctx, const Apdu& apdu, Answer& ans);

  // Checks the cryptogram C (D_K(C) = R) and the MAC over header-with-P3 || body under the PIN key
  // of `rec`; counts a failure against the record. Returns SW_OK or the status to answer.
  static uint16_t CheckPin(CardContext& ctx, KeyRecord& rec, const Apdu& apdu, size_t cryptogramLen, Bytes& r);
};

}  // namespace tokensim

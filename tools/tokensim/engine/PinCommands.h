#pragma once
// PIN and secure-messaging commands: GET CHALLENGE, VERIFY, the retry counters, CHANGE and UNBLOCK,
// clearing the security state, WRITE KEY, and the secure-messaging READ and UPDATE BINARY.
//
// The PIN object of identifier 00 (user) or 01 (SO) is the key record (3A, id) of the current DF:
// the fourth header byte holds max << 4 | left, the 16 key bytes are the PIN key. The line key of
// secure messaging is the key record (36, 00).
//
// External authentication: the key records of type 39 are external-authentication keys, by the
// identifier in P2 (the application's (39, 00) and the card maker's (39, 01) in the master file).
// 00 82 00 id 0C carries E_K(R) and MAC4 like VERIFY; 80 82 00 id 08 carries E_K(R) alone. Both
// consume the challenge; a mismatch answers 63 00 (these keys count no tries). Success holds until
// the security state is cleared and lets the erase (80 0E) run.
//
// Key-value writes: 80 D4 3F id Lc (plain) and 80 D4 3C id Lc (enciphered under the card maker's
// key-write key (34, 00): Lc 8 is single DES under its first half, Lc 16 two-key triple DES, ECB)
// replace the key of the external-authentication record (39, id) of the current DF. An 8-byte DES
// key is kept as K || K. No record answers 6A 88, other lengths 67 00.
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
  static void WriteKeyValue(CardContext& ctx, const Apdu& apdu, Answer& ans);
  static void ExternalAuth(CardContext& ctx, const Apdu& apdu, Answer& ans, bool withMac);
  static void SecureRead(CardContext& ctx, const Apdu& apdu, Answer& ans);
  static void SecureUpdate(CardContext& ctx, const Apdu& apdu, Answer& ans);

  // Checks the cryptogram C (D_K(C) = R) and the MAC over header-with-P3 || body under the PIN key
  // of `rec`; counts a failure against the record. Returns SW_OK or the status to answer.
  static uint16_t CheckPin(CardContext& ctx, KeyRecord& rec, const Apdu& apdu, size_t cryptogramLen, Bytes& r);
};

}  // namespace tokensim

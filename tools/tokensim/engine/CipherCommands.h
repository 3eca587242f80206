#pragma once
// Session keys and the symmetric commands: import under the line key, destroy, the one current
// cipher context (init and update), the OFB one-shot with a register per session key, and digests.
//
// Import under a card key (80 E8 00 00 Lc fid key code, Lc 0B, 13 or 1B: the header it shares with
// the SM2 decryption, told apart by Lc): the card key is the first 16 bytes of the EF fid of the
// current DF (a transparent EF, types 00 to 03), a two-key triple-DES key; the key bytes are
// deciphered with it in ECB and stored like an imported key. 6A 82 without such a file, 6A 80 when
// the length does not fit the code, 6A 84 when the three slots are taken.
#include "engine/CommandHandler.h"

namespace tokensim {

class CipherCommands : public CommandHandler {
 public:
  bool Handle(CardContext& ctx, const Apdu& apdu, Answer& ans) override;

  // Stores a session key in the first free slot; false when all slots are taken.
  static bool StoreSessionKey(CardContext& ctx, uint8_t code, const Bytes& key, uint16_t& id);

 private:
  static void SessionKeyCommand(CardContext& ctx, const Apdu& apdu, Answer& ans);
  static void ImportUnderCardKey(CardContext& ctx, const Apdu& apdu, Answer& ans);
  static void CipherInit(CardContext& ctx, const Apdu& apdu, Answer& ans);
  static void CipherUpdate(CardContext& ctx, const Apdu& apdu, Answer& ans);
  static void OneShot(CardContext& ctx, const Apdu& apdu, Answer& ans);
  static void Digest(CardContext& ctx, const Apdu& apdu, Answer& ans);
  static const SessionKey* Key(const CardContext& ctx, const uint8_t* id2, uint16_t& id);
};

}  // namespace tokensim

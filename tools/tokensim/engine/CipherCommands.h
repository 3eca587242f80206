#pragma once
// Session keys and the symmetric commands: import under the line key, destroy, the one current
// cipher context (init and update), the OFB one-shot with a register per session key, and digests.
#include "engine/CommandHandler.h"

namespace tokensim {

class CipherCommands : public CommandHandler {
 public:
  bool Handle(CardContext& ctx, const Apdu& apdu, Answer& ans) override;

  // Stores a session key in the first free slot; false when all slots are taken.
  static bool StoreSessionKey(CardContext& ctx, uint8_t code, const Bytes& key, uint16_t& id);

 private:
  static void SessionKeyCommand(CardContext& ctx, const Apdu& apdu, Answer& ans);
  static void CipherInit(CardContext& ctx, const Apdu& apdu, Answer& ans);
  static void CipherUpdate(CardContext& ctx, const Apdu& apdu, Answer& ans);
  static void OneShot(CardContext& ctx, const Apdu& apdu, Answer& ans);
  static void Digest(CardContext& ctx, const Apdu& apdu, Answer& ans);
  static const SessionKey* Key(const CardContext& ctx, const uint8_t* id2, uint16_t& id);
};

}  // namespace tokensim

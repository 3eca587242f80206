#pragma once
// Everything a command handler works on: the options, the persistent image and the volatile state.
#include "engine/CardEngine.h"
#include "engine/CardImage.h"
#include "engine/VolatileState.h"

namespace tokensim {

class CardContext {
 public:
  CardOptions options;
  CardImage image;
  std::unique_ptr<VolatileState> vol = std::make_unique<VolatileState>();
  bool dirty = false;  // the persistent state changed during this command

  // Builds a card as manufactured (or one without a master file) from the options.
  void Manufacture();
  // The card maker's keys, put into a master file when it is made (by manufacture or CREATE FILE):
  // the external-authentication key (39, 01) of the erase (selector 0x60) and the key-write key
  // (34, 00) of enciphered key writes (selector 0x50), derived from the built-in key string of the
  // settings. Without the settings the card has neither.
  static void AddMakerKeys(CardFile* mf);
  // Clears the volatile state and selects the master file; drops the session keys when asked to.
  void ResetVolatile();

  // The key record of (type, id) in the current DF or, failing that, in its parents.
  KeyRecord* FindRecord(uint8_t type, uint8_t id) const;
  // The secure-messaging line key (record 36); false when the DF has none.
  bool LineKey(Bytes& key) const;
  uint32_t FreeBytes() const;
  // Consumes the challenge of the last GET CHALLENGE; false when there is none.
  bool TakeChallenge(Bytes& r);
  // Forgets volatile pointers into a subtree that is about to be deleted.
  void Forget(const CardFile* subtree);
  // Clears the channel and cipher state that uses a session key.
  void ForgetSessionKey(size_t id);
};

}  // namespace tokensim

#pragma once
// Helpers shared by the asymmetric command families: blocks of a sequence (P2 00 first, 01 further,
// 02 last) and the key held in a key file of the current DF.
#include "engine/CommandHandler.h"

namespace tokensim {

class AsymChannel {
 public:
  static constexpr size_t kMaxBlocks = 2048;

  // Adds a block to `buf` by P2: 00 restarts, 01 continues (6985 without a start), 02 continues and
  // completes. Returns SW_OK, or the status to answer. `complete` is set on P2 02.
  static uint16_t AddBlock(Bytes& buf, bool& started, uint8_t p2, const Bytes& data, bool& complete);

  // Loads the key of a file of the current DF: RSA (private or public form) or SM2.
  // `wantPrivate` requires a private-key file. Returns SW_OK, 6A82 (no such file) or 6A88 (no key).
  static uint16_t LoadKeyFile(const CardContext& ctx, uint16_t fid, bool wantPrivate, AsymKey& key);
};

}  // namespace tokensim

/*
 * Collects the data blocks of a command sequence in a buffer held by the caller, and reads a key
 * file of the current DF by trying one key format after another.
 */
#include "engine/AsymChannel.h"

#include "engine/KeyFileFormat.h"

namespace tokensim {

uint16_t AsymChannel::AddBlock(Bytes& buf, bool& started, uint8_t p2, const Bytes& data, bool& complete) {
  complete = false;
  if (p2 > 0x02) return SW_WRONG_P1P2;
  if (p2 == 0x00) {
    Wipe(buf);
    started = true;
  } else if (p2 == 0x01 && !started) {
    return SW_CONDITIONS;
  }
  // Subtracting cannot wrap as long as buf grows only here, where this test keeps it within
  // kMaxBlocks. A refused block leaves the earlier ones in place.
  if (data.size() > kMaxBlocks - buf.size()) return SW_WRONG_LENGTH;
  buf.insert(buf.end(), data.begin(), data.end());
  if (p2 == 0x02) {
    complete = true;
    started = false;
  }
  return SW_OK;
}

uint16_t AsymChannel::LoadKeyFile(const CardContext& ctx, uint16_t fid, bool wantPrivate, AsymKey& key) {
  const CardFile* df = ctx.vol->currentDF;
  const CardFile* ef = df ? df->Child(fid) : nullptr;
  if (!ef || ef->isDF || ef->type == EF_KEY_FILE || (wantPrivate && ef->type != EF_PRIVATE_KEY))
    return SW_FILE_NOT_FOUND;
  key.Clear();
  // A private file also serves a request for the public key; only the kind then says public.
  const bool privateFile = ef->type == EF_PRIVATE_KEY;
  if (privateFile && KeyFileFormat::ReadRsaPrivate(ef->data.data(), ef->data.size(), key.rsa)) {
    key.kind = wantPrivate ? AsymKey::RSA_PRIVATE : AsymKey::RSA_PUBLIC;
    return SW_OK;
  }
  if (!wantPrivate && KeyFileFormat::ReadRsaPublic(ef->data.data(), ef->data.size(), key.rsa)) {
    key.kind = AsymKey::RSA_PUBLIC;
    return SW_OK;
  }
  // Drops what a failed RSA attempt may have left before SM2 is tried.
  key.rsa.Clear();
  if (!ef->data.empty() && (ef->data[0] == 0x64 || ef->data[0] == 0x78) &&
      KeyFileFormat::ReadSm2(ef->data.data(), ef->data.size(), key.sm2)) {
    if (wantPrivate && key.sm2.d.empty()) return SW_REF_NOT_FOUND;
    key.kind = key.sm2.d.empty() ? AsymKey::SM2_PUBLIC : (wantPrivate ? AsymKey::SM2_PRIVATE : AsymKey::SM2_PUBLIC);
    return SW_OK;
  }
  key.Clear();
  return SW_REF_NOT_FOUND;
}

}  // namespace tokensim

/*
 * Answers the 80 CA commands by keeping one private key and its input buffer in ctx.vol->priv
 * between APDUs. The key comes from a key file or from blocks the host sends; on the host path its
 * kind is set last, so a half-loaded key is refused with SW_CONDITIONS. Input blocks gather in
 * dataBlocks until a last block, or the command without input, runs Compute, which empties the
 * buffer but leaves the key loaded for the next input.
 */
#include "engine/PrivateKeyCommands.h"

#include "engine/AsymChannel.h"
#include "engine/KeyFileFormat.h"

namespace tokensim {

// False leaves the APDU unclaimed. Once class and instruction match, the result is true even for a
// refused P1 or P2, with the refusal in ans.
bool PrivateKeyCommands::Handle(CardContext& ctx, const Apdu& a, Answer& ans) {
  if (a.cla != 0x80 || a.ins != 0xCA) return false;
  switch (a.p1) {
    case 0x02:
      if (a.p2 != 0x00) return ans.Fail(SW_WRONG_P1P2), true;
      SelectKey(ctx, a, ans);
      return true;
    case 0x00:
      Data(ctx, a, ans);
      return true;
    case 0x80:
      HostRsaKey(ctx, a, ans);
      return true;
    case 0x81:
      OneShot(ctx, a, ans);
      return true;
    case 0x82:
      HostSm2Key(ctx, a, ans);
      return true;
    case 0x03:
      ResultWithoutInput(ctx, a, ans);
      return true;
    default:
      ans.Fail(SW_WRONG_P1P2);
      return true;
  }
}

void PrivateKeyCommands::SelectKey(CardContext& ctx, const Apdu& a, Answer& ans) {
  if (a.data.size() != 2) return ans.Fail(SW_WRONG_LENGTH);
  if (!ctx.vol->userVerified) return ans.Fail(SW_CONDITIONS);
  AsymKey& key = ctx.vol->priv;
  const uint16_t sw = AsymChannel::LoadKeyFile(ctx, GetU16(a.data.data()), true, key);
  if (sw != SW_OK) return ans.Fail(sw);
}

void PrivateKeyCommands::Data(CardContext& ctx, const Apdu& a, Answer& ans) {
  AsymKey& key = ctx.vol->priv;
  if (key.kind != AsymKey::RSA_PRIVATE && key.kind != AsymKey::SM2_PRIVATE) return ans.Fail(SW_CONDITIONS);
  // A last block with nothing started is a whole input in one command: leftovers are wiped and the
  // start flag is set before AddBlock sees it. With a 1024-bit key, a single P2 02 block of 128
  // bytes goes straight to Compute.
  if (a.p2 == 0x02 && !key.dataStarted) {
    Wipe(key.dataBlocks);
    key.dataStarted = true;
  }
  bool complete = false;
  const uint16_t sw = AsymChannel::AddBlock(key.dataBlocks, key.dataStarted, a.p2, a.data, complete);
  if (sw != SW_OK) return ans.Fail(sw);
  if (complete) Compute(ctx, ans);
}

void PrivateKeyCommands::ResultWithoutInput(CardContext& ctx, const Apdu& a, Answer& ans) {
  if (a.p2 != 0x00) return ans.Fail(SW_WRONG_P1P2);
  if (!a.data.empty()) return ans.Fail(SW_WRONG_LENGTH);
  const AsymKey& key = ctx.vol->priv;
  if (key.kind != AsymKey::RSA_PRIVATE && key.kind != AsymKey::SM2_PRIVATE) return ans.Fail(SW_CONDITIONS);
  Compute(ctx, ans);
}

void PrivateKeyCommands::Compute(CardContext& ctx, Answer& ans) {
  AsymKey& key = ctx.vol->priv;
  // The input is moved out before ClearData, which would wipe it. The buffer is then empty
  // whatever the outcome, so repeating the result command without new blocks answers
  // SW_WRONG_LENGTH.
  SecretBytes input(std::move(key.dataBlocks));
  key.ClearData();
  if (key.kind == AsymKey::RSA_PRIVATE) {
    if (input.get().size() != key.rsa.n.size()) return ans.Fail(SW_WRONG_LENGTH);
    if (!CardCrypto::RsaPrivate(key.rsa, input.get(), ans.data)) return ans.Fail(SW_CONDITIONS);
    return;
  }
  if (input.get().size() != 32) return ans.Fail(SW_WRONG_LENGTH);
  if (!CardCrypto::Sm2SignDigest(key.sm2, input.get(), ans.data)) return ans.Fail(SW_MEMORY_FAILURE);
}

void PrivateKeyCommands::HostRsaKey(CardContext& ctx, const Apdu& a, Answer& ans) {
  AsymKey& key = ctx.vol->priv;
  if (a.p2 == 0x00) key.Clear();
  // P2 00 opens a load; a later block counts as started only if keyBlocks already holds bytes.
  bool started = !key.keyBlocks.empty() || a.p2 == 0x00, complete = false;
  const uint16_t sw = AsymChannel::AddBlock(key.keyBlocks, started, a.p2, a.data, complete);
  if (sw != SW_OK) return ans.Fail(sw);
  if (!complete) return;
  SecretBytes blob(std::move(key.keyBlocks));
  // Clear wipes keyBlocks too, so the assembled blob has to leave the key first.
  key.Clear();
  if (!KeyFileFormat::ReadRsaPrivate(blob.get().data(), blob.get().size(), key.rsa)) {
    key.Clear();
    return ans.Fail(SW_WRONG_DATA);
  }
  key.kind = AsymKey::RSA_PRIVATE;
}

void PrivateKeyCommands::HostSm2Key(CardContext& ctx, const Apdu& a, Answer& ans) {
  AsymKey& key = ctx.vol->priv;
  if (a.p2 == 0x00) key.Clear();
  bool started = !key.keyBlocks.empty() || a.p2 == 0x00, complete = false;
  const uint16_t sw = AsymChannel::AddBlock(key.keyBlocks, started, a.p2, a.data, complete);
  if (sw != SW_OK) return ans.Fail(sw);
  if (!complete) return;
  SecretBytes blob(std::move(key.keyBlocks));
  key.Clear();
  const Bytes& b = blob.get();
  // Tag 64, length 20 (32 bytes) and the scalar make 2 + 32 = 34 bytes.
  if (b.size() != 34 || b[0] != 0x64 || b[1] != 0x20) return ans.Fail(SW_WRONG_DATA);
  key.sm2.d.assign(b.begin() + 2, b.end());
  if (!CardCrypto::Sm2PublicFromPrivate(key.sm2)) {
    key.Clear();
    return ans.Fail(SW_WRONG_DATA);
  }
  key.kind = AsymKey::SM2_PRIVATE;
}

void PrivateKeyCommands::OneShot(CardContext& ctx, const Apdu& a, Answer& ans) {
  // fid data: the card checks that the key may be used and answers with its status only.
  if (a.p2 != 0x00) return ans.Fail(SW_WRONG_P1P2);
  if (a.data.size() < 3) return ans.Fail(SW_WRONG_LENGTH);
  if (!ctx.vol->userVerified) return ans.Fail(SW_CONDITIONS);
  // A local key leaves the selection in ctx.vol->priv alone; it is cleared before the status is
  // tested, so on failure as well.
  AsymKey key;
  const uint16_t sw = AsymChannel::LoadKeyFile(ctx, GetU16(a.data.data()), true, key);
  key.Clear();
  if (sw != SW_OK) ans.Fail(sw);
}

}  // namespace tokensim

#include "engine/KeyGenCommands.h"

#include <algorithm>

#include "engine/KeyFileFormat.h"

namespace tokensim {
namespace {

void WriteKeyFile(CardFile* ef, const Bytes& content) {
  std::fill(ef->data.begin(), ef->data.end(), 0x00);
  std::copy(content.begin(), content.end(), ef->data.begin());
}

}  // namespace

bool KeyGenCommands::Handle(CardContext& ctx, const Apdu& a, Answer& ans) {
  if (a.cla != 0x80 || a.ins != 0xCE) return false;
  if (a.p1 == 0x01 && a.p2 == 0x00)
    Generate(ctx, a, ans);
  else if (a.p1 == 0x00 && a.p2 <= 0x07)
    Export(ctx, a, ans);
  else
    ans.Fail(SW_WRONG_P1P2);
  return true;
}

void KeyGenCommands::Generate(CardContext& ctx, const Apdu& a, Answer& ans) {
  // code(00 1024, 01 2048, 80 SM2) private-fid public-fid
  if (a.data.size() != 5) return ans.Fail(SW_WRONG_LENGTH);
  const uint8_t code = a.data[0];
  if (code != 0x00 && code != 0x01 && code != 0x80) return ans.Fail(SW_WRONG_DATA);
  if (ctx.options.strict && !ctx.vol->userVerified) return ans.Fail(SW_SECURITY);
  CardFile* df = ctx.vol->currentDF;
  CardFile* priv = df ? df->Child(GetU16(a.data.data() + 1)) : nullptr;
  CardFile* pub = df ? df->Child(GetU16(a.data.data() + 3)) : nullptr;
  if (!priv || !pub || priv->isDF || pub->isDF || priv->type != EF_PRIVATE_KEY || pub->type == EF_PRIVATE_KEY ||
      pub->type == EF_KEY_FILE)
    return ans.Fail(SW_FILE_NOT_FOUND);
  SecretBytes privBlob;
  Bytes pubBlob;
  if (code == 0x80) {
    Sm2Key key;
    if (!CardCrypto::GenerateSm2(key)) return ans.Fail(SW_MEMORY_FAILURE);
    privBlob.get() = KeyFileFormat::Sm2Priv(key);
    pubBlob = KeyFileFormat::Sm2Pub(key);
    Wipe(key.d);
  } else {
    const int bits = code == 0x00 ? 1024 : 2048;
    // Check the room before spending the time on the primes.
    const size_t k = static_cast<size_t>(bits) / 8;
    if (priv->size < 5 * (2 + k / 2) + 2 + k + 6 || pub->size < 2 + k + 6) return ans.Fail(SW_NO_SPACE);
    RsaKey key;
    if (!CardCrypto::GenerateRsa(bits, key)) return ans.Fail(SW_MEMORY_FAILURE);
    privBlob.get() = KeyFileFormat::StdPriv(key);
    pubBlob = KeyFileFormat::StdPub(key);
    key.Clear();
  }
  if (priv->size < privBlob.get().size() || pub->size < pubBlob.size()) return ans.Fail(SW_NO_SPACE);
  WriteKeyFile(priv, privBlob.get());
  WriteKeyFile(pub, pubBlob);
  ctx.dirty = true;
}

void KeyGenCommands::Export(CardContext& ctx, const Apdu& a, Answer& ans) {
  if (a.data.size() != 1) return ans.Fail(SW_WRONG_LENGTH);
  auto& vol = *ctx.vol;
  if (a.p2 == 0x00) {
    if (a.data[0] > 0x01) return ans.Fail(SW_WRONG_DATA);
    vol.exportKey.Clear();
    vol.exportNext = -1;
    if (!CardCrypto::GenerateRsa(a.data[0] == 0x00 ? 1024 : 2048, vol.exportKey)) return ans.Fail(SW_MEMORY_FAILURE);
  } else if (vol.exportNext < 1 || a.p2 < vol.exportNext) {
    // Parts come in order after part 0; a part the host did not get (a refused part 1) may be
    // skipped, but none is handed out twice.
    return ans.Fail(SW_CONDITIONS);
  }
  // A card that keeps the private exponent refuses part 1; the next part may follow.
  if (a.p2 == 0x01 && ctx.options.exportKeepsD) return ans.Fail(SW_WRONG_P1P2);
  const RsaKey& k = vol.exportKey;
  static const uint8_t tags[8] = {'n', 'd', 'p', 'q', 'P', 'Q', 'I', 'e'};
  const Bytes* values[8] = {&k.n, &k.d, &k.p, &k.q, &k.dp, &k.dq, &k.qinv, &k.e};
  KeyFileFormat::PutItem(ans.data, tags[a.p2], *values[a.p2]);
  vol.exportNext = a.p2 + 1;
  if (vol.exportNext > 7) {
    vol.exportKey.Clear();
    vol.exportNext = -1;
  }
}

}  // namespace tokensim

/*
 * Runs the public-key commands over one key slot, ctx.vol->pub, which a key file or a host's
 * blocks fill. Data blocks gather in that slot and the last one triggers the RSA operation, while
 * the session-key export wraps a random key under whatever public key is loaded. The slot holds
 * RSA or SM2 keys: the export takes both, the data path only RSA. The key survives each operation,
 * so one load can serve several commands.
 */
#include "engine/PublicKeyCommands.h"

#include "engine/AsymChannel.h"
#include "engine/CipherCommands.h"
#include "engine/KeyFileFormat.h"

namespace tokensim {

bool PublicKeyCommands::Handle(CardContext& ctx, const Apdu& a, Answer& ans) {
  if (a.ins != 0xC6 || (a.cla != 0x80 && a.cla != 0x8C)) return false;
  // Class 8C shares Data and the loaded key with class 80; only the handing out of the result
  // differs.
  if (a.cla == 0x8C) {
    if (a.p1 != 0x01) return ans.Fail(SW_WRONG_P1P2), true;
    Data(ctx, a, ans, true);
    return true;
  }
  switch (a.p1) {
    case 0x00:
      // P1 00 has two meanings: P2 00 with exactly two bytes is a file identifier, anything else
      // is a data block. P1 01 has no such exception, so a first block of two bytes can go there.
      if (a.p2 == 0x00 && a.data.size() == 2) {
        const uint16_t sw = AsymChannel::LoadKeyFile(ctx, GetU16(a.data.data()), false, ctx.vol->pub);
        if (sw != SW_OK)
          ans.Fail(sw);
        else if (ctx.vol->pub.kind != AsymKey::RSA_PUBLIC)
          ans.Fail(SW_REF_NOT_FOUND);
        return true;
      }
      Data(ctx, a, ans, false);
      return true;
    case 0x01:
      Data(ctx, a, ans, false);
      return true;
    case 0x80:
      HostKey(ctx, a, ans);
      return true;
    case 0x81:
      ExportSessionKey(ctx, a, ans);
      return true;
    default:
      ans.Fail(SW_WRONG_P1P2);
      return true;
  }
}

void PublicKeyCommands::Data(CardContext& ctx, const Apdu& a, Answer& ans, bool statusOnly) {
  AsymKey& key = ctx.vol->pub;
  if (key.kind != AsymKey::RSA_PUBLIC) return ans.Fail(SW_CONDITIONS);
  bool complete = false;
  const uint16_t sw = AsymChannel::AddBlock(key.dataBlocks, key.dataStarted, a.p2, a.data, complete);
  if (sw != SW_OK) return ans.Fail(sw);
  if (!complete) return;
  Bytes input = std::move(key.dataBlocks);
  key.ClearData();
  // The operation takes one full block, as long as the modulus: 256 bytes for a 2048-bit key.
  if (input.size() != key.rsa.n.size()) return ans.Fail(SW_WRONG_LENGTH);
  Bytes out;
  if (!CardCrypto::RsaPublic(key.rsa.n, key.rsa.e, input, out)) return ans.Fail(SW_CONDITIONS);
  if (!statusOnly) ans.data = out;
}

void PublicKeyCommands::HostKey(CardContext& ctx, const Apdu& a, Answer& ans) {
  AsymKey& key = ctx.vol->pub;
  if (a.p2 == 0x00) key.Clear();
  bool started = !key.keyBlocks.empty() || a.p2 == 0x00, complete = false;
  const uint16_t sw = AsymChannel::AddBlock(key.keyBlocks, started, a.p2, a.data, complete);
  if (sw != SW_OK) return ans.Fail(sw);
  if (!complete) return;
  Bytes blob = std::move(key.keyBlocks);
  // Clear sets the kind to NONE, and it stays so on the failure returns below; a key that was read
  // only in part can't be used.
  key.Clear();
  // The first byte picks the format: 78 means an SM2 key, which must come without a private
  // scalar; other blobs are read as RSA.
  if (!blob.empty() && blob[0] == 0x78) {
    if (!KeyFileFormat::ReadSm2(blob.data(), blob.size(), key.sm2) || !key.sm2.d.empty())
      return ans.Fail(SW_WRONG_DATA);
    key.kind = AsymKey::SM2_PUBLIC;
    return;
  }
  if (!KeyFileFormat::ReadRsaPublic(blob.data(), blob.size(), key.rsa)) return ans.Fail(SW_WRONG_DATA);
  key.kind = AsymKey::RSA_PUBLIC;
}

void PublicKeyCommands::ExportSessionKey(CardContext& ctx, const Apdu& a, Answer& ans) {
  // 80 C6 81 01 01 code: a fresh session key, stored and handed out wrapped under the loaded key.
  if (a.p2 != 0x01) return ans.Fail(SW_WRONG_P1P2);
  if (a.data.size() != 1) return ans.Fail(SW_WRONG_LENGTH);
  AsymKey& key = ctx.vol->pub;
  if (key.kind != AsymKey::RSA_PUBLIC && key.kind != AsymKey::SM2_PUBLIC) return ans.Fail(SW_CONDITIONS);
  const uint8_t code = a.data[0];
  const size_t len = CardCrypto::KeyLength(code);
  if (!len) return ans.Fail(SW_WRONG_DATA);
  SecretBytes sk{Bytes(len)};
  if (!CardCrypto::Random(sk.get().data(), len)) return ans.Fail(SW_MEMORY_FAILURE);
  Bytes wrapped;
  if (key.kind == AsymKey::SM2_PUBLIC) {
    if (!CardCrypto::Sm2Encrypt(key.sm2, sk.get(), wrapped)) return ans.Fail(SW_MEMORY_FAILURE);
  } else {
    // PKCS#1 v1.5 encryption block: 00 02 PS(nonzero) 00 key.
    const size_t k = key.rsa.n.size();
    SecretBytes block(Bytes(k, 0));
    Bytes& b = block.get();
    b[1] = 0x02;
    // The block starts as zeros, which gives the leading 00 and the separator. With k = 128 and a
    // 16-byte key, i runs from 2 to 110, byte 111 stays 00 and the key fills 112 to 127. A random
    // 00 is drawn again, because the first zero after the padding marks where the key begins.
    for (size_t i = 2; i < k - len - 1; ++i) {
      do {
        if (!CardCrypto::Random(&b[i], 1)) return ans.Fail(SW_MEMORY_FAILURE);
      } while (b[i] == 0);
    }
    std::copy(sk.get().begin(), sk.get().end(), b.end() - static_cast<long>(len));
    if (!CardCrypto::RsaPublic(key.rsa.n, key.rsa.e, b, wrapped)) return ans.Fail(SW_MEMORY_FAILURE);
  }
  uint16_t id;
  // Storing comes after wrapping, so a failed wrap takes no session-key slot. The answer is the
  // two-byte identifier, then the wrapped key.
  if (!CipherCommands::StoreSessionKey(ctx, code, sk.get(), id)) return ans.Fail(SW_NO_SPACE);
  PutU16(ans.data, id);
  ans.data.insert(ans.data.end(), wrapped.begin(), wrapped.end());
}

}  // namespace tokensim

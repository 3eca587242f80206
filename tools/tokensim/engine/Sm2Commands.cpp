/*
 * Performs SM2 verification, encryption, decryption and signing on digests and raw texts. Verify
 * and Sign finish in one APDU with a local key. Encrypt and Decrypt can spread over two, so each
 * has its own key slot in ctx.vol, and Decrypt also keeps the head of the cipher text there. An
 * encryption key stays for further plain texts, but a decryption key is cleared after one use.
 * Commands that read a private key file first require userVerified.
 */
#include "engine/Sm2Commands.h"

#include "engine/AsymChannel.h"
#include "engine/KeyFileFormat.h"

namespace tokensim {

bool Sm2Commands::Handle(CardContext& ctx, const Apdu& a, Answer& ans) {
  if (a.cla == 0x00 && a.ins == 0xCB) return Sign(ctx, a, ans), true;
  if (a.cla != 0x80) return false;
  switch (a.ins) {
    case 0xE6:
      Verify(ctx, a, ans);
      return true;
    case 0xEA:
      Encrypt(ctx, a, ans);
      return true;
    case 0xE8:
      Decrypt(ctx, a, ans);
      return true;
    default:
      return false;
  }
}

void Sm2Commands::Verify(CardContext&, const Apdu& a, Answer& ans) {
  // 78 20 X 79 20 Y, digest(32), r || s(64)
  if (a.p1 != 0x80 || a.p2 != 0x00) return ans.Fail(SW_WRONG_P1P2);
  // The 164 bytes split into the key at 0 to 67, the digest at 68 to 99 and the signature at 100
  // to 163.
  if (a.data.size() != 68 + 32 + 64) return ans.Fail(SW_WRONG_LENGTH);
  Sm2Key key;
  if (!KeyFileFormat::ReadSm2(a.data.data(), 68, key)) return ans.Fail(SW_WRONG_DATA);
  const Bytes digest(a.data.begin() + 68, a.data.begin() + 100), sig(a.data.begin() + 100, a.data.end());
  if (!CardCrypto::Sm2VerifyDigest(key, digest, sig)) ans.Fail(SW_VERIFY_FAILED);
}

void Sm2Commands::Encrypt(CardContext& ctx, const Apdu& a, Answer& ans) {
  if (a.p1 != 0x00) return ans.Fail(SW_WRONG_P1P2);
  AsymKey& key = ctx.vol->sm2Enc;
  Bytes plain;
  // Length and tag are tested together: 0x44 is 68 bytes, two 34-byte coordinates with their tags.
  // Other P2 00 data is taken as a file identifier and plain text.
  if (a.p2 == 0x00 && a.data.size() == 0x44 && a.data[0] == 0x78 && a.data[1] == 0x20) {
    // The host's public key; the plain text follows with P2 02.
    key.Clear();
    if (!KeyFileFormat::ReadSm2(a.data.data(), a.data.size(), key.sm2)) return ans.Fail(SW_WRONG_DATA);
    key.kind = AsymKey::SM2_PUBLIC;
    return;
  }
  if (a.p2 == 0x02) {
    // The slot also keeps a key loaded from a file below, so P2 02 can follow either form of P2
    // 00.
    if (key.kind != AsymKey::SM2_PUBLIC) return ans.Fail(SW_CONDITIONS);
    plain = a.data;
  } else if (a.p2 == 0x00) {
    // fid, plain text
    if (a.data.size() < 3) return ans.Fail(SW_WRONG_LENGTH);
    const uint16_t sw = AsymChannel::LoadKeyFile(ctx, GetU16(a.data.data()), false, key);
    if (sw != SW_OK) return ans.Fail(sw);
    if (key.kind != AsymKey::SM2_PUBLIC) return ans.Fail(SW_REF_NOT_FOUND);
    plain.assign(a.data.begin() + 2, a.data.end());
  } else {
    return ans.Fail(SW_WRONG_P1P2);
  }
  // This catches an empty P2 02 command; the file form has already been held to at least one byte
  // of plain text.
  if (plain.empty()) return ans.Fail(SW_WRONG_LENGTH);
  if (!CardCrypto::Sm2Encrypt(key.sm2, plain, ans.data)) return ans.Fail(SW_CONDITIONS);
}

void Sm2Commands::Decrypt(CardContext& ctx, const Apdu& a, Answer& ans) {
  AsymKey& key = ctx.vol->sm2Dec;
  Bytes& head = ctx.vol->sm2DecHead;
  SecretBytes cipher;
  if (a.p1 == 0x00 && a.p2 == 0x00) {
    const size_t n = a.data.size();
    // 0x62 is 98: the identifier and the 96-byte head, with C2 to follow in a second command. 0x82
    // to 0x84 is 130 to 132: the identifier, the head and a C2 of 32 to 34 bytes, decrypted at
    // once.
    if (n != 0x62 && (n < 0x82 || n > 0x84)) return ans.Fail(SW_WRONG_LENGTH);
    if (!ctx.vol->userVerified) return ans.Fail(SW_CONDITIONS);
    const uint16_t sw = AsymChannel::LoadKeyFile(ctx, GetU16(a.data.data()), true, key);
    if (sw != SW_OK) return ans.Fail(sw);
    if (key.kind != AsymKey::SM2_PRIVATE) return key.Clear(), ans.Fail(SW_REF_NOT_FOUND);
    if (n == 0x62) {
      head.assign(a.data.begin() + 2, a.data.end());  // C1 (64) || C3 (32)
      return;
    }
    cipher.get().assign(a.data.begin() + 2, a.data.end());
  } else if (a.p1 == 0x81 && a.p2 == 0x00) {
    if (a.data.size() != 0x82 || a.data[0] != 0x64 || a.data[1] != 0x20) return;  // status only
    key.Clear();
    // Bytes 2 to 33 are the scalar and 34 to 129 the 96-byte head, so C2 again comes with P2 02.
    // No user verification is asked for here, as the host brings the key itself.
    key.sm2.d.assign(a.data.begin() + 2, a.data.begin() + 34);
    if (!CardCrypto::Sm2PublicFromPrivate(key.sm2)) return key.Clear(), ans.Fail(SW_WRONG_DATA);
    key.kind = AsymKey::SM2_PRIVATE;
    head.assign(a.data.begin() + 34, a.data.end());
    return;
  } else if (a.p1 == 0x00 && a.p2 == 0x02) {
    // The second command needs both halves of the saved state. The head is wiped once it is joined
    // with C2, so it can't be continued twice.
    if (key.kind != AsymKey::SM2_PRIVATE || head.size() != 96) return ans.Fail(SW_CONDITIONS);
    cipher.get() = head;
    cipher.get().insert(cipher.get().end(), a.data.begin(), a.data.end());
    Wipe(head);
  } else {
    return ans.Fail(SW_WRONG_P1P2);
  }
  Bytes plain;
  const bool ok = CardCrypto::Sm2Decrypt(key.sm2, cipher.get(), plain);
  // The key goes before the result is tested, so a failed decryption also ends its use and the
  // host must start over.
  key.Clear();
  if (!ok) return ans.Fail(SW_CONDITIONS);
  ans.data = std::move(plain);
}

void Sm2Commands::Sign(CardContext& ctx, const Apdu& a, Answer& ans) {
  // 00 CB 01 00 22 fid digest
  if (a.p1 != 0x01 || a.p2 != 0x00) return ans.Fail(SW_WRONG_P1P2);
  // 0x22 is 34: two bytes of file identifier and a 32-byte digest.
  if (a.data.size() != 0x22) return ans.Fail(SW_WRONG_LENGTH);
  if (!ctx.vol->userVerified) return ans.Fail(SW_CONDITIONS);
  AsymKey key;
  const uint16_t sw = AsymChannel::LoadKeyFile(ctx, GetU16(a.data.data()), true, key);
  if (sw != SW_OK) return ans.Fail(sw);
  if (key.kind != AsymKey::SM2_PRIVATE) return key.Clear(), ans.Fail(SW_REF_NOT_FOUND);
  const Bytes digest(a.data.begin() + 2, a.data.end());
  const bool ok = CardCrypto::Sm2SignDigest(key.sm2, digest, ans.data);
  key.Clear();
  if (!ok) ans.Fail(SW_MEMORY_FAILURE);
}

}  // namespace tokensim

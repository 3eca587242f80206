/*
 * Runs the class 80 commands that manage session keys, encipher or decipher data and compute
 * digests. Handle picks the command by its instruction byte; true means the command was dealt
 * with, errors included, and false leaves it to another family. Session keys sit in the slots of
 * the card image and mark it dirty when they change, while the running cipher, OFB and digest
 * states sit in ctx.vol. A key must therefore be stored before a cipher command can name it, and
 * an init must come before the updates that continue it.
 */
#include "engine/CipherCommands.h"

namespace tokensim {
namespace {

constexpr size_t kMaxDigestData = 16u * 1024 * 1024;

}  // namespace

bool CipherCommands::Handle(CardContext& ctx, const Apdu& a, Answer& ans) {
  if (a.cla != 0x80) return false;
  switch (a.ins) {
    case 0xA0:
      SessionKeyCommand(ctx, a, ans);
      return true;
    case 0xA2:
      if (a.p1 == 0x80 && a.p2 == 0x00)
        CipherInit(ctx, a, ans);
      else if (a.p1 == 0x01 && a.p2 == 0x00)
        CipherUpdate(ctx, a, ans);
      else
        ans.Fail(SW_WRONG_P1P2);
      return true;
    case 0xBC:
      OneShot(ctx, a, ans);
      return true;
    case 0xC0:
      Digest(ctx, a, ans);
      return true;
    case 0xE8: {
      const size_t n = a.data.size();
      // False instead of an error here, because another family may own the same header with a
      // different length.
      if (a.p1 != 0x00 || a.p2 != 0x00 || (n != 0x0B && n != 0x13 && n != 0x1B)) return false;  // SM2
      ImportUnderCardKey(ctx, a, ans);
      return true;
    }
    default:
      return false;
  }
}

// The id handed out is the slot index, so the id of a destroyed key is given again to a later
// import. When all slots are taken, id is left alone.
bool CipherCommands::StoreSessionKey(CardContext& ctx, uint8_t code, const Bytes& key, uint16_t& id) {
  for (size_t i = 0; i < CardImage::kSessionKeys; ++i) {
    auto& slot = ctx.image.sessionKeys[i];
    if (slot.used) continue;
    slot.used = true;
    slot.code = code;
    slot.key = key;
    ctx.ForgetSessionKey(i);
    ctx.dirty = true;
    id = static_cast<uint16_t>(i);
    return true;
  }
  return false;
}

// Reads two bytes at id2, so callers check the data length first. id is set even when the result
// is null. The pointer refers to the slot in the image, not to a copy.
const SessionKey* CipherCommands::Key(const CardContext& ctx, const uint8_t* id2, uint16_t& id) {
  id = GetU16(id2);
  if (id >= CardImage::kSessionKeys || !ctx.image.sessionKeys[id].used) return nullptr;
  return &ctx.image.sessionKeys[id];
}

void CipherCommands::SessionKeyCommand(CardContext& ctx, const Apdu& a, Answer& ans) {
  if (a.p1 == 0x80 && a.p2 == 0x00) {
    // Destroy.
    if (a.data.size() != 2) return ans.Fail(SW_WRONG_LENGTH);
    uint16_t id;
    if (!Key(ctx, a.data.data(), id)) return ans.Fail(SW_REF_NOT_FOUND);
    auto& slot = ctx.image.sessionKeys[id];
    slot.used = false;
    slot.code = 0;
    Wipe(slot.key);
    ctx.ForgetSessionKey(id);
    ctx.dirty = true;
    return;
  }
  if (a.p1 != 0x01 || a.p2 != 0x00) return ans.Fail(SW_WRONG_P1P2);
  // Import under the line key: code, then E_L([len][key] 80 00...).
  if (a.data.size() < 9 || (a.data.size() - 1) % 8 != 0) return ans.Fail(SW_WRONG_LENGTH);
  const uint8_t code = a.data[0];
  // A length of zero marks a code that no key can have here.
  const size_t keyLen = CardCrypto::KeyLength(code);
  if (!keyLen) return ans.Fail(SW_WRONG_DATA);
  SecretBytes line, cipher(Bytes(a.data.begin() + 1, a.data.end())), plain;
  if (!ctx.LineKey(line.get())) return ans.Fail(SW_REF_NOT_FOUND);
  if (!CardCrypto::Des3Ecb(line.get(), false, cipher.get(), plain.get())) return ans.Fail(SW_MEMORY_FAILURE);
  const Bytes& p = plain.get();
  // The first plain byte must agree with the length that the code implies. A 16-byte key takes 17
  // bytes with its length byte, so 24 once padded to whole 8-byte blocks; the second test keeps
  // the copy below inside the plain text.
  if (p[0] != keyLen || keyLen > p.size() - 1) return ans.Fail(SW_WRONG_DATA);
  SecretBytes key(Bytes(p.begin() + 1, p.begin() + 1 + static_cast<long>(keyLen)));
  uint16_t id;
  if (!StoreSessionKey(ctx, code, key.get(), id)) return ans.Fail(SW_NO_SPACE);
  PutU16(ans.data, id);
}

void CipherCommands::ImportUnderCardKey(CardContext& ctx, const Apdu& a, Answer& ans) {
  const CardFile* df = ctx.vol->currentDF;
  const CardFile* ef = df ? df->Child(GetU16(a.data.data())) : nullptr;
  if (!ef || ef->isDF || ef->type > 0x03 || ef->data.size() < 16) return ans.Fail(SW_FILE_NOT_FOUND);
  const uint8_t code = a.data.back();
  // Two bytes of file id and one of code surround the key: an Lc of 0x13 is 19 bytes and leaves a
  // 16-byte key.
  const size_t keyLen = a.data.size() - 3;
  if (CardCrypto::KeyLength(code) != keyLen) return ans.Fail(SW_WRONG_DATA);
  SecretBytes cardKey(Bytes(ef->data.begin(), ef->data.begin() + 16));
  SecretBytes wrapped(Bytes(a.data.begin() + 2, a.data.end() - 1)), key;
  if (!CardCrypto::Des3Ecb(cardKey.get(), false, wrapped.get(), key.get())) return ans.Fail(SW_MEMORY_FAILURE);
  uint16_t id;
  if (!StoreSessionKey(ctx, code, key.get(), id)) return ans.Fail(SW_NO_SPACE);
  PutU16(ans.data, id);
}

void CipherCommands::CipherInit(CardContext& ctx, const Apdu& a, Answer& ans) {
  // id(2) direction mode [IV] 00
  if (a.data.size() != 5 && a.data.size() != 13 && a.data.size() != 21) return ans.Fail(SW_WRONG_LENGTH);
  uint16_t id;
  const auto* key = Key(ctx, a.data.data(), id);
  if (!key) return ans.Fail(SW_REF_NOT_FOUND);
  const uint8_t dir = a.data[2], mode = a.data[3];
  // The five other bytes are the id, direction, mode and closing 00, so the IV has 0, 8 or 16
  // bytes. CBC accepts an IV longer than the block and uses its first bs bytes; ECB accepts none.
  const size_t ivLen = a.data.size() - 5, bs = CardCrypto::BlockSize(key->code);
  if (dir > 0x01 || mode > 0x01 || (mode == 0x01 && ivLen < bs) || (mode == 0x00 && ivLen != 0))
    return ans.Fail(SW_WRONG_DATA);
  // The context is written only after all checks have passed, so a refused init leaves the
  // previous operation as it was.
  auto& c = ctx.vol->cipher;
  c.active = true;
  c.keyId = id;
  c.encrypt = dir == 0x00;
  c.cbc = mode == 0x01;
  c.chain.assign(a.data.begin() + 4, a.data.begin() + 4 + static_cast<long>(c.cbc ? bs : 0));
}

void CipherCommands::CipherUpdate(CardContext& ctx, const Apdu& a, Answer& ans) {
  auto& c = ctx.vol->cipher;
  // The key may have been destroyed since the init, so its slot is looked at again. The index
  // needs no range check, as the init got it from Key.
  if (!c.active || !ctx.image.sessionKeys[c.keyId].used) return ans.Fail(SW_CONDITIONS);
  const auto& key = ctx.image.sessionKeys[c.keyId];
  if (a.data.size() % CardCrypto::BlockSize(key.code) != 0) return ans.Fail(SW_WRONG_LENGTH);
  // An empty update succeeds without output and leaves the chain as it is.
  if (a.data.empty()) return;
  if (!CardCrypto::Cipher(key.code, key.key, c.encrypt, c.cbc, c.chain, a.data.data(), a.data.size(), ans.data))
    return ans.Fail(SW_MEMORY_FAILURE);
}

void CipherCommands::OneShot(CardContext& ctx, const Apdu& a, Answer& ans) {
  // id(2) [IV16 when P2 = 00] data, the data XORed with the OFB key stream of the key's cipher.
  if ((a.p1 != 0x20 && a.p1 != 0x21) || a.p2 > 0x01) return ans.Fail(SW_WRONG_P1P2);
  // The IV field takes 16 bytes whatever the cipher; with an 8-byte block only its first half is
  // loaded into the register.
  const size_t head = a.p2 == 0x00 ? 18 : 2;
  if (a.data.size() < head + 16) return ans.Fail(SW_WRONG_LENGTH);
  const size_t len = a.data.size() - head;
  if (len % 16 != 0 || len > 192) return ans.Fail(SW_WRONG_LENGTH);
  uint16_t id;
  const auto* key = Key(ctx, a.data.data(), id);
  if (!key) return ans.Fail(SW_REF_NOT_FOUND);
  auto& ofb = ctx.vol->ofb[id];
  const size_t bs = CardCrypto::BlockSize(key->code);
  // P2 = 00 starts a new key stream from the IV, and P2 = 01 goes on from the register that the
  // last command with this key left.
  if (a.p2 == 0x00) {
    ofb.reg.assign(a.data.begin() + 2, a.data.begin() + 2 + static_cast<long>(bs));
    ofb.valid = true;
  } else if (!ofb.valid) {
    return ans.Fail(SW_CONDITIONS);
  }
  ans.data.assign(a.data.begin() + static_cast<long>(head), a.data.end());
  for (size_t off = 0; off < len; off += bs) {
    Bytes next;
    if (!CardCrypto::EncryptBlock(key->code, key->key, ofb.reg, next)) return ans.Fail(SW_MEMORY_FAILURE);
    // In OFB the enciphered register is both the key stream and the next register, so the same
    // command enciphers and deciphers. 32 bytes of data take two rounds with a 16-byte block and
    // four with an 8-byte one.
    ofb.reg = next;
    for (size_t i = 0; i < bs; ++i) ans.data[off + i] ^= next[i];
  }
}

// P2 = 00 begins a digest, 01 adds data, and 02 adds the last data and answers the hash. The data
// is gathered in memory and hashed in one go at the end, and P1 must name the same algorithm
// throughout.
void CipherCommands::Digest(CardContext& ctx, const Apdu& a, Answer& ans) {
  const char* name = CardCrypto::DigestName(a.p1);
  if (!name || a.p2 > 0x02) return ans.Fail(SW_WRONG_P1P2);
  auto& d = ctx.vol->digest;
  if (a.p2 == 0x00) {
    if (!a.data.empty()) return ans.Fail(SW_WRONG_LENGTH);
    d.active = true;
    d.alg = a.p1;
    Wipe(d.data);
    return;
  }
  if (!d.active || d.alg != a.p1) return ans.Fail(SW_CONDITIONS);
  // Comparing with the room left avoids a sum that could wrap; the gathered data never exceeds the
  // limit, so the subtraction cannot wrap either.
  if (a.data.size() > kMaxDigestData - d.data.size()) return ans.Fail(SW_WRONG_LENGTH);
  d.data.insert(d.data.end(), a.data.begin(), a.data.end());
  if (a.p2 == 0x01) return;
  ans.data = CardCrypto::Hash(name, d.data.data(), d.data.size());
  d.active = false;
  Wipe(d.data);
  // A hash is never empty, so an empty result means that hashing failed. The digest is closed in
  // both cases and needs a new begin.
  if (ans.data.empty()) ans.Fail(SW_MEMORY_FAILURE);
}

}  // namespace tokensim

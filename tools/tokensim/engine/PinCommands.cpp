#include "engine/PinCommands.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>

namespace tokensim {
namespace {

uint8_t MaxTries(const KeyRecord& r) { return r.header[3] >> 4; }
uint8_t LeftTries(const KeyRecord& r) { return r.header[3] & 0x0F; }
void SetLeft(KeyRecord& r, uint8_t left) { r.header[3] = static_cast<uint8_t>((r.header[3] & 0xF0) | (left & 0x0F)); }

// The bytes a MAC covers: the header with P3 = Lc - 4, then the data before the MAC.
Bytes MacInput(const Apdu& a) {
  Bytes in = {a.cla, a.ins, a.p1, a.p2, static_cast<uint8_t>(a.data.size() - 4)};
  in.insert(in.end(), a.data.begin(), a.data.end() - 4);
  return in;
}

bool MacMatches(const Bytes& key, const Bytes& r, const Apdu& a) {
  Bytes in = MacInput(a);
  Bytes mac = CardCrypto::Mac4(key, r, in.data(), in.size());
  return mac.size() == 4 && CRYPTO_memcmp(mac.data(), a.data.data() + a.data.size() - 4, 4) == 0;
}

}  // namespace

bool PinCommands::Handle(CardContext& ctx, const Apdu& a, Answer& ans) {
  const uint16_t cmd = static_cast<uint16_t>((a.cla << 8) | a.ins);
  switch (cmd) {
    case 0x0084:
      Challenge(ctx, a, ans);
      return true;
    case 0x0420:
      Verify(ctx, a, ans);
      return true;
    case 0x0020:
      PinInfo(ctx, a, ans);
      return true;
    case 0x845E:
      Change(ctx, a, ans);
      return true;
    case 0x8424:
      Unblock(ctx, a, ans);
      return true;
    case 0x80C2:
      ctx.vol->ClearSecurity();
      return true;
    case 0x80D4:
      if (a.p1 == 0x01)
        WriteKey(ctx, a, ans);
      else if (a.p1 == 0x3C || a.p1 == 0x3F)
        WriteKeyValue(ctx, a, ans);
      else
        ans.Fail(SW_WRONG_P1P2);
      return true;
    case 0x0082:
      ExternalAuth(ctx, a, ans, true);
      return true;
    case 0x8082:
      ExternalAuth(ctx, a, ans, false);
      return true;
    case 0x04B0:
      SecureRead(ctx, a, ans);
      return true;
    case 0x04D6:
      SecureUpdate(ctx, a, ans);
      return true;
    default:
      return false;
  }
}

void PinCommands::Challenge(CardContext& ctx, const Apdu& a, Answer& ans) {
  if (a.p1 != 0 || a.p2 != 0) return ans.Fail(SW_WRONG_P1P2);
  if (!a.data.empty()) return ans.Fail(SW_WRONG_LENGTH);
  ans.data.assign(a.Le(), 0);
  if (!CardCrypto::Random(ans.data.data(), ans.data.size())) return ans.Fail(SW_MEMORY_FAILURE);
  if (ans.data.size() >= 8) {
    ctx.vol->challenge.assign(ans.data.begin(), ans.data.begin() + 8);
    ctx.vol->hasChallenge = true;
  }
}

uint16_t PinCommands::CheckPin(CardContext& ctx, KeyRecord& rec, const Apdu& a, size_t cryptogramLen, Bytes& r) {
  if (LeftTries(rec) == 0) return SW_BLOCKED;
  SecretBytes key(Bytes(rec.key, rec.key + 16));
  bool ok = MacMatches(key.get(), r, a);
  if (ok && cryptogramLen) {
    Bytes c(a.data.begin(), a.data.begin() + 8), plain;
    ok = CardCrypto::Des3Ecb(key.get(), false, c, plain) && CRYPTO_memcmp(plain.data(), r.data(), 8) == 0;
  }
  ctx.dirty = true;
  if (!ok) {
    const uint8_t left = static_cast<uint8_t>(LeftTries(rec) - 1);
    SetLeft(rec, left);
    return static_cast<uint16_t>(0x63C0 | left);
  }
  SetLeft(rec, MaxTries(rec));
  return SW_OK;
}

void PinCommands::Verify(CardContext& ctx, const Apdu& a, Answer& ans) {
  if (a.p1 != 0x00 || a.p2 > 0x01) return ans.Fail(SW_WRONG_P1P2);
  if (a.data.size() != 0x0C) return ans.Fail(SW_WRONG_LENGTH);
  KeyRecord* rec = ctx.FindRecord(0x3A, a.p2);
  if (!rec) return ans.Fail(SW_REF_NOT_FOUND);
  SecretBytes r;
  if (!ctx.TakeChallenge(r.get())) return ans.Fail(SW_CONDITIONS);
  const uint16_t sw = CheckPin(ctx, *rec, a, 8, r.get());
  if (sw != SW_OK) return ans.Fail(sw);
  (a.p2 == 0x00 ? ctx.vol->userVerified : ctx.vol->soVerified) = true;
}

void PinCommands::PinInfo(CardContext& ctx, const Apdu& a, Answer& ans) {
  if (a.p1 != 0x00 || a.p2 > 0x01) return ans.Fail(SW_WRONG_P1P2);
  const KeyRecord* rec = ctx.FindRecord(0x3A, a.p2);
  if (!rec) return ans.Fail(SW_REF_NOT_FOUND);
  ans.data = {rec->header[3], 0x00};
  FitLe(ctx, a, ans);
}

void PinCommands::Change(CardContext& ctx, const Apdu& a, Answer& ans) {
  if (a.p1 != 0x01 || a.p2 > 0x01) return ans.Fail(SW_WRONG_P1P2);
  if (a.data.size() != 0x1C) return ans.Fail(SW_WRONG_LENGTH);
  KeyRecord* rec = ctx.FindRecord(0x3A, a.p2);
  if (!rec) return ans.Fail(SW_REF_NOT_FOUND);
  SecretBytes r;
  if (!ctx.TakeChallenge(r.get())) return ans.Fail(SW_CONDITIONS);
  const uint16_t sw = CheckPin(ctx, *rec, a, 8, r.get());
  if (sw != SW_OK) return ans.Fail(sw);
  SecretBytes key(Bytes(rec->key, rec->key + 16)), wrapped(Bytes(a.data.begin() + 8, a.data.begin() + 24)), fresh;
  if (!CardCrypto::Des3Ecb(key.get(), false, wrapped.get(), fresh.get())) return ans.Fail(SW_MEMORY_FAILURE);
  memcpy(rec->key, fresh.get().data(), 16);
  (a.p2 == 0x00 ? ctx.vol->userVerified : ctx.vol->soVerified) = true;
}

void PinCommands::Unblock(CardContext& ctx, const Apdu& a, Answer& ans) {
  if (a.p1 != 0x00 || a.p2 != 0x01) return ans.Fail(SW_WRONG_P1P2);
  if (a.data.size() != 0x3C) return ans.Fail(SW_WRONG_LENGTH);
  KeyRecord* so = ctx.FindRecord(0x3A, 0x01);
  KeyRecord* user = ctx.FindRecord(0x3A, 0x00);
  if (!so || !user) return ans.Fail(SW_REF_NOT_FOUND);
  SecretBytes r;
  if (!ctx.TakeChallenge(r.get())) return ans.Fail(SW_CONDITIONS);
  const uint16_t sw = CheckPin(ctx, *so, a, 0, r.get());
  if (sw != SW_OK) return ans.Fail(sw);
  SecretBytes key(Bytes(so->key, so->key + 16)), wrapped(Bytes(a.data.begin(), a.data.begin() + 56)), plain;
  if (!CardCrypto::Des3Ecb(key.get(), false, wrapped.get(), plain.get())) return ans.Fail(SW_MEMORY_FAILURE);
  const Bytes& p = plain.get();
  if (p[0] != 0x11 || p[1] != 0x00) return ans.Fail(SW_WRONG_DATA);
  memcpy(user->key, p.data() + 2, 16);
  SetLeft(*user, MaxTries(*user));
  SetLeft(*so, MaxTries(*so));
  ctx.dirty = true;
}

void PinCommands::WriteKey(CardContext& ctx, const Apdu& a, Answer& ans) {
  if (a.data.size() != 0x15) return ans.Fail(SW_WRONG_LENGTH);
  CardFile* df = ctx.vol->currentDF;
  const CardFile* keyFile = df ? df->KeyFile() : nullptr;
  if (!keyFile) return ans.Fail(SW_FILE_NOT_FOUND);
  const std::pair<uint8_t, uint8_t> id{a.data[0], a.p2};
  if (!df->records.count(id) && (df->records.size() + 1) * 21 > keyFile->size) return ans.Fail(SW_NO_SPACE);
  KeyRecord& rec = df->records[id];
  memcpy(rec.header, a.data.data(), 5);
  memcpy(rec.key, a.data.data() + 5, 16);
  ctx.dirty = true;
}

void PinCommands::WriteKeyValue(CardContext& ctx, const Apdu& a, Answer& ans) {
  if (a.data.size() != 8 && a.data.size() != 16) return ans.Fail(SW_WRONG_LENGTH);
  CardFile* df = ctx.vol->currentDF;
  KeyRecord* rec = df ? df->Record(REC_EXTERNAL_AUTH, a.p2) : nullptr;
  if (!rec) return ans.Fail(SW_REF_NOT_FOUND);
  SecretBytes value(a.data);
  if (a.p1 == 0x3C) {
    const KeyRecord* kw = ctx.FindRecord(REC_KEY_WRITE, 0x00);
    if (!kw) return ans.Fail(SW_REF_NOT_FOUND);
    SecretBytes key(Bytes(kw->key, kw->key + 16)), plain;
    // Single DES is triple DES with equal halves.
    if (a.data.size() == 8) std::copy(kw->key, kw->key + 8, key.get().begin() + 8);
    if (!CardCrypto::Des3Ecb(key.get(), false, value.get(), plain.get())) return ans.Fail(SW_MEMORY_FAILURE);
    value.get().swap(plain.get());
  }
  const Bytes& v = value.get();
  memcpy(rec->key, v.data(), 8);
  memcpy(rec->key + 8, v.data() + (v.size() == 16 ? 8 : 0), 8);
  ctx.dirty = true;
}

void PinCommands::ExternalAuth(CardContext& ctx, const Apdu& a, Answer& ans, bool withMac) {
  if (a.p1 != 0x00) return ans.Fail(SW_WRONG_P1P2);
  if (a.data.size() != (withMac ? 0x0Cu : 0x08u)) return ans.Fail(SW_WRONG_LENGTH);
  const KeyRecord* rec = ctx.FindRecord(REC_EXTERNAL_AUTH, a.p2);
  if (!rec) return ans.Fail(SW_REF_NOT_FOUND);
  SecretBytes r;
  if (!ctx.TakeChallenge(r.get())) return ans.Fail(SW_CONDITIONS);
  SecretBytes key(Bytes(rec->key, rec->key + 16)), plain;
  bool ok = !withMac || MacMatches(key.get(), r.get(), a);
  const Bytes c(a.data.begin(), a.data.begin() + 8);
  ok = ok && CardCrypto::Des3Ecb(key.get(), false, c, plain.get()) &&
       CRYPTO_memcmp(plain.get().data(), r.get().data(), 8) == 0;
  if (!ok) return ans.Fail(SW_VERIFY_FAILED);
  ctx.vol->externalAuth = true;
}

void PinCommands::SecureRead(CardContext& ctx, const Apdu& a, Answer& ans) {
  const CardFile* ef = ctx.vol->currentEF;
  if (!a.data.empty()) return ans.Fail(SW_WRONG_LENGTH);
  if (!ef) return ans.Fail(SW_NO_CURRENT_EF);
  if (ef->type == EF_PRIVATE_KEY || ef->type == EF_KEY_FILE) return ans.Fail(SW_SECURITY);
  SecretBytes r, key;
  if (!ctx.TakeChallenge(r.get())) return ans.Fail(SW_CONDITIONS);
  if (!ctx.LineKey(key.get())) return ans.Fail(SW_REF_NOT_FOUND);
  const uint32_t off = GetU16(&a.p1);
  const size_t le = a.Le();
  if (off >= ef->size) return ans.Fail(SW_OFFSET);
  if (le % 8 != 0 || le > ef->size - off) return ans.Fail(SW_WRONG_LENGTH);
  Bytes plain(ef->data.begin() + off, ef->data.begin() + off + le), cipher;
  const bool ok = CardCrypto::Des3Ecb(key.get(), true, plain, cipher);
  Wipe(plain);
  if (!ok) return ans.Fail(SW_MEMORY_FAILURE);
  Bytes mac = CardCrypto::Mac4(key.get(), r.get(), cipher.data(), cipher.size());
  ans.data = cipher;
  ans.data.insert(ans.data.end(), mac.begin(), mac.end());
}

void PinCommands::SecureUpdate(CardContext& ctx, const Apdu& a, Answer& ans) {
  CardFile* ef = ctx.vol->currentEF;
  if (!ef) return ans.Fail(SW_NO_CURRENT_EF);
  if (a.data.size() < 12 || (a.data.size() - 4) % 8 != 0) return ans.Fail(SW_WRONG_LENGTH);
  SecretBytes r, key;
  if (!ctx.TakeChallenge(r.get())) return ans.Fail(SW_CONDITIONS);
  if (!ctx.LineKey(key.get())) return ans.Fail(SW_REF_NOT_FOUND);
  if (!MacMatches(key.get(), r.get(), a)) return ans.Fail(SW_SM_WRONG);
  if (ef->type == EF_KEY_FILE) return ans.Fail(SW_SECURITY);
  if (ef->type == EF_PRIVATE_KEY && ctx.options.strict && !ctx.vol->userVerified) return ans.Fail(SW_SECURITY);
  SecretBytes cipher(Bytes(a.data.begin(), a.data.end() - 4)), plain;
  if (!CardCrypto::Des3Ecb(key.get(), false, cipher.get(), plain.get())) return ans.Fail(SW_MEMORY_FAILURE);
  const size_t n = plain.get()[0];
  if (n > plain.get().size() - 1) return ans.Fail(SW_WRONG_DATA);
  const uint32_t off = GetU16(&a.p1);
  if (n == 0 || off >= ef->size || n > ef->size - off) return ans.Fail(SW_OFFSET);
  std::copy(plain.get().begin() + 1, plain.get().begin() + 1 + static_cast<long>(n), ef->data.begin() + off);
  ctx.dirty = true;
}

}  // namespace tokensim

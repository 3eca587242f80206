#include "engine/Personalisation.h"

#include <cstring>

#include "engine/KeyDerivation.h"

namespace tokensim {
namespace {

const uint16_t kAppDF = 0xDF01;
const char kAppName[] = "ZRKEY";

CardFile* AddFile(CardFile* parent, bool isDF, uint16_t fid, uint8_t type, uint32_t size, uint8_t runningNumber) {
  auto f = std::make_unique<CardFile>();
  f->isDF = isDF;
  f->fid = fid;
  f->type = type;
  f->size = size;
  const uint8_t attr[7] = {0xF0, 0xF0, runningNumber, 0x00, 0xFF, 0xFF, 0xFF};
  memcpy(f->attr, attr, sizeof(attr));
  if (!isDF) f->data.assign(size, 0x00);
  f->parent = parent;
  parent->children.push_back(std::move(f));
  return parent->children.back().get();
}

void AddRecord(CardFile* df, uint8_t id, std::initializer_list<uint8_t> header, const Bytes& key) {
  KeyRecord& r = df->records[{*header.begin(), id}];
  std::copy(header.begin(), header.end(), r.header);
  memcpy(r.key, key.data(), 16);
}

Bytes PinKey(const std::string& pin) {
  Bytes h = CardCrypto::Hash("SHA1", reinterpret_cast<const uint8_t*>(pin.data()), pin.size());
  h.resize(16);
  return h;
}

}  // namespace

bool Personalisation::Apply(CardContext& ctx, std::string& error) {
  const CardOptions& o = ctx.options;
  if (!ctx.image.mf) return error = "a card without a master file cannot be personalised", false;
  if (o.soTries < 1 || o.soTries > 15 || o.userTries < 1 || o.userTries > 15)
    return error = "PIN tries must be 1 to 15", false;
  SecretBytes d40, d70;
  if (!KeyDerivation::DeriveFromBuiltin(0x40, d40.get()) || !KeyDerivation::DeriveFromBuiltin(0x70, d70.get()))
    return error = "the built-in key string or the derivation constants are missing from the settings", false;
  SecretBytes hso(PinKey(o.soPin)), huser(PinKey(o.userPin));

  CardFile* df = AddFile(ctx.image.mf.get(), true, kAppDF, 0, 0x8000, 0x00);
  df->name.assign(kAppName, kAppName + strlen(kAppName));
  AddFile(df, false, 0x0000, EF_KEY_FILE, 768, 0x00);
  const uint8_t s = static_cast<uint8_t>(o.soTries << 4 | o.soTries);
  const uint8_t u = static_cast<uint8_t>(o.userTries << 4 | o.userTries);
  AddRecord(df, 0x00, {0x39, 0xF0, 0x22, 0xFF, 0x12}, d40.get());
  AddRecord(df, 0x01, {0x3A, 0xF0, 0x55, s, 0x15}, hso.get());
  AddRecord(df, 0x01, {0x3B, 0xF0, 0x55, 0x00, 0x05}, hso.get());
  AddRecord(df, 0x00, {0x3A, 0xF0, 0x54, u, 0x14}, huser.get());
  AddRecord(df, 0x00, {0x3B, 0xF0, 0x54, 0xFF, 0x10}, huser.get());
  AddRecord(df, 0x00, {0x36, 0xF0, 0x22, 0xFF, 0x10}, d70.get());
  AddRecord(df, 0x00, {0x38, 0x33, 0x33, 0xFF, 0x10}, hso.get());
  AddFile(df, false, 0xEF60, EF_TRANSPARENT, 32, 0x03);
  AddFile(df, false, 0xEF02, EF_TRANSPARENT, 1590, 0x04);
  ctx.dirty = true;
  return true;
}

}  // namespace tokensim

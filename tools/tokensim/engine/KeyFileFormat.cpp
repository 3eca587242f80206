#include "engine/KeyFileFormat.h"

namespace tokensim {

bool KeyFileFormat::ParseItems(const uint8_t* data, size_t len, std::map<uint8_t, Bytes>& items) {
  size_t pos = 0;
  while (pos < len && data[pos] != 0x00) {
    if (len - pos < 2) return false;
    const size_t l = data[pos + 1] == 0 ? 256 : data[pos + 1];
    if (l > len - pos - 2) return false;
    if (!items.count(data[pos])) items[data[pos]].assign(data + pos + 2, data + pos + 2 + l);
    pos += 2 + l;
  }
  return true;
}

void KeyFileFormat::PutItem(Bytes& out, uint8_t tag, const Bytes& value) {
  out.push_back(tag);
  out.push_back(static_cast<uint8_t>(value.size() & 0xFF));
  out.insert(out.end(), value.begin(), value.end());
}

Bytes KeyFileFormat::StdPub(const RsaKey& key) {
  Bytes out;
  PutItem(out, 'n', key.n);
  PutItem(out, 'e', key.e);
  return out;
}

Bytes KeyFileFormat::StdPriv(const RsaKey& key) {
  Bytes out;
  PutItem(out, 'p', key.p);
  PutItem(out, 'q', key.q);
  PutItem(out, 'P', key.dp);
  PutItem(out, 'Q', key.dq);
  PutItem(out, 'I', key.qinv);
  PutItem(out, 'n', key.n);
  PutItem(out, 'e', key.e);
  return out;
}

Bytes KeyFileFormat::Sm2Pub(const Sm2Key& key) {
  Bytes out;
  PutItem(out, 0x78, key.x);
  PutItem(out, 0x79, key.y);
  return out;
}

Bytes KeyFileFormat::Sm2Priv(const Sm2Key& key) {
  Bytes out;
  PutItem(out, 0x64, key.d);
  return out;
}

bool KeyFileFormat::ReadRsaPrivate(const uint8_t* data, size_t len, RsaKey& key) {
  std::map<uint8_t, Bytes> items;
  if (!ParseItems(data, len, items)) return false;
  for (uint8_t tag : {'p', 'q', 'P', 'Q', 'I', 'n', 'e'})
    if (!items.count(tag)) return false;
  const size_t k = items['n'].size();
  if (k != 128 && k != 256) return false;
  for (uint8_t tag : {'p', 'q', 'P', 'Q', 'I'})
    if (items[tag].size() != k / 2) return false;
  key.p = items['p'];
  key.q = items['q'];
  key.dp = items['P'];
  key.dq = items['Q'];
  key.qinv = items['I'];
  key.n = items['n'];
  key.e = items['e'];
  key.d.clear();
  for (auto& it : items) Wipe(it.second);
  return CardCrypto::CompleteRsa(key);
}

bool KeyFileFormat::ReadRsaPublic(const uint8_t* data, size_t len, RsaKey& key) {
  std::map<uint8_t, Bytes> items;
  if (!ParseItems(data, len, items) || !items.count('n')) {
    // A key of the host may end in a truncated item: take the modulus alone.
    if (len < 2 || data[0] != 'n') return false;
    const size_t l = data[1] == 0 ? 256 : data[1];
    if (l > len - 2) return false;
    items['n'].assign(data + 2, data + 2 + l);
  }
  key.n = items['n'];
  if (key.n.size() != 128 && key.n.size() != 256) return false;
  key.e = items.count('e') ? items['e'] : Bytes{0x00, 0x01, 0x00, 0x01};
  for (auto& it : items) Wipe(it.second);
  return true;
}

bool KeyFileFormat::ReadSm2(const uint8_t* data, size_t len, Sm2Key& key) {
  std::map<uint8_t, Bytes> items;
  if (!ParseItems(data, len, items)) return false;
  key.d = items.count(0x64) ? items[0x64] : Bytes();
  if (!key.d.empty() && key.d.size() != 32) return false;
  if (items.count(0x78) && items.count(0x79)) {
    key.x = items[0x78];
    key.y = items[0x79];
    if (key.x.size() != 32 || key.y.size() != 32) return false;
  } else if (key.d.empty() || !CardCrypto::Sm2PublicFromPrivate(key)) {
    return false;
  }
  for (auto& it : items) Wipe(it.second);
  return true;
}

}  // namespace tokensim

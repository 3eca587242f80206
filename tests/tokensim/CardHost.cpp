/*
 * Builds card commands as byte strings, computes their cryptograms and MACs with OpenSSL and sends
 * them to the engine behind Host. A protected write or PIN command takes one path: obtain the key,
 * draw a challenge, encipher the data, append a MAC over header and cryptogram, then raise the
 * length byte by four to count that MAC. The challenge is the MAC's initial vector, so each method
 * draws its own for the command it sends. The card keeps the selected file between calls, so the
 * result of a read or an update depends on the Select before it.
 */
#include "CardHost.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>

#include "CVPlatform/Settings.h"

namespace cardhost {

namespace {
Bytes SettingBytes(const char* name) { return Hex(cvplatform::GetSetting(name)); }
}  // namespace

Bytes Derive(const std::string& secretText, uint32_t selector) {
  const Bytes secret(secretText.begin(), secretText.end());
  char name[32];
  // The selector picks its constant by two hex digits: 0x1A reads the setting DeriveConstant1A.
  snprintf(name, sizeof(name), "DeriveConstant%02X", selector);
  const Bytes t = SettingBytes(name), iv = SettingBytes("DeriveIV");
  Bytes in = secret;
  // Low byte first: selector 0x0102 appends 02 01 00 00.
  for (int i = 0; i < 4; ++i) in.push_back(static_cast<uint8_t>(selector >> (8 * i)));
  in = Cat(in, t);
  Bytes key(16);
  // Both the secret and T must hold at least 16 bytes, because neither length is checked here.
  for (size_t i = 0; i < 16; ++i) key[i] = secret[i] ^ t[i];
  // An SM3 digest is 32 bytes, exactly two SM4 blocks, so the unpadded cipher takes it whole.
  // Through the chaining, the block kept below depends on both halves.
  Bytes enc = Evp("SM4-CBC", key, iv, true, Digest("SM3", in));
  return Bytes(enc.end() - 16, enc.end());
}

Bytes BuiltinLineKey(uint32_t selector) { return Derive(cvplatform::GetSetting("BuiltinKeyString"), selector); }

// Characters that are not hex digits are skipped, so separators are allowed, and a last unpaired
// digit is dropped: "0A f" gives the single byte 0A.
Bytes Hex(const std::string& text) {
  Bytes out;
  int hi = -1;
  for (char c : text) {
    int v;
    if (c >= '0' && c <= '9')
      v = c - '0';
    else if (c >= 'a' && c <= 'f')
      v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      v = c - 'A' + 10;
    else
      continue;
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(static_cast<uint8_t>(hi << 4 | v));
      hi = -1;
    }
  }
  return out;
}

std::string ToHex(const Bytes& b) {
  std::string s;
  char buf[4];
  for (uint8_t x : b) {
    snprintf(buf, sizeof(buf), "%02X", x);
    s += buf;
  }
  return s;
}

Bytes Cat(const Bytes& a, const Bytes& b) {
  Bytes out = a;
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

// An answer too short for a status word gives 0, which no caller can take for 9000.
uint16_t Sw(const Bytes& a) { return a.size() < 2 ? 0 : static_cast<uint16_t>(a[a.size() - 2] << 8 | a.back()); }
Bytes Data(const Bytes& a) { return a.size() < 2 ? Bytes() : Bytes(a.begin(), a.end() - 2); }

Bytes Digest(const char* name, const Bytes& data) {
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &n, EVP_get_digestbyname(name), nullptr);
  out.resize(n);
  return out;
}

Bytes Sha1(const std::string& text) { return Digest("SHA1", Bytes(text.begin(), text.end())); }
Bytes PinKey(const std::string& pin) {
  Bytes h = Sha1(pin);
  // SHA-1 gives 20 bytes; two-key triple DES takes 16.
  h.resize(16);
  return h;
}

// With padding off, a block mode needs data in whole blocks; callers pad beforehand. An empty iv
// is passed as null, which suits ECB.
Bytes Evp(const char* name, const Bytes& key, const Bytes& iv, bool encrypt, const Bytes& data) {
  EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, name, nullptr);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  Bytes out(data.size() + 32);
  int l1 = 0, l2 = 0;
  EVP_CipherInit_ex2(ctx, c, key.data(), iv.empty() ? nullptr : iv.data(), encrypt ? 1 : 0, nullptr);
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  EVP_CipherUpdate(ctx, out.data(), &l1, data.data(), static_cast<int>(data.size()));
  EVP_CipherFinal_ex(ctx, out.data() + l1, &l2);
  out.resize(static_cast<size_t>(l1 + l2));
  EVP_CIPHER_CTX_free(ctx);
  EVP_CIPHER_free(c);
  return out;
}

Bytes Des3(const Bytes& key16, bool encrypt, const Bytes& data) { return Evp("DES-EDE-ECB", key16, {}, encrypt, data); }

// The challenge r serves as the 8-byte initial vector. The result is the first half of the last
// cipher block.
Bytes Mac4(const Bytes& key16, const Bytes& r, const Bytes& data) {
  Bytes padded = data;
  // The marker is added even to whole blocks: 13 bytes grow to 16, and 16 bytes grow to 24.
  padded.push_back(0x80);
  while (padded.size() % 8) padded.push_back(0);
  Bytes c = Evp("DES-EDE-CBC", key16, r, true, padded);
  return Bytes(c.end() - 8, c.end() - 4);
}

uint16_t Host::Select(uint16_t fid) {
  Bytes apdu = Hex("00A4000002");
  apdu.push_back(static_cast<uint8_t>(fid >> 8));
  apdu.push_back(static_cast<uint8_t>(fid));
  return Sw(Send(apdu));
}

Bytes Host::Challenge() {
  Bytes a = Send("0084000008");
  // EXPECT rather than ASSERT, since ASSERT can only return from a void function.
  EXPECT_EQ(Sw(a), 0x9000);
  return Data(a);
}

uint16_t Host::Verify(uint8_t who, const std::string& pin) {
  Bytes k = PinKey(pin), r = Challenge();
  Bytes apdu = {0x04, 0x20, 0x00, who, 0x08};
  apdu = Cat(apdu, Des3(k, true, r));
  // The MAC covers the header while its length byte still counts the cryptogram alone (8). Setting
  // 0x0C before this line would change the MAC.
  apdu = Cat(apdu, Mac4(k, r, apdu));
  apdu[4] = 0x0C;
  return Sw(Send(apdu));
}

uint16_t Host::Change(uint8_t who, const std::string& oldPin, const std::string& newPin) {
  Bytes ko = PinKey(oldPin), kn = PinKey(newPin), r = Challenge();
  Bytes apdu = {0x84, 0x5E, 0x01, who, 0x18};
  // The enciphered challenge (8 bytes) and the new key under the old one (16) make the 0x18 of the
  // header; the MAC brings it to 0x1C.
  apdu = Cat(Cat(apdu, Des3(ko, true, r)), Des3(ko, true, kn));
  apdu = Cat(apdu, Mac4(ko, r, apdu));
  apdu[4] = 0x1C;
  return Sw(Send(apdu));
}

uint16_t Host::Unblock(const std::string& soPin, const std::string& newUserPin) {
  Bytes kso = PinKey(soPin), h = Sha1(newUserPin), r = Challenge();
  // Seven DES blocks: the full 20-byte hash, not the 16-byte PIN key, lies at offsets 2 to 21, and
  // the marker at 50 follows zeros.
  Bytes plain(56, 0);
  plain[0] = 0x11;
  std::copy(h.begin(), h.end(), plain.begin() + 2);
  plain[50] = 0x80;
  Bytes apdu = Cat(Hex("8424000138"), Des3(kso, true, plain));
  apdu = Cat(apdu, Mac4(kso, r, apdu));
  apdu[4] = 0x3C;
  return Sw(Send(apdu));
}

uint16_t Host::SecureUpdate(const Bytes& lineKey, uint16_t offset, const Bytes& data) {
  Bytes plain = {static_cast<uint8_t>(data.size())};
  plain = Cat(plain, data);
  // Unlike in Mac4, whole blocks get no marker: 7 data bytes with their length byte fill 8, while
  // 8 data bytes grow from 9 to 16.
  if (plain.size() % 8) {
    plain.push_back(0x80);
    while (plain.size() % 8) plain.push_back(0);
  }
  Bytes r = Challenge();
  Bytes c = Des3(lineKey, true, plain);
  Bytes apdu = {0x04, 0xD6, static_cast<uint8_t>(offset >> 8), static_cast<uint8_t>(offset),
                static_cast<uint8_t>(c.size())};
  apdu = Cat(apdu, c);
  apdu = Cat(apdu, Mac4(lineKey, r, apdu));
  // The sum must fit one byte, which limits data to 247 bytes.
  apdu[4] = static_cast<uint8_t>(c.size() + 4);
  return Sw(Send(apdu));
}

Bytes Host::SecureRead(const Bytes& lineKey, uint16_t offset, uint8_t le, uint16_t& sw) {
  Bytes r = Challenge();
  Bytes a = Send(Bytes{0x04, 0xB0, static_cast<uint8_t>(offset >> 8), static_cast<uint8_t>(offset), le});
  sw = Sw(a);
  Bytes d = Data(a);
  if (sw != 0x9000 || d.size() < 4) return Bytes();
  Bytes c(d.begin(), d.end() - 4), mac(d.end() - 4, d.end());
  // The MAC is checked over the cipher text before anything is deciphered. A mismatch reports
  // status 0, so the caller can tell it from a refusal by the card.
  if (Mac4(lineKey, r, c) != mac) {
    sw = 0;
    return Bytes();
  }
  return Des3(lineKey, false, c);
}

uint16_t Host::CreateEF(uint8_t type, uint16_t fid, uint16_t size) {
  char buf[80];
  if (type == 0x04)
    snprintf(buf, sizeof(buf), "80E002000E04%04X%04XEFF2%02XF0FF00F200F2", fid, size, fid & 0xFF);
  else if (type == 0x1E)
    snprintf(buf, sizeof(buf), "80E002000B1E%04X%04XF0F000FFFF00", fid, size);
  else
    snprintf(buf, sizeof(buf), "80E002000B%02X%04X%04XF0F00100FF00", type, fid, size);
  return SendSw(buf);
}

void Host::CreateApp(const std::string& soPin, uint8_t soTries, const std::string& userPin, uint8_t userTries,
                     const Bytes& lineKey) {
  ASSERT_EQ(Select(0x3F00), 0x9000);
  ASSERT_EQ(SendSw("80E001000EDF012000F0F00000FF5A524B4559"), 0x9000);
  ASSERT_EQ(Select(0xDF01), 0x9000);
  ASSERT_EQ(CreateEF(0x1E, 0x0000, 0x0300), 0x9000);
  const Bytes hso = PinKey(soPin), huser = PinKey(userPin);
  // The count goes into both halves of the byte, so 5 tries become 0x55; a count must stay below
  // 16.
  const uint8_t s = static_cast<uint8_t>(soTries << 4 | soTries), u = static_cast<uint8_t>(userTries << 4 | userTries);
  const Bytes d40(16, 0x40);
  struct {
    uint8_t id;
    Bytes header;
    Bytes key;
  } records[] = {
      {0x00, {0x39, 0xF0, 0x22, 0xFF, 0x12}, d40},   {0x01, {0x3A, 0xF0, 0x55, s, 0x15}, hso},
      {0x01, {0x3B, 0xF0, 0x55, 0x00, 0x05}, hso},   {0x00, {0x3A, 0xF0, 0x54, u, 0x14}, huser},
      {0x00, {0x3B, 0xF0, 0x54, 0xFF, 0x10}, huser}, {0x00, {0x36, 0xF0, 0x22, 0xFF, 0x10}, lineKey},
      {0x00, {0x38, 0x33, 0x33, 0xFF, 0x10}, hso},
  };
  for (const auto& rec : records) {
    // 0x15 is 21: five header bytes and a 16-byte key.
    Bytes apdu = {0x80, 0xD4, 0x01, rec.id, 0x15};
    apdu = Cat(Cat(apdu, rec.header), rec.key);
    ASSERT_EQ(Sw(Send(apdu)), 0x9000);
  }
  ASSERT_EQ(CreateEF(0x00, 0xEF60, 0x0020), 0x9000);
  ASSERT_EQ(CreateEF(0x00, 0xEF02, 0x0636), 0x9000);
}

Bytes Host::ReadAll(uint16_t fid) {
  Bytes out;
  if (Select(fid) != 0x9000) return out;
  Bytes info = Data(Send("803401000A"));
  if (info.size() < 4) return out;
  // The size is read high byte first. A file of 0x0636 (1590) bytes takes twelve reads of 128 and
  // a last one of 54.
  const size_t size = static_cast<size_t>(info[2] << 8 | info[3]);
  for (size_t off = 0; off < size; off += 128) {
    const size_t n = std::min<size_t>(128, size - off);
    Bytes a =
        Send(Bytes{0x00, 0xB0, static_cast<uint8_t>(off >> 8), static_cast<uint8_t>(off), static_cast<uint8_t>(n)});
    // A failed read discards what was gathered, so a partial file is never returned.
    if (Sw(a) != 0x9000) return Bytes();
    out = Cat(out, Data(a));
  }
  return out;
}

}  // namespace cardhost

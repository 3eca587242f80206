/*
 * Recomputes the card protocol's keys, MACs and line keys with OpenSSL, and looks up commands and
 * challenges in a card engine's log. Triple DES and the MAC run through Cipher, PIN keys are cut
 * from Sha1, and LineKey mixes configured settings with a selector. The index that LastCommand
 * reports can go to ChallengeBefore, whose eight bytes serve Mac4 as its initial vector.
 */
#include "CardOracle.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <cstring>

#include "CVPlatform/Settings.h"

namespace devtest {

Bytes Cipher(const EVP_CIPHER* cipher, bool encrypt, const Bytes& key, const Bytes& data, const Bytes* iv) {
  Bytes out(data.size() + 32);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int n1 = 0, n2 = 0;
  EVP_CipherInit_ex(ctx, cipher, nullptr, key.data(), iv ? iv->data() : nullptr, encrypt ? 1 : 0);
  // Padding is on by default and would append a whole extra block to aligned input when
  // encrypting, so Mac4 and LineKey, which cut their result from the end, would read the wrong
  // block.
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  EVP_CipherUpdate(ctx, out.data(), &n1, data.data(), static_cast<int>(data.size()));
  EVP_CipherFinal_ex(ctx, out.data() + n1, &n2);
  EVP_CIPHER_CTX_free(ctx);
  out.resize(static_cast<size_t>(n1 + n2));
  return out;
}

Bytes Sha1(const std::string& text) {
  Bytes d(SHA_DIGEST_LENGTH);
  SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), d.data());
  return d;
}

Bytes PinKey(const std::string& pin) {
  Bytes d = Sha1(pin);
  d.resize(16);
  return d;
}

Bytes Des3(bool encrypt, const Bytes& key16, const Bytes& data, const Bytes* iv) {
  return Cipher(iv ? EVP_des_ede_cbc() : EVP_des_ede_ecb(), encrypt, key16, data, iv);
}

Bytes Mac4(const Bytes& key16, const Bytes& challenge, const Bytes& data) {
  Bytes padded = data;
  // The 0x80 marker goes on even when the data is already aligned: 8 bytes become 16, while 5
  // bytes get 80 00 00.
  padded.push_back(0x80);
  while (padded.size() % 8) padded.push_back(0x00);
  Bytes c = Des3(true, key16, padded, &challenge);
  return Bytes(c.end() - 8, c.end() - 4);
}

Bytes LineKey(uint32_t selector) {
  const std::string secretText = cvplatform::GetSetting("BuiltinKeyString");
  Bytes secret(secretText.begin(), secretText.end());
  char name[32];
  std::snprintf(name, sizeof(name), "DeriveConstant%02X", selector);
  Bytes t(16), iv(16);
  cvplatform::GetSettingBytes(name, t.data(), 16);
  cvplatform::GetSettingBytes("DeriveIV", iv.data(), 16);
  Bytes input = secret;
  for (int i = 0; i < 4; ++i) input.push_back(static_cast<uint8_t>(selector >> (8 * i)));
  input.insert(input.end(), t.begin(), t.end());
  Bytes d(32);
  unsigned int dl = 0;
  EVP_Digest(input.data(), input.size(), d.data(), &dl, EVP_sm3(), nullptr);
  Bytes k(16);
  for (size_t i = 0; i < 16; ++i) k[i] = secret[i % secret.size()] ^ t[i];
  Bytes b = Cipher(EVP_sm4_cbc(), true, k, d, &iv);
  // The 32-byte digest gives two blocks, and CBC makes the last one depend on both.
  return Bytes(b.end() - 16, b.end());
}

Bytes ChallengeBefore(const tokensim::CardEngine& engine, size_t index) {
  const auto& log = engine.Log();
  for (size_t i = index; i-- > 0;) {
    const auto& c = log[i].command;
    // Ten bytes are the eight of the challenge and a two-byte status word; shorter answers are
    // passed over and the search goes further back.
    if (c.size() >= 2 && c[0] == 0x00 && c[1] == 0x84 && log[i].response.size() >= 10) {
      return Bytes(log[i].response.begin(), log[i].response.begin() + 8);
    }
  }
  return Bytes();
}

Bytes LastCommand(const tokensim::CardEngine& engine, const Bytes& prefix, size_t* pIndex) {
  const auto& log = engine.Log();
  for (size_t i = log.size(); i-- > 0;) {
    const auto& c = log[i].command;
    if (c.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), c.begin())) {
      if (pIndex) *pIndex = i;
      return c;
    }
  }
  return Bytes();
}

PersonalisedCard::PersonalisedCard(const tokensim::CardOptions& options) : CardFixture(options) {
  createResult = device->CreateApp(FID_SAFEAPP, 0x8000, 0, 0, kSOPIN, kSOTries, kUserPIN, kUserTries);
  device->sent.clear();
  engine->ClearLog();
}

}  // namespace devtest

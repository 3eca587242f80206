#include "engine/KeyDerivation.h"

#include <cstdio>

#include "engine/CardCrypto.h"
#include "engine/CardSettings.h"

namespace tokensim {

bool KeyDerivation::Derive(const Bytes& secret, uint32_t selector, size_t outLen, Bytes& out) {
  if (secret.size() < 8 || secret.size() > 32 || outLen < 8 || outLen > 32) return false;
  if (selector < 0x10 || selector > 0x70 || selector % 0x10 != 0) return false;
  char name[32];
  snprintf(name, sizeof(name), "DeriveConstant%02X", selector);
  SecretBytes t, iv;
  if (!CardSettings::GetBytes(name, 16, t.get()) || !CardSettings::GetBytes("DeriveIV", 16, iv.get())) return false;
  SecretBytes input{Bytes(secret)};
  for (int i = 0; i < 4; ++i) input.get().push_back(static_cast<uint8_t>(selector >> (8 * i)));
  input.get().insert(input.get().end(), t.get().begin(), t.get().end());
  SecretBytes digest(CardCrypto::Hash("SM3", input.get().data(), input.get().size()));
  SecretBytes key(Bytes(16));
  for (size_t i = 0; i < 16; ++i) key.get()[i] = static_cast<uint8_t>(secret[i % secret.size()] ^ t.get()[i]);
  SecretBytes enc;
  Bytes chain = iv.get();
  if (digest.get().size() != 32 ||
      !CardCrypto::Cipher(0x06, key.get(), true, true, chain, digest.get().data(), 32, enc.get()))
    return false;
  out.assign(enc.get().end() - static_cast<long>(outLen), enc.get().end());
  return true;
}

bool KeyDerivation::DeriveFromBuiltin(uint32_t selector, Bytes& out16) {
  const std::string text = CardSettings::Get("BuiltinKeyString");
  if (text.size() != 16) return false;
  SecretBytes secret(Bytes(text.begin(), text.end()));
  return Derive(secret.get(), selector, 16, out16);
}

}  // namespace tokensim

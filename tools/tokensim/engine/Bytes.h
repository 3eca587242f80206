#pragma once
// Byte strings of the simulated card, and a wiping holder for the secrets among them.
#include <openssl/crypto.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tokensim {

using Bytes = std::vector<uint8_t>;

// Clears the bytes of a secret before the memory is given back.
inline void Wipe(Bytes& b) {
  if (!b.empty()) OPENSSL_cleanse(b.data(), b.size());
  b.clear();
}

// A byte string that wipes itself when it goes out of scope.
class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(Bytes b) : m_bytes(std::move(b)) {}
  ~SecretBytes() { Wipe(m_bytes); }
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  Bytes& get() { return m_bytes; }
  const Bytes& get() const { return m_bytes; }

 private:
  Bytes m_bytes;
};

inline uint16_t GetU16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
inline void PutU16(Bytes& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}

}  // namespace tokensim

/*
 * Offers SM4 as single calls that take the raw key. Each cipher call checks its arguments, builds
 * a schedule in a ScopedSm4Key, runs the block, ECB or CBC core on it and returns, at which point
 * the destructor wipes the round keys. Chaining values are worked on in local copies that are
 * wiped before return, so no state passes from one call to the next.
 */
#include "CVCrypto/Sm4Func.h"

#include <cstring>

#include "CVCrypto/Sm4.h"

using cvcrypto::Sm4Key;
using cvcrypto::Sm4KeySetup;

namespace {

// A key schedule on the stack, wiped when the call ends.
class ScopedSm4Key {
 public:
  ScopedSm4Key(const uint8_t* key, bool encrypt) { Sm4KeySetup(key, encrypt, &m_ks); }
  ~ScopedSm4Key() { explicit_bzero(&m_ks, sizeof m_ks); }
  // Copying is barred so that the round keys stay in this one object.
  ScopedSm4Key(const ScopedSm4Key&) = delete;
  ScopedSm4Key& operator=(const ScopedSm4Key&) = delete;
  const Sm4Key& Get() const { return m_ks; }

 private:
  Sm4Key m_ks;
};

int Block(const uint8_t* key, const uint8_t* in, uint8_t* out, bool encrypt) {
  if (!key || !in || !out) return 1;
  ScopedSm4Key ks(key, encrypt);
  cvcrypto::Sm4Block(ks.Get(), in, out);
  return 0;
}

int Ecb(const uint8_t* key, const uint8_t* in, size_t len, uint8_t* out, bool encrypt) {
  // The length is judged before the pointers, so an empty buffer succeeds even with null pointers
  // and no key is scheduled.
  if (len % 16 != 0) return 1;
  if (len == 0) return 0;
  if (!key || !in || !out) return 1;
  ScopedSm4Key ks(key, encrypt);
  cvcrypto::Sm4Ecb(ks.Get(), in, out, len);
  return 0;
}

}  // namespace

int SM4_KeySchedule(const uint8_t key[16], uint32_t rk[32]) {
  if (!key || !rk) return 1;
  ScopedSm4Key ks(key, true);
  // The caller's copy is not wiped here; only the local schedule is.
  std::memcpy(rk, ks.Get().rk, sizeof ks.Get().rk);
  return 0;
}

int SM4_EncryptBlock(const uint8_t key[16], const uint8_t in[16], uint8_t out[16]) { return Block(key, in, out, true); }

int SM4_DecryptBlock(const uint8_t key[16], const uint8_t in[16], uint8_t out[16]) {
  return Block(key, in, out, false);
}

int SM4_ECBEncrypt(const uint8_t key[16], const uint8_t* in, size_t len, uint8_t* out) {
  return Ecb(key, in, len, out, true);
}

int SM4_ECBDecrypt(const uint8_t key[16], const uint8_t* in, size_t len, uint8_t* out) {
  return Ecb(key, in, len, out, false);
}

int SM4_CBCDecrypt(const uint8_t key[16], const uint8_t iv[16], const uint8_t* in, size_t len, uint8_t* out) {
  if (len % 16 != 0) return 1;
  if (len == 0) return 0;
  if (!key || !iv || !in || !out) return 1;
  uint8_t chain[16];
  // Sm4Cbc overwrites its vector with the last ciphertext block, so it gets a copy and the
  // caller's iv stays unchanged.
  std::memcpy(chain, iv, 16);
  ScopedSm4Key ks(key, false);
  cvcrypto::Sm4Cbc(ks.Get(), in, out, len, chain, false);
  explicit_bzero(chain, sizeof chain);
  return 0;
}

int SM4_CBCEncrypt2(const uint8_t key[16], const uint8_t iv[16], const uint8_t in[32], uint8_t out[32]) {
  if (!key || !iv || !in || !out) return 1;
  uint8_t chain[16];
  std::memcpy(chain, iv, 16);
  ScopedSm4Key ks(key, true);
  cvcrypto::Sm4Cbc(ks.Get(), in, out, 32, chain, true);
  // The chaining value ends as the last output block, which may be key material.
  explicit_bzero(chain, sizeof chain);
  return 0;
}

int SM4_OFB(const uint8_t key[16], const uint8_t iv[16], const uint8_t* in, size_t len, uint8_t* out) {
  if (len == 0 || !key || !iv || !in || !out) return 1;
  uint8_t stream[16];
  std::memcpy(stream, iv, 16);
  // OFB needs the encrypting schedule in both directions, because the data is only XORed with the
  // key stream.
  ScopedSm4Key ks(key, true);
  for (size_t off = 0; off < len; off += 16) {
    // Encrypting the stream block in place yields the next piece of key stream and also the input
    // for the following pass.
    cvcrypto::Sm4Block(ks.Get(), stream, stream);
    // The last piece may be short: with len = 20 the second pass uses only 4 bytes of the stream.
    size_t n = len - off < 16 ? len - off : 16;
    SM4_Xor(in + off, stream, out + off, n);
  }
  explicit_bzero(stream, sizeof stream);
  return 0;
}

int SM4_Xor16(const uint8_t a[16], const uint8_t b[16], uint8_t out[16]) { return SM4_Xor(a, b, out, 16); }

int SM4_Xor(const uint8_t* a, const uint8_t* b, uint8_t* out, size_t len) {
  if (len == 0) return 0;
  if (!a || !b || !out) return 1;
  size_t i = 0;
  // Bytes up to the first 4-byte boundary of the output, then whole words, then the tail.
  for (; i < len && (reinterpret_cast<uintptr_t>(out + i) & 3) != 0; ++i) out[i] = a[i] ^ b[i];
  // Only the output is aligned by the head loop; a and b may still be unaligned, hence memcpy.
  // With out two bytes past a boundary and len = 9, the head takes 2 bytes, this loop 4 and the
  // tail 3.
  for (; i + 4 <= len; i += 4) {
    uint32_t x, y;
    std::memcpy(&x, a + i, 4);
    std::memcpy(&y, b + i, 4);
    x ^= y;
    std::memcpy(out + i, &x, 4);
  }
  for (; i < len; ++i) out[i] = a[i] ^ b[i];
  return 0;
}

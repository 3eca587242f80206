#pragma once
// The card's cryptography, all of it from OpenSSL libcrypto: the session-key block ciphers, the
// two-key triple DES and MAC of the PIN and secure-messaging protocol, the digests, raw RSA and SM2.
//
// Card cipher codes: 00 DES (triple DES with three equal keys), 01 two-key triple DES, 02 three-key
// triple DES, 06 SM4. The codes 03, 04 and 05 name card ciphers whose algorithm is the card maker's;
// this simulator stands in for them with 16-byte-block ciphers of OpenSSL: 03 AES-128, 04
// Camellia-128, 05 ARIA-128. The host never computes them itself, so the choice only has to be a
// real block cipher with a 16-byte key and block.
#include <string>

#include "engine/Bytes.h"

namespace tokensim {

// An RSA key in the parts the card keeps (big-endian, no sign byte).
struct RsaKey {
  Bytes n, e, d, p, q, dp, dq, qinv;
  void Clear();
};

// An SM2 key: d (32 bytes, empty for a public key) and the point X, Y (32 bytes each).
struct Sm2Key {
  Bytes d, x, y;
};

class CardCrypto {
 public:
  // Key length of a session-key code, 0 for an unknown code; block size of its cipher.
  static size_t KeyLength(uint8_t code);
  static size_t BlockSize(uint8_t code);

  // ECB or CBC without padding; `iv` (block size) is the chaining value, updated in CBC.
  // The length must be a multiple of the block size.
  static bool Cipher(uint8_t code, const Bytes& key, bool encrypt, bool cbc, Bytes& iv, const uint8_t* in, size_t len,
                     Bytes& out);
  // One block of the code's cipher in encryption direction (for the OFB stream).
  static bool EncryptBlock(uint8_t code, const Bytes& key, const Bytes& in, Bytes& out);

  // Two-key triple DES ECB under a 16-byte key.
  static bool Des3Ecb(const Bytes& key, bool encrypt, const Bytes& in, Bytes& out);
  // MAC4: 80-padding (always), triple DES CBC under `key` with IV `r`, first 4 bytes of the last block.
  static Bytes Mac4(const Bytes& key, const Bytes& r, const uint8_t* data, size_t len);

  // Digest by card code (P1): 40 SM3, 00 SHA-1, 10 SHA-256. The name is for EVP; null if unknown.
  static const char* DigestName(uint8_t p1);
  static Bytes Hash(const char* name, const uint8_t* data, size_t len);

  static bool Random(uint8_t* out, size_t len);

  // RSA.
  static bool GenerateRsa(int bits, RsaKey& key);
  // Fills d from p, q and e when it is missing.
  static bool CompleteRsa(RsaKey& key);
  // x^d mod n through the CRT parts, left-padded to the modulus length. Fails when x >= n.
  static bool RsaPrivate(const RsaKey& key, const Bytes& in, Bytes& out);
  // x^e mod n, left-padded to the modulus length. Fails when x >= n.
  static bool RsaPublic(const Bytes& n, const Bytes& e, const Bytes& in, Bytes& out);

  // SM2 on the curve SM2 with SM3.
  static bool GenerateSm2(Sm2Key& key);
  // Fills X, Y from d.
  static bool Sm2PublicFromPrivate(Sm2Key& key);
  // Signs the 32-byte digest e as given; the signature is r || s (32 bytes each).
  static bool Sm2SignDigest(const Sm2Key& key, const Bytes& digest, Bytes& sig);
  static bool Sm2VerifyDigest(const Sm2Key& key, const Bytes& digest, const Bytes& sig);
  // Cipher text C1 (X || Y, 64 bytes) || C3 (32) || C2.
  static bool Sm2Encrypt(const Sm2Key& key, const Bytes& plain, Bytes& cipher);
  static bool Sm2Decrypt(const Sm2Key& key, const Bytes& cipher, Bytes& plain);
};

}  // namespace tokensim

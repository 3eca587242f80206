#pragma once
// The card's key-file formats: items of a one-byte tag, a one-byte length (0 stands for 256) and a
// big-endian value. StdPubBLOB: 'n', 'e'. StdPrivBLOB: 'p', 'q', 'P', 'Q', 'I' (bits/16 bytes each),
// 'n', 'e'. SM2: public 78 20 X 79 20 Y, private 64 20 d.
#include <map>

#include "engine/CardCrypto.h"

namespace tokensim {

class KeyFileFormat {
 public:
  // The items of `data` up to its end or to a zero tag; false on an item that runs past the end.
  static bool ParseItems(const uint8_t* data, size_t len, std::map<uint8_t, Bytes>& items);
  static void PutItem(Bytes& out, uint8_t tag, const Bytes& value);

  static Bytes StdPub(const RsaKey& key);
  static Bytes StdPriv(const RsaKey& key);
  static Bytes Sm2Pub(const Sm2Key& key);
  static Bytes Sm2Priv(const Sm2Key& key);

  // A private RSA key from a StdPrivBLOB (d is computed).
  static bool ReadRsaPrivate(const uint8_t* data, size_t len, RsaKey& key);
  // A public RSA key ('n' and 'e') from a StdPubBLOB or a StdPrivBLOB; e defaults to 65537 when the
  // item is missing.
  static bool ReadRsaPublic(const uint8_t* data, size_t len, RsaKey& key);
  // An SM2 key: the public point (78, 79) and, when present, d (64); a private key without the point
  // gets it computed.
  static bool ReadSm2(const uint8_t* data, size_t len, Sm2Key& key);
};

}  // namespace tokensim

#pragma once
// The persistent state of the card (what survives a power cycle) and its image file.
//
// Image file: "TSIMIMG1", a u32 payload length, the payload, and the SHA-256 of the payload; all
// numbers big-endian. The file is rewritten atomically (a temporary file in the same folder, synced,
// then renamed over the old one), so a killed simulator leaves either the old or the new image.
#include <string>

#include "engine/CardFile.h"

namespace tokensim {

struct SessionKey {
  bool used = false;
  uint8_t code = 0;
  Bytes key;
};

class CardImage {
 public:
  static constexpr size_t kSessionKeys = 3;
  static constexpr uint32_t kDefaultCapacity = 256 * 1024;

  std::unique_ptr<CardFile> mf;  // null on a card without a master file
  Bytes serial;
  Bytes label;
  uint32_t capacity = kDefaultCapacity;
  SessionKey sessionKeys[kSessionKeys];

  CardImage() = default;
  ~CardImage();
  CardImage(const CardImage&) = delete;
  CardImage& operator=(const CardImage&) = delete;

  Bytes Serialize() const;
  // Parses a whole image file; on failure `error` says what is wrong and the image is unchanged.
  bool Parse(const Bytes& file, std::string& error);

  bool Save(const std::string& path, std::string& error) const;
  bool Load(const std::string& path, std::string& error);
};

}  // namespace tokensim

#pragma once
// One node of the card's file tree: a DF (the master file or an application) or an EF.
#include <map>
#include <memory>
#include <utility>

#include "engine/Bytes.h"

namespace tokensim {

// EF types of the CREATE FILE command.
enum : uint8_t {
  EF_TRANSPARENT = 0x00,
  EF_PRIVATE_KEY = 0x04,
  EF_KEY_FILE = 0x1E,
};

// Key-record types the card itself uses.
enum : uint8_t {
  REC_KEY_WRITE = 0x34,      // the card maker's key-write key, under which enciphered key writes come
  REC_LINE_KEY = 0x36,       // the secure-messaging line key
  REC_EXTERNAL_AUTH = 0x39,  // external-authentication keys, by the identifier in P2
  REC_PIN = 0x3A,            // PIN objects: 00 user, 01 SO
};

// A key record of a DF's key file: five header bytes and a 16-byte key.
struct KeyRecord {
  uint8_t header[5] = {};
  uint8_t key[16] = {};
};

class CardFile {
 public:
  bool isDF = false;
  uint16_t fid = 0;
  uint8_t type = 0;  // EF type; unused for a DF
  uint32_t size = 0;
  uint8_t attr[7] = {};
  Bytes name;  // DF name
  Bytes data;  // EF contents (size bytes)
  // Key records of a DF, keyed by (record type, identifier).
  std::map<std::pair<uint8_t, uint8_t>, KeyRecord> records;
  std::vector<std::unique_ptr<CardFile>> children;
  CardFile* parent = nullptr;

  ~CardFile();

  CardFile* Child(uint16_t childFid) const;
  CardFile* KeyFile() const;  // the first key file (type 1E) among the children of a DF
  KeyRecord* Record(uint8_t type, uint8_t id);
  void RemoveChild(const CardFile* child);
  // Bytes of EF contents below this node.
  uint32_t UsedBytes() const;
  // True when `node` is this node or lies below it.
  bool Contains(const CardFile* node) const;
};

}  // namespace tokensim

/*
 * Searches, measures and prunes the card's file tree. A node owns its children through unique_ptr
 * and they point back through the plain parent pointer, so UsedBytes walks down and Contains walks
 * up. Destroying a node wipes its contents and keys.
 */
#include "engine/CardFile.h"

#include <algorithm>

namespace tokensim {

CardFile::~CardFile() {
  Wipe(data);
  for (auto& r : records) OPENSSL_cleanse(r.second.key, sizeof(r.second.key));
}

CardFile* CardFile::Child(uint16_t childFid) const {
  for (const auto& c : children)
    if (c->fid == childFid) return c.get();
  return nullptr;
}

CardFile* CardFile::KeyFile() const {
  for (const auto& c : children)
    if (!c->isDF && c->type == EF_KEY_FILE) return c.get();
  return nullptr;
}

KeyRecord* CardFile::Record(uint8_t recType, uint8_t id) {
  auto it = records.find({recType, id});
  return it == records.end() ? nullptr : &it->second;
}

void CardFile::RemoveChild(const CardFile* child) {
  // Erasing the pointer destroys the whole subtree, so pointers to the child or anything below it
  // are invalid afterwards.
  children.erase(std::remove_if(children.begin(), children.end(),
                                [child](const std::unique_ptr<CardFile>& c) { return c.get() == child; }),
                 children.end());
}

uint32_t CardFile::UsedBytes() const {
  // Counts the declared size of an EF; a DF adds only what lies below it.
  uint32_t used = isDF ? 0 : size;
  for (const auto& c : children) used += c->UsedBytes();
  return used;
}

bool CardFile::Contains(const CardFile* node) const {
  for (const CardFile* p = node; p; p = p->parent)
    if (p == this) return true;
  return false;
}

}  // namespace tokensim

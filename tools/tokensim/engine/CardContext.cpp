/*
 * Builds the simulated card and keeps its volatile state in step with the persistent image.
 * Manufacture fills the image and then calls ResetVolatile, which selects the new master file.
 * Lookups start at the current DF held in the volatile state. The Forget methods drop pointers and
 * chaining values that refer to a file or session key.
 */
#include "engine/CardContext.h"

#include <cstring>

#include "engine/KeyDerivation.h"

namespace tokensim {
namespace {

const char kMfName[] = "1PAY.SYS.DDF01";

std::unique_ptr<CardFile> MakeEF(CardFile* parent, uint16_t fid, uint32_t size, uint8_t fill) {
  auto f = std::make_unique<CardFile>();
  f->fid = fid;
  f->type = EF_TRANSPARENT;
  f->size = size;
  const uint8_t attr[7] = {0xF0, 0xF0, 0x00, 0x00, 0xFF, 0xFF, 0xFF};
  memcpy(f->attr, attr, sizeof(attr));
  f->data.assign(size, fill);
  f->parent = parent;
  return f;
}

}  // namespace

// Each key is derived from its selector and stored under (type, id); if the derivation fails, that
// record is left out and the loop goes on. The copy takes 16 bytes, so a derived key must have at
// least that many.
void CardContext::AddMakerKeys(CardFile* mf) {
  struct {
    uint8_t type, id, selector;
  } keys[] = {{REC_EXTERNAL_AUTH, 0x01, 0x60}, {REC_KEY_WRITE, 0x00, 0x50}};
  for (const auto& k : keys) {
    SecretBytes key;
    if (!KeyDerivation::DeriveFromBuiltin(k.selector, key.get())) continue;
    KeyRecord& r = mf->records[{k.type, k.id}];
    const uint8_t header[5] = {k.type, 0xF0, 0x22, 0xFF, 0x10};
    memcpy(r.header, header, sizeof(header));
    memcpy(r.key, key.get().data(), 16);
  }
}

void CardContext::Manufacture() {
  image.capacity = options.capacity ? options.capacity : CardImage::kDefaultCapacity;
  image.serial = options.serial;
  // A serial of 8 or 16 bytes is kept; another length is replaced by 8 random bytes.
  if (image.serial.size() != 8 && image.serial.size() != 16) {
    image.serial.assign(8, 0);
    CardCrypto::Random(image.serial.data(), image.serial.size());
  }
  image.label.assign(options.label.begin(), options.label.end());
  if (image.label.size() > 32) image.label.resize(32);
  image.mf.reset();
  if (!options.noMasterFile) {
    auto mf = std::make_unique<CardFile>();
    mf->isDF = true;
    mf->fid = 0x3F00;
    mf->size = image.capacity;
    const uint8_t attr[7] = {0xF0, 0xF0, 0x00, 0x00, 0xFF, 0xFF, 0xFF};
    memcpy(mf->attr, attr, sizeof(attr));
    mf->name.assign(kMfName, kMfName + strlen(kMfName));
    // Format information: formatted, both interfaces, the default application model.
    auto format = MakeEF(mf.get(), 0x0001, 168, 0x00);
    format->data[0] = 0x01;
    format->data[1] = 0x00;
    format->data[2] = 0x03;
    mf->children.push_back(std::move(format));
    mf->children.push_back(MakeEF(mf.get(), 0x000A, 176, 0x00));
    AddMakerKeys(mf.get());
    image.mf = std::move(mf);
  }
  dirty = true;
  // Has to follow the assignment of image.mf, since the current DF is taken from it. Without a
  // master file the current DF is null.
  ResetVolatile();
}

void CardContext::ResetVolatile() {
  vol = std::make_unique<VolatileState>();
  vol->currentDF = image.mf.get();
  if (!options.keepSessionKeysOnReset) {
    // Session keys live in the image, so the card becomes dirty only if one was in use.
    for (auto& k : image.sessionKeys) {
      if (k.used) dirty = true;
      k.used = false;
      k.code = 0;
      Wipe(k.key);
    }
  }
}

// The nearest DF wins: a record in the current DF hides one of the same type and id further up.
KeyRecord* CardContext::FindRecord(uint8_t type, uint8_t id) const {
  for (CardFile* df = vol->currentDF; df; df = df->parent)
    if (KeyRecord* r = df->Record(type, id)) return r;
  return nullptr;
}

bool CardContext::LineKey(Bytes& key) const {
  KeyRecord* r = FindRecord(0x36, 0x00);
  if (!r) return false;
  key.assign(r->key, r->key + 16);
  return true;
}

uint32_t CardContext::FreeBytes() const {
  // Usage at or above the capacity reports 0, as the unsigned difference would wrap.
  uint32_t used = image.mf ? image.mf->UsedBytes() : 0;
  return used >= image.capacity ? 0 : image.capacity - used;
}

bool CardContext::TakeChallenge(Bytes& r) {
  if (!vol->hasChallenge) return false;
  r = vol->challenge;
  vol->hasChallenge = false;
  Wipe(vol->challenge);
  return true;
}

// Must run while the subtree still exists, as it reads the parent. If the current DF lies inside,
// the parent becomes current and the security state is cleared; for the root that parent is null.
void CardContext::Forget(const CardFile* subtree) {
  if (vol->currentEF && subtree->Contains(vol->currentEF)) vol->currentEF = nullptr;
  if (vol->currentDF && subtree->Contains(vol->currentDF)) {
    vol->currentDF = subtree->parent;
    vol->ClearSecurity();
  }
}

void CardContext::ForgetSessionKey(size_t id) {
  if (vol->cipher.active && vol->cipher.keyId == id) {
    vol->cipher.active = false;
    Wipe(vol->cipher.chain);
  }
  if (id < CardImage::kSessionKeys) {
    vol->ofb[id].valid = false;
    Wipe(vol->ofb[id].reg);
  }
}

}  // namespace tokensim

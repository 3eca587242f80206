/*
 * Converts a whole card to one binary image and back, and keeps that image on disk. Serialize
 * frames the payload with a magic, a length and a SHA-256 sum; Parse checks the frame, then reads
 * the fields in the order they were written. Fields carry no tags, so writer and reader must
 * change together. Parse fills a temporary card and takes it over only at the end, so a refused
 * image leaves the current card unchanged.
 */
#include "engine/CardImage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "engine/CardCrypto.h"

namespace tokensim {
namespace {

const char kMagic[8] = {'T', 'S', 'I', 'M', 'I', 'M', 'G', '1'};
// Bounds the recursion of ReadFile. The master file has depth 0, so eight levels below it are
// accepted.
constexpr uint32_t kMaxDepth = 8;
constexpr uint32_t kMaxChildren = 1024;

void PutU32(Bytes& out, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<uint8_t>(v >> s));
}

void PutBlock(Bytes& out, const Bytes& b) {
  PutU32(out, static_cast<uint32_t>(b.size()));
  out.insert(out.end(), b.begin(), b.end());
}

// Writes a node, then its children depth first. The parent pointer is not stored, as ReadFile sets
// it again from the nesting.
void PutFile(Bytes& out, const CardFile& f) {
  out.push_back(f.isDF ? 1 : 0);
  PutU16(out, f.fid);
  out.push_back(f.type);
  PutU32(out, f.size);
  out.insert(out.end(), f.attr, f.attr + 7);
  PutBlock(out, f.name);
  PutBlock(out, f.data);
  PutU32(out, static_cast<uint32_t>(f.records.size()));
  for (const auto& r : f.records) {
    out.push_back(r.first.first);
    out.push_back(r.first.second);
    out.insert(out.end(), r.second.header, r.second.header + 5);
    out.insert(out.end(), r.second.key, r.second.key + 16);
  }
  PutU32(out, static_cast<uint32_t>(f.children.size()));
  for (const auto& c : f.children) PutFile(out, *c);
}

// Reads the payload with a bound check before every field.
class Reader {
 public:
  Reader(const uint8_t* p, size_t n) : m_p(p), m_n(n) {}
  bool Take(size_t len, const uint8_t*& out) {
    // Compares with the bytes left instead of adding to m_pos, which could wrap. m_pos never
    // passes m_n, so the subtraction cannot go below zero: at position 8 of 10, a Take of 3 fails.
    // The pointer handed out refers to the caller's buffer and is valid only as long as that is.
    if (len > m_n - m_pos) return false;
    out = m_p + m_pos;
    m_pos += len;
    return true;
  }
  bool U8(uint8_t& v) {
    const uint8_t* p;
    if (!Take(1, p)) return false;
    v = p[0];
    return true;
  }
  bool U16(uint16_t& v) {
    const uint8_t* p;
    if (!Take(2, p)) return false;
    v = GetU16(p);
    return true;
  }
  bool U32(uint32_t& v) {
    const uint8_t* p;
    if (!Take(4, p)) return false;
    v = (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
    return true;
  }
  bool Block(Bytes& b, uint32_t max) {
    uint32_t len;
    const uint8_t* p;
    // The limit is tested before any bytes are taken, so a damaged length cannot cause a huge
    // allocation.
    if (!U32(len) || len > max || !Take(len, p)) return false;
    b.assign(p, p + len);
    return true;
  }
  bool AtEnd() const { return m_pos == m_n; }

 private:
  const uint8_t* m_p;
  size_t m_n;
  size_t m_pos = 0;
};

bool ReadFile(Reader& r, CardFile& f, uint32_t depth, std::string& error) {
  uint8_t isDF;
  uint32_t count;
  const uint8_t* attr;
  // The comma expression sets the error text and returns false in one statement.
  if (depth > kMaxDepth) return error = "file tree too deep", false;
  if (!r.U8(isDF) || isDF > 1 || !r.U16(f.fid) || !r.U8(f.type) || !r.U32(f.size) || !r.Take(7, attr) ||
      !r.Block(f.name, 16) || !r.Block(f.data, 0xFFFF))
    return error = "bad file entry", false;
  f.isDF = isDF == 1;
  memcpy(f.attr, attr, 7);
  if (!f.isDF && f.data.size() != f.size) return error = "file contents do not match the file size", false;
  if (!r.U32(count) || count > 1024) return error = "bad key-record count", false;
  for (uint32_t i = 0; i < count; ++i) {
    uint8_t type, id;
    const uint8_t *hdr, *key;
    if (!r.U8(type) || !r.U8(id) || !r.Take(5, hdr) || !r.Take(16, key)) return error = "bad key record", false;
    // A repeated type and identifier overwrites the earlier record, so the last one read counts.
    KeyRecord& rec = f.records[{type, id}];
    memcpy(rec.header, hdr, 5);
    memcpy(rec.key, key, 16);
  }
  if (!r.U32(count) || count > kMaxChildren || (!f.isDF && count != 0)) return error = "bad child count", false;
  for (uint32_t i = 0; i < count; ++i) {
    auto child = std::make_unique<CardFile>();
    // The address stays valid because nodes live on the heap: moving the owning pointer does not
    // move the node.
    child->parent = &f;
    if (!ReadFile(r, *child, depth + 1, error)) return false;
    // Child returns the first match, so a second file with the same identifier under one parent
    // could never be reached.
    if (f.Child(child->fid)) return error = "duplicate file identifier", false;
    f.children.push_back(std::move(child));
  }
  return true;
}

}  // namespace

// Also wipes the replaced session keys after a successful Parse, which swaps them into its
// temporary image.
CardImage::~CardImage() {
  for (auto& k : sessionKeys) Wipe(k.key);
}

Bytes CardImage::Serialize() const {
  Bytes payload;
  PutBlock(payload, serial);
  PutBlock(payload, label);
  PutU32(payload, capacity);
  // No slot count is written, so a change of kSessionKeys changes the image layout.
  for (const auto& k : sessionKeys) {
    payload.push_back(k.used ? 1 : 0);
    payload.push_back(k.code);
    PutBlock(payload, k.key);
  }
  payload.push_back(mf ? 1 : 0);
  if (mf) PutFile(payload, *mf);

  Bytes out(kMagic, kMagic + sizeof(kMagic));
  PutU32(out, static_cast<uint32_t>(payload.size()));
  out.insert(out.end(), payload.begin(), payload.end());
  // The sum covers the payload alone; Parse checks the magic and the length separately.
  Bytes sum = CardCrypto::Hash("SHA256", payload.data(), payload.size());
  out.insert(out.end(), sum.begin(), sum.end());
  // The payload contains keys in the clear. The returned image does too, and Save wipes it after
  // writing.
  Wipe(payload);
  return out;
}

bool CardImage::Parse(const Bytes& file, std::string& error) {
  // The smallest frame is 8 + 4 + 32 = 44 bytes. This check keeps the subtractions below from
  // wrapping.
  if (file.size() < sizeof(kMagic) + 4 + 32) return error = "truncated (too short for an image)", false;
  if (memcmp(file.data(), kMagic, sizeof(kMagic)) != 0) return error = "not a card image (bad magic)", false;
  Reader head(file.data() + sizeof(kMagic), 4);
  uint32_t len = 0;
  head.U32(len);
  const size_t body = sizeof(kMagic) + 4;
  // A 100-byte file has room for 100 - 12 - 32 = 56 payload bytes: a length of 60 is reported as
  // truncated, 50 as trailing bytes.
  if (len > file.size() - body - 32) return error = "truncated (payload shorter than its length)", false;
  if (len != file.size() - body - 32) return error = "corrupt (trailing bytes)", false;
  Bytes sum = CardCrypto::Hash("SHA256", file.data() + body, len);
  if (sum.size() != 32 || memcmp(sum.data(), file.data() + body + len, 32) != 0)
    return error = "corrupt (checksum mismatch)", false;

  CardImage tmp;
  Reader r(file.data() + body, len);
  uint8_t hasMF = 0;
  if (!r.Block(tmp.serial, 16) || (tmp.serial.size() != 8 && tmp.serial.size() != 16))
    return error = "corrupt (bad serial number)", false;
  if (!r.Block(tmp.label, 32) || !r.U32(tmp.capacity)) return error = "corrupt (bad label or capacity)", false;
  for (auto& k : tmp.sessionKeys) {
    // A slot in use needs a key of exactly the length its code calls for; an unused slot is only
    // held to the 32-byte limit.
    uint8_t used;
    if (!r.U8(used) || used > 1 || !r.U8(k.code) || !r.Block(k.key, 32) ||
        (used == 1 && k.key.size() != CardCrypto::KeyLength(k.code)))
      return error = "corrupt (bad session key)", false;
    k.used = used == 1;
  }
  if (!r.U8(hasMF) || hasMF > 1) return error = "corrupt (bad master-file flag)", false;
  if (hasMF) {
    tmp.mf = std::make_unique<CardFile>();
    std::string why;
    if (!ReadFile(r, *tmp.mf, 0, why)) return error = "corrupt (" + why + ")", false;
    if (!tmp.mf->isDF) return error = "corrupt (master file is not a DF)", false;
  }
  if (!r.AtEnd()) return error = "corrupt (bytes after the file tree)", false;

  // No member was touched before this point, and nothing from here on reports failure. The old
  // file tree is destroyed by this assignment, so pointers into it become invalid.
  mf = std::move(tmp.mf);
  serial.swap(tmp.serial);
  label.swap(tmp.label);
  capacity = tmp.capacity;
  for (size_t i = 0; i < kSessionKeys; ++i) std::swap(sessionKeys[i], tmp.sessionKeys[i]);
  return true;
}

bool CardImage::Save(const std::string& path, std::string& error) const {
  Bytes image = Serialize();
  const std::string tmp = path + ".tmp";
  // Mode 0600 because the image holds keys in the clear. The temporary file lies in the same
  // folder as the target, so the rename can replace the old image in one step.
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return error = "cannot write " + tmp + ": " + strerror(errno), false;
  size_t done = 0;
  while (done < image.size()) {
    // write may accept only part of the data, so the loop continues from the bytes done and
    // retries when a signal interrupts it.
    ssize_t n = write(fd, image.data() + done, image.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error = "cannot write " + tmp + ": " + strerror(errno);
      close(fd);
      unlink(tmp.c_str());
      Wipe(image);
      return false;
    }
    done += static_cast<size_t>(n);
  }
  Wipe(image);
  // The contents must be on disk before the rename; otherwise a crash could leave the final name
  // on an incomplete image.
  if (fsync(fd) != 0 || close(fd) != 0) {
    error = "cannot sync " + tmp + ": " + strerror(errno);
    unlink(tmp.c_str());
    return false;
  }
  if (rename(tmp.c_str(), path.c_str()) != 0) {
    error = "cannot rename " + tmp + ": " + strerror(errno);
    unlink(tmp.c_str());
    return false;
  }
  // The rename itself must reach the disk before the change is acknowledged.
  const size_t slash = path.rfind('/');
  // "cards/a.img" gives "cards", "a.img" gives "." and "/a.img" gives "/".
  const std::string folder = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  int dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    fsync(dir);
    close(dir);
  }
  return true;
}

bool CardImage::Load(const std::string& path, std::string& error) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return error = "cannot open card image " + path + ": " + strerror(errno), false;
  Bytes file;
  uint8_t buf[65536];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = "cannot read card image " + path + ": " + strerror(errno);
      close(fd);
      return false;
    }
    if (n == 0) break;
    file.insert(file.end(), buf, buf + n);
    // Checked after each chunk, so an oversized file is given up early instead of being read whole
    // into memory.
    if (file.size() > 64u * 1024 * 1024) {
      close(fd);
      return error = "card image " + path + " is too large", false;
    }
  }
  close(fd);
  std::string why;
  bool ok = Parse(file, why);
  Wipe(file);
  // The read buffer still holds part of the image, possibly key bytes, so it is cleared as well.
  OPENSSL_cleanse(buf, sizeof(buf));
  if (!ok) error = "card image " + path + " refused: " + why;
  return ok;
}

}  // namespace tokensim

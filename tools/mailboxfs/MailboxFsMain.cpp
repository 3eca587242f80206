// mailboxfs: a mailbox token as a file system. It mounts a folder that holds the one file
// "PlaceHolder.key" and plays the token's firmware in its read and write handlers, with the card
// engine of the token simulator behind it. Every open of the file bypasses the page cache
// (direct_io), so each read and write of the host reaches the firmware as it was made.
//
//   mailboxfs MOUNTPOINT [--image FILE] [--personalise SOPIN:USERPIN] [--serial HEX] [--label TEXT]
//             [--size-mib N] [--offset M] [--busy N] [--echo N]
//
// --size-mib is the size the file system reports (default 8), --offset the mailbox offset in the
// file (default 2048, a multiple of 512 of at least 1024), --busy and --echo the firmware's busy
// reads and echoed command sectors after each command. The program runs in the foreground and
// unmounts on SIGTERM or SIGINT.
#define FUSE_USE_VERSION 31
#include <fuse3/fuse.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/CardEngine.h"
#include "framing/MailboxFirmware.h"

namespace {

constexpr char kFileName[] = "PlaceHolder.key";
constexpr char kFilePath[] = "/PlaceHolder.key";
constexpr size_t kSector = tokensim::MailboxFirmware::kSector;

struct State {
  std::unique_ptr<tokensim::CardEngine> card;
  std::unique_ptr<tokensim::MailboxFirmware> firmware;
  std::vector<uint8_t> file;  // the file's bytes outside the mailbox sector
  uint64_t mailbox = 2048;
  uint64_t sizeMiB = 8;
  time_t mounted = 0;
  std::mutex lock;
};

State g_state;

void PutLE(uint8_t* p, uint64_t v, int n) {
  for (int i = 0; i < n; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

int GetAttr(const char* path, struct stat* st, fuse_file_info*) {
  std::memset(st, 0, sizeof(*st));
  if (std::strcmp(path, "/") == 0) {
    st->st_mtime = st->st_ctime = st->st_atime = g_state.mounted;
    st->st_mode = S_IFDIR | 0755;
    st->st_nlink = 2;
    return 0;
  }
  if (std::strcmp(path, kFilePath) != 0) return -ENOENT;
  st->st_mtime = st->st_ctime = st->st_atime = g_state.mounted;
  st->st_mode = S_IFREG | 0600;
  st->st_nlink = 1;
  st->st_size = static_cast<off_t>(g_state.file.size());
  st->st_blksize = kSector;
  st->st_blocks = static_cast<blkcnt_t>(g_state.file.size() / 512);
  return 0;
}

int ReadDir(const char* path, void* buf, fuse_fill_dir_t fill, off_t, fuse_file_info*, fuse_readdir_flags) {
  if (std::strcmp(path, "/") != 0) return -ENOENT;
  fill(buf, ".", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
  fill(buf, "..", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
  fill(buf, kFileName, nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
  return 0;
}

int Open(const char* path, fuse_file_info* fi) {
  if (std::strcmp(path, kFilePath) != 0) return -ENOENT;
  fi->direct_io = 1;
  fi->keep_cache = 0;
  return 0;
}

// The part of [off, off + size) that overlaps the mailbox sector, as offsets into both.
bool Overlap(uint64_t off, size_t size, size_t* pInBuf, size_t* pInSector, size_t* pLen) {
  const uint64_t begin = std::max<uint64_t>(off, g_state.mailbox);
  const uint64_t end = std::min<uint64_t>(off + size, g_state.mailbox + kSector);
  if (begin >= end) return false;
  *pInBuf = static_cast<size_t>(begin - off);
  *pInSector = static_cast<size_t>(begin - g_state.mailbox);
  *pLen = static_cast<size_t>(end - begin);
  return true;
}

int Read(const char* path, char* buf, size_t size, off_t off, fuse_file_info*) {
  if (std::strcmp(path, kFilePath) != 0) return -ENOENT;
  std::lock_guard<std::mutex> guard(g_state.lock);
  if (off < 0 || static_cast<uint64_t>(off) >= g_state.file.size()) return 0;
  size = std::min<size_t>(size, g_state.file.size() - static_cast<size_t>(off));
  std::memcpy(buf, g_state.file.data() + off, size);
  size_t inBuf = 0, inSector = 0, len = 0;
  if (Overlap(static_cast<uint64_t>(off), size, &inBuf, &inSector, &len)) {
    uint8_t sector[kSector];
    g_state.firmware->Read(sector);
    std::memcpy(buf + inBuf, sector + inSector, len);
  }
  return static_cast<int>(size);
}

int Write(const char* path, const char* buf, size_t size, off_t off, fuse_file_info*) {
  if (std::strcmp(path, kFilePath) != 0) return -ENOENT;
  std::lock_guard<std::mutex> guard(g_state.lock);
  if (off < 0 || static_cast<uint64_t>(off) >= g_state.file.size()) return -ENOSPC;
  size = std::min<size_t>(size, g_state.file.size() - static_cast<size_t>(off));
  size_t inBuf = 0, inSector = 0, len = 0;
  if (Overlap(static_cast<uint64_t>(off), size, &inBuf, &inSector, &len)) {
    // The firmware takes whole sectors only; a part of one is not a command.
    if (inSector == 0 && len == kSector) g_state.firmware->Write(reinterpret_cast<const uint8_t*>(buf) + inBuf);
  }
  // The rest of the file keeps what is written; the mailbox sector belongs to the firmware.
  for (size_t i = 0; i < size; ++i) {
    const uint64_t at = static_cast<uint64_t>(off) + i;
    if (at < g_state.mailbox || at >= g_state.mailbox + kSector) g_state.file[at] = static_cast<uint8_t>(buf[i]);
  }
  return static_cast<int>(size);
}

int StatFs(const char*, struct statvfs* st) {
  std::memset(st, 0, sizeof(*st));
  st->f_bsize = 512;
  st->f_frsize = 512;
  st->f_blocks = g_state.sizeMiB * 2048;
  st->f_bfree = st->f_blocks / 2;
  st->f_bavail = st->f_bfree;
  st->f_files = 1;
  st->f_namemax = 255;
  return 0;
}

int Truncate(const char*, off_t, fuse_file_info*) { return -EPERM; }

bool ParseHex(const std::string& text, std::vector<uint8_t>* out) {
  out->clear();
  if (text.size() % 2) return false;
  for (size_t i = 0; i < text.size(); i += 2) {
    char* end = nullptr;
    const std::string byte = text.substr(i, 2);
    const unsigned long v = std::strtoul(byte.c_str(), &end, 16);
    if (*end) return false;
    out->push_back(static_cast<uint8_t>(v));
  }
  return true;
}

int Usage() {
  std::fprintf(stderr,
               "usage: mailboxfs MOUNTPOINT [--image FILE] [--personalise SOPIN:USERPIN] [--serial HEX]\n"
               "                 [--label TEXT] [--size-mib N] [--offset M] [--busy N] [--echo N]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argv[1][0] == '-') return Usage();
  const std::string mountpoint = argv[1];
  tokensim::CardOptions options;
  tokensim::MailboxFirmware::Options firmware;
  std::string image;
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    if (i + 1 >= argc) return Usage();
    const std::string value = argv[++i];
    if (arg == "--image") {
      image = value;
    } else if (arg == "--personalise") {
      const size_t colon = value.find(':');
      if (colon == std::string::npos || colon == 0 || colon + 1 == value.size()) return Usage();
      options.soPin = value.substr(0, colon);
      options.userPin = value.substr(colon + 1);
    } else if (arg == "--serial") {
      if (!ParseHex(value, &options.serial) || (options.serial.size() != 8 && options.serial.size() != 16)) {
        return Usage();
      }
    } else if (arg == "--label") {
      options.label = value;
    } else if (arg == "--size-mib") {
      g_state.sizeMiB = std::strtoull(value.c_str(), nullptr, 10);
    } else if (arg == "--offset") {
      g_state.mailbox = std::strtoull(value.c_str(), nullptr, 0);
    } else if (arg == "--busy") {
      firmware.busyReads = static_cast<uint32_t>(std::strtoul(value.c_str(), nullptr, 10));
    } else if (arg == "--echo") {
      firmware.echoReads = static_cast<uint32_t>(std::strtoul(value.c_str(), nullptr, 10));
    } else {
      return Usage();
    }
  }
  if (g_state.mailbox > (1u << 20)) return Usage();

  if (image.empty()) {
    g_state.card = std::make_unique<tokensim::CardEngine>(options);
  } else {
    std::string error;
    g_state.card = tokensim::CardEngine::Open(image, options, &error);
    if (!g_state.card) {
      std::fprintf(stderr, "mailboxfs: %s\n", error.c_str());
      return 1;
    }
  }
  if (!g_state.card->LastError().empty()) {
    std::fprintf(stderr, "mailboxfs: %s\n", g_state.card->LastError().c_str());
    return 1;
  }
  g_state.firmware = std::make_unique<tokensim::MailboxFirmware>(*g_state.card, firmware);

  // The file: a first sector of zeros, the signature sector, and room up to the mailbox sector and
  // a sector beyond it.
  const uint64_t fileSize = ((g_state.mailbox + kSector) / kSector + 1) * kSector;
  g_state.file.assign(std::max<uint64_t>(fileSize, 4 * kSector), 0);
  uint8_t* second = g_state.file.data() + kSector;
  std::memcpy(second, tokensim::MailboxFirmware::kSignature, 16);
  PutLE(second + 16, g_state.mailbox, 4);
  PutLE(second + 20, 0x0123456789ABCDEFull, 8);
  PutLE(second + 28, g_state.file.size(), 8);

  g_state.mounted = time(nullptr);
  fuse_operations ops{};
  ops.getattr = GetAttr;
  ops.readdir = ReadDir;
  ops.open = Open;
  ops.read = Read;
  ops.write = Write;
  ops.statfs = StatFs;
  ops.truncate = Truncate;
  std::string prog = argv[0];
  std::vector<std::string> args = {prog, mountpoint, "-f", "-s", "-o", "fsname=mailboxfs,subtype=mailboxfs"};
  std::vector<char*> fuseArgv;
  for (std::string& a : args) fuseArgv.push_back(a.data());
  return fuse_main(static_cast<int>(fuseArgv.size()), fuseArgv.data(), &ops, nullptr);
}

/*
 * Keeps certificates as files in a folder, named by their SHA-1, each with an optional text file
 * of key-provider properties. Open checks the store's name and registers an object for it; Load
 * and List then read without a lock, while Add, WriteProperty and Remove take an exclusive lock on
 * the folder first. Writers put complete data in a temporary file and rename it over the target,
 * which is why readers can do without the lock. The store object is shared by its open handle and
 * by the contexts loaded from it, and goes away when the last of them does.
 */
#include "CVPlatform/CertStoreFolder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

#include "CVPlatform/Settings.h"
#include "CVPlatform/SharedObjectName.h"
#include "CVPlatform/WinBase.h"

namespace cvplatform {
namespace {

// Certificates are public: folders and files are readable by every local user, written by their
// owner only, whatever the umask.
constexpr mode_t kFolderMode = 0755;
constexpr mode_t kFileMode = 0644;
constexpr size_t kMaxCertFile = 64 * 1024;
constexpr size_t kMaxPropertyFile = 16 * 1024;
constexpr size_t kMaxStoreName = 64;

// Creates each missing level in turn: "/a/b" gives "/a", then "/a/b". Starting at 1 skips the
// leading slash, and a level that exists already is accepted with its mode unchanged.
DWORD MakeFolders(const std::string& path) {
  for (size_t pos = 1; pos <= path.size(); ++pos) {
    if (pos != path.size() && path[pos] != '/') continue;
    std::string part = path.substr(0, pos);
    if (mkdir(part.c_str(), kFolderMode) == 0) {
      // mkdir applies the umask, so 077 would leave a new folder at 0700; chmod restores 0755.
      chmod(part.c_str(), kFolderMode);
    } else if (errno != EEXIST) {
      return ErrorFromErrno(errno);
    }
  }
  return ERROR_SUCCESS;
}

// A regular file of at most maxSize bytes, never through a symbolic link; false when it is
// missing or anything else.
bool ReadSmallFile(const std::string& path, size_t maxSize, std::string& out) {
  out.clear();
  // O_NONBLOCK keeps the open from waiting when the name is a FIFO with no writer; the S_ISREG
  // test on the open descriptor then refuses it.
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat st;
  bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) <= maxSize;
  char buf[4096];
  while (ok) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // The limit is tested again on the bytes actually read, since the file may grow after fstat.
    if (n < 0 || out.size() + static_cast<size_t>(n) > maxSize) ok = false;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return ok;
}

// Readers see either the old file or the complete new one under path, because the data is finished
// under another name in the same folder and then renamed. On failure the temporary file is removed
// and the old file stays as it was.
DWORD WriteFileAtomically(const std::string& path, const void* data, size_t size) {
  // Process and thread ids keep concurrent writers apart, and the ".tmp" after the full target
  // name is what RemoveStaleTemporaries looks for.
  std::string temp = path + ".tmp" + std::to_string(getpid()) + "." + std::to_string(gettid());
  // A new file of our own: a name left behind by a writer that died is removed first, and nothing
  // found under the name (a link, another user's file) is ever written through.
  int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, kFileMode);
  if (fd < 0 && errno == EEXIST && unlink(temp.c_str()) == 0)
    fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, kFileMode);
  if (fd < 0) return ErrorFromErrno(errno);
  // The mode given to open is reduced by the umask; this sets it exactly.
  fchmod(fd, kFileMode);
  const char* p = static_cast<const char*>(data);
  size_t done = 0;
  bool ok = true;
  while (ok && done < size) {
    // write may accept only part of the data, so the loop continues from done, and an interrupted
    // call is repeated.
    ssize_t n = write(fd, p + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) ok = false;
    if (n > 0) done += static_cast<size_t>(n);
  }
  // The data is flushed before the rename, so that after a crash the final name does not stand for
  // contents that never reached the disk. The call is on the left of && so that it runs even after
  // a failed write, as does close below.
  ok = fsync(fd) == 0 && ok;
  ok = close(fd) == 0 && ok;  // closed in every case
  if (!ok) {
    unlink(temp.c_str());
    return ERROR_CANTWRITE;
  }
  if (rename(temp.c_str(), path.c_str()) != 0) {
    DWORD err = ErrorFromErrno(errno);
    unlink(temp.c_str());
    return err;
  }
  return ERROR_SUCCESS;
}

// An exclusive flock on the store's lock file for the life of the object.
class FolderLock {
 public:
  // The constructor waits until the lock is granted. It reports trouble through Error(), which
  // callers must check before they touch the folder.
  FolderLock(const std::string& folder, bool create) {
    if (create) m_error = MakeFolders(folder);
    if (m_error != ERROR_SUCCESS) return;
    std::string path = folder + "/.lock";
    m_fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, kFileMode);
    if (m_fd < 0) {
      // O_CREAT makes the lock file when needed, so ENOENT means that the folder itself is
      // missing: the store holds nothing to change.
      m_error = errno == ENOENT ? CRYPT_E_NOT_FOUND : ErrorFromErrno(errno);
      return;
    }
    while (flock(m_fd, LOCK_EX) != 0) {
      if (errno != EINTR) {
        m_error = ERROR_LOCK_VIOLATION;
        return;
      }
    }
  }
  ~FolderLock() {
    // Closing the descriptor releases the flock. Each object opens the file for itself, so two
    // threads of one process exclude each other just as two processes do.
    if (m_fd >= 0) close(m_fd);
  }
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;
  DWORD Error() const { return m_error; }

 private:
  int m_fd = -1;
  DWORD m_error = ERROR_SUCCESS;
};

// ---- UTF-8 and wide text (UTF-32) for the property file --------------------------------------
void AppendUtf8(std::string& out, uint32_t cp) {
  // Surrogates and values beyond U+10FFFF have no UTF-8 form and are written as the replacement
  // character.
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    // Example: U+20AC gives E2 82 AC, from the top 4 bits, the middle 6 and the low 6.
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Well-formed UTF-8 only: the shortest form of a code point up to U+10FFFF that is no surrogate.
// Every other byte reads as U+FFFD, so that a value read is one the writer writes back as it was,
// and no text has a second spelling.
std::wstring FromUtf8(const std::string& s) {
  std::wstring out;
  size_t i = 0;
  while (i < s.size()) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    // The number of continuation bytes the lead byte announces; 4 marks a byte that cannot start a
    // character.
    size_t n = b < 0x80 ? 0 : (b >> 5) == 6 ? 1 : (b >> 4) == 14 ? 2 : (b >> 3) == 30 ? 3 : 4;
    uint32_t cp = n == 0 ? b : n == 1 ? (b & 0x1F) : n == 2 ? (b & 0x0F) : (b & 0x07);
    // A sequence cut off by the end of the text is invalid.
    bool valid = n < 4 && i + n < s.size();
    for (size_t k = 1; valid && k <= n; ++k) {
      unsigned char c = static_cast<unsigned char>(s[i + k]);
      if ((c & 0xC0) != 0x80) valid = false;
      cp = (cp << 6) | (c & 0x3F);
    }
    // The smallest code point that needs this length. C0 80 decodes to 0, below 0x80, so it is
    // refused as a longer spelling of NUL.
    const uint32_t shortest = n == 0 ? 0 : n == 1 ? 0x80 : n == 2 ? 0x800 : 0x10000;
    if (valid && (cp < shortest || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))) valid = false;
    if (!valid) {
      out.push_back(static_cast<wchar_t>(0xFFFD));
      // Only one byte is skipped, so a valid character right after a broken one is still found. C0
      // 80 therefore reads as two U+FFFD.
      ++i;
      continue;
    }
    out.push_back(static_cast<wchar_t>(cp));
    i += n + 1;
  }
  return out;
}

// Values are UTF-8 with control characters and '%' written as %XX, so that a value is one line.
std::string EscapeValue(const std::wstring& w) {
  std::string utf8;
  for (wchar_t ch : w) AppendUtf8(utf8, static_cast<uint32_t>(ch));
  std::string out;
  for (unsigned char c : utf8) {
    if (c < 0x20 || c == 0x7F || c == '%') {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      out += hex;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Escapes are turned into bytes before the UTF-8 is decoded, so a character may be spelled as
// several escapes. A '%' without two hex digits after it stays as it is.
std::wstring UnescapeValue(const std::string& s) {
  std::string raw;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && HexDigit(s[i + 1]) >= 0 && HexDigit(s[i + 2]) >= 0) {
      raw.push_back(static_cast<char>(HexDigit(s[i + 1]) * 16 + HexDigit(s[i + 2])));
      i += 2;
    } else {
      raw.push_back(s[i]);
    }
  }
  return FromUtf8(raw);
}

bool ParseU32(const std::string& s, DWORD& out) {
  // Ten digits are enough for 4294967295 and cannot overflow the 64-bit sum; 9999999999 passes
  // here and is refused by the range test below. An empty text, a sign or a space fails, and out
  // is then unchanged.
  if (s.empty() || s.size() > 10) return false;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  if (v > 0xFFFFFFFFu) return false;
  out = static_cast<DWORD>(v);
  return true;
}

// Writes the five fields in the form ParseProperty expects. An empty string leaves "ContainerName
// = " with its final space, which the parser needs to find the separator.
std::string FormatProperty(const std::string& stem, const CertKeyProvInfo& info) {
  std::string text = "# Key-provider information of " + stem + ".der\n";
  text += "ContainerName = " + EscapeValue(info.container) + "\n";
  text += "ProviderName = " + EscapeValue(info.provider) + "\n";
  text += "ProviderType = " + std::to_string(info.provType) + "\n";
  text += "Flags = " + std::to_string(info.flags) + "\n";
  text += "KeySpec = " + std::to_string(info.keySpec) + "\n";
  return text;
}

// Every field must be present once and well formed; anything else is no property.
bool ParseProperty(const std::string& text, CertKeyProvInfo& info) {
  int seen = 0;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    std::string line = text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    pos = nl == std::string::npos ? text.size() : nl + 1;
    if (line.empty() || line[0] == '#') continue;
    // The first separator splits the line, so a value may itself contain " = ".
    size_t eq = line.find(" = ");
    if (eq == std::string::npos) return false;
    std::string name = line.substr(0, eq);
    std::string value = line.substr(eq + 3);
    // Each known field has its own bit in seen, which exposes a repeated field at once and a
    // missing one at the end: 1 + 2 + 4 + 8 + 16 = 31.
    int bit;
    bool ok = true;
    if (name == "ContainerName") {
      bit = 1;
      info.container = UnescapeValue(value);
    } else if (name == "ProviderName") {
      bit = 2;
      info.provider = UnescapeValue(value);
    } else if (name == "ProviderType") {
      bit = 4;
      ok = ParseU32(value, info.provType);
    } else if (name == "Flags") {
      bit = 8;
      ok = ParseU32(value, info.flags);
    } else if (name == "KeySpec") {
      bit = 16;
      ok = ParseU32(value, info.keySpec);
    } else {
      continue;  // a field of a later version
    }
    if (!ok || (seen & bit)) return false;
    seen |= bit;
  }
  return seen == 31;
}

// Exactly the form HexUpper gives a 20-byte SHA-1; lower-case digits do not match.
bool IsStem(const std::string& name) {
  if (name.size() != 40) return false;
  return std::all_of(name.begin(), name.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); });
}

// Every file is written under the folder's lock and renamed into place before the lock is given
// up, so a temporary file found by the lock's holder was left by a writer that died: removed.
void RemoveStaleTemporaries(const std::string& folder) {
  DIR* dir = opendir(folder.c_str());
  if (!dir) return;
  while (struct dirent* e = readdir(dir)) {
    std::string name = e->d_name;
    size_t tmp = name.find(".tmp");
    // For 40 hex digits followed by ".der.tmp12.34", tmp is 44 and the part between is ".der", so
    // the file is removed. Names of another form are left alone.
    if (tmp == std::string::npos || tmp < 40 || !IsStem(name.substr(0, 40))) continue;
    const std::string kind = name.substr(40, tmp - 40);
    if (kind == ".der" || kind == ".properties") unlink((folder + "/" + name).c_str());
  }
  closedir(dir);
}

}  // namespace

// Checks the arguments, builds the path and registers the object. With openExisting false nothing
// is created on disk yet; the first Add makes the folder.
DWORD CCertStoreFolder::Open(DWORD location, const std::string& name, bool openExisting, bool readOnly,
                             std::shared_ptr<CCertStoreFolder>& out) {
  const char* locationFolder = location == CERT_SYSTEM_STORE_CURRENT_USER    ? "CurrentUser"
                               : location == CERT_SYSTEM_STORE_LOCAL_MACHINE ? "LocalMachine"
                                                                             : nullptr;
  if (!locationFolder || name.empty() || name.size() > kMaxStoreName) return ERROR_INVALID_PARAMETER;
  std::string upper;
  for (char c : name) {
    // Neither '/' nor '.' is allowed, so a name is always a single folder below its location.
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return ERROR_INVALID_PARAMETER;
    // Folder names are upper case, so "My" and "MY" open the same store.
    upper.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
  }
  std::string root = GetSetting("CertStoreRoot");
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  if (root.empty()) return ERROR_PATH_NOT_FOUND;
  std::string path = root + "/" + locationFolder + "/" + upper;
  if (openExisting) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return ERROR_FILE_NOT_FOUND;
  }
  std::shared_ptr<CCertStoreFolder> folder(new (std::nothrow) CCertStoreFolder());
  if (!folder) return ERROR_NOT_ENOUGH_MEMORY;
  folder->m_path = path;
  folder->m_readOnly = readOnly;
  try {
    // If this throws, the shared pointer destroys the object, and its destructor's removal of an
    // absent entry does nothing.
    AddLiveCertObject(folder.get(), CertObjectKind::Store);
  } catch (const std::bad_alloc&) {
    return ERROR_NOT_ENOUGH_MEMORY;
  }
  // The object now owns itself, which keeps it alive behind the raw handle until CloseHandle
  // breaks the cycle.
  folder->m_self = folder;
  out = folder;
  return ERROR_SUCCESS;
}

// The lookup comes before any use of the object. A closed store is still found while contexts hold
// it, since its entry is removed only by the destructor.
CCertStoreFolder* CCertStoreFolder::FromHandle(HCERTSTORE h) {
  CCertStoreFolder* folder = static_cast<CCertStoreFolder*>(h);
  if (!folder || !IsLiveCertObject(folder, CertObjectKind::Store)) {
    SetLastError(E_INVALIDARG);
    return nullptr;
  }
  return folder;
}

bool CCertStoreFolder::CloseHandle() {
  if (!m_self) return false;                                   // closed already
  // Moving the hold into a local delays a possible destruction until the function returns, and
  // leaves m_self empty so that a second close on a surviving object gives false.
  std::shared_ptr<CCertStoreFolder> hold = std::move(m_self);  // may destroy this at the end
  return true;
}

CCertStoreFolder::~CCertStoreFolder() { RemoveLiveCertObject(this); }

std::string CCertStoreFolder::FilePath(const std::string& stem, const char* ext) const {
  return m_path + "/" + stem + ext;
}

// A missing folder gives an empty list. Temporary files do not end in ".der", so a write in
// progress is not listed.
std::vector<std::string> CCertStoreFolder::List() const {
  std::vector<std::string> stems;
  DIR* dir = opendir(m_path.c_str());
  if (!dir) return stems;
  while (struct dirent* e = readdir(dir)) {
    std::string name = e->d_name;
    if (name.size() > 4 && name.compare(name.size() - 4, 4, ".der") == 0 && IsStem(name.substr(0, name.size() - 4)))
      stems.push_back(name.substr(0, name.size() - 4));
  }
  closedir(dir);
  // readdir gives no particular order; sorting makes the listing repeatable.
  std::sort(stems.begin(), stems.end());
  return stems;
}

CCertContext* CCertStoreFolder::Load(const std::string& stem) {
  std::string der;
  if (!ReadSmallFile(FilePath(stem, ".der"), kMaxCertFile, der) || der.empty()) return nullptr;
  CCertContext* c = DecodeCertContext(reinterpret_cast<const BYTE*>(der.data()), static_cast<DWORD>(der.size()));
  if (!c) return nullptr;
  std::string props;
  // A missing or malformed property file does not fail the load: the context just has hasProvInfo
  // false.
  if (ReadSmallFile(FilePath(stem, ".properties"), kMaxPropertyFile, props))
    c->hasProvInfo = ParseProperty(props, c->provInfo);
  // The shared pointer keeps this store alive as long as the context, so the raw handle placed in
  // hCertStore stays valid even after the store is closed.
  c->store = shared_from_this();
  c->fileStem = stem;
  c->ctx.hCertStore = Handle();
  return c;
}

// The certificate's hash names its file, so adding the same bytes twice meets the same file. The
// disposition then decides: NEW fails with CRYPT_E_EXISTS, USE_EXISTING keeps the file and
// REPLACE_EXISTING writes it again.
DWORD CCertStoreFolder::Add(const CCertContext& src, DWORD disposition, CCertContext** stored) {
  if (disposition != CERT_STORE_ADD_NEW && disposition != CERT_STORE_ADD_USE_EXISTING &&
      disposition != CERT_STORE_ADD_REPLACE_EXISTING)
    return E_INVALIDARG;
  if (m_readOnly) return ERROR_ACCESS_DENIED;
  const std::string stem = HexUpper(src.sha1.data(), src.sha1.size());
  {
    // The lock covers both the existence test and the writes, so no other process can add or
    // remove the certificate between them. It ends with this block, before the stored copy is
    // loaded.
    FolderLock lock(m_path, true);
    if (lock.Error() != ERROR_SUCCESS) return lock.Error();
    RemoveStaleTemporaries(m_path);
    struct stat st;
    // lstat does not follow links, so a symbolic link under this name does not count as a stored
    // certificate, and the rename replaces the link itself.
    const bool exists = lstat(FilePath(stem, ".der").c_str(), &st) == 0 && S_ISREG(st.st_mode);
    if (exists && disposition == CERT_STORE_ADD_NEW) return CRYPT_E_EXISTS;
    if (!exists || disposition == CERT_STORE_ADD_REPLACE_EXISTING) {
      DWORD err = WriteFileAtomically(FilePath(stem, ".der"), src.der.data(), src.der.size());
      // A null property removes the file, so a new or replaced certificate does not inherit key
      // information left from an earlier one.
      if (err == ERROR_SUCCESS) err = WritePropertyLocked(stem, src.hasProvInfo ? &src.provInfo : nullptr);
      if (err != ERROR_SUCCESS) return err;
    } else if (src.hasProvInfo) {
      // The existing certificate is kept but takes over the source's property. A source without
      // one leaves the stored property untouched.
      DWORD err = WritePropertyLocked(stem, &src.provInfo);
      if (err != ERROR_SUCCESS) return err;
    }
  }
  if (stored) {
    *stored = Load(stem);
    if (!*stored) return CRYPT_E_NOT_FOUND;  // removed by another process meanwhile
  }
  return ERROR_SUCCESS;
}

// The caller must hold the folder's lock already. Taking it here again would open the lock file a
// second time and wait forever for the caller's own lock.
DWORD CCertStoreFolder::WritePropertyLocked(const std::string& stem, const CertKeyProvInfo* info) {
  const std::string path = FilePath(stem, ".properties");
  // Removing a property that is not there counts as success.
  if (!info) return (unlink(path.c_str()) == 0 || errno == ENOENT) ? ERROR_SUCCESS : ErrorFromErrno(errno);
  std::string text = FormatProperty(stem, *info);
  return WriteFileAtomically(path, text.data(), text.size());
}

DWORD CCertStoreFolder::WriteProperty(const std::string& stem, const CertKeyProvInfo* info) {
  if (m_readOnly) return ERROR_ACCESS_DENIED;
  FolderLock lock(m_path, false);
  if (lock.Error() != ERROR_SUCCESS) return lock.Error();
  struct stat st;
  // Tested under the lock, so a property is not written for a certificate that another process has
  // just removed.
  if (lstat(FilePath(stem, ".der").c_str(), &st) != 0) return CRYPT_E_NOT_FOUND;
  return WritePropertyLocked(stem, info);
}

DWORD CCertStoreFolder::Remove(const std::string& stem) {
  if (m_readOnly) return ERROR_ACCESS_DENIED;
  FolderLock lock(m_path, false);
  if (lock.Error() != ERROR_SUCCESS) return lock.Error();
  // The certificate goes first because its file alone decides whether the entry exists. Should the
  // property file remain, Load does not reach it, and a later Add of the same certificate
  // overwrites or removes it.
  if (unlink(FilePath(stem, ".der").c_str()) != 0) return errno == ENOENT ? CRYPT_E_NOT_FOUND : ErrorFromErrno(errno);
  unlink(FilePath(stem, ".properties").c_str());
  return ERROR_SUCCESS;
}

}  // namespace cvplatform

// Certificates come from tokens, the store's files from disk and the cache files from a folder that
// every process of the user writes; all of them are outside input here.
//
// Input: the first byte picks the part.
//  - 0, a certificate object over hostile DER: every attribute id, in both forms of the names, with
//    a capacity from the input, then with exactly the size the call gave back. Outputs go to heap
//    buffers of exactly the capacity given, filled with a pattern: a refused call leaves them as
//    they were and gives a size larger than the capacity, an accepted one writes at most the
//    capacity and gives the same bytes again with an exact capacity.
//  - 1, a store folder holding a hostile certificate file and a hostile properties file (beside a
//    good certificate): opened, enumerated and searched; every context found gives its names and
//    its key-provider property within the capacities given, and a property that was read is
//    written back and read again alike; the certificate object finds, unregisters and registers the
//    hostile certificate when it decodes.
//  - 2, a certificate cache file of hostile records and size, cleared or appended to: a clear
//    always deletes the file and unregisters every record that holds a registered certificate; an
//    append adds one whole record to a valid file and deletes a file that is not valid. A link, a
//    folder or a pipe in the place of the file is refused and the file a link leads to is left as
//    it was; a serial that is no plain file name of the folder, or makes a name too long, is refused.
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <cwchar>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "CVPlatform/WinBase.h"
#include "CVPlatform/WinCrypt.h"
#include "CVUtility/Certificate/CertCache.h"
#include "CVUtility/Certificate/CertCacheFile.h"
#include "CVUtility/Certificate/ICertificate.h"
#include "FuzzInput.h"
#include "support/TestEnvironment.h"

using fuzz::Bytes;
using fuzz::FuzzInput;

namespace {

constexpr DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
constexpr uint8_t kPattern = 0xA5;
const char kSerial[] = "FUZZ0123456789AB";

// A heap buffer of exactly the capacity (for 0 a pointer to no bytes at all), filled with the
// pattern.
struct Output {
  explicit Output(size_t capacity) : bytes(new uint8_t[capacity]), size(capacity) {
    std::memset(bytes.get(), kPattern, capacity);
  }
  bool Untouched() const {
    return std::all_of(bytes.get(), bytes.get() + size, [](uint8_t b) { return b == kPattern; });
  }
  std::unique_ptr<uint8_t[]> bytes;
  size_t size;
};

struct ContextFree {
  void operator()(const CERT_CONTEXT* p) const { CertFreeCertificateContext(p); }
};
using Context = std::unique_ptr<const CERT_CONTEXT, ContextFree>;

struct StoreClose {
  void operator()(void* h) const { CertCloseStore(h, 0); }
};
using Store = std::unique_ptr<void, StoreClose>;

struct CertRelease {
  void operator()(ICertificate* c) const { c->Release(); }
};
using Certificate = std::unique_ptr<ICertificate, CertRelease>;

Certificate MakeCertificate(DWORD type, const Bytes& der) {
  ICertificate* out = nullptr;
  const DWORD len = static_cast<DWORD>(der.size());
  const CVRV rv = ICertificate::CreateICertificate(&type, der.data(), &len, &out);
  FUZZ_CHECK(der.empty() ? rv == CVR_INVALID_PARAMETER : rv == CVR_OK);
  return Certificate(out);
}

std::string Sha1Hex(const uint8_t* p, size_t n) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(p, n, md, &len, EVP_sha1(), nullptr);
  static const char kDigits[] = "0123456789ABCDEF";
  std::string hex;
  for (unsigned int i = 0; i < len; ++i) {
    hex.push_back(kDigits[md[i] >> 4]);
    hex.push_back(kDigits[md[i] & 0x0F]);
  }
  return hex;
}

void WriteFile(const std::string& path, const Bytes& bytes) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  FUZZ_CHECK(fd >= 0);
  FUZZ_CHECK(write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()));
  close(fd);
}

bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

uint64_t FileSize(const std::string& path) {
  struct stat st;
  FUZZ_CHECK(stat(path.c_str(), &st) == 0);
  return static_cast<uint64_t>(st.st_size);
}

// The current user's "MY" store folder, emptied.
std::string FreshStoreFolder() {
  const std::string root = testsupport::RunFolder() + "/certstore";
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
  const std::string folder = root + "/CurrentUser/MY";
  std::filesystem::create_directories(folder);
  return folder;
}

Store OpenMy() {
  Store store(CertOpenStore(CERT_STORE_PROV_SYSTEM_A, kEncoding, 0, CERT_SYSTEM_STORE_CURRENT_USER, "MY"));
  FUZZ_CHECK(store != nullptr);
  return store;
}

// The stored context of exactly these bytes, by their hash.
Context FindByHash(void* store, const uint8_t* der, size_t len) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int mdLen = 0;
  EVP_Digest(der, len, md, &mdLen, EVP_sha1(), nullptr);
  CRYPT_HASH_BLOB hash{mdLen, md};
  return Context(CertFindCertificateInStore(store, kEncoding, 0, CERT_FIND_SHA1_HASH, &hash, nullptr));
}

// ---- Attributes ---------------------------------------------------------------------------------

// What a well-formed attribute looks like, where its form is fixed.
void CheckAttributeForm(DWORD id, const uint8_t* out, DWORD len, DWORD text) {
  switch (id) {
    case CERT_ATTR_SUBJECT:
    case CERT_ATTR_ISSUER:
      // The readable form is one terminated text.
      if (text) FUZZ_CHECK(len >= 1 && std::memchr(out, 0, len) == out + len - 1);
      break;
    case CERT_ATTR_VERSION:
      FUZZ_CHECK(len == 4);
      break;
    case CERT_ATTR_SERIAL: {
      // A DER INTEGER whose length field covers exactly the rest.
      FUZZ_CHECK(len >= 2 && out[0] == 0x02);
      size_t pos = 2, content = out[1];
      if (content & 0x80) {
        const size_t n = content & 0x7F;
        FUZZ_CHECK(n >= 1 && n <= 4 && 2 + n <= len && out[2] != 0);
        content = 0;
        for (size_t k = 0; k < n; ++k) content = content << 8 | out[2 + k];
        FUZZ_CHECK(content >= 0x80);
        pos += n;
      }
      FUZZ_CHECK(pos + content == len);
      break;
    }
    case CERT_ATTR_NOT_BEFORE:
    case CERT_ATTR_NOT_AFTER:
      FUZZ_CHECK(len == sizeof(FILETIME));
      break;
    case CERT_ATTR_KEY_USAGE:
      FUZZ_CHECK(len <= 1);
      break;
    case CERT_ATTR_SUBJECT_KEY_ID:
      FUZZ_CHECK(len >= 1 && out[0] == len - 1);
      break;
    case CERT_ATTR_SIG_PARAMS:
    case CERT_ATTR_PUBLIC_KEY:
      break;
    default:
      FUZZ_CHECK(len == 0);  // other ids write nothing
      break;
  }
}

void Attribute(ICertificate& cert, DWORD id, DWORD text, DWORD capacity) {
  Output out(capacity);
  DWORD len = capacity;
  const CVRV rv = cert.GetAttribute(id, out.bytes.get(), &len, text);
  if (rv == CVR_BUFFER_TOO_SMALL) {
    FUZZ_CHECK(len > capacity);
    FUZZ_CHECK(out.Untouched());
  } else if (rv == CVR_OK) {
    FUZZ_CHECK(len <= capacity);
    CheckAttributeForm(id, out.bytes.get(), len, text);
  } else {
    return;  // a certificate that does not decode, or an identifier that does not
  }
  // Exactly the size given back: accepted, with that size, and for an accepted first call the same
  // bytes.
  Output exact(len);
  DWORD again = len;
  FUZZ_CHECK(cert.GetAttribute(id, exact.bytes.get(), &again, text) == CVR_OK);
  FUZZ_CHECK(again == len);
  if (rv == CVR_OK) FUZZ_CHECK(len == 0 || std::memcmp(exact.bytes.get(), out.bytes.get(), len) == 0);
  CheckAttributeForm(id, exact.bytes.get(), again, text);
}

void CertificateAttributes(FuzzInput& in) {
  const uint8_t flags = in.U8();
  const Bytes der = in.Piece16();
  Certificate cert = MakeCertificate(flags & 1 ? CV_CERT_TYPE_CA : CV_CERT_TYPE_USER, der);
  if (!cert) return;
  for (DWORD id = 0; id <= CERT_ATTR_SUBJECT_KEY_ID + 1; ++id) {
    for (DWORD text = 0; text < (id == CERT_ATTR_SUBJECT || id == CERT_ATTR_ISSUER ? 2u : 1u); ++text)
      Attribute(*cert, id, text, in.U16() % 1100);
  }
  Attribute(*cert, in.U32(), in.U8(), in.U16() % 1100);
  uint32_t len = 0;
  FUZZ_CHECK(cert->GetAttribute(CERT_ATTR_VERSION, nullptr, &len, 0) == CVR_INVALID_PARAMETER);
}

// ---- Store folders ------------------------------------------------------------------------------

// Whether a stored certificate of these bytes (another file may hold the same ones) reads back with
// the property.
bool StoredPropertyIs(PCCERT_CONTEXT c, const std::wstring& container, const std::wstring& provider,
                      const CRYPT_KEY_PROV_INFO& info) {
  Store store = OpenMy();
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int mdLen = 0;
  EVP_Digest(c->pbCertEncoded, c->cbCertEncoded, md, &mdLen, EVP_sha1(), nullptr);
  CRYPT_HASH_BLOB hash{mdLen, md};
  bool same = false;
  PCCERT_CONTEXT found = nullptr;
  while (!same && (found = CertFindCertificateInStore(store.get(), kEncoding, 0, CERT_FIND_SHA1_HASH, &hash, found))) {
    DWORD size = 0;
    if (!CertGetCertificateContextProperty(found, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &size)) continue;
    Output back(size);
    FUZZ_CHECK(CertGetCertificateContextProperty(found, CERT_KEY_PROV_INFO_PROP_ID, back.bytes.get(), &size));
    CRYPT_KEY_PROV_INFO read;
    std::memcpy(&read, back.bytes.get(), sizeof read);
    same = container == read.pwszContainerName && provider == read.pwszProvName && read.dwProvType == info.dwProvType &&
           read.dwFlags == info.dwFlags && read.dwKeySpec == info.dwKeySpec;
  }
  CertFreeCertificateContext(found);
  return same;
}

// Names and property of a context, each within a capacity from the input.
void ContextFields(PCCERT_CONTEXT c, FuzzInput& in) {
  for (DWORD flags : {0u, static_cast<DWORD>(CERT_NAME_ISSUER_FLAG)}) {
    const DWORD needed =
        CertGetNameStringA(c, CERT_NAME_ATTR_TYPE, flags, const_cast<char*>(szOID_COMMON_NAME), nullptr, 0);
    FUZZ_CHECK(needed >= 1);
    const DWORD chars = in.U8() % 80;
    Output out(chars);
    const DWORD n = CertGetNameStringA(c, CERT_NAME_ATTR_TYPE, flags, const_cast<char*>(szOID_COMMON_NAME),
                                       reinterpret_cast<char*>(out.bytes.get()), chars);
    if (chars == 0) {
      FUZZ_CHECK(n == 0);
    } else {
      FUZZ_CHECK(n == std::min(needed, chars) && out.bytes[n - 1] == 0);
    }
  }
  DWORD size = 0;
  if (!CertGetCertificateContextProperty(c, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &size)) {
    FUZZ_CHECK(GetLastError() == CRYPT_E_NOT_FOUND);
    return;
  }
  FUZZ_CHECK(size >= sizeof(CRYPT_KEY_PROV_INFO) + 2 * sizeof(wchar_t));
  const DWORD capacity = in.U8() & 1 ? size : in.U16() % (size + 1);
  Output out(capacity);
  DWORD len = capacity;
  if (!CertGetCertificateContextProperty(c, CERT_KEY_PROV_INFO_PROP_ID, out.bytes.get(), &len)) {
    FUZZ_CHECK(capacity < size && GetLastError() == ERROR_MORE_DATA && len == size && out.Untouched());
    return;
  }
  FUZZ_CHECK(len == size && capacity == size);
  CRYPT_KEY_PROV_INFO info;
  std::memcpy(&info, out.bytes.get(), sizeof info);
  // Both names are terminated inside the buffer.
  const uint8_t* end = out.bytes.get() + size;
  for (const wchar_t* name : {info.pwszContainerName, info.pwszProvName}) {
    const uint8_t* p = reinterpret_cast<const uint8_t*>(name);
    FUZZ_CHECK(p >= out.bytes.get() + sizeof info && p + sizeof(wchar_t) <= end);
    const size_t room = static_cast<size_t>(end - p) / sizeof(wchar_t);
    FUZZ_CHECK(std::find(name, name + room, L'\0') != name + room);
  }
  // Written back as it was read, the property reads back alike.
  const std::wstring container = info.pwszContainerName, provider = info.pwszProvName;
  if (!CertSetCertificateContextProperty(c, CERT_KEY_PROV_INFO_PROP_ID, 0, &info)) return;
  FUZZ_CHECK(StoredPropertyIs(c, container, provider, info));
}

void StoreFolder(FuzzInput& in) {
  const uint8_t flags = in.U8();
  const Bytes der = in.Piece16();
  const Bytes good = in.Piece16();  // a second certificate, under its own hash
  const Bytes properties = in.Piece16();
  const std::string folder = FreshStoreFolder();
  // The hostile file's name: its own hash (as the store names it), the good file's hash, or any
  // name of the right form.
  std::string stem = Sha1Hex(der.data(), der.size());
  if (flags & 2) stem = Sha1Hex(good.data(), good.size());
  if (flags & 4) stem = Sha1Hex(properties.data(), properties.size());
  const std::string derPath = folder + "/" + stem + ".der";
  const int kind = flags >> 4 & 3;
  switch (kind) {
    case 0:
      WriteFile(derPath, der);
      break;
    case 1:  // a link to the file is never read through
      WriteFile(folder + "/target", der);
      FUZZ_CHECK(symlink("target", derPath.c_str()) == 0);
      break;
    case 2:
      FUZZ_CHECK(mkdir(derPath.c_str(), 0755) == 0);
      break;
    default:
      break;  // a property without its certificate
  }
  size_t files = kind == 0 ? 1 : 0;  // the regular certificate files
  if (flags & 8) WriteFile(folder + "/" + stem + ".properties", properties);
  if (!good.empty() && !Exists(folder + "/" + Sha1Hex(good.data(), good.size()) + ".der")) {
    WriteFile(folder + "/" + Sha1Hex(good.data(), good.size()) + ".der", good);
    ++files;
  }

  // Enumeration and searches by key and by hash.
  Store store = OpenMy();
  std::vector<Bytes> seen;
  PCCERT_CONTEXT c = nullptr;
  while ((c = CertEnumCertificatesInStore(store.get(), c)) != nullptr) {
    FUZZ_CHECK(seen.size() < files);  // only regular files are read, each once
    seen.emplace_back(c->pbCertEncoded, c->pbCertEncoded + c->cbCertEncoded);
    Context byKey(CertFindCertificateInStore(store.get(), kEncoding, 0, CERT_FIND_PUBLIC_KEY,
                                             &c->pCertInfo->SubjectPublicKeyInfo, nullptr));
    FUZZ_CHECK(byKey != nullptr);
    FUZZ_CHECK(byKey->pCertInfo->SubjectPublicKeyInfo.PublicKey.cbData ==
               c->pCertInfo->SubjectPublicKeyInfo.PublicKey.cbData);
    FUZZ_CHECK(FindByHash(store.get(), c->pbCertEncoded, c->cbCertEncoded) != nullptr);
    ContextFields(c, in);
  }
  FUZZ_CHECK(GetLastError() == CRYPT_E_NOT_FOUND);

  // The certificate object over the hostile bytes: found where it is stored under its own hash,
  // unregistered, registered again.
  Certificate cert = MakeCertificate(CV_CERT_TYPE_USER, der);
  if (!cert) return;
  uint8_t version[4];
  DWORD len = sizeof version;
  if (cert->GetAttribute(CERT_ATTR_VERSION, version, &len, 0) != CVR_OK) return;  // does not decode
  Context own(CertCreateCertificateContext(kEncoding, der.data(), static_cast<DWORD>(der.size())));
  FUZZ_CHECK(own != nullptr);
  const bool ownName = stem == Sha1Hex(own->pbCertEncoded, own->cbCertEncoded);
  const bool stored = kind == 0 && ownName && der.size() <= CV_CERT_MAX_LEN;
  if (stored) FUZZ_CHECK(cert->IsInStore() == CVR_OK);
  if (!(flags & 0x40)) return;
  const CVRV unregistered = cert->UnRegister();
  if (stored) FUZZ_CHECK(unregistered == CVR_OK);
  // A folder in the place of the file cannot be replaced.
  if (der.size() > CV_CERT_MAX_LEN || (kind == 2 && ownName)) return;
  FUZZ_CHECK(cert->Register(CV_CERT_PROVIDER_NAME, "\\\\@1\\fuzz", CV_CERT_HINT_FROM_USAGE) == CVR_OK);
  FUZZ_CHECK(cert->IsInStore() == CVR_OK);
  Context registered = FindByHash(store.get(), own->pbCertEncoded, own->cbCertEncoded);
  FUZZ_CHECK(registered != nullptr);
  ContextFields(registered.get(), in);
}

// ---- Cache files --------------------------------------------------------------------------------

// The length a record's header gives, as the cache reads it: 0 for a record that holds nothing.
size_t HeaderLength(const Bytes& rec) {
  if (rec[0] != 0x30) return 0;
  const size_t len = rec[1] == 0x82 ? 4 + 256u * rec[2] + rec[3] : rec[1] == 0x81 ? 3 + rec[2] : 0;
  return std::min<size_t>(len, CV_CERT_CACHE_RECORD);
}

// A record of the input: a certificate (or any bytes) behind a header that may be its own, one of
// the other length forms or anything at all.
Bytes HostileRecord(FuzzInput& in) {
  const uint8_t form = in.U8();
  Bytes body = in.Piece16();
  Bytes rec(CV_CERT_CACHE_RECORD, 0);
  std::copy_n(body.begin(), std::min(body.size(), rec.size()), rec.begin());
  if (form & 0x80) {
    rec[0] = 0x30;
    rec[1] = form & 0x40 ? 0x82 : 0x81;
    if (form & 0x20) {  // a length from the input
      rec[2] = in.U8();
      rec[3] = in.U8();
    }
  }
  return rec;
}

// Serials that are no plain file name of the folder, and what is no file of this system in the
// place of a cache file (a link to another file, a folder, a pipe): nothing is read or written
// through them.
void NoCacheFile(FuzzInput& in, uint8_t flags, const std::string& name, const std::string& dir) {
  const uint8_t how = in.U8();
  const Bytes cert = in.Piece16();
  const Bytes der = cert.empty() ? Bytes{0x30, 0x00} : cert;
  const DWORD len = static_cast<DWORD>(der.size());
  std::error_code ec;
  if (how & 4) {
    for (const auto& e : std::filesystem::directory_iterator(dir)) std::filesystem::remove_all(e.path(), ec);
    const Bytes text = in.Piece8();
    const std::string serial = std::string(text.begin(), text.end()).c_str();
    const CVRV rv = AddToCache(serial.c_str(), der.data(), &len);
    const bool plain = !serial.empty() && std::none_of(serial.begin(), serial.end(), [](char c) {
      return c == '/' || static_cast<unsigned char>(c) < 0x20 || c == 0x7F;
    });
    const std::string file = "CLVN7E3C86A3-" + serial + ".certc";
    std::vector<std::string> made;
    for (const auto& e : std::filesystem::directory_iterator(dir)) made.push_back(e.path().filename().string());
    if (plain && dir.size() + 1 + file.size() < 260) {
      FUZZ_CHECK(rv == CVR_OK);
      FUZZ_CHECK(made == std::vector<std::string>{file} && FileSize(dir + "/" + file) == CV_CERT_CACHE_RECORD);
    } else {
      FUZZ_CHECK(rv == CVR_INVALID_PARAMETER && made.empty());
    }
    return;
  }
  const std::string victim = dir + "/victim";
  FUZZ_CHECK(rename(name.c_str(), victim.c_str()) == 0);
  const Bytes before = [&] {
    Bytes b(FileSize(victim));
    const int fd = open(victim.c_str(), O_RDONLY | O_CLOEXEC);
    FUZZ_CHECK(fd >= 0 && pread(fd, b.data(), b.size(), 0) == static_cast<ssize_t>(b.size()));
    close(fd);
    return b;
  }();
  switch (how % 3) {
    case 0:
      FUZZ_CHECK(symlink(victim.c_str(), name.c_str()) == 0);
      break;
    case 1:
      FUZZ_CHECK(mkdir(name.c_str(), 0700) == 0);
      break;
    default:
      FUZZ_CHECK(mkfifo(name.c_str(), 0600) == 0);
      break;
  }
  const CVRV rv =
      flags & 0x80 ? UnRegisterAndClearCertCacheByFileName(name.c_str()) : AddToCache(kSerial, der.data(), &len);
  FUZZ_CHECK(rv == CVR_GENERAL_FAILURE && Exists(name));
  FUZZ_CHECK(FileSize(victim) == before.size());
  const int fd = open(victim.c_str(), O_RDONLY | O_CLOEXEC);
  Bytes after(before.size());
  FUZZ_CHECK(fd >= 0 && pread(fd, after.data(), after.size(), 0) == static_cast<ssize_t>(after.size()));
  close(fd);
  FUZZ_CHECK(after == before);
  std::filesystem::remove_all(name, ec);
  unlink(victim.c_str());
}

void CacheFile(FuzzInput& in) {
  const uint8_t flags = in.U8();
  FreshStoreFolder();
  char dir[260];
  GetCertCacheDir(dir);
  FUZZ_CHECK(dir[0] != '\0');
  char name[260];
  GetCertCacheFileName(name, kSerial);
  FUZZ_CHECK(name[0] != '\0');
  unlink(name);

  // The records, registered in "MY" when they decode from their header length, and the file's size:
  // whole records with a tail of any length, or a sparse file up to and past the most records.
  std::vector<Bytes> records;
  for (uint8_t n = in.U8() % 6; n > 0; --n) records.push_back(HostileRecord(in));
  Store store = OpenMy();
  std::vector<Bytes> registered;
  for (const Bytes& rec : records) {
    const size_t len = HeaderLength(rec);
    if (!len) continue;
    Context c(CertCreateCertificateContext(kEncoding, rec.data(), static_cast<DWORD>(len)));
    if (!c) continue;
    FUZZ_CHECK(CertAddCertificateContextToStore(store.get(), c.get(), CERT_STORE_ADD_USE_EXISTING, nullptr));
    registered.emplace_back(c->pbCertEncoded, c->pbCertEncoded + c->cbCertEncoded);
  }
  Bytes file;
  for (const Bytes& rec : records) file.insert(file.end(), rec.begin(), rec.end());
  const uint16_t tail = in.U16();
  if (flags & 1) file.resize(file.size() + tail % CV_CERT_CACHE_RECORD, static_cast<uint8_t>(tail >> 8));
  WriteFile(name, file);
  if (flags & 2) {
    static const uint64_t kSizes[] = {CV_CERT_CACHE_MAX_SIZE - CV_CERT_CACHE_RECORD, CV_CERT_CACHE_MAX_SIZE,
                                      CV_CERT_CACHE_MAX_SIZE + CV_CERT_CACHE_RECORD, CV_CERT_CACHE_MAX_SIZE + 1,
                                      4 * CV_CERT_CACHE_MAX_SIZE};
    const uint64_t size = std::max<uint64_t>(kSizes[(flags >> 2) % 5], file.size());
    FUZZ_CHECK(truncate(name, static_cast<off_t>(size)) == 0);
  }
  const uint64_t size = FileSize(name);
  const bool valid = size % CV_CERT_CACHE_RECORD == 0 && size <= CV_CERT_CACHE_MAX_SIZE;

  if (flags & 0x20) {
    NoCacheFile(in, flags, name, dir);
    return;
  }
  if (flags & 0x80) {
    // Clear: the file goes in every case, and every registered record with it.
    const CVRV rv = UnRegisterAndClearCertCacheByFileName(name);
    FUZZ_CHECK(rv == (valid ? CVR_OK : CVR_GENERAL_FAILURE));
    FUZZ_CHECK(!Exists(name));
    for (const Bytes& der : registered) FUZZ_CHECK(FindByHash(store.get(), der.data(), der.size()) == nullptr);
    return;
  }
  // Append: a whole record of at most 2048 bytes of the certificate to a valid file; a file that is
  // not valid is deleted.
  const Bytes cert = in.Piece16();
  if (cert.empty()) return;
  Certificate object = MakeCertificate(CV_CERT_TYPE_USER, cert);
  const char* serial = kSerial;
  const CVRV rv = flags & 0x40 ? object->AddToCache(&serial)
                               : AddToCache(serial, cert.data(), std::make_unique<DWORD>(cert.size()).get());
  if (!valid) {
    FUZZ_CHECK(rv == CVR_GENERAL_FAILURE && !Exists(name));
    return;
  }
  FUZZ_CHECK(rv == CVR_OK && FileSize(name) == size + CV_CERT_CACHE_RECORD);
  Bytes rec(CV_CERT_CACHE_RECORD);
  const int fd = open(name, O_RDONLY | O_CLOEXEC);
  FUZZ_CHECK(fd >= 0 && pread(fd, rec.data(), rec.size(), static_cast<off_t>(size)) == ssize_t{CV_CERT_CACHE_RECORD});
  close(fd);
  Bytes expected(CV_CERT_CACHE_RECORD, 0);
  std::copy_n(cert.begin(), std::min(cert.size(), expected.size()), expected.begin());
  FUZZ_CHECK(rec == expected);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  FuzzInput in(bytes, size);
  switch (in.U8() % 3) {
    case 0:
      CertificateAttributes(in);
      break;
    case 1:
      StoreFolder(in);
      break;
    default:
      CacheFile(in);
      break;
  }
  return 0;
}

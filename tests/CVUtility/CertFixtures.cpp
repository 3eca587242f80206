/*
 * Builds X.509 certificates in memory with OpenSSL and helps tests look at what a certificate
 * store wrote to disk or passed to a viewer. MakeCert fills a certificate through AddEntry and
 * AddExtension, signs it with a key from TestKey and returns DER, which Parse turns back into an
 * X509 and Sha1Hex into a store file name. The keys sit in a static table behind a mutex, so equal
 * indices give equal public keys within a process. A ScopedStoreRoot has to exist before a test
 * opens a store, and two alive at once would overwrite each other's CertStoreRoot setting.
 */
#include "CertFixtures.h"

#include <openssl/bn.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>

#include "CVPlatform/Settings.h"
#include "support/TestEnvironment.h"

namespace certfixtures {
namespace {

constexpr long kEpoch2024 = 1704067200L;

void AddEntry(X509_NAME* name, const char* field, const std::string& value) {
  if (value.empty()) return;
  // A plain UTF8String, without the length bounds of the string table, so that fixtures can hold
  // names longer than a certificate authority would issue.
  X509_NAME_add_entry_by_txt(name, field, V_ASN1_UTF8STRING, reinterpret_cast<const unsigned char*>(value.data()),
                             static_cast<int>(value.size()), -1, 0);
}

void AddExtension(X509* x, int nid, const std::string& value) {
  X509V3_CTX ctx;
  // No configuration database is attached, so the value text must be complete in itself.
  X509V3_set_ctx_nodb(&ctx);
  // The certificate stands in as both issuer and subject, since it is signed with its own key.
  X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (!ext) throw std::runtime_error("extension " + value);
  // X509_add_ext appends a copy, so the local extension still has to be freed.
  X509_add_ext(x, ext, -1);
  X509_EXTENSION_free(ext);
}

}  // namespace

// The index must be 0 to 3. The table keeps ownership of the key, so callers must not free it.
EVP_PKEY* TestKey(int index) {
  static std::mutex lock;
  static EVP_PKEY* keys[4] = {};
  // Held during generation too, so that two threads asking for the same index cannot each make a
  // key.
  std::lock_guard<std::mutex> guard(lock);
  if (!keys[index])
    keys[index] = index == 3 ? EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519") : EVP_RSA_gen(index == 2 ? 4096 : 1024);
  return keys[index];
}

Bytes MakeCert(const CertSpec& params) {
  X509* x = X509_new();
  // The encoded version counts from zero: version 3 is stored as 2.
  X509_set_version(x, params.version - 1);
  BIGNUM* bn = BN_bin2bn(params.serial.data(), static_cast<int>(params.serial.size()), nullptr);
  ASN1_INTEGER* serial = BN_to_ASN1_INTEGER(bn, nullptr);
  // The setter copies the integer, as the name setters below copy their names, so the originals
  // are freed here.
  X509_set_serialNumber(x, serial);
  ASN1_INTEGER_free(serial);
  BN_free(bn);
  X509_NAME* subject = X509_NAME_new();
  AddEntry(subject, "O", params.subjectO);
  AddEntry(subject, "CN", params.subjectCN);
  X509_NAME* issuer = X509_NAME_new();
  AddEntry(issuer, "O", params.issuerO);
  AddEntry(issuer, "CN", params.issuerCN);
  X509_set_subject_name(x, subject);
  X509_set_issuer_name(x, issuer);
  X509_NAME_free(subject);
  X509_NAME_free(issuer);
  ASN1_TIME_set(X509_getm_notBefore(x), kEpoch2024 + params.notBefore);
  // The end counts from notBefore, not from the epoch: by default 1704067200 + 31536000 =
  // 1735603200.
  ASN1_TIME_set(X509_getm_notAfter(x), kEpoch2024 + params.notBefore + params.validSeconds);
  EVP_PKEY* key = TestKey(params.keyIndex);
  X509_set_pubkey(x, key);
  if (!params.keyUsage.empty()) AddExtension(x, NID_key_usage, params.keyUsage);
  if (!params.subjectKeyId.empty()) {
    std::string hex;
    char byte[4];
    for (uint8_t b : params.subjectKeyId) {
      // The colon precedes each byte but the first, so {1, 2, 3, 4} becomes "01:02:03:04". Four
      // chars hold a colon, two digits and the NUL.
      std::snprintf(byte, sizeof byte, "%s%02X", hex.empty() ? "" : ":", b);
      hex += byte;
    }
    AddExtension(x, NID_subject_key_identifier, hex);
  }
  // Signing comes last because the signature covers every field set above. Ed25519 takes no
  // separate digest, hence the null.
  X509_sign(x, key, params.keyIndex == 3 ? nullptr : EVP_sha256());
  unsigned char* der = nullptr;
  int len = i2d_X509(x, &der);
  // A failed encoding returns a negative length and gives an empty vector.
  Bytes out(der, der + (len > 0 ? len : 0));
  OPENSSL_free(der);
  X509_free(x);
  return out;
}

X509* Parse(const Bytes& der) {
  // d2i_X509 advances the pointer it is given, so it gets a local one.
  const unsigned char* p = der.data();
  return d2i_X509(nullptr, &p, static_cast<long>(der.size()));
}

std::string Sha1Hex(const Bytes& der) {
  unsigned char md[SHA_DIGEST_LENGTH];
  SHA1(der.data(), der.size(), md);
  std::string hex;
  char byte[3];
  for (unsigned char b : md) {
    std::snprintf(byte, sizeof byte, "%02X", b);
    hex += byte;
  }
  return hex;
}

std::vector<std::string> ListFolder(const std::string& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  // With the error code passed in, a missing folder yields an empty range instead of an exception.
  for (const auto& e : std::filesystem::directory_iterator(folder, ec)) {
    std::string name = e.path().filename().string();
    if (name[0] != '.') names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

Bytes ReadBytes(const std::string& path) {
  std::string text = ReadText(path);
  return Bytes(text.begin(), text.end());
}

BOOL RecordView(void* user, HWND parent, DWORD flags, const BYTE* der, DWORD len, const char* text) {
  ViewRecord* r = static_cast<ViewRecord*>(user);
  ++r->calls;
  r->parent = parent;
  r->flags = flags;
  // The bytes and the text are copied so that the record stays valid after the viewer call
  // returns.
  r->der.assign(der, der + len);
  r->text = text;
  return TRUE;
}

ScopedStoreRoot::ScopedStoreRoot() {
  static std::atomic<int> counter{0};
  // The counter gives each object its own path. The folder itself is not created here, which lets
  // a test check that opening a store creates none.
  m_root = testsupport::RunFolder() + "/certstore" + std::to_string(counter++);
  cvplatform::SetSetting("CertStoreRoot", m_root.c_str());
}

ScopedStoreRoot::~ScopedStoreRoot() {
  cvplatform::SetSetting("CertStoreRoot", nullptr);
  std::error_code ec;
  // The error code keeps a failed or needless removal from throwing out of the destructor.
  std::filesystem::remove_all(m_root, ec);
}

}  // namespace certfixtures

#pragma once
// Fixture certificates made with OpenSSL, and a private store root for each test.
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdint>
#include <string>
#include <vector>

#include "CVPlatform/WinTypes.h"

namespace certfixtures {

using Bytes = std::vector<uint8_t>;

struct CertSpec {
  std::string subjectCN = "Test User";  // empty: no common name
  std::string issuerCN = "Test User";
  std::string subjectO;  // an organisation besides the common name (empty: none)
  std::string issuerO;
  Bytes serial = {0x01, 0x02, 0x03};
  std::string keyUsage;  // as in openssl.cnf ("digitalSignature,keyEncipherment"); empty: none
  Bytes subjectKeyId;    // empty: no extension
  int keyIndex = 0;      // which of the test keys (0, 1: RSA-1024; 2: RSA-4096; 3: Ed25519, a small certificate)
  long notBefore = 0;    // seconds from 2024-01-01T00:00:00Z
  long validSeconds = 365L * 86400;
  int version = 3;
};

// A DER certificate of the fields given, signed with its own key.
Bytes MakeCert(const CertSpec& params);
// The test key of an index (made once per process).
EVP_PKEY* TestKey(int index);
// OpenSSL's parse of a DER certificate (free with X509_free).
X509* Parse(const Bytes& der);
// The SHA-1 of the bytes in upper-case hex: the certificate's file name in a store.
std::string Sha1Hex(const Bytes& der);

// The names of the files in a folder, sorted (hidden ones left out); empty when it is missing.
std::vector<std::string> ListFolder(const std::string& folder);
// The contents of a file; empty when it cannot be read.
std::string ReadText(const std::string& path);
Bytes ReadBytes(const std::string& path);

// What the certificate viewer was called with; RecordView is a viewer that fills one (its user
// pointer).
struct ViewRecord {
  int calls = 0;
  HWND parent = nullptr;
  DWORD flags = 0;
  Bytes der;
  std::string text;
};
BOOL RecordView(void* user, HWND parent, DWORD flags, const BYTE* der, DWORD len, const char* text);

// Points the store root at a fresh folder for the life of the object.
class ScopedStoreRoot {
 public:
  ScopedStoreRoot();
  ~ScopedStoreRoot();
  const std::string& Root() const { return m_root; }
  // "<root>/CurrentUser/MY" and the like.
  std::string Store(const char* location, const char* name) const { return m_root + "/" + location + "/" + name; }

 private:
  std::string m_root;
};

}  // namespace certfixtures

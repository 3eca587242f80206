#pragma once
// The object behind a PCCERT_CONTEXT: the certificate's bytes, its decoded fields (every pointer of
// the public CERT_INFO points into this object), its key-provider property and, for a context from
// a store, the store and the file it came from. Internal to the platform library.
#include <array>
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "CVPlatform/WinCrypt.h"

namespace cvplatform {

class CCertStoreFolder;

// The key-provider information as the store keeps it.
struct CertKeyProvInfo {
  std::wstring container;
  std::wstring provider;
  DWORD provType = 0;
  DWORD flags = 0;
  DWORD keySpec = 0;
};

struct CCertContext {
  CERT_CONTEXT ctx;  // first: a PCCERT_CONTEXT points here
  std::atomic<int> refs{1};

  CERT_INFO info{};
  std::vector<BYTE> der;
  std::array<BYTE, 20> sha1{};
  std::vector<BYTE> spki;  // the whole SubjectPublicKeyInfo, DER, for public-key comparison
  std::vector<BYTE> serialLE, sigParams, keyParams, keyBits, issuerUid, subjectUid, issuerName, subjectName;
  std::string sigOid, keyOid;
  std::vector<std::string> extOids;
  std::vector<std::vector<BYTE>> extValues;
  std::vector<CERT_EXTENSION> extensions;

  bool hasProvInfo = false;
  CertKeyProvInfo provInfo;

  std::shared_ptr<CCertStoreFolder> store;  // null for a context made from bytes
  std::string fileStem;                     // the store file's name without its extension
};

// Decodes a DER certificate into a new context (refs 1): null with the last error set.
CCertContext* DecodeCertContext(const BYTE* pb, DWORD cb);

// The table of live contexts and stores, so that a pointer is looked up before it is used and a
// structure made by a caller, or a freed one, is refused without being read.
enum class CertObjectKind { Context, Store };
void AddLiveCertObject(const void* p, CertObjectKind kind);
void RemoveLiveCertObject(const void* p);
bool IsLiveCertObject(const void* p, CertObjectKind kind);

// The object of a context handed out by this library, or null (E_INVALIDARG) for anything else.
CCertContext* ContextFromHandle(PCCERT_CONTEXT p);

// Drops one reference.
void ReleaseCertContext(CCertContext* c);

// Upper-case hex of bytes.
std::string HexUpper(const BYTE* pb, size_t cb);

// The first attribute of the given OID in an encoded Name, as UTF-8; false when there is none.
bool NameAttributeText(const std::vector<BYTE>& name, const char* oid, std::string& out);

// The certificate's readable text (as openssl x509 -text prints it).
std::string CertificateText(const CCertContext& c);

}  // namespace cvplatform

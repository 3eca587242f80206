/*
 * Turns DER certificate bytes into a reference-counted object whose public CERT_CONTEXT and
 * CERT_INFO point into buffers the object itself owns. Decoding parses with OpenSSL, copies the
 * fields out, wires up the pointers, hashes the bytes and last of all enters the object in a
 * process-wide table of live addresses. Handles coming back from callers are checked against that
 * table under its mutex before anything is read through them, and the final release takes the
 * entry out before freeing. The parsed X509 is dropped after decoding, so the readable text is
 * produced by parsing the stored bytes again.
 */
#include "CVPlatform/CertContext.h"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <climits>
#include <ctime>
#include <memory>
#include <mutex>
#include <new>
#include <unordered_map>

#include "CVPlatform/CertStoreFolder.h"
#include "CVPlatform/ForkSafeLock.h"
#include "CVPlatform/WinBase.h"

namespace cvplatform {
namespace {

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

// The DER content octets of an element encoded by OpenSSL (tag, length, contents).
bool ContentOctets(const unsigned char* der, int len, std::vector<BYTE>& out) {
  // Example: 02 01 05 has length byte 1, contents start at offset 2, and 2 + 1 equals the total of
  // 3, so the result is the single byte 05.
  if (len < 2) return false;
  size_t pos = 1;
  size_t contentLen = der[pos++];
  // Long form: the low seven bits count the length bytes that follow. 30 82 01 0A has two of them,
  // giving 0x010A = 266, so the whole element must be 4 + 266 = 270 bytes. A count of zero
  // (indefinite length) or above four is refused.
  if (contentLen & 0x80) {
    size_t n = contentLen & 0x7F;
    if (n == 0 || n > 4 || pos + n > static_cast<size_t>(len)) return false;
    contentLen = 0;
    while (n--) contentLen = (contentLen << 8) | der[pos++];
  }
  if (pos + contentLen != static_cast<size_t>(len)) return false;
  out.assign(der + pos, der + pos + contentLen);
  return true;
}

// Gives the algorithm's dotted OID and its parameters as a complete DER element, tag and length
// included. Absent parameters leave params empty and still succeed, whereas an explicit NULL
// yields the two bytes 05 00.
bool EncodedParameters(const X509_ALGOR* alg, std::string& oid, std::vector<BYTE>& params) {
  const ASN1_OBJECT* obj = nullptr;
  int ptype = V_ASN1_UNDEF;
  const void* pval = nullptr;
  X509_ALGOR_get0(&obj, &ptype, &pval, alg);
  char text[128];
  int n = OBJ_obj2txt(text, sizeof text, obj, 1);
  // OBJ_obj2txt returns the length the full text needs, so a value of 128 or more means the buffer
  // holds a truncated OID.
  if (n <= 0 || n >= static_cast<int>(sizeof text)) return false;
  oid = text;
  params.clear();
  if (ptype == V_ASN1_UNDEF) return true;
  ASN1_TYPE* t = ASN1_TYPE_new();
  if (!t) return false;
  bool ok = false;
  if (ASN1_TYPE_set1(t, ptype, pval) == 1) {
    unsigned char* der = nullptr;
    int len = i2d_ASN1_TYPE(t, &der);
    if (len > 0) {
      params.assign(der, der + len);
      ok = true;
    }
    OPENSSL_free(der);
  }
  ASN1_TYPE_free(t);
  return ok;
}

// 100 ns units since 1601-01-01 UTC; times before 1601 give 0.
bool ToFileTime(const ASN1_TIME* t, FILETIME& out) {
  // 1970-01-01 gives 0 Unix seconds, hence 11644473600 seconds since 1601 and 116444736000000000
  // ticks, split into high 0x019DB1DE and low 0xD53E8000.
  struct tm tm {};
  if (!t || ASN1_TIME_to_tm(t, &tm) != 1) return false;
  int64_t unixSeconds = static_cast<int64_t>(timegm(&tm));
  int64_t seconds1601 = unixSeconds + 11644473600LL;
  uint64_t ticks = seconds1601 > 0 ? static_cast<uint64_t>(seconds1601) * 10000000ULL : 0;
  out.dwLowDateTime = static_cast<DWORD>(ticks);
  out.dwHighDateTime = static_cast<DWORD>(ticks >> 32);
  return true;
}

// The unused-bit count is read from the low three flag bits, which mean something only while
// ASN1_STRING_FLAG_BITS_LEFT is set. A null string, as for an absent unique identifier, gives an
// empty buffer and 0.
void BitString(const ASN1_BIT_STRING* bits, std::vector<BYTE>& out, DWORD& unused) {
  out.clear();
  unused = 0;
  if (!bits) return;
  out.assign(ASN1_STRING_get0_data(bits), ASN1_STRING_get0_data(bits) + ASN1_STRING_length(bits));
  if (bits->flags & ASN1_STRING_FLAG_BITS_LEFT) unused = static_cast<DWORD>(bits->flags & 0x07);
}

// The blob borrows the vector's storage: it stays valid only until the vector is changed or
// destroyed. An empty vector gives length 0 and a null pointer.
CRYPT_INTEGER_BLOB Blob(std::vector<BYTE>& v) { return {static_cast<DWORD>(v.size()), v.empty() ? nullptr : v.data()}; }

// Works in two passes: first every field is copied into the vectors and strings of c, then info is
// pointed at them. On false, c is partly filled and the caller must discard it.
bool Fill(CCertContext& c, X509* x) {
  CERT_INFO& info = c.info;
  long version = X509_get_version(x);
  // The encoded number is one less than the version's name: 0 is v1 and 2 is v3.
  if (version < 0 || version > 2) return false;
  info.dwVersion = static_cast<DWORD>(version);

  // The serial: its DER content octets, least significant first.
  unsigned char* der = nullptr;
  int len = i2d_ASN1_INTEGER(X509_get0_serialNumber(x), &der);
  bool ok = len > 0 && ContentOctets(der, len, c.serialLE);
  OPENSSL_free(der);
  if (!ok) return false;
  // Contents 01 02 (serial 258) become 02 01.
  std::reverse(c.serialLE.begin(), c.serialLE.end());

  // This is the algorithm named inside the signed part of the certificate, not the one beside the
  // signature.
  if (!EncodedParameters(X509_get0_tbs_sigalg(x), c.sigOid, c.sigParams)) return false;

  // The name pointers are borrowed from x, which the caller frees after decoding, so the bytes are
  // copied.
  const unsigned char* name = nullptr;
  size_t nameLen = 0;
  if (X509_NAME_get0_der(X509_get_issuer_name(x), &name, &nameLen) != 1) return false;
  c.issuerName.assign(name, name + nameLen);
  if (X509_NAME_get0_der(X509_get_subject_name(x), &name, &nameLen) != 1) return false;
  c.subjectName.assign(name, name + nameLen);
  if (!ToFileTime(X509_get0_notBefore(x), info.NotBefore) || !ToFileTime(X509_get0_notAfter(x), info.NotAfter))
    return false;

  X509_PUBKEY* pub = X509_get_X509_PUBKEY(x);
  X509_ALGOR* keyAlg = nullptr;
  if (!pub || X509_PUBKEY_get0_param(nullptr, nullptr, nullptr, &keyAlg, pub) != 1 || !keyAlg) return false;
  if (!EncodedParameters(keyAlg, c.keyOid, c.keyParams)) return false;
  BitString(X509_get0_pubkey_bitstr(x), c.keyBits, info.SubjectPublicKeyInfo.PublicKey.cUnusedBits);
  der = nullptr;
  len = i2d_X509_PUBKEY(pub, &der);
  if (len > 0) c.spki.assign(der, der + len);
  OPENSSL_free(der);
  if (len <= 0) return false;

  const ASN1_BIT_STRING* issuerUid = nullptr;
  const ASN1_BIT_STRING* subjectUid = nullptr;
  X509_get0_uids(x, &issuerUid, &subjectUid);
  BitString(issuerUid, c.issuerUid, info.IssuerUniqueId.cUnusedBits);
  BitString(subjectUid, c.subjectUid, info.SubjectUniqueId.cUnusedBits);

  const STACK_OF(X509_EXTENSION)* exts = X509_get0_extensions(x);
  int count = exts ? sk_X509_EXTENSION_num(exts) : 0;
  for (int i = 0; i < count; ++i) {
    X509_EXTENSION* ext = sk_X509_EXTENSION_value(exts, i);
    char text[128];
    int n = OBJ_obj2txt(text, sizeof text, X509_EXTENSION_get_object(ext), 1);
    if (n <= 0 || n >= static_cast<int>(sizeof text)) return false;
    const ASN1_OCTET_STRING* value = X509_EXTENSION_get_data(ext);
    c.extOids.emplace_back(text);
    c.extValues.emplace_back(ASN1_STRING_get0_data(value), ASN1_STRING_get0_data(value) + ASN1_STRING_length(value));
    // The pointers stay null until the loop at the end. Growing extOids moves its strings, and a
    // short string keeps its characters inside the string object, so an address taken here could
    // dangle after the next extension.
    c.extensions.push_back({nullptr, X509_EXTENSION_get_critical(ext) > 0 ? TRUE : FALSE, {0, nullptr}});
  }

  // Every vector is final now: point the public structures into them.
  info.SerialNumber = Blob(c.serialLE);
  // Taking the address of the first character relies on the OID being non-empty, which
  // EncodedParameters ensures by refusing a length of 0.
  info.SignatureAlgorithm = {&c.sigOid[0], Blob(c.sigParams)};
  info.Issuer = Blob(c.issuerName);
  info.Subject = Blob(c.subjectName);
  info.SubjectPublicKeyInfo.Algorithm = {&c.keyOid[0], Blob(c.keyParams)};
  CRYPT_INTEGER_BLOB bits = Blob(c.keyBits);
  info.SubjectPublicKeyInfo.PublicKey.cbData = bits.cbData;
  info.SubjectPublicKeyInfo.PublicKey.pbData = bits.pbData;
  bits = Blob(c.issuerUid);
  info.IssuerUniqueId.cbData = bits.cbData;
  info.IssuerUniqueId.pbData = bits.pbData;
  bits = Blob(c.subjectUid);
  info.SubjectUniqueId.cbData = bits.cbData;
  info.SubjectUniqueId.pbData = bits.pbData;
  for (size_t i = 0; i < c.extensions.size(); ++i) {
    c.extensions[i].pszObjId = &c.extOids[i][0];
    c.extensions[i].Value = Blob(c.extValues[i]);
  }
  info.cExtension = static_cast<DWORD>(c.extensions.size());
  info.rgExtension = c.extensions.empty() ? nullptr : c.extensions.data();
  return true;
}

// Addresses of live objects with their kind. The keys are compared as values and not dereferenced,
// so any pointer can be looked up.
struct LiveTable {
  std::mutex lock;
  std::unordered_map<const void*, CertObjectKind> objects;
};

// Initialisation of a function-local static runs once even with several threads, so the mutex is
// registered for fork handling exactly once. As the table is not destroyed, objects released
// during process exit can still remove themselves.
LiveTable& Live() {
  static LiveTable* table = [] {  // kept until the process ends
    auto* made = new LiveTable();
    ProtectAcrossFork(&made->lock);
    return made;
  }();
  return *table;
}

// d2i_X509 moves p past the certificate, so the difference from pb is its encoded length. Bytes
// after the certificate are not an error here.
X509Ptr ParseDer(const BYTE* pb, DWORD cb, long* consumed) {
  const unsigned char* p = pb;
  X509Ptr x(d2i_X509(nullptr, &p, static_cast<long>(cb)));
  if (x && consumed) *consumed = p - pb;
  return x;
}

}  // namespace

CCertContext* DecodeCertContext(const BYTE* pb, DWORD cb) {
  if (!pb || cb == 0 || cb > static_cast<DWORD>(LONG_MAX)) {
    SetLastError(E_INVALIDARG);
    return nullptr;
  }
  long consumed = 0;
  X509Ptr x = ParseDer(pb, cb, &consumed);
  if (!x || consumed <= 0) {
    SetLastError(CRYPT_E_ASN1_CORRUPT);
    return nullptr;
  }
  CCertContext* c = new (std::nothrow) CCertContext();
  if (!c) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  try {
    // Only the certificate's own bytes are kept: 900 bytes of input with 20 trailing ones store
    // 880, and the hash and cbCertEncoded cover those 880.
    c->der.assign(pb, pb + consumed);
    if (!Fill(*c, x.get())) {
      // The object is not in the live table yet, so a plain delete is enough on this and the other
      // failure paths.
      delete c;
      SetLastError(CRYPT_E_ASN1_CORRUPT);
      return nullptr;
    }
  } catch (const std::bad_alloc&) {
    delete c;
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  unsigned int mdLen = 0;
  EVP_Digest(c->der.data(), c->der.size(), c->sha1.data(), &mdLen, EVP_sha1(), nullptr);
  c->ctx.dwCertEncodingType = X509_ASN_ENCODING;
  // These pointers refer to members of the same object, so it must stay at its address and der
  // must not change afterwards.
  c->ctx.pbCertEncoded = c->der.data();
  c->ctx.cbCertEncoded = static_cast<DWORD>(c->der.size());
  c->ctx.pCertInfo = &c->info;
  c->ctx.hCertStore = nullptr;
  try {
    // Registration comes last, so that a handle accepted by ContextFromHandle belongs to a fully
    // built context.
    AddLiveCertObject(c, CertObjectKind::Context);
  } catch (const std::bad_alloc&) {
    delete c;
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  return c;
}

// An address already present keeps its old entry, because emplace does not overwrite. Each object
// must therefore be removed before its memory can be reused.
void AddLiveCertObject(const void* p, CertObjectKind kind) {
  LiveTable& t = Live();
  std::lock_guard<std::mutex> guard(t.lock);
  t.objects.emplace(p, kind);
}

void RemoveLiveCertObject(const void* p) {
  LiveTable& t = Live();
  std::lock_guard<std::mutex> guard(t.lock);
  t.objects.erase(p);
}

bool IsLiveCertObject(const void* p, CertObjectKind kind) {
  LiveTable& t = Live();
  std::lock_guard<std::mutex> guard(t.lock);
  auto it = t.objects.find(p);
  return it != t.objects.end() && it->second == kind;
}

// The address is looked up before any member is read. No reference is taken, so the result lasts
// only as long as the references already held.
CCertContext* ContextFromHandle(PCCERT_CONTEXT p) {
  // The context is the first member of the object.
  CCertContext* c = reinterpret_cast<CCertContext*>(const_cast<CERT_CONTEXT*>(p));
  if (!c || !IsLiveCertObject(c, CertObjectKind::Context)) {
    SetLastError(E_INVALIDARG);
    return nullptr;
  }
  return c;
}

void ReleaseCertContext(CCertContext* c) {
  if (c && c->refs.fetch_sub(1) == 1) {
    // The entry goes first: after the delete another thread could be given the same address, and a
    // late removal would erase the new object's entry. The table's mutex is free again by the time
    // of the delete, which matters because dropping the store member may run the store's
    // destructor, and that locks the same mutex.
    RemoveLiveCertObject(c);
    delete c;
  }
}

// The high half of each byte comes first: A3 gives "A3". A 20-byte SHA-1 gives 40 characters, the
// form used for store file names.
std::string HexUpper(const BYTE* pb, size_t cb) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string s;
  s.reserve(cb * 2);
  for (size_t i = 0; i < cb; ++i) {
    s.push_back(kDigits[pb[i] >> 4]);
    s.push_back(kDigits[pb[i] & 0x0F]);
  }
  return s;
}

// False covers a name that does not decode, an OID that is not valid dotted text and a failed
// conversion as well as a missing attribute; out is then empty.
bool NameAttributeText(const std::vector<BYTE>& name, const char* oid, std::string& out) {
  out.clear();
  const unsigned char* p = name.data();
  X509_NAME* n = d2i_X509_NAME(nullptr, &p, static_cast<long>(name.size()));
  if (!n) return false;
  ASN1_OBJECT* obj = OBJ_txt2obj(oid, 1);
  bool found = false;
  // Starting from -1 makes the search include entry 0.
  int index = obj ? X509_NAME_get_index_by_OBJ(n, obj, -1) : -1;
  if (index >= 0) {
    unsigned char* utf8 = nullptr;
    int len = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(n, index)));
    if (len >= 0) {
      out.assign(reinterpret_cast<char*>(utf8), static_cast<size_t>(len));
      found = true;
    }
    OPENSSL_free(utf8);
  }
  ASN1_OBJECT_free(obj);
  X509_NAME_free(n);
  return found;
}

// Any failure to parse, allocate or print gives an empty string.
std::string CertificateText(const CCertContext& c) {
  std::string text;
  X509Ptr x = ParseDer(c.der.data(), static_cast<DWORD>(c.der.size()), nullptr);
  BIO* bio = BIO_new(BIO_s_mem());
  if (x && bio && X509_print_ex(bio, x.get(), XN_FLAG_ONELINE, 0) == 1) {
    char* data = nullptr;
    long len = BIO_get_mem_data(bio, &data);
    // The data still belongs to the BIO, so it is copied before BIO_free.
    if (len > 0) text.assign(data, static_cast<size_t>(len));
  }
  BIO_free(bio);
  return text;
}

}  // namespace cvplatform

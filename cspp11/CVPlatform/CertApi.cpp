// The certificate-store calls over the store folders (CertStoreFolder.cpp) and the decoded
// contexts (CertContext.cpp).
#include <openssl/asn1.h>

#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <new>
#include <string>

#include "CVPlatform/CertContext.h"
#include "CVPlatform/CertStoreFolder.h"
#include "CVPlatform/WinBase.h"
#include "CVPlatform/WinCrypt.h"

using cvplatform::CCertContext;
using cvplatform::CCertStoreFolder;
using cvplatform::ContextFromHandle;

namespace {

BOOL Fail(DWORD err) {
  SetLastError(err);
  return FALSE;
}

// Tests one bit only, so a caller may combine it with other encoding flags.
bool EncodingOk(DWORD encoding) { return (encoding & X509_ASN_ENCODING) != 0; }

// The ANSI or wide store name of a system-store provider; false for another provider.
bool StoreName(LPCSTR provider, const void* pvPara, std::string& name) {
  if (!pvPara) return false;
  const bool ansi = provider == CERT_STORE_PROV_SYSTEM_A;
  // A provider can be a small integer in the guise of a pointer. IS_INTRESOURCE has to come before
  // strcmp, which would otherwise read from that number as an address.
  const bool wide = provider == CERT_STORE_PROV_SYSTEM_W ||
                    (!IS_INTRESOURCE(provider) && std::strcmp(provider, sz_CERT_STORE_PROV_SYSTEM) == 0);
  if (ansi) {
    name = static_cast<const char*>(pvPara);
    return true;
  }
  if (!wide) return false;
  name.clear();
  for (const wchar_t* w = static_cast<const wchar_t*>(pvPara); *w; ++w) {
    // Without this check the cast below would fold different names together: 0x141 would become
    // 0x41, the letter A.
    if (*w <= 0 || *w > 0x7E) return false;  // store names are plain ASCII here
    name.push_back(static_cast<char>(*w));
  }
  return true;
}

// The caller must have checked findType and para already: a type other than the first two is taken
// as a public key search, and para is read without a null test. CertFindCertificateInStore does
// both checks before its loop.
bool MatchesFind(const CCertContext& c, DWORD findType, const void* para) {
  if (findType == CERT_FIND_ANY) return true;
  if (findType == CERT_FIND_SHA1_HASH) {
    const CRYPT_HASH_BLOB* hash = static_cast<const CRYPT_HASH_BLOB*>(para);
    return hash->cbData == c.sha1.size() && std::memcmp(hash->pbData, c.sha1.data(), c.sha1.size()) == 0;
  }
  // CERT_FIND_PUBLIC_KEY: algorithm, parameters and key bits.
  const CERT_PUBLIC_KEY_INFO* key = static_cast<const CERT_PUBLIC_KEY_INFO*>(para);
  const CERT_PUBLIC_KEY_INFO& own = c.info.SubjectPublicKeyInfo;
  // Lengths are compared first, and empty data never reaches memcmp, so the pointers may be null
  // when both lengths are zero.
  auto same = [](const BYTE* a, DWORD na, const BYTE* b, DWORD nb) {
    return na == nb && (na == 0 || std::memcmp(a, b, na) == 0);
  };
  return key->Algorithm.pszObjId && std::strcmp(key->Algorithm.pszObjId, own.Algorithm.pszObjId) == 0 &&
         same(key->Algorithm.Parameters.pbData, key->Algorithm.Parameters.cbData, own.Algorithm.Parameters.pbData,
              own.Algorithm.Parameters.cbData) &&
         key->PublicKey.cUnusedBits == own.PublicKey.cUnusedBits &&
         same(key->PublicKey.pbData, key->PublicKey.cbData, own.PublicKey.pbData, own.PublicKey.cbData);
}

// Copies a size-queried result: null out asks for the size, a short buffer is ERROR_MORE_DATA.
BOOL SizedOutput(DWORD needed, void* out, DWORD* pcb) {
  // The capacity must be read before the next line overwrites it, since pcb carries both values.
  // For 20 bytes needed and 16 offered, pcb becomes 20 and the call fails. No data is copied here;
  // callers do that after a TRUE result with a buffer present.
  DWORD capacity = *pcb;
  *pcb = needed;
  if (!out) return TRUE;
  if (capacity < needed) return Fail(ERROR_MORE_DATA);
  return TRUE;
}

}  // namespace

extern "C" {

HCERTSTORE CertOpenStore(LPCSTR lpszStoreProvider, DWORD, HCRYPTPROV, DWORD dwFlags, const void* pvPara) {
  std::string name;
  if (!lpszStoreProvider || !StoreName(lpszStoreProvider, pvPara, name)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  // A flag outside this set is refused instead of ignored, so a caller learns that the behaviour
  // it asked for is not available.
  const DWORD known = CERT_SYSTEM_STORE_LOCATION_MASK | CERT_STORE_OPEN_EXISTING_FLAG | CERT_STORE_READONLY_FLAG;
  if (dwFlags & ~known) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  std::shared_ptr<CCertStoreFolder> folder;
  DWORD err = CCertStoreFolder::Open(dwFlags & CERT_SYSTEM_STORE_LOCATION_MASK, name,
                                     (dwFlags & CERT_STORE_OPEN_EXISTING_FLAG) != 0,
                                     (dwFlags & CERT_STORE_READONLY_FLAG) != 0, folder);
  if (err != ERROR_SUCCESS) {
    SetLastError(err);
    return nullptr;
  }
  return folder->Handle();
}

BOOL CertCloseStore(HCERTSTORE hCertStore, DWORD) {
  // Closing a null store counts as success, as freeing a null certificate does below.
  if (!hCertStore) return TRUE;
  CCertStoreFolder* folder = CCertStoreFolder::FromHandle(hCertStore);
  if (!folder) return FALSE;
  return folder->CloseHandle() ? TRUE : Fail(E_INVALIDARG);
}

PCCERT_CONTEXT CertCreateCertificateContext(DWORD dwCertEncodingType, const BYTE* pbCertEncoded, DWORD cbCertEncoded) {
  if (!EncodingOk(dwCertEncodingType)) {
    SetLastError(E_INVALIDARG);
    return nullptr;
  }
  CCertContext* c = cvplatform::DecodeCertContext(pbCertEncoded, cbCertEncoded);
  // The handle is the address of the ctx member inside the CCertContext, which ContextFromHandle
  // later maps back to the whole object. It must be given back through CertFreeCertificateContext,
  // not freed directly.
  return c ? &c->ctx : nullptr;
}

PCCERT_CONTEXT CertDuplicateCertificateContext(PCCERT_CONTEXT pCertContext) {
  CCertContext* c = pCertContext ? ContextFromHandle(pCertContext) : nullptr;
  if (!c) return nullptr;
  // The duplicate is the same pointer with one more reference, so a property set through one is
  // seen through the other, and each needs its own release.
  c->refs.fetch_add(1);
  return pCertContext;
}

BOOL CertFreeCertificateContext(PCCERT_CONTEXT pCertContext) {
  if (!pCertContext) return TRUE;
  CCertContext* c = ContextFromHandle(pCertContext);
  if (!c) return FALSE;
  cvplatform::ReleaseCertContext(c);
  return TRUE;
}

BOOL CertSetCertificateContextProperty(PCCERT_CONTEXT pCertContext, DWORD dwPropId, DWORD, const void* pvData) {
  CCertContext* c = ContextFromHandle(pCertContext);
  if (!c) return FALSE;
  if (dwPropId != CERT_KEY_PROV_INFO_PROP_ID) return Fail(E_INVALIDARG);
  cvplatform::CertKeyProvInfo info;
  const CRYPT_KEY_PROV_INFO* in = static_cast<const CRYPT_KEY_PROV_INFO*>(pvData);
  if (in) {
    // CertKeyProvInfo is filled with no provider parameters, so a request that has some is refused
    // instead of losing them silently.
    if (in->cProvParam != 0) return Fail(ERROR_NOT_SUPPORTED);
    try {
      // The strings are copied, so the caller may free its structure after the call. A null name
      // becomes an empty one.
      info.container = in->pwszContainerName ? in->pwszContainerName : L"";
      info.provider = in->pwszProvName ? in->pwszProvName : L"";
    } catch (const std::bad_alloc&) {
      return Fail(ERROR_NOT_ENOUGH_MEMORY);
    }
    info.provType = in->dwProvType;
    info.flags = in->dwFlags;
    info.keySpec = in->dwKeySpec;
  }
  // The store is written before the context changes, so a failed write leaves the property in
  // memory as it was. A null pvData passes null to the store and then clears hasProvInfo.
  if (c->store) {
    DWORD err = c->store->WriteProperty(c->fileStem, in ? &info : nullptr);
    if (err != ERROR_SUCCESS) return Fail(err);
  }
  c->hasProvInfo = in != nullptr;
  c->provInfo = info;
  return TRUE;
}

BOOL CertGetCertificateContextProperty(PCCERT_CONTEXT pCertContext, DWORD dwPropId, void* pvData, DWORD* pcbData) {
  CCertContext* c = ContextFromHandle(pCertContext);
  if (!c) return FALSE;
  if (!pcbData) return Fail(E_INVALIDARG);
  if (dwPropId == CERT_SHA1_HASH_PROP_ID) {
    if (!SizedOutput(static_cast<DWORD>(c->sha1.size()), pvData, pcbData)) return FALSE;
    if (pvData) std::memcpy(pvData, c->sha1.data(), c->sha1.size());
    return TRUE;
  }
  if (dwPropId != CERT_KEY_PROV_INFO_PROP_ID) return Fail(E_INVALIDARG);
  if (!c->hasProvInfo) return Fail(CRYPT_E_NOT_FOUND);
  // The structure, then the container name and the provider name, each with its NUL.
  const size_t head = sizeof(CRYPT_KEY_PROV_INFO);
  // Sizes are in bytes and include the terminator. With a four-byte wchar_t, the container "ab"
  // takes 12 bytes and an empty provider 4, so needed is head + 16.
  const size_t containerBytes = (c->provInfo.container.size() + 1) * sizeof(wchar_t);
  const size_t providerBytes = (c->provInfo.provider.size() + 1) * sizeof(wchar_t);
  const size_t needed = head + containerBytes + providerBytes;
  // The size is reported in a DWORD; a larger one would be cut off and the copies below would
  // overrun the buffer.
  if (needed > 0xFFFFFFFFu) return Fail(ERROR_NOT_ENOUGH_MEMORY);
  if (!SizedOutput(static_cast<DWORD>(needed), pvData, pcbData)) return FALSE;
  if (!pvData) return TRUE;
  BYTE* out = static_cast<BYTE*>(pvData);
  CRYPT_KEY_PROV_INFO info{};
  // Both pointers lead into the caller's own buffer, so the result is one block to free. Copying
  // its bytes elsewhere leaves the pointers aimed at the first buffer.
  info.pwszContainerName = reinterpret_cast<LPWSTR>(out + head);
  info.pwszProvName = reinterpret_cast<LPWSTR>(out + head + containerBytes);
  info.dwProvType = c->provInfo.provType;
  info.dwFlags = c->provInfo.flags;
  info.dwKeySpec = c->provInfo.keySpec;
  std::memcpy(out + head, c->provInfo.container.c_str(), containerBytes);
  std::memcpy(out + head + containerBytes, c->provInfo.provider.c_str(), providerBytes);
  // The structure is built locally and copied as bytes, so this write does not depend on the
  // alignment of pvData.
  std::memcpy(out, &info, sizeof info);
  return TRUE;
}

BOOL CertAddCertificateContextToStore(HCERTSTORE hCertStore, PCCERT_CONTEXT pCertContext, DWORD dwAddDisposition,
                                      PCCERT_CONTEXT* ppStoreContext) {
  // Cleared first, so that every failure below leaves the caller with null and not an old pointer.
  if (ppStoreContext) *ppStoreContext = nullptr;
  CCertStoreFolder* folder = CCertStoreFolder::FromHandle(hCertStore);
  if (!folder) return FALSE;
  CCertContext* c = ContextFromHandle(pCertContext);
  if (!c) return FALSE;
  CCertContext* stored = nullptr;
  // The stored context is requested only when the caller has a place for it; otherwise nobody
  // would hold the pointer to release it. On success Add must have set stored, which is
  // dereferenced below.
  DWORD err = folder->Add(*c, dwAddDisposition, ppStoreContext ? &stored : nullptr);
  if (err != ERROR_SUCCESS) return Fail(err);
  if (ppStoreContext) *ppStoreContext = &stored->ctx;
  return TRUE;
}

PCCERT_CONTEXT CertFindCertificateInStore(HCERTSTORE hCertStore, DWORD dwCertEncodingType, DWORD, DWORD dwFindType,
                                          const void* pvFindPara, PCCERT_CONTEXT pPrevCertContext) {
  CCertContext* prev = pPrevCertContext ? ContextFromHandle(pPrevCertContext) : nullptr;
  // The stem is copied before the release, which may destroy the context. The previous context is
  // given up even if the store or the arguments are then refused, so the caller must not free it
  // again.
  std::string after = prev ? prev->fileStem : std::string();
  if (prev) cvplatform::ReleaseCertContext(prev);
  // A bad previous handle ends the search; going on with an empty stem would start again from the
  // first certificate.
  if (pPrevCertContext && !prev) return nullptr;
  CCertStoreFolder* folder = CCertStoreFolder::FromHandle(hCertStore);
  if (!folder) return nullptr;
  if (!EncodingOk(dwCertEncodingType) ||
      (dwFindType != CERT_FIND_ANY && dwFindType != CERT_FIND_SHA1_HASH && dwFindType != CERT_FIND_PUBLIC_KEY) ||
      (dwFindType != CERT_FIND_ANY && !pvFindPara)) {
    SetLastError(E_INVALIDARG);
    return nullptr;
  }
  for (const std::string& stem : folder->List()) {
    // The search resumes by name, not by position, so it still works when the previous file has
    // been deleted. After "b", the stems a, b, c continue at c. This needs List to return the
    // stems in ascending order.
    if (!after.empty() && stem <= after) continue;
    CCertContext* c = folder->Load(stem);
    if (!c) continue;  // removed meanwhile, or not a certificate
    // The reference from Load passes to the caller on a match; the contexts that don't match are
    // released here.
    if (MatchesFind(*c, dwFindType, pvFindPara)) return &c->ctx;
    cvplatform::ReleaseCertContext(c);
  }
  SetLastError(CRYPT_E_NOT_FOUND);
  return nullptr;
}

PCCERT_CONTEXT CertEnumCertificatesInStore(HCERTSTORE hCertStore, PCCERT_CONTEXT pPrevCertContext) {
  // A loop that passes each result back in needs no release of its own, except for a context it
  // stops at early.
  return CertFindCertificateInStore(hCertStore, X509_ASN_ENCODING, 0, CERT_FIND_ANY, nullptr, pPrevCertContext);
}

BOOL CertDeleteCertificateFromStore(PCCERT_CONTEXT pCertContext) {
  CCertContext* c = ContextFromHandle(pCertContext);
  if (!c) return FALSE;
  // The removal comes before the release because it uses the store and stem of the context. The
  // reference is consumed even when the removal fails, and the error is set last so that the
  // release cannot change it.
  DWORD err = c->store ? c->store->Remove(c->fileStem) : E_INVALIDARG;
  cvplatform::ReleaseCertContext(c);
  return err == ERROR_SUCCESS ? TRUE : Fail(err);
}

DWORD CertGetNameStringA(PCCERT_CONTEXT pCertContext, DWORD dwType, DWORD dwFlags, void* pvTypePara,
                         LPSTR pszNameString, DWORD cchNameString) {
  CCertContext* c = ContextFromHandle(pCertContext);
  std::string text;
  // A bad handle, another name type or a missing attribute leaves text empty, so the result is
  // then 1 for the terminator alone.
  if (c && dwType == CERT_NAME_ATTR_TYPE && pvTypePara) {
    const std::vector<BYTE>& name = (dwFlags & CERT_NAME_ISSUER_FLAG) ? c->issuerName : c->subjectName;
    if (!cvplatform::NameAttributeText(name, static_cast<const char*>(pvTypePara), text)) text.clear();
    text = text.substr(0, std::strlen(text.c_str()));  // a NUL inside the value ends it
  }
  const DWORD needed = static_cast<DWORD>(text.size() + 1);
  if (!pszNameString) return needed;
  // Without room for a terminator, n - 1 below would wrap around.
  if (cchNameString == 0) return 0;
  // A short buffer gets a cut but terminated text: "Bob" needs 4, and with room for 3 the caller
  // receives "Bo" and the result 3.
  DWORD n = needed < cchNameString ? needed : cchNameString;
  std::memcpy(pszNameString, text.data(), n - 1);
  pszNameString[n - 1] = '\0';
  return n;
}

BOOL CertGetIntendedKeyUsage(DWORD dwCertEncodingType, CERT_INFO* pCertInfo, BYTE* pbKeyUsage, DWORD cbKeyUsage) {
  if (!EncodingOk(dwCertEncodingType) || !pCertInfo) return Fail(E_INVALIDARG);
  CERT_EXTENSION* ext = CertFindExtension(szOID_KEY_USAGE, pCertInfo->cExtension, pCertInfo->rgExtension);
  // A last error of zero tells a certificate without this extension from one whose extension
  // cannot be decoded.
  if (!ext) return Fail(0);
  // The decoder advances the pointer it is given, so it works on a copy and the extension keeps
  // its own.
  const unsigned char* p = ext->Value.pbData;
  ASN1_BIT_STRING* bits = d2i_ASN1_BIT_STRING(nullptr, &p, static_cast<long>(ext->Value.cbData));
  if (!bits) return Fail(CRYPT_E_ASN1_CORRUPT);
  if (pbKeyUsage && cbKeyUsage) {
    // Bytes beyond the encoded bits read as zero: a one-byte value in a two-byte buffer leaves the
    // second byte 0. A value longer than the buffer is cut without an error.
    std::memset(pbKeyUsage, 0, cbKeyUsage);
    DWORD n = static_cast<DWORD>(ASN1_STRING_length(bits));
    std::memcpy(pbKeyUsage, ASN1_STRING_get0_data(bits), n < cbKeyUsage ? n : cbKeyUsage);
  }
  ASN1_BIT_STRING_free(bits);
  return TRUE;
}

CERT_EXTENSION* CertFindExtension(LPCSTR pszObjId, DWORD cExtensions, CERT_EXTENSION rgExtensions[]) {
  if (!pszObjId || !rgExtensions) return nullptr;
  for (DWORD i = 0; i < cExtensions; ++i) {
    // The result points into the caller's array and lives only as long as that does. The first
    // match wins when an identifier is repeated.
    if (rgExtensions[i].pszObjId && std::strcmp(rgExtensions[i].pszObjId, pszObjId) == 0) return &rgExtensions[i];
  }
  return nullptr;
}

BOOL CryptDecodeObject(DWORD dwCertEncodingType, LPCSTR lpszStructType, const BYTE* pbEncoded, DWORD cbEncoded, DWORD,
                       void* pvStructInfo, DWORD* pcbStructInfo) {
  if (!EncodingOk(dwCertEncodingType) || !pcbStructInfo || (!pbEncoded && cbEncoded)) return Fail(E_INVALIDARG);
  // The type is compared as a pointer value and never read as a string.
  if (lpszStructType != X509_OCTET_STRING) return Fail(ERROR_FILE_NOT_FOUND);
  const unsigned char* p = pbEncoded;
  ASN1_OCTET_STRING* os = d2i_ASN1_OCTET_STRING(nullptr, &p, static_cast<long>(cbEncoded));
  if (!os) return Fail(CRYPT_E_ASN1_CORRUPT);
  const DWORD len = static_cast<DWORD>(ASN1_STRING_length(os));
  // The content follows the blob header in one buffer. With a 16-byte header, the encoding 04 03
  // 01 02 03 holds 3 bytes and needs 19. The result is kept in ok so that the decoded object is
  // freed on failure too.
  BOOL ok = SizedOutput(static_cast<DWORD>(sizeof(CRYPT_DATA_BLOB)) + len, pvStructInfo, pcbStructInfo);
  if (ok && pvStructInfo) {
    BYTE* out = static_cast<BYTE*>(pvStructInfo);
    CRYPT_DATA_BLOB blob{len, out + sizeof(CRYPT_DATA_BLOB)};
    std::memcpy(out + sizeof(CRYPT_DATA_BLOB), ASN1_STRING_get0_data(os), len);
    std::memcpy(out, &blob, sizeof blob);
  }
  ASN1_OCTET_STRING_free(os);
  return ok;
}

// malloc may return null for zero bytes, which a caller would take for a lack of memory, so at
// least one byte is requested.
LPVOID CoTaskMemAlloc(size_t cb) { return std::malloc(cb ? cb : 1); }

void CoTaskMemFree(LPVOID pv) { std::free(pv); }

}  // extern "C"

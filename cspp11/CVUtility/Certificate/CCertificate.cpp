/*
 * Keeps a copy of one certificate's bytes and decodes it into a new context whenever a call needs
 * its fields, so no context or store handle outlives a call. Register, IsInStore and UnRegister
 * choose the store from the type and the IsSelfSigned answer, and so meet in the same store.
 * IsSelfSigned reads the common names through GetAttribute, whose results pass through one
 * size-checked copy. Some calls return a Windows error code where others return a CVR code, so
 * only CVR_OK may be taken as success.
 */
#include "CVUtility/Certificate/CCertificate.h"

#include <cstring>
#include <new>
#include <vector>

#include "CVCommon/CVLog.h"
#include "CVPlatform/WinBase.h"
#include "CVPlatform/WinCrypt.h"
#include "CVUtility/Certificate/CertCacheFile.h"
#include "CVUtility/Certificate/CertStoreHandles.h"
#include "CVUtility/Certificate/CertStoreUtil.h"

namespace {

constexpr DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
constexpr DWORD kSubjectTextChars = CV_CERT_SUBJECT_TEXT_LEN;
constexpr DWORD kIssuerTextChars = CV_CERT_ISSUER_TEXT_LEN;

// Copies an attribute to the caller's buffer when it fits.
CVRV PutAttribute(const void* pData, DWORD dwLen, void* pOut, DWORD* pdwOutLen) {
  // The length is in and out: capacity on entry, size on return. A caller with 4 bytes that asks
  // for an 8-byte FILETIME gets 8 back and nothing is copied, so it can call again with enough
  // room.
  if (*pdwOutLen < dwLen) {
    *pdwOutLen = dwLen;
    return CVR_BUFFER_TOO_SMALL;
  }
  // An attribute of length 0 may come with a null pointer, which memcpy must not be given even for
  // no bytes.
  if (dwLen) std::memcpy(pOut, pData, dwLen);
  *pdwOutLen = dwLen;
  return CVR_OK;
}

// A DER length field for a content length.
void AppendDerLength(std::vector<BYTE>& out, size_t len) {
  // Short form: a length up to 127 is its own single byte.
  if (len < 0x80) {
    out.push_back(static_cast<BYTE>(len));
    return;
  }
  // Long form: the length's bytes are collected lowest first, then written highest first after a
  // count byte with the top bit set. For 300 (0x012C) the array holds 2C 01 and the output is 82
  // 01 2C.
  BYTE bytes[sizeof(size_t)];
  int n = 0;
  for (size_t v = len; v; v >>= 8) bytes[n++] = static_cast<BYTE>(v);
  out.push_back(static_cast<BYTE>(0x80 | n));
  while (n) out.push_back(bytes[--n]);
}

// The KeySpec a hint gives: 1 the exchange key, 3 the signature key; otherwise the key usage
// decides (digitalSignature or nonRepudiation make it a signature key).
DWORD KeySpecFor(DWORD dwHint, PCCERT_CONTEXT pCert) {
  if (dwHint == CV_CERT_HINT_EXCHANGE) return AT_KEYEXCHANGE;
  if (dwHint == CV_CERT_HINT_SIGNATURE) return AT_SIGNATURE;
  BYTE usage = 0;
  // A certificate without a key-usage extension fails here too; usage 0 then makes it an exchange
  // key. One byte is enough, as both tested bits are in the first usage byte.
  if (!CertGetIntendedKeyUsage(kEncoding, pCert->pCertInfo, &usage, 1)) usage = 0;
  return (usage & (CERT_DIGITAL_SIGNATURE_KEY_USAGE | CERT_NON_REPUDIATION_KEY_USAGE)) ? AT_SIGNATURE : AT_KEYEXCHANGE;
}

}  // namespace

CVRV ICertificate::CreateICertificate(const DWORD* pdwType, const BYTE* pbDer, const DWORD* pdwLength,
                                      ICertificate** ppOut) {
  // On a parameter error *ppOut is left as it was; when memory runs out it is set to null. A
  // created object belongs to the caller, who ends it with Release.
  if (!pdwType || !pbDer || !pdwLength || *pdwLength == 0 || !ppOut) return CVR_INVALID_PARAMETER;
  *ppOut = new (std::nothrow) CCertificate(*pdwType, pbDer, *pdwLength);
  return *ppOut ? CVR_OK : CVR_NO_MEMORY;
}

CCertificate::CCertificate(DWORD dwType, const BYTE* pbDer, DWORD dwLength)
    : m_dwLength(dwLength < CV_CERT_MAX_LEN ? dwLength : CV_CERT_MAX_LEN), m_dwType(dwType) {
  // Clearing the whole buffer first gives IsEmpty a defined first byte even for a length of 0.
  // Input beyond CV_CERT_MAX_LEN is cut without an error, and m_dwLength holds the cut length.
  std::memset(m_pbCert, 0, sizeof m_pbCert);
  std::memcpy(m_pbCert, pbDer, m_dwLength);
}

CVRV CCertificate::AddToCache(const char** ppszSerial) {
  if (m_dwLength == 0 || !ppszSerial) return CVR_INVALID_PARAMETER;
  // A null or empty serial text is refused by the append itself; false turns off its own log
  // lines.
  return AppendToCertCache(*ppszSerial, m_pbCert, m_dwLength, false);
}

CVRV CCertificate::Reserved() { return CVR_OK; }

CVRV CCertificate::View(HWND hParent) {
  if (!hParent || IsEmpty()) return CVR_INVALID_PARAMETER;
  return ViewCertificate(hParent, m_pbCert, m_dwLength);
}

// The object must come from new, as in CreateICertificate, and must not be used after this call.
void CCertificate::Release() { delete this; }

CVRV CCertificate::IsInStore() {
  if (IsEmpty()) return CVR_INVALID_PARAMETER;
  // The store Register puts the certificate in.
  CertStorePtr store = OpenSystemCertStore(CERT_SYSTEM_STORE_CURRENT_USER, CertStoreNameFor(m_dwType, IsSelfSigned()));
  if (!store) return GetLastError();
  CertContextPtr cert(CertCreateCertificateContext(kEncoding, m_pbCert, m_dwLength));
  if (!cert) return GetLastError();
  CertContextPtr found = FindCertInStore(store.get(), cert.get());
  // A certificate that is not in the store gives the last error that the search left, not a CVR
  // code.
  return found ? CVR_OK : GetLastError();
}

// Empty certificates need no test here, because DeleteCertFromStore refuses a zero length or a
// zero first byte.
CVRV CCertificate::UnRegister() { return DeleteCertFromStore(m_pbCert, m_dwLength, m_dwType, IsSelfSigned()); }

CVRV CCertificate::Register(const char* szProviderName, const char* szContainerName, DWORD dwKeySpecHint) {
  if (IsEmpty() || !szProviderName || !szContainerName) return CVR_INVALID_PARAMETER;
  CertStorePtr store = OpenSystemCertStore(CERT_SYSTEM_STORE_CURRENT_USER, CertStoreNameFor(m_dwType, IsSelfSigned()));
  if (!store) {
    const DWORD dwLastError = GetLastError();  // taken before the logger's own calls
    CVLOG_ERR("CertOpenStore Failed.-dwCertType:0x%08x. LastError:0x%08x", m_dwType, dwLastError);
    return CVR_GENERAL_FAILURE;
  }
  CertContextPtr cert(CertCreateCertificateContext(X509_ASN_ENCODING, m_pbCert, m_dwLength));
  if (!cert) {
    const DWORD dwLastError = GetLastError();  // taken before the logger's own calls
    CVLOG_ERR("CertCreateCertificateContext Failed.-dwCertType:0x%08x. LastError:0x%08x", m_dwType, dwLastError);
    return CVR_CERT_INVALID;
  }
  // The key information below only points to these texts, so their owners must live until the
  // property is set.
  CoTaskWideString container(AnsiToWideAlloc(szContainerName));
  CoTaskWideString provider(AnsiToWideAlloc(szProviderName));
  if (!container || !provider) return CVR_NO_MEMORY;
  CRYPT_KEY_PROV_INFO info{};
  info.pwszContainerName = container.get();
  info.pwszProvName = provider.get();
  info.dwProvType = PROV_RSA_FULL;
  info.dwFlags = 0;
  info.cProvParam = 0;
  info.rgProvParam = nullptr;
  // The key spec tells users of the certificate which of the container's two keys belongs to it.
  info.dwKeySpec = KeySpecFor(dwKeySpecHint, cert.get());
  // The link to the private key is set before the certificate is added, so that the store's copy
  // carries it.
  if (!CertSetCertificateContextProperty(cert.get(), CERT_KEY_PROV_INFO_PROP_ID, 0, &info)) {
    const DWORD dwLastError = GetLastError();  // taken before the logger's own calls
    CVLOG_ERR("CertSetCertificateContextProperty Failed.-dwCertType:0x%08x. LastError:0x%08x", m_dwType, dwLastError);
    return CVR_GENERAL_FAILURE;
  }
  // With this disposition, registering a certificate that is already there succeeds without making
  // a second entry.
  if (!CertAddCertificateContextToStore(store.get(), cert.get(), CERT_STORE_ADD_USE_EXISTING, nullptr)) {
    const DWORD dwLastError = GetLastError();  // taken before the logger's own calls
    CVLOG_ERR("CertAddCertificateContextToStore Failed.-dwCertType:0x%08x. LastError:0x%08x", m_dwType, dwLastError);
    return CVR_GENERAL_FAILURE;
  }
  return CVR_OK;
}

BOOL CCertificate::IsSelfSigned() {
  // Equal common names, as the dialogs show them; a certificate without one is its own issuer only
  // when the whole names are equal, so that two names without a common name are not taken for one.
  char subject[kSubjectTextChars] = {};
  char issuer[kIssuerTextChars] = {};
  DWORD subjectLen = sizeof subject;
  DWORD issuerLen = sizeof issuer;
  // Both buffers have the same limits that GetAttribute gives the name call, so a terminated text
  // fits. A certificate that does not decode ends here as not self-signed, which for type 2 means
  // the "CA" store.
  if (GetAttribute(CERT_ATTR_SUBJECT, subject, &subjectLen, 1) != CVR_OK ||
      GetAttribute(CERT_ATTR_ISSUER, issuer, &issuerLen, 1) != CVR_OK)
    return FALSE;
  if (subject[0]) return std::strcmp(subject, issuer) == 0 ? TRUE : FALSE;
  // Only the issuer has a common name, so the two names differ.
  if (issuer[0]) return FALSE;
  CertContextPtr cert(CertCreateCertificateContext(kEncoding, m_pbCert, m_dwLength));
  if (!cert) return FALSE;
  const CERT_NAME_BLOB& s = cert->pCertInfo->Subject;
  const CERT_NAME_BLOB& i = cert->pCertInfo->Issuer;
  // The lengths are compared first, so that memcmp does not read past the shorter name.
  return (s.cbData == i.cbData && std::memcmp(s.pbData, i.pbData, s.cbData) == 0) ? TRUE : FALSE;
}

CVRV CCertificate::GetAttribute(DWORD dwId, void* pOut, DWORD* pdwOutLen, DWORD dwText) {
  // A null buffer is refused, so a size query needs a real pointer together with a length of 0.
  if (!pOut || !pdwOutLen) return CVR_INVALID_PARAMETER;
  // The fields come from the certificate alone: no store is needed, so reading them works also
  // where the stores cannot be opened.
  CertContextPtr cert(CertCreateCertificateContext(kEncoding, m_pbCert, m_dwLength));
  if (!cert) return GetLastError();
  const CERT_INFO* info = cert->pCertInfo;
  switch (dwId) {
    case CERT_ATTR_SUBJECT:
    case CERT_ATTR_ISSUER: {
      const bool issuer = dwId == CERT_ATTR_ISSUER;
      // dwText matters for the two names alone: 0 gives the whole encoded name, any other value
      // the common name as text.
      if (!dwText) {
        const CERT_NAME_BLOB& name = issuer ? info->Issuer : info->Subject;
        return PutAttribute(name.pbData, name.cbData, pOut, pdwOutLen);
      }
      // One buffer serves both names, so the subject's limit must not be larger than the issuer's.
      char text[kIssuerTextChars];
      const DWORD chars = issuer ? kIssuerTextChars : kSubjectTextChars;
      DWORD n = CertGetNameStringA(cert.get(), CERT_NAME_ATTR_TYPE, issuer ? CERT_NAME_ISSUER_FLAG : 0,
                                   const_cast<char*>(szOID_COMMON_NAME), text, chars);
      if (n == 0) text[0] = '\0';
      // The length counts the terminating zero; a missing common name is therefore an empty text
      // of length 1.
      return PutAttribute(text, static_cast<DWORD>(std::strlen(text) + 1), pOut, pdwOutLen);
    }
    case CERT_ATTR_VERSION: {
      // The version counts from 0: an X.509 v3 certificate gives 2.
      const DWORD version = info->dwVersion;
      return PutAttribute(&version, sizeof version, pOut, pdwOutLen);
    }
    case CERT_ATTR_SERIAL: {
      // The context holds the serial least significant first; the attribute is the DER INTEGER.
      std::vector<BYTE> der;
      try {
        der.push_back(0x02);
        AppendDerLength(der, info->SerialNumber.cbData);
        // Reversed to big-endian: a serial held as 02 01 comes out as 02 02 01 02, which is tag,
        // length and value.
        for (DWORD k = info->SerialNumber.cbData; k > 0; --k) der.push_back(info->SerialNumber.pbData[k - 1]);
      } catch (const std::bad_alloc&) {
        return CVR_NO_MEMORY;
      }
      return PutAttribute(der.data(), static_cast<DWORD>(der.size()), pOut, pdwOutLen);
    }
    case CERT_ATTR_SIG_PARAMS:
      // Absent parameters are a success with length 0.
      return PutAttribute(info->SignatureAlgorithm.Parameters.pbData, info->SignatureAlgorithm.Parameters.cbData, pOut,
                          pdwOutLen);
    case CERT_ATTR_NOT_BEFORE:
      return PutAttribute(&info->NotBefore, sizeof(FILETIME), pOut, pdwOutLen);
    case CERT_ATTR_NOT_AFTER:
      return PutAttribute(&info->NotAfter, sizeof(FILETIME), pOut, pdwOutLen);
    case CERT_ATTR_PUBLIC_KEY:
      // The bit string's bytes alone, without the algorithm identifier.
      return PutAttribute(info->SubjectPublicKeyInfo.PublicKey.pbData, info->SubjectPublicKeyInfo.PublicKey.cbData,
                          pOut, pdwOutLen);
    case CERT_ATTR_KEY_USAGE: {
      BYTE usage = 0;
      if (!CertGetIntendedKeyUsage(kEncoding, cert->pCertInfo, &usage, 1)) {
        *pdwOutLen = 0;  // no key-usage extension: nothing written
        return CVR_OK;
      }
      return PutAttribute(&usage, 1, pOut, pdwOutLen);
    }
    case CERT_ATTR_SUBJECT_KEY_ID: {
      CERT_EXTENSION* ext = CertFindExtension(szOID_SUBJECT_KEY_IDENTIFIER, info->cExtension, info->rgExtension);
      // Unlike a missing key usage, a missing key identifier is an error.
      if (!ext) return CVR_DATA_INVALID;
      DWORD size = 0;
      // The first call only asks for the size of the decoded structure; the second one fills it.
      if (!CryptDecodeObject(kEncoding, X509_OCTET_STRING, ext->Value.pbData, ext->Value.cbData, 0, nullptr, &size))
        return CVR_DATA_INVALID;
      std::vector<BYTE> decoded;
      try {
        decoded.resize(size);
      } catch (const std::bad_alloc&) {
        return CVR_NO_MEMORY;
      }
      if (!CryptDecodeObject(kEncoding, X509_OCTET_STRING, ext->Value.pbData, ext->Value.cbData, 0, decoded.data(),
                             &size))
        return CVR_DATA_INVALID;
      CRYPT_DATA_BLOB blob;
      // The decoded buffer begins with the blob structure, whose pointer leads to the identifier's
      // bytes, so decoded must outlive their use. Copying the structure avoids relying on the
      // alignment of a byte vector.
      std::memcpy(&blob, decoded.data(), sizeof blob);
      if (blob.cbData > 0xFF) return CVR_DATA_INVALID;  // one length byte holds it
      BYTE out[1 + 0xFF];
      // A 20-byte identifier gives 0x14 and then its 20 bytes, 21 in all.
      out[0] = static_cast<BYTE>(blob.cbData);
      std::memcpy(out + 1, blob.pbData, blob.cbData);
      return PutAttribute(out, blob.cbData + 1, pOut, pdwOutLen);
    }
    default:
      *pdwOutLen = 0;
      // An unknown id succeeds with length 0, so callers must look at the length too.
      return CVR_OK;
  }
}

/*
 * Finds, adds, deletes and shows certificates given as encoded bytes, using the current user's
 * system stores. The store operations follow one path: check the input, open the store, decode the
 * bytes into a context, then act on it. Owner types close the store and free the contexts on each
 * return, so early exits need no cleanup. A decoded context is separate from the stored one, which
 * is why deletion first searches for the store's own context.
 */
#include "CVUtility/Certificate/CertStoreUtil.h"

#include <cstring>
#include <new>
#include <string>

#include "CVCommon/CVLog.h"
#include "CVCommon/CVTextConv.h"
#include "CVPlatform/WinBase.h"
#include "CVPlatform/WinCrypt.h"
#include "CVUtility/Certificate/CertStoreHandles.h"

const char* CertStoreNameFor(DWORD dwType, BOOL bSelfSigned) {
  if (dwType != 2) return "MY";
  return bSelfSigned ? "ROOT" : "CA";
}

CertStorePtr OpenSystemCertStore(DWORD dwLocation, const char* szName) {
  // The _A provider takes the store name as narrow text. A failed open gives an empty owner, and
  // callers that want the reason must read the last error at once.
  return CertStorePtr(
      CertOpenStore(CERT_STORE_PROV_SYSTEM_A, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0, dwLocation, szName));
}

CertContextPtr FindCertInStore(void* hStore, PCCERT_CONTEXT pCert) {
  PCCERT_CONTEXT found = nullptr;
  // Passing the previous match back continues the search after it and frees it, so a rejected
  // match must not be freed here as well.
  while ((found = CertFindCertificateInStore(hStore, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0, CERT_FIND_PUBLIC_KEY,
                                             &pCert->pCertInfo->SubjectPublicKeyInfo, found)) != nullptr) {
    if (found->cbCertEncoded == pCert->cbCertEncoded &&
        std::memcmp(found->pbCertEncoded, pCert->pbCertEncoded, pCert->cbCertEncoded) == 0)
      return CertContextPtr(found);
  }
  return CertContextPtr();
}

CVRV DeleteCertFromStore(const BYTE* pbCert, DWORD dwLength, DWORD dwType, BOOL bRoot) {
  if (!pbCert || dwLength == 0 || pbCert[0] == 0) return CVR_INVALID_PARAMETER;
  CertStorePtr store = OpenSystemCertStore(CERT_SYSTEM_STORE_CURRENT_USER, CertStoreNameFor(dwType, bRoot));
  if (!store) {
    const DWORD dwLastError = GetLastError();  // taken before the logger's own calls
    CVLOG_ERR("CertOpenStore Failed.-dwCertType:0x%08x. LastError:0x%08x", dwType, dwLastError);
    return CVR_GENERAL_FAILURE;
  }
  CertContextPtr cert(CertCreateCertificateContext(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, pbCert, dwLength));
  if (!cert) {
    const DWORD dwLastError = GetLastError();  // taken before the logger's own calls
    CVLOG_ERR("CertCreateCertificateContext Failed.-dwCertType:0x%08x, LastError:0x%08x", dwType, dwLastError);
    return CVR_GENERAL_FAILURE;
  }
  CertContextPtr found = FindCertInStore(store.get(), cert.get());
  if (!found) {
    const DWORD dwLastError = GetLastError();  // taken before the logger's own calls
    CVLOG_ERR("CertFindCertificateInStore Failed.-dwCertType:0x%08x, LastError:0x%08x", dwType, dwLastError);
    return CVR_GENERAL_FAILURE;
  }
  // The owner gives up the context before the call; otherwise its destructor would free it a
  // second time.
  if (!CertDeleteCertificateFromStore(found.release())) {  // frees the context in every case
    const DWORD dwLastError = GetLastError();              // taken before the logger's own calls
    CVLOG_ERR("CertDeleteCertificateFromStore Failed.-dwCertType:0x%08x, LastError:0x%08x", dwType, dwLastError);
    return CVR_GENERAL_FAILURE;
  }
  return CVR_OK;
}

CVRV ViewCertificate(HWND hParent, const BYTE* pbCert, DWORD dwLength) {
  if (!hParent || !pbCert || dwLength == 0) return CVR_INVALID_PARAMETER;
  CertContextPtr cert(CertCreateCertificateContext(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, pbCert, dwLength));
  // From here on the result is CVR_OK: a dialog that fails to open is only logged as a warning.
  if (!cert) return GetLastError();
  CRYPTUI_VIEWCERTIFICATE_STRUCTA view{};
  view.dwSize = sizeof view;
  view.hwndParent = hParent;
  view.dwFlags = CRYPTUI_DISABLE_EDITPROPERTIES;
  view.pCertContext = cert.get();
  BOOL changed = FALSE;
  if (!CryptUIDlgViewCertificateA(&view, &changed)) {
    const DWORD dwLastError = GetLastError();  // taken before the logger's own calls
    CVLOG_WRN("CryptUIDlgViewCertificateA failed. LastError:0x%08x", dwLastError);
  }
  return CVR_OK;
}

CVRV AddCertToRootStore(const BYTE* pbCert, const DWORD* pdwLength) {
  if (!pbCert || !pdwLength || *pdwLength == 0) return CVR_INVALID_PARAMETER;
  CertStorePtr store = OpenSystemCertStore(CERT_SYSTEM_STORE_CURRENT_USER, "ROOT");
  if (!store) return CVR_GENERAL_FAILURE;
  CertContextPtr cert(CertCreateCertificateContext(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, pbCert, *pdwLength));
  if (!cert) return CVR_GENERAL_FAILURE;
  // A certificate already in the store counts as added.
  if (!CertAddCertificateContextToStore(store.get(), cert.get(), CERT_STORE_ADD_USE_EXISTING, nullptr))
    return CVR_GENERAL_FAILURE;
  return CVR_OK;
}

wchar_t* AnsiToWideAlloc(const char* szText) {
  if (!szText) return nullptr;
  std::wstring wide;
  try {
    // Running out of memory during the conversion becomes a null result, the same as a failed
    // allocation below, so callers have one failure to test.
    wide = CVUtf8ToWide(szText);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  // One more character than the text for the terminating zero: a text of 3 wide characters takes
  // 4.
  wchar_t* out = static_cast<wchar_t*>(CoTaskMemAlloc((wide.size() + 1) * sizeof(wchar_t)));
  if (out) std::memcpy(out, wide.c_str(), (wide.size() + 1) * sizeof(wchar_t));
  return out;
}

void CoTaskMemDeleter::operator()(wchar_t* p) const { CoTaskMemFree(p); }

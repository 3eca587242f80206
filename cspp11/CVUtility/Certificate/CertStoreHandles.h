#pragma once
// Owners of store handles and certificate contexts, and the store choice of a certificate type.
#include <memory>

#include "CVPlatform/WinCrypt.h"

struct CertStoreCloser {
  void operator()(void* h) const { CertCloseStore(h, 0); }
};
using CertStorePtr = std::unique_ptr<void, CertStoreCloser>;

struct CertContextFreer {
  void operator()(const CERT_CONTEXT* p) const { CertFreeCertificateContext(p); }
};
using CertContextPtr = std::unique_ptr<const CERT_CONTEXT, CertContextFreer>;

// The system store a certificate of this type belongs in: "MY" for a user certificate, "ROOT" for
// a self-signed CA certificate, "CA" for any other.
const char* CertStoreNameFor(DWORD dwType, BOOL bSelfSigned);

// Opens a system store of the location (CERT_SYSTEM_STORE_CURRENT_USER or _LOCAL_MACHINE).
CertStorePtr OpenSystemCertStore(DWORD dwLocation, const char* szName);

// The stored context of exactly this certificate: looked up by its public key, then compared whole,
// so that another certificate of the same key is never taken for it. Null with the last error set.
CertContextPtr FindCertInStore(void* hStore, PCCERT_CONTEXT pCert);

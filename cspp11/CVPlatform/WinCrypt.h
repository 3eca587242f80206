#pragma once
// The certificate-store calls the system is written against, with the semantics it relies on,
// implemented over OpenSSL and plain folders (CertApi.cpp over CertStoreFolder.cpp and
// CertContext.cpp; the view in CertView.cpp).
//
// A system store is a folder: "<CertStoreRoot>/CurrentUser/<NAME>" or
// "<CertStoreRoot>/LocalMachine/<NAME>" (the setting "CertStoreRoot"; the name in upper case, so
// "My" and "MY" reach one store). Each certificate is one DER file "<SHA-1 in hex>.der", readable
// with ordinary tools (openssl x509 -inform DER -in ...); its key-provider information, when it has
// one, is the text file "<SHA-1 in hex>.properties" beside it.
#include "CVPlatform/CVPlatformApi.h"
#include "CVPlatform/WinTypes.h"

extern "C" {

typedef void* HCERTSTORE;

struct CRYPT_INTEGER_BLOB {
  DWORD cbData;
  BYTE* pbData;
};
typedef CRYPT_INTEGER_BLOB CRYPT_DATA_BLOB;
typedef CRYPT_INTEGER_BLOB CERT_NAME_BLOB;
typedef CRYPT_INTEGER_BLOB CRYPT_OBJID_BLOB;
typedef CRYPT_INTEGER_BLOB CRYPT_HASH_BLOB;

struct CRYPT_BIT_BLOB {
  DWORD cbData;
  BYTE* pbData;
  DWORD cUnusedBits;
};

struct CRYPT_ALGORITHM_IDENTIFIER {
  LPSTR pszObjId;
  CRYPT_OBJID_BLOB Parameters;  // the encoded parameters, empty when there are none
};

struct CERT_PUBLIC_KEY_INFO {
  CRYPT_ALGORITHM_IDENTIFIER Algorithm;
  CRYPT_BIT_BLOB PublicKey;  // the subjectPublicKey bits (for RSA the RSAPublicKey DER)
};

struct CERT_EXTENSION {
  LPSTR pszObjId;
  BOOL fCritical;
  CRYPT_OBJID_BLOB Value;  // the extension's encoded value (the contents of its OCTET STRING)
};

struct CERT_INFO {
  DWORD dwVersion;                  // 0 for a version-1 certificate, 2 for version 3
  CRYPT_INTEGER_BLOB SerialNumber;  // the serial's content octets, least significant first
  CRYPT_ALGORITHM_IDENTIFIER SignatureAlgorithm;
  CERT_NAME_BLOB Issuer;  // encoded Name
  FILETIME NotBefore;     // 100 ns units since 1601-01-01 UTC
  FILETIME NotAfter;
  CERT_NAME_BLOB Subject;
  CERT_PUBLIC_KEY_INFO SubjectPublicKeyInfo;
  CRYPT_BIT_BLOB IssuerUniqueId;
  CRYPT_BIT_BLOB SubjectUniqueId;
  DWORD cExtension;
  CERT_EXTENSION* rgExtension;
};

struct CERT_CONTEXT {
  DWORD dwCertEncodingType;
  BYTE* pbCertEncoded;
  DWORD cbCertEncoded;
  CERT_INFO* pCertInfo;
  HCERTSTORE hCertStore;  // the store the context came from, null for a context made from bytes
};
typedef const CERT_CONTEXT* PCCERT_CONTEXT;

struct CRYPT_KEY_PROV_PARAM {
  DWORD dwParam;
  BYTE* pbData;
  DWORD cbData;
  DWORD dwFlags;
};

struct CRYPT_KEY_PROV_INFO {
  LPWSTR pwszContainerName;
  LPWSTR pwszProvName;
  DWORD dwProvType;
  DWORD dwFlags;
  DWORD cProvParam;  // only 0 is supported
  CRYPT_KEY_PROV_PARAM* rgProvParam;
  DWORD dwKeySpec;
};

// The view dialog's arguments; the fields after pCertContext are taken as they come and not used.
struct CRYPTUI_VIEWCERTIFICATE_STRUCTA {
  DWORD dwSize;
  HWND hwndParent;
  DWORD dwFlags;
  LPCSTR szTitle;
  PCCERT_CONTEXT pCertContext;
  LPCSTR* rgszPurposes;
  DWORD cPurposes;
  void* pCryptProviderData;
  BOOL fpCryptProviderDataTrustedUsage;
  DWORD idxSigner;
  DWORD idxCert;
  BOOL fCounterSigner;
  DWORD idxCounterSigner;
  DWORD cStores;
  HCERTSTORE* rghStores;
  DWORD cPropSheetPages;
  void* rgPropSheetPages;
  DWORD nStartPage;
};
static_assert(sizeof(CRYPTUI_VIEWCERTIFICATE_STRUCTA) == 120, "CRYPTUI_VIEWCERTIFICATE_STRUCTA layout");

// ---- Constants ---------------------------------------------------------------------------------
constexpr DWORD X509_ASN_ENCODING = 0x1;
constexpr DWORD PKCS_7_ASN_ENCODING = 0x10000;

#define CERT_STORE_PROV_SYSTEM_A (reinterpret_cast<LPCSTR>(static_cast<uintptr_t>(9)))   // pvPara: LPCSTR
#define CERT_STORE_PROV_SYSTEM_W (reinterpret_cast<LPCSTR>(static_cast<uintptr_t>(10)))  // pvPara: LPCWSTR
#define sz_CERT_STORE_PROV_SYSTEM "System"                                               // pvPara: LPCWSTR
constexpr DWORD CERT_SYSTEM_STORE_LOCATION_MASK = 0x00FF0000;
constexpr DWORD CERT_SYSTEM_STORE_CURRENT_USER = 0x00010000;
constexpr DWORD CERT_SYSTEM_STORE_LOCAL_MACHINE = 0x00020000;
constexpr DWORD CERT_STORE_OPEN_EXISTING_FLAG = 0x00004000;
constexpr DWORD CERT_STORE_READONLY_FLAG = 0x00008000;
constexpr DWORD CERT_CLOSE_STORE_FORCE_FLAG = 0x1;
constexpr DWORD CERT_CLOSE_STORE_CHECK_FLAG = 0x2;

constexpr DWORD CERT_STORE_ADD_NEW = 1;
constexpr DWORD CERT_STORE_ADD_USE_EXISTING = 2;
constexpr DWORD CERT_STORE_ADD_REPLACE_EXISTING = 3;

constexpr DWORD CERT_KEY_PROV_INFO_PROP_ID = 2;
constexpr DWORD CERT_SHA1_HASH_PROP_ID = 3;
constexpr DWORD CERT_HASH_PROP_ID = CERT_SHA1_HASH_PROP_ID;

constexpr DWORD CERT_FIND_ANY = 0;
constexpr DWORD CERT_FIND_SHA1_HASH = 0x00010000;   // pvPara: const CRYPT_HASH_BLOB*
constexpr DWORD CERT_FIND_PUBLIC_KEY = 0x00060000;  // pvPara: const CERT_PUBLIC_KEY_INFO*

constexpr DWORD CERT_NAME_ATTR_TYPE = 3;  // pvTypePara: the attribute's OID text
constexpr DWORD CERT_NAME_ISSUER_FLAG = 0x1;

#define szOID_COMMON_NAME "2.5.4.3"
#define szOID_KEY_USAGE "2.5.29.15"
#define szOID_SUBJECT_KEY_IDENTIFIER "2.5.29.14"
#define X509_OCTET_STRING (reinterpret_cast<LPCSTR>(static_cast<uintptr_t>(25)))

constexpr BYTE CERT_DIGITAL_SIGNATURE_KEY_USAGE = 0x80;
constexpr BYTE CERT_NON_REPUDIATION_KEY_USAGE = 0x40;
constexpr BYTE CERT_KEY_ENCIPHERMENT_KEY_USAGE = 0x20;
constexpr BYTE CERT_DATA_ENCIPHERMENT_KEY_USAGE = 0x10;
constexpr BYTE CERT_KEY_AGREEMENT_KEY_USAGE = 0x08;
constexpr BYTE CERT_KEY_CERT_SIGN_KEY_USAGE = 0x04;
constexpr BYTE CERT_CRL_SIGN_KEY_USAGE = 0x02;

constexpr DWORD CRYPTUI_HIDE_HIERARCHYPAGE = 0x1;
constexpr DWORD CRYPTUI_HIDE_DETAILPAGE = 0x2;
constexpr DWORD CRYPTUI_DISABLE_EDITPROPERTIES = 0x4;

constexpr DWORD CRYPT_E_NOT_FOUND = 0x80092004;
constexpr DWORD CRYPT_E_EXISTS = 0x80092005;
constexpr DWORD CRYPT_E_ASN1_CORRUPT = 0x80093103;
constexpr DWORD E_INVALIDARG = 0x80070057;

// ---- Stores ------------------------------------------------------------------------------------
// Opens a system store: provider CERT_STORE_PROV_SYSTEM_A (pvPara the ANSI name) or
// CERT_STORE_PROV_SYSTEM_W / "System" (pvPara the wide name); dwFlags holds the location
// (CURRENT_USER or LOCAL_MACHINE) and optionally OPEN_EXISTING / READONLY. Opening makes no folder:
// the folder is made by the first add. Null with ERROR_INVALID_PARAMETER for another provider,
// location or an unusable name, ERROR_PATH_NOT_FOUND when the root setting is empty, or
// ERROR_FILE_NOT_FOUND for OPEN_EXISTING on a store that has no folder yet.
CVPLATFORM_API HCERTSTORE CertOpenStore(LPCSTR lpszStoreProvider, DWORD dwEncodingType, HCRYPTPROV hCryptProv,
                                        DWORD dwFlags, const void* pvPara);
// The store stays alive while contexts found in it are alive.
CVPLATFORM_API BOOL CertCloseStore(HCERTSTORE hCertStore, DWORD dwFlags);

// ---- Certificate contexts ----------------------------------------------------------------------
// Decodes one DER certificate (bytes after its end are ignored). Null with E_INVALIDARG for a
// null or empty input or another encoding, CRYPT_E_ASN1_CORRUPT when it does not decode.
CVPLATFORM_API PCCERT_CONTEXT CertCreateCertificateContext(DWORD dwCertEncodingType, const BYTE* pbCertEncoded,
                                                           DWORD cbCertEncoded);
CVPLATFORM_API PCCERT_CONTEXT CertDuplicateCertificateContext(PCCERT_CONTEXT pCertContext);
CVPLATFORM_API BOOL CertFreeCertificateContext(PCCERT_CONTEXT pCertContext);

// CERT_KEY_PROV_INFO_PROP_ID only (pvData a CRYPT_KEY_PROV_INFO, or null to remove it). On a
// context from a store the property is written to the store at once; on any other context it is
// kept with the context and goes into the store with CertAddCertificateContextToStore.
CVPLATFORM_API BOOL CertSetCertificateContextProperty(PCCERT_CONTEXT pCertContext, DWORD dwPropId, DWORD dwFlags,
                                                      const void* pvData);
// CERT_KEY_PROV_INFO_PROP_ID (a CRYPT_KEY_PROV_INFO with its strings in the same buffer) or
// CERT_SHA1_HASH_PROP_ID (20 bytes). A null pvData asks for the size; a short buffer gives
// ERROR_MORE_DATA with the size; a missing property CRYPT_E_NOT_FOUND.
CVPLATFORM_API BOOL CertGetCertificateContextProperty(PCCERT_CONTEXT pCertContext, DWORD dwPropId, void* pvData,
                                                      DWORD* pcbData);

// Adds a copy of the certificate with its property. CERT_STORE_ADD_NEW fails with CRYPT_E_EXISTS
// when the store holds the same certificate; CERT_STORE_ADD_USE_EXISTING keeps the stored one and
// gives it the new context's key-provider information when that has one;
// CERT_STORE_ADD_REPLACE_EXISTING writes the certificate and its property afresh.
// ppStoreContext, when not null, receives the stored context.
CVPLATFORM_API BOOL CertAddCertificateContextToStore(HCERTSTORE hCertStore, PCCERT_CONTEXT pCertContext,
                                                     DWORD dwAddDisposition, PCCERT_CONTEXT* ppStoreContext);
// The next certificate of the store after pPrevCertContext (which is freed) matching the criteria;
// null with CRYPT_E_NOT_FOUND at the end. CERT_FIND_PUBLIC_KEY compares the whole public-key info
// (algorithm, parameters and key).
CVPLATFORM_API PCCERT_CONTEXT CertFindCertificateInStore(HCERTSTORE hCertStore, DWORD dwCertEncodingType,
                                                         DWORD dwFindFlags, DWORD dwFindType, const void* pvFindPara,
                                                         PCCERT_CONTEXT pPrevCertContext);
CVPLATFORM_API PCCERT_CONTEXT CertEnumCertificatesInStore(HCERTSTORE hCertStore, PCCERT_CONTEXT pPrevCertContext);
// Removes a context found in a store (its DER file and its properties). The context is freed in
// every case, as by CertFreeCertificateContext.
CVPLATFORM_API BOOL CertDeleteCertificateFromStore(PCCERT_CONTEXT pCertContext);

// ---- Fields --------------------------------------------------------------------------------------
// CERT_NAME_ATTR_TYPE with an attribute OID: the first such attribute of the subject (or, with
// CERT_NAME_ISSUER_FLAG, the issuer) as UTF-8, cut to cchNameString characters with its NUL. Returns
// the characters written with the NUL (1 and an empty text when there is no such attribute), or
// the size needed when pszNameString is null.
CVPLATFORM_API DWORD CertGetNameStringA(PCCERT_CONTEXT pCertContext, DWORD dwType, DWORD dwFlags, void* pvTypePara,
                                        LPSTR pszNameString, DWORD cchNameString);
// The key-usage bits, first byte first, into cbKeyUsage bytes (the rest zero). FALSE with last
// error 0 when the certificate has no key-usage extension.
CVPLATFORM_API BOOL CertGetIntendedKeyUsage(DWORD dwCertEncodingType, CERT_INFO* pCertInfo, BYTE* pbKeyUsage,
                                            DWORD cbKeyUsage);
CVPLATFORM_API CERT_EXTENSION* CertFindExtension(LPCSTR pszObjId, DWORD cExtensions, CERT_EXTENSION rgExtensions[]);
// X509_OCTET_STRING only: a CRYPT_DATA_BLOB followed by its bytes. A null pvStructInfo asks for the
// size; a short buffer gives ERROR_MORE_DATA with the size; bytes that do not decode give
// CRYPT_E_ASN1_CORRUPT; another structure type ERROR_FILE_NOT_FOUND.
CVPLATFORM_API BOOL CryptDecodeObject(DWORD dwCertEncodingType, LPCSTR lpszStructType, const BYTE* pbEncoded,
                                      DWORD cbEncoded, DWORD dwFlags, void* pvStructInfo, DWORD* pcbStructInfo);

// ---- The view dialog -----------------------------------------------------------------------------
// The dialog is the user-interface library's: it registers a viewer, which gets the parent window,
// the flags, the certificate's DER and its readable text (the fields as openssl x509 -text shows
// them). Without a viewer the call fails with ERROR_NOT_SUPPORTED; a viewer's FALSE is passed on
// with the last error it set.
typedef BOOL (*CVCertificateViewer)(void* pUser, HWND hwndParent, DWORD dwFlags, const BYTE* pbCert, DWORD cbCert,
                                    const char* szText);
// Replaces the viewer (null removes it).
CVPLATFORM_API void CVSetCertificateViewer(CVCertificateViewer pfnViewer, void* pUser);
// Removes the viewer when it is pfnViewer (a library that is unloaded takes back its own viewer
// and leaves one that another registered since).
CVPLATFORM_API void CVRemoveCertificateViewer(CVCertificateViewer pfnViewer);
// FALSE with E_INVALIDARG for a null argument, a dwSize other than 120 or no context.
CVPLATFORM_API BOOL CryptUIDlgViewCertificateA(const CRYPTUI_VIEWCERTIFICATE_STRUCTA* pCertViewInfo,
                                               BOOL* pfPropertiesChanged);

// ---- Task memory (the wide strings handed to the store) -------------------------------------------
CVPLATFORM_API LPVOID CoTaskMemAlloc(size_t cb);
CVPLATFORM_API void CoTaskMemFree(LPVOID pv);

}  // extern "C"

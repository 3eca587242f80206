#pragma once
// One DER-encoded X.509 certificate of a token: registered in the user's certificate store with the
// key-provider information that ties it to a key container of this provider, removed again, shown,
// read field by field, and appended to the token's certificate cache file.
#include "CVCommon/CVRV.h"
#include "CVPlatform/WinTypes.h"

// The most a certificate object keeps of its input.
constexpr DWORD CV_CERT_MAX_LEN = 2048;
// Certificate types: 2 is a CA or root certificate, any other value a user certificate.
constexpr DWORD CV_CERT_TYPE_USER = 1;
constexpr DWORD CV_CERT_TYPE_CA = 2;
// KeySpec hints of Register: 1 the exchange key, 3 the signature key, any other value lets the
// certificate's key usage decide.
constexpr DWORD CV_CERT_HINT_EXCHANGE = 1;
constexpr DWORD CV_CERT_HINT_FROM_USAGE = 2;
constexpr DWORD CV_CERT_HINT_SIGNATURE = 3;
// The provider name certificates are registered with.
#define CV_CERT_PROVIDER_NAME "Calvorin Base CSP V1.0"

// The most a subject or issuer name read as text takes, with its terminating zero.
constexpr DWORD CV_CERT_SUBJECT_TEXT_LEN = 260;
constexpr DWORD CV_CERT_ISSUER_TEXT_LEN = 512;

// Attribute ids of GetAttribute.
enum CertAttributeId : DWORD {
  CERT_ATTR_SUBJECT = 1,          // text: the subject's common name with its NUL; else the encoded Name
  CERT_ATTR_ISSUER = 2,           // the same for the issuer
  CERT_ATTR_VERSION = 3,          // u32, 0 for a version-1 certificate
  CERT_ATTR_SERIAL = 4,           // the serial as a DER INTEGER
  CERT_ATTR_SIG_PARAMS = 5,       // the signature algorithm's encoded parameters
  CERT_ATTR_NOT_BEFORE = 6,       // FILETIME
  CERT_ATTR_NOT_AFTER = 7,        // FILETIME
  CERT_ATTR_PUBLIC_KEY = 8,       // the subject public key bits
  CERT_ATTR_KEY_USAGE = 9,        // the first key-usage byte; nothing without the extension
  CERT_ATTR_SUBJECT_KEY_ID = 10,  // one length byte, then the subject key identifier
};

// The operations in slot order, the destructor first; objects are destroyed through Release.
class ICertificate {
 protected:
  virtual ~ICertificate() = default;

 public:
  // Makes an object of min(*length, 2048) bytes of der with the type. CVR_INVALID_PARAMETER for a
  // null pointer or a length of 0, CVR_NO_MEMORY when no object can be made.
  static CVRV CreateICertificate(const DWORD* pdwType, const BYTE* pbDer, const DWORD* pdwLength, ICertificate** ppOut);

  // Appends the certificate to the cache file of the token serial *ppszSerial.
  virtual CVRV AddToCache(const char** ppszSerial) = 0;
  virtual CVRV Reserved() = 0;
  // Shows the certificate in the certificate dialog over the parent window.
  virtual CVRV View(HWND hParent) = 0;
  // Destroys the object.
  virtual void Release() = 0;
  // 0 when the store the certificate belongs in holds it.
  virtual CVRV IsInStore() = 0;
  virtual CVRV UnRegister() = 0;
  // Registers the certificate with the key-provider information (container name "\\@<slot>\<name>",
  // the provider name, PROV_RSA_FULL and the KeySpec the hint gives).
  virtual CVRV Register(const char* szProviderName, const char* szContainerName, DWORD dwKeySpecHint) = 0;
  // Writes an attribute into pOut, which holds *pdwOutLen bytes; *pdwOutLen gets the length
  // written. CVR_BUFFER_TOO_SMALL with the length needed in *pdwOutLen (pOut untouched) when it
  // does not fit. dwText selects the readable form of ids 1 and 2. Unknown ids write nothing.
  virtual CVRV GetAttribute(DWORD dwId, void* pOut, DWORD* pdwOutLen, DWORD dwText) = 0;
};

#pragma once
// The certificate level of the object tree, below the X.509 and attribute certificates.
#include <vector>

#include "ZUZudaRudiri/Object/CStorage.h"

class ICertificate;

// The certificate level: CKA_CERTIFICATE_TYPE and CKA_TRUSTED.
class CObjCert : public CStorage {
 public:
  bool Match(const CK_ATTRIBUTE* pTemplate, const CK_ULONG* pulCount) override;
  CK_RV GetAttributeValue(CK_ATTRIBUTE* pTemplate, const CK_ULONG* pulCount) override;
  CK_RV IsValidateAttribute(const CK_ULONG* pulMode, const CK_ATTRIBUTE* pTemplate, const CK_ULONG* pulCount) override;

  CK_CERTIFICATE_TYPE GetCertificateType() const { return m_ulCertType; }
  CK_BBOOL IsTrusted() const { return m_bTrusted; }

  // The key of container record ulIndex that the certificate belongs to: the first of key 0 and
  // key 1 whose public and private key are both on the card and whose modulus equals the
  // certificate's. CKR_DATA_INVALID when the record is not in use or no key matches; a key whose
  // public key cannot be read ends the search with the code.
  CK_RV GetCertIndexInContainer(ICertificate* pCert, CK_ULONG ulIndex, CK_ULONG* pulKey);

 protected:
  explicit CObjCert(IDevice* pOwner);
  // Reads CKA_CERTIFICATE_TYPE (4 bytes) into *pulType; absent leaves it.
  CK_RV ReadCertificateType(const CAttributeMap& map, CK_CERTIFICATE_TYPE* pulType) const;
  void SetCertificateType(CK_CERTIFICATE_TYPE ulType) { m_ulCertType = ulType; }
  void SetTrusted(CK_BBOOL bTrusted) { m_bTrusted = bTrusted; }
  void CopyCertFrom(const CObjCert& other);

 private:
  CK_CERTIFICATE_TYPE m_ulCertType;
  CK_BBOOL m_bTrusted;
};

// An attribute of a certificate object in a buffer sized from the attribute (ids and forms of
// ICertificate::GetAttribute).
CVRV GetCertificateAttribute(ICertificate* pCert, DWORD dwId, DWORD dwText, std::vector<BYTE>* pOut);
// True when the certificate's subject public key (an RSAPublicKey DER) and a public-key export of
// the card ('n', a big-endian u16 length, the modulus, ...) hold the same modulus. Every length is
// bounded by the bytes given; anything else is no match.
bool CertKeyMatchesExport(const BYTE* pbCertKey, DWORD cbCertKey, const BYTE* pbExport, DWORD cbExport);

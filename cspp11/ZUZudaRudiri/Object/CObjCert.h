#pragma once
// The certificate level of the object tree, below the X.509 and attribute certificates.
#include "ZUZudaRudiri/Object/CStorage.h"

// The certificate level: CKA_CERTIFICATE_TYPE and CKA_TRUSTED.
class CObjCert : public CStorage {
 public:
  bool Match(const CK_ATTRIBUTE* pTemplate, const CK_ULONG* pulCount) override;
  CK_RV GetAttributeValue(CK_ATTRIBUTE* pTemplate, const CK_ULONG* pulCount) override;
  CK_RV IsValidateAttribute(const CK_ULONG* pulMode, const CK_ATTRIBUTE* pTemplate, const CK_ULONG* pulCount) override;

  CK_CERTIFICATE_TYPE GetCertificateType() const { return m_ulCertType; }
  CK_BBOOL IsTrusted() const { return m_bTrusted; }

 protected:
  explicit CObjCert(IDevice* pOwner);
  // Reads CKA_CERTIFICATE_TYPE (4 bytes) into *pulType; absent leaves it.
  CK_RV ReadCertificateType(const CAttributeMap& map, CK_CERTIFICATE_TYPE* pulType) const;
  void SetCertificateType(CK_CERTIFICATE_TYPE ulType) { m_ulCertType = ulType; }
  void CopyCertFrom(const CObjCert& other);

 private:
  CK_CERTIFICATE_TYPE m_ulCertType;
  CK_BBOOL m_bTrusted;
};

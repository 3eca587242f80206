#pragma once
// The X.509 attribute certificate (CKO_CERTIFICATE, CKC_X_509_ATTR_CERT): the holder (CKA_OWNER),
// the attribute authority (CKA_AC_ISSUER), the serial number, the attribute types and the DER
// attribute certificate (CKA_VALUE), each held in a buffer of its own length. It lives in memory
// only: nothing on the card records an attribute certificate, so a token attribute certificate
// cannot be created (CKR_FUNCTION_NOT_SUPPORTED), and destroying one never touches the card.
#include <vector>

#include "ZUZudaRudiri/Object/CObjCert.h"

class CObjCertAttr : public CObjCert {
 public:
  explicit CObjCertAttr(IDevice* pOwner);
  ~CObjCertAttr() override;
  // The factory's maker for CKC_X_509_ATTR_CERT, and its registration (the previous maker out).
  static IObject* Make(IDevice* pOwner);
  static PFN_CV_OBJECT_MAKER Register();

  bool Match(const CK_ATTRIBUTE* pTemplate, const CK_ULONG* pulCount) override;
  // The DER length of CKA_VALUE; 0 without a value.
  CK_RV GetObjectSize(CK_ULONG* pulSize) override;
  CK_RV GetAttributeValue(CK_ATTRIBUTE* pTemplate, const CK_ULONG* pulCount) override;
  CK_RV Clone(IObject** ppObject) override;
  CK_RV IsValidateAttribute(const CK_ULONG* pulMode, const CK_ATTRIBUTE* pTemplate, const CK_ULONG* pulCount) override;
  // Stores the template; in mode 2 also CKA_OWNER and CKA_VALUE. A token object (mode 2, or a copy
  // that is to be one) is refused with CKR_FUNCTION_NOT_SUPPORTED before anything changes.
  CK_RV SetAttrValue(const CK_ULONG* pulMode, const CK_ATTRIBUTE* pTemplate, const CK_ULONG* pulCount) override;

 private:
  CK_RV _SetAttrValueForCreate(const CAttributeMap& map);
  // The field that holds a DER attribute of the class (CKA_OWNER, CKA_AC_ISSUER,
  // CKA_SERIAL_NUMBER, CKA_ATTR_TYPES), or NULL.
  std::vector<CK_BYTE>* __DerField(CK_ATTRIBUTE_TYPE type);

  std::vector<CK_BYTE> m_owner;  // one DER element each, or empty (reads 00 00)
  std::vector<CK_BYTE> m_acIssuer;
  std::vector<CK_BYTE> m_serial;
  std::vector<CK_BYTE> m_attrTypes;
  std::vector<CK_BYTE> m_value;  // one DER element, or empty
};

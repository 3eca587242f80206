#pragma once
// The private-key level of the object tree, below the RSA private key: CKA_SUBJECT (text), the
// usage and sensitivity flags and CKA_AUTH_PIN_FLAGS. CKA_ALWAYS_SENSITIVE, CKA_NEVER_EXTRACTABLE
// and CKA_AUTH_PIN_FLAGS come from no template: the concrete class sets them.
#include "ZUZudaRudiri/Object/CObjKey.h"

// The private-key level's values.
struct CV_PRIVATE_KEY_VALUES {
  CK_BYTE subject[CV_KEY_SUBJECT_LEN];
  CK_BBOOL bSecondaryAuth;
  CK_BBOOL bSensitive;
  CK_BBOOL bDecrypt;
  CK_BBOOL bSign;
  CK_BBOOL bUnwrap;
  CK_BBOOL bExtractable;
  CK_BBOOL bAlwaysSensitive;
  CK_BBOOL bNeverExtractable;
  CK_BBOOL bSignRecover;
  CK_ULONG ulAuthPinFlags;
};

class CPrivateKey : public CObjKey {
 public:
  bool Match(const CK_ATTRIBUTE* pTemplate, const CK_ULONG* pulCount) override;
  // CKA_SUBJECT reads as its text followed by one zero byte.
  CK_RV GetAttributeValue(CK_ATTRIBUTE* pTemplate, const CK_ULONG* pulCount) override;
  CK_RV IsValidateAttribute(const CK_ULONG* pulMode, const CK_ATTRIBUTE* pTemplate, const CK_ULONG* pulCount) override;

 protected:
  explicit CPrivateKey(IDevice* pOwner);

  CV_PRIVATE_KEY_VALUES GetPrivateKeyValues() const;
  // Reads CKA_SUBJECT (up to 128 bytes) and CKA_SECONDARY_AUTH, CKA_SENSITIVE, CKA_DECRYPT,
  // CKA_SIGN, CKA_UNWRAP, CKA_EXTRACTABLE, CKA_SIGN_RECOVER (1 byte each), the attributes a
  // template may give; an absent value leaves the field. The map's code of the first failure.
  CK_RV ReadPrivateKeyValues(const CAttributeMap& map, CV_PRIVATE_KEY_VALUES* pValues) const;
  void SetPrivateKeyValues(const CV_PRIVATE_KEY_VALUES& values);
  // The fields of this level and below, for Clone.
  void CopyPrivateKeyFrom(const CPrivateKey& other);

 private:
  CK_BYTE m_Subject[CV_KEY_SUBJECT_LEN];
  CK_BBOOL m_bSecondaryAuth;
  CK_BBOOL m_bSensitive;
  CK_BBOOL m_bDecrypt;
  CK_BBOOL m_bSign;
  CK_BBOOL m_bUnwrap;
  CK_BBOOL m_bExtractable;
  CK_BBOOL m_bAlwaysSensitive;
  CK_BBOOL m_bNeverExtractable;
  CK_BBOOL m_bSignRecover;
  CK_ULONG m_ulAuthPinFlags;
};

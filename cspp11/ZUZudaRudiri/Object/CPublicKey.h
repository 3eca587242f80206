#pragma once
// The public-key level of the object tree, below the RSA public key: CKA_SUBJECT (text), the four
// usage flags and CKA_TRUSTED, which no template sets (the key loaded from the card is trusted).
#include "ZUZudaRudiri/Object/CObjKey.h"

// The public-key level's values as a class reads them from a template.
struct CV_PUBLIC_KEY_VALUES {
  CK_BYTE subject[CV_KEY_SUBJECT_LEN];
  CK_BBOOL bEncrypt;
  CK_BBOOL bVerify;
  CK_BBOOL bVerifyRecover;
  CK_BBOOL bWrap;
};

class CPublicKey : public CObjKey {
 public:
  bool Match(const CK_ATTRIBUTE* pTemplate, const CK_ULONG* pulCount) override;
  // CKA_SUBJECT reads as its text without a terminating zero byte.
  CK_RV GetAttributeValue(CK_ATTRIBUTE* pTemplate, const CK_ULONG* pulCount) override;
  CK_RV IsValidateAttribute(const CK_ULONG* pulMode, const CK_ATTRIBUTE* pTemplate, const CK_ULONG* pulCount) override;

  CK_BBOOL IsTrusted() const { return m_bTrusted; }

 protected:
  explicit CPublicKey(IDevice* pOwner);

  CV_PUBLIC_KEY_VALUES GetPublicKeyValues() const;
  // Reads CKA_SUBJECT (up to 128 bytes) and CKA_ENCRYPT, CKA_VERIFY, CKA_VERIFY_RECOVER, CKA_WRAP
  // (1 byte each); an absent value leaves the field. The map's code of the first failure.
  CK_RV ReadPublicKeyValues(const CAttributeMap& map, CV_PUBLIC_KEY_VALUES* pValues) const;
  void SetPublicKeyValues(const CV_PUBLIC_KEY_VALUES& values);
  void SetTrusted(CK_BBOOL bTrusted) { m_bTrusted = bTrusted; }
  // The fields of this level and below, for Clone.
  void CopyPublicKeyFrom(const CPublicKey& other);

 private:
  CK_BYTE m_Subject[CV_KEY_SUBJECT_LEN];
  CK_BBOOL m_bEncrypt;
  CK_BBOOL m_bVerify;
  CK_BBOOL m_bVerifyRecover;
  CK_BBOOL m_bWrap;
  CK_BBOOL m_bTrusted;
};

#pragma once
// The secret-key object (CKO_SECRET_KEY): usage and sensitivity flags, the value and its length,
// and the key object (a session key) that the session's symmetric operations use. The key is
// imported from CKA_VALUE when the object is created, or generated from the token's random numbers.
// A secret key has no card storage: a token secret key lives in the token's object list only.
//
// Sensitivity only grows: CKA_SENSITIVE never goes from 1 to 0 and CKA_EXTRACTABLE never from 0 to
// 1, neither by SET nor on a copy; CKA_ALWAYS_SENSITIVE and CKA_NEVER_EXTRACTABLE are derived and
// stay 0 once the key was not sensitive or was extractable.
#include <memory>

#include "CVCrypto/AlgID.h"
#include "ZUZudaRudiri/Object/CObjKey.h"

constexpr CK_ULONG CV_SECRET_VALUE_LEN = 256;

// One row of the secret key types: the internal algorithm the key object uses (CV_ALGID_NONE: the
// type has no key object, CKR_MECHANISM_INVALID), and the value lengths a template may give.
struct CV_SECRET_KEY_TYPE {
  CK_KEY_TYPE ulKeyType;
  stdAlgID algID;
  CK_ULONG ulMinLen;
  CK_ULONG ulMaxLen;  // below ulMinLen: no length is accepted
};
// The row of a key type, or NULL for a type the table does not know.
const CV_SECRET_KEY_TYPE* FindSecretKeyType(CK_KEY_TYPE ulKeyType);

class CSecretKeyObj : public CObjKey {
 public:
  explicit CSecretKeyObj(IDevice* pOwner);
  // Wipes the value and lets go of the key object (released when no copy still shares it).
  ~CSecretKeyObj() override;
  // The factory's maker for CKO_SECRET_KEY, and its registration (the previous maker out).
  static IObject* Make(IDevice* pOwner);
  static PFN_CV_OBJECT_MAKER Register();

  bool Match(const CK_ATTRIBUTE* pTemplate, const CK_ULONG* pulCount) override;
  // The key object stays the object's: the caller must not release it.
  CK_RV GetIKey(IKey** ppKey) override;
  CK_RV GetObjectSize(CK_ULONG* pulSize) override;
  // CKA_VALUE of a sensitive or unextractable key, or one whose key object refuses the export:
  // CK_UNAVAILABLE_INFORMATION and CKR_ATTRIBUTE_SENSITIVE, nothing copied.
  CK_RV GetAttributeValue(CK_ATTRIBUTE* pTemplate, const CK_ULONG* pulCount) override;
  // Every field, and the key object shared with the source.
  CK_RV Clone(IObject** ppObject) override;
  CK_RV IsValidateAttribute(const CK_ULONG* pulMode, const CK_ATTRIBUTE* pTemplate, const CK_ULONG* pulCount) override;
  CK_RV SetAttrValue(const CK_ULONG* pulMode, const CK_ATTRIBUTE* pTemplate, const CK_ULONG* pulCount) override;

  // Mode 2: the key object made from the value; mode 3: a new key from the token.
  CK_RV _ImportKeyValue(const CK_ATTRIBUTE* pTemplate, const CK_ULONG* pulCount);
  CK_RV _GenerateKey(const CK_ATTRIBUTE* pTemplate, const CK_ULONG* pulCount);

 private:
  // The eight flags a template may set.
  struct Flags {
    CK_BBOOL bSensitive;
    CK_BBOOL bEncrypt;
    CK_BBOOL bDecrypt;
    CK_BBOOL bSign;
    CK_BBOOL bVerify;
    CK_BBOOL bWrap;
    CK_BBOOL bUnwrap;
    CK_BBOOL bExtractable;
  };
  static CK_BBOOL* FlagOf(Flags* pFlags, CK_ATTRIBUTE_TYPE type);
  const CK_BBOOL* ReadFlagOf(CK_ATTRIBUTE_TYPE type) const;
  // A new key object of the algorithm, replacing the held one.
  CK_RV __NewKeyObject(stdAlgID algID);

  Flags m_flags;
  CK_BBOOL m_bAlwaysSensitive;
  CK_BBOOL m_bNeverExtractable;
  CK_BYTE m_Value[CV_SECRET_VALUE_LEN];
  CK_ULONG m_ulValueLen;
  // Shared with the copies; the last holder releases the key object.
  std::shared_ptr<IKey> m_pIKey;
};

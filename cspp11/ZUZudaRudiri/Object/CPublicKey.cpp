/*
 * Holds a public key's subject, usage flags and trusted flag, and matches, reads out and validates
 * the attributes that name them, passing any other type to CObjKey one element at a time. A change
 * runs through a working copy: GetPublicKeyValues, then ReadPublicKeyValues to lay the template
 * over it, then SetPublicKeyValues to commit. The trusted flag stays outside that copy, because no
 * template may give it.
 */
#include "ZUZudaRudiri/Object/CPublicKey.h"

#include <cstring>

#include "ZUZudaRudiri/Object/ObjectHelpers.h"

// A key whose template names no usage can encrypt, verify and wrap, but not verify with recovery,
// and is not trusted.
CPublicKey::CPublicKey(IDevice* pOwner)
    : CObjKey(pOwner), m_Subject{}, m_bEncrypt(1), m_bVerify(1), m_bVerifyRecover(0), m_bWrap(1), m_bTrusted(0) {}

bool CPublicKey::Match(const CK_ATTRIBUTE* pTemplate, const CK_ULONG* pulCount) {
  const CK_ULONG ulCount = pulCount ? *pulCount : 0;
  if (ulCount == 0) return true;
  if (pTemplate == nullptr) return false;
  for (CK_ULONG i = 0; i < ulCount; ++i) {
    const CK_ATTRIBUTE& attr = pTemplate[i];
    bool bMatch;
    switch (attr.type) {
      case CKA_SUBJECT:
        bMatch = MatchTemplatePrefix(attr, m_Subject, sizeof(m_Subject));
        break;
      case CKA_TRUSTED:
        bMatch = MatchTemplateByte(attr, m_bTrusted);
        break;
      case CKA_ENCRYPT:
        bMatch = MatchTemplateByte(attr, m_bEncrypt);
        break;
      case CKA_WRAP:
        bMatch = MatchTemplateByte(attr, m_bWrap);
        break;
      case CKA_VERIFY:
        bMatch = MatchTemplateByte(attr, m_bVerify);
        break;
      case CKA_VERIFY_RECOVER:
        bMatch = MatchTemplateByte(attr, m_bVerifyRecover);
        break;
      default:
        bMatch = CObjKey::Match(&attr, CV_ONE_ATTRIBUTE());
    }
    if (!bMatch) return false;
  }
  return true;
}

CK_RV CPublicKey::GetAttributeValue(CK_ATTRIBUTE* pTemplate, const CK_ULONG* pulCount) {
  if (pTemplate == nullptr || pulCount == nullptr || *pulCount == 0) return CKR_ARGUMENTS_BAD;
  CK_RV rvFirst = CKR_OK;
  for (CK_ULONG i = 0; i < *pulCount; ++i) {
    CK_ATTRIBUTE* pAttr = &pTemplate[i];
    CK_RV rv;
    CK_ULONG ulLen = 0;
    switch (pAttr->type) {
      case CKA_SUBJECT:
        // Gives the text alone, without the closing zero that the private-key level adds: 5 bytes
        // of text are returned as 5 here and as 6 there. An empty subject has length 0.
        ulLen = SubjectTextLength(m_Subject);
        rv = CopyAttrValue(pAttr, m_Subject, &ulLen);
        break;
      case CKA_TRUSTED:
        rv = CopyAttrByte(pAttr, m_bTrusted);
        break;
      case CKA_ENCRYPT:
        rv = CopyAttrByte(pAttr, m_bEncrypt);
        break;
      case CKA_WRAP:
        rv = CopyAttrByte(pAttr, m_bWrap);
        break;
      case CKA_VERIFY:
        rv = CopyAttrByte(pAttr, m_bVerify);
        break;
      case CKA_VERIFY_RECOVER:
        rv = CopyAttrByte(pAttr, m_bVerifyRecover);
        break;
      default:
        rv = CObjKey::GetAttributeValue(pAttr, CV_ONE_ATTRIBUTE());
    }
    // Keeps the first failure but goes on, so the elements after a refused one are still answered.
    if (rvFirst == CKR_OK) rvFirst = rv;
  }
  return rvFirst;
}

CK_RV CPublicKey::IsValidateAttribute(const CK_ULONG* pulMode, const CK_ATTRIBUTE* pTemplate,
                                      const CK_ULONG* pulCount) {
  if (pulMode == nullptr || pTemplate == nullptr || pulCount == nullptr || *pulCount == 0) return CKR_ARGUMENTS_BAD;
  const CK_ULONG ulMode = *pulMode;
  // A public key is never made without its value.
  if (ulMode == 0 || ulMode >= SAFE_OBJ_ATTR_NOVALUE) return CKR_ARGUMENTS_BAD;
  const bool bChange = ulMode == SAFE_OBJ_ATTR_SET || ulMode == SAFE_OBJ_ATTR_COPY;
  for (CK_ULONG i = 0; i < *pulCount; ++i) {
    const CK_ATTRIBUTE& attr = pTemplate[i];
    CK_RV rv = CKR_OK;
    switch (attr.type) {
      case CKA_TRUSTED:
        // Refused in every mode: as read-only for an existing object or a copy, as inconsistent
        // when a key is being made.
        rv = bChange ? CKR_ATTRIBUTE_READ_ONLY : CKR_TEMPLATE_INCONSISTENT;
        break;
      case CKA_SUBJECT:
      case CKA_ENCRYPT:
      case CKA_WRAP:
      case CKA_VERIFY:
      case CKA_VERIFY_RECOVER:
        break;
      default:
        rv = CObjKey::IsValidateAttribute(pulMode, &attr, CV_ONE_ATTRIBUTE());
    }
    if (rv != CKR_OK) return rv;
  }
  return CKR_OK;
}

// Leaves out m_bTrusted, so code that copies a key through this struct has to carry that flag by
// itself.
CV_PUBLIC_KEY_VALUES CPublicKey::GetPublicKeyValues() const {
  CV_PUBLIC_KEY_VALUES values;
  std::memcpy(values.subject, m_Subject, sizeof(values.subject));
  values.bEncrypt = m_bEncrypt;
  values.bVerify = m_bVerify;
  values.bVerifyRecover = m_bVerifyRecover;
  values.bWrap = m_bWrap;
  return values;
}

CK_RV CPublicKey::ReadPublicKeyValues(const CAttributeMap& map, CV_PUBLIC_KEY_VALUES* pValues) const {
  if (pValues == nullptr) return CKR_ARGUMENTS_BAD;
  const CK_ATTRIBUTE_TYPE tEncrypt = CKA_ENCRYPT, tVerify = CKA_VERIFY, tRecover = CKA_VERIFY_RECOVER, tWrap = CKA_WRAP;
  // Each read runs only if the one before it succeeded, so the code returned is that of the first
  // failure. Fields read earlier are already changed by then, so *pValues should not be committed
  // unless the result is CKR_OK.
  CK_RV rv = ReadSubjectValue(map, pValues->subject);
  if (rv == CKR_OK) rv = map.GetValue(&tEncrypt, &pValues->bEncrypt, 1);
  if (rv == CKR_OK) rv = map.GetValue(&tVerify, &pValues->bVerify, 1);
  if (rv == CKR_OK) rv = map.GetValue(&tRecover, &pValues->bVerifyRecover, 1);
  if (rv == CKR_OK) rv = map.GetValue(&tWrap, &pValues->bWrap, 1);
  return rv;
}

void CPublicKey::SetPublicKeyValues(const CV_PUBLIC_KEY_VALUES& values) {
  std::memcpy(m_Subject, values.subject, sizeof(m_Subject));
  m_bEncrypt = values.bEncrypt;
  m_bVerify = values.bVerify;
  m_bVerifyRecover = values.bVerifyRecover;
  m_bWrap = values.bWrap;
}

void CPublicKey::CopyPublicKeyFrom(const CPublicKey& other) {
  CopyKeyFrom(other);
  SetPublicKeyValues(other.GetPublicKeyValues());
  // Copied separately because CV_PUBLIC_KEY_VALUES has no field for it; without this line a clone
  // of a trusted key would keep the constructor's 0.
  m_bTrusted = other.m_bTrusted;
}

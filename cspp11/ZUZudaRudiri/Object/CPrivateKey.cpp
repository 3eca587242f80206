/*
 * Holds a private key's subject, flags and PIN flags, and matches, reads out and validates the
 * attributes that name them. Each template loop settles its own types and hands any other to
 * CObjKey as a one-element template. Changes travel in a CV_PRIVATE_KEY_VALUES:
 * GetPrivateKeyValues gives the current set, ReadPrivateKeyValues lays a template over it and
 * SetPrivateKeyValues stores the result, so a failed read need not touch the object. FlagOf ties
 * an attribute type to its flag for matching, reading out and parsing alike.
 */
#include "ZUZudaRudiri/Object/CPrivateKey.h"

#include <cstring>

#include "ZUZudaRudiri/Object/ObjectHelpers.h"

// These defaults are what remains for each attribute a template leaves out: the key decrypts and
// signs, does not unwrap, and is extractable and not sensitive.
CPrivateKey::CPrivateKey(IDevice* pOwner)
    : CObjKey(pOwner),
      m_Subject{},
      m_bSecondaryAuth(0),
      m_bSensitive(0),
      m_bDecrypt(1),
      m_bSign(1),
      m_bUnwrap(0),
      m_bExtractable(1),
      m_bAlwaysSensitive(0),
      m_bNeverExtractable(0),
      m_bSignRecover(0),
      m_ulAuthPinFlags(0) {}

namespace {

// The one-byte flag of the level an attribute type names, or NULL.
template <typename Fields>
auto FlagOf(Fields& f, CK_ATTRIBUTE_TYPE type) -> decltype(&f.bSensitive) {
  // The result follows the constness of f: Match and GetAttributeValue pass a const copy and get a
  // read-only pointer, while ReadPrivateKeyValues gets one it can write through. CKA_SUBJECT and
  // CKA_AUTH_PIN_FLAGS are not one-byte flags, so they give NULL here and the callers handle them
  // separately.
  switch (type) {
    case CKA_SECONDARY_AUTH:
      return &f.bSecondaryAuth;
    case CKA_SENSITIVE:
      return &f.bSensitive;
    case CKA_DECRYPT:
      return &f.bDecrypt;
    case CKA_SIGN:
      return &f.bSign;
    case CKA_UNWRAP:
      return &f.bUnwrap;
    case CKA_EXTRACTABLE:
      return &f.bExtractable;
    case CKA_ALWAYS_SENSITIVE:
      return &f.bAlwaysSensitive;
    case CKA_NEVER_EXTRACTABLE:
      return &f.bNeverExtractable;
    case CKA_SIGN_RECOVER:
      return &f.bSignRecover;
    default:
      return nullptr;
  }
}

}  // namespace

bool CPrivateKey::Match(const CK_ATTRIBUTE* pTemplate, const CK_ULONG* pulCount) {
  const CK_ULONG ulCount = pulCount ? *pulCount : 0;
  if (ulCount == 0) return true;
  if (pTemplate == nullptr) return false;
  // FlagOf looks fields up by their names in the values struct, so the members are first copied
  // into one.
  const CV_PRIVATE_KEY_VALUES values = GetPrivateKeyValues();
  for (CK_ULONG i = 0; i < ulCount; ++i) {
    const CK_ATTRIBUTE& attr = pTemplate[i];
    bool bMatch;
    const CK_BBOOL* pFlag = FlagOf(values, attr.type);
    if (pFlag != nullptr) {
      bMatch = MatchTemplateByte(attr, *pFlag);
    } else if (attr.type == CKA_AUTH_PIN_FLAGS) {
      CK_ULONG ul = 0;
      bMatch = ReadTemplateU32(attr, &ul) && ul == m_ulAuthPinFlags;
    } else if (attr.type == CKA_SUBJECT) {
      bMatch = MatchTemplatePrefix(attr, m_Subject, sizeof(m_Subject));
    } else {
      bMatch = CObjKey::Match(&attr, CV_ONE_ATTRIBUTE());
    }
    if (!bMatch) return false;
  }
  return true;
}

CK_RV CPrivateKey::GetAttributeValue(CK_ATTRIBUTE* pTemplate, const CK_ULONG* pulCount) {
  if (pTemplate == nullptr || pulCount == nullptr || *pulCount == 0) return CKR_ARGUMENTS_BAD;
  const CV_PRIVATE_KEY_VALUES values = GetPrivateKeyValues();
  CK_RV rvFirst = CKR_OK;
  for (CK_ULONG i = 0; i < *pulCount; ++i) {
    CK_ATTRIBUTE* pAttr = &pTemplate[i];
    CK_RV rv;
    const CK_BBOOL* pFlag = FlagOf(values, pAttr->type);
    if (pFlag != nullptr) {
      rv = CopyAttrByte(pAttr, *pFlag);
    } else if (pAttr->type == CKA_AUTH_PIN_FLAGS) {
      const CK_ULONG ulLen = sizeof(m_ulAuthPinFlags);
      rv = CopyAttrValue(pAttr, &m_ulAuthPinFlags, &ulLen);
    } else if (pAttr->type == CKA_SUBJECT) {
      // The text and its terminating zero, also for a subject that fills the whole field.
      CK_BYTE text[CV_KEY_SUBJECT_LEN + 1] = {};
      // The text length is at most 128, so adding the zero stays within the 129-byte buffer: 5
      // bytes of text are returned as 6, a full field as 129.
      const CK_ULONG ulText = SubjectTextLength(m_Subject);
      std::memcpy(text, m_Subject, ulText);
      const CK_ULONG ulLen = ulText + 1;
      rv = CopyAttrValue(pAttr, text, &ulLen);
    } else {
      rv = CObjKey::GetAttributeValue(pAttr, CV_ONE_ATTRIBUTE());
    }
    if (rvFirst == CKR_OK) rvFirst = rv;
  }
  return rvFirst;
}

CK_RV CPrivateKey::IsValidateAttribute(const CK_ULONG* pulMode, const CK_ATTRIBUTE* pTemplate,
                                       const CK_ULONG* pulCount) {
  if (pulMode == nullptr || pTemplate == nullptr || pulCount == nullptr || *pulCount == 0) return CKR_ARGUMENTS_BAD;
  const CK_ULONG ulMode = *pulMode;
  // SAFE_OBJ_ATTR_NOVALUE is still accepted here, whereas the public-key level refuses it.
  if (ulMode == 0 || ulMode > SAFE_OBJ_ATTR_NOVALUE) return CKR_ARGUMENTS_BAD;
  const bool bChange = ulMode == SAFE_OBJ_ATTR_SET || ulMode == SAFE_OBJ_ATTR_COPY;
  for (CK_ULONG i = 0; i < *pulCount; ++i) {
    const CK_ATTRIBUTE& attr = pTemplate[i];
    CK_RV rv = CKR_OK;
    switch (attr.type) {
      case CKA_NEVER_EXTRACTABLE:
      case CKA_ALWAYS_SENSITIVE:
      case CKA_AUTH_PIN_FLAGS:
        // Refused in every mode, with the code depending on whether the object already exists.
        // ReadPrivateKeyValues relies on this and does not read these three, so a template that
        // names them must fail here or the value would be silently ignored.
        rv = bChange ? CKR_ATTRIBUTE_READ_ONLY : CKR_TEMPLATE_INCONSISTENT;
        break;
      case CKA_SECONDARY_AUTH:
        // May be given when the key is made, but not changed afterwards or in a copy.
        if (bChange) rv = CKR_ATTRIBUTE_READ_ONLY;
        break;
      case CKA_SUBJECT:
      case CKA_SENSITIVE:
      case CKA_DECRYPT:
      case CKA_UNWRAP:
      case CKA_SIGN:
      case CKA_SIGN_RECOVER:
      case CKA_EXTRACTABLE:
        break;
      default:
        rv = CObjKey::IsValidateAttribute(pulMode, &attr, CV_ONE_ATTRIBUTE());
    }
    if (rv != CKR_OK) return rv;
  }
  return CKR_OK;
}

CV_PRIVATE_KEY_VALUES CPrivateKey::GetPrivateKeyValues() const {
  CV_PRIVATE_KEY_VALUES values;
  std::memcpy(values.subject, m_Subject, sizeof(values.subject));
  values.bSecondaryAuth = m_bSecondaryAuth;
  values.bSensitive = m_bSensitive;
  values.bDecrypt = m_bDecrypt;
  values.bSign = m_bSign;
  values.bUnwrap = m_bUnwrap;
  values.bExtractable = m_bExtractable;
  values.bAlwaysSensitive = m_bAlwaysSensitive;
  values.bNeverExtractable = m_bNeverExtractable;
  values.bSignRecover = m_bSignRecover;
  values.ulAuthPinFlags = m_ulAuthPinFlags;
  return values;
}

CK_RV CPrivateKey::ReadPrivateKeyValues(const CAttributeMap& map, CV_PRIVATE_KEY_VALUES* pValues) const {
  if (pValues == nullptr) return CKR_ARGUMENTS_BAD;
  CK_RV rv = ReadSubjectValue(map, pValues->subject);
  // Each type listed here needs a case in FlagOf, or GetValue would be handed a NULL target. After
  // the first failure the remaining turns do nothing, but fields read before it are already
  // overwritten, so pass a working copy and commit it only on CKR_OK.
  const CK_ATTRIBUTE_TYPE types[] = {CKA_SECONDARY_AUTH, CKA_SENSITIVE,   CKA_DECRYPT,     CKA_SIGN,
                                     CKA_UNWRAP,         CKA_EXTRACTABLE, CKA_SIGN_RECOVER};
  for (CK_ATTRIBUTE_TYPE type : types)
    if (rv == CKR_OK) rv = map.GetValue(&type, FlagOf(*pValues, type), 1);
  return rv;
}

// Has to mirror GetPrivateKeyValues field by field: CopyPrivateKeyFrom moves this level through
// the pair, so a member missing from either one would be lost in a clone.
void CPrivateKey::SetPrivateKeyValues(const CV_PRIVATE_KEY_VALUES& values) {
  std::memcpy(m_Subject, values.subject, sizeof(m_Subject));
  m_bSecondaryAuth = values.bSecondaryAuth;
  m_bSensitive = values.bSensitive;
  m_bDecrypt = values.bDecrypt;
  m_bSign = values.bSign;
  m_bUnwrap = values.bUnwrap;
  m_bExtractable = values.bExtractable;
  m_bAlwaysSensitive = values.bAlwaysSensitive;
  m_bNeverExtractable = values.bNeverExtractable;
  m_bSignRecover = values.bSignRecover;
  m_ulAuthPinFlags = values.ulAuthPinFlags;
}

void CPrivateKey::CopyPrivateKeyFrom(const CPrivateKey& other) {
  CopyKeyFrom(other);
  SetPrivateKeyValues(other.GetPrivateKeyValues());
}

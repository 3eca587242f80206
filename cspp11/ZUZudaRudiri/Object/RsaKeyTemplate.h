#pragma once
// Reading RSA numbers from a template, shared by the public- and private-key objects: heap copies
// of single values, big-endian numbers against right-aligned fields, and the exponent rule.
#include <cstring>
#include <memory>

#include "CVCrypto/HashBytes.h"
#include "CVCrypto/RSARef.h"
#include "ZUZudaRudiri/KeySession/IKey.h"
#include "ZUZudaRudiri/Object/CAttributeMap.h"

struct CV_KEY_RELEASER {
  void operator()(IKey* p) const { p->Release(); }
};
using CV_KEY_PTR = std::unique_ptr<IKey, CV_KEY_RELEASER>;

// 65537 in the last four bytes of a 256-byte field.
inline void SetDefaultExponent(BYTE* pbExponent) {
  std::memset(pbExponent, 0, MAX_RSA_MODULUS_LEN);
  pbExponent[MAX_RSA_MODULUS_LEN - 3] = 0x01;
  pbExponent[MAX_RSA_MODULUS_LEN - 1] = 0x01;
}

// A big-endian number against a right-aligned field, leading zero bytes ignored on both sides, so
// that 01 00 01 and 00 01 00 01 are both 65537 (and 01 is not).
inline bool SameNumber(const BYTE* pbValue, CK_ULONG ulLen, const BYTE* pbField, CK_ULONG cbField) {
  while (ulLen > 0 && *pbValue == 0) ++pbValue, --ulLen;
  while (cbField > 0 && *pbField == 0) ++pbField, --cbField;
  return ulLen == cbField && (ulLen == 0 || std::memcmp(pbValue, pbField, ulLen) == 0);
}

inline bool TemplateHas(const CAttributeMap& map, CK_ATTRIBUTE_TYPE type) { return map.Find(&type) == CKR_OK; }

// A template value as a heap copy, released (wiped first: it may be a private number) at the end.
class CTemplateValue {
 public:
  CTemplateValue(const CAttributeMap& map, CK_ATTRIBUTE_TYPE type) : m_attr{type, nullptr, 0} {
    m_bFound = map.Find(&type) == CKR_OK && map.GetAttr(&m_attr) == CKR_OK;
  }
  ~CTemplateValue() {
    if (m_attr.pValue) cvhash::WipeBytes(m_attr.pValue, m_attr.ulValueLen);
    FreeAttrValue(m_attr.pValue);
  }
  CTemplateValue(const CTemplateValue&) = delete;
  CTemplateValue& operator=(const CTemplateValue&) = delete;
  bool Found() const { return m_bFound; }
  const BYTE* Bytes() const { return static_cast<const BYTE*>(m_attr.pValue); }
  CK_ULONG Len() const { return m_attr.pValue ? m_attr.ulValueLen : 0; }
  // Right-aligned into a field of cbField bytes (cleared first); false when it is longer.
  bool CopyRightAligned(BYTE* pbField, CK_ULONG cbField) const {
    if (Len() > cbField) return false;
    std::memset(pbField, 0, cbField);
    if (Len() > 0) std::memcpy(pbField + cbField - Len(), Bytes(), Len());
    return true;
  }

 private:
  CK_ATTRIBUTE m_attr;
  bool m_bFound = false;
};

// The public-exponent rule of creation and generation: the exponent, when given, is at most 256
// bytes (else CKR_ATTRIBUTE_VALUE_INVALID) and equals the key's (else CKR_TEMPLATE_INCONSISTENT);
// a missing one is CKR_TEMPLATE_INCOMPLETE when it is required.
inline CK_RV CheckExponent(const CAttributeMap& map, const BYTE* pbField, bool bRequired) {
  CTemplateValue e(map, CKA_PUBLIC_EXPONENT);
  if (!e.Found()) return bRequired ? CKR_TEMPLATE_INCOMPLETE : CKR_OK;
  if (e.Len() > MAX_RSA_MODULUS_LEN) return CKR_ATTRIBUTE_VALUE_INVALID;
  return SameNumber(e.Bytes(), e.Len(), pbField, MAX_RSA_MODULUS_LEN) ? CKR_OK : CKR_TEMPLATE_INCONSISTENT;
}

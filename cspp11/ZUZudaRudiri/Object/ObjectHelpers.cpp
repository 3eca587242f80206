/*
 * Gives the object classes one way to hand attribute values to a caller, to compare them with a
 * template and to cut DER elements out of longer data. The reading helpers end in CopyAttrValue,
 * so they share its rules for length queries and short buffers. The DER helpers rest on
 * DerElementLength, which reads only the bytes it is told are there. Fields never set go through
 * DerFieldData and DerFieldLen, so reading and matching agree on them.
 */
#include "ZUZudaRudiri/Object/ObjectHelpers.h"

#include <cstring>
#include <new>

#include "ZUZudaRudiri/Object/CAttributeMap.h"

CK_RV CopyAttrValue(CK_ATTRIBUTE* pAttr, const void* pSource, const CK_ULONG* pulLen) {
  if (pAttr == nullptr || pulLen == nullptr) return CKR_ARGUMENTS_BAD;
  const CK_ULONG ulLen = *pulLen;
  if (pAttr->pValue == nullptr) {
    // Here ulValueLen keeps what the caller put in; a known but empty source would set it to 0.
    if (pSource == nullptr && ulLen == 0) return CKR_OK;
    pAttr->ulValueLen = ulLen;
    return CKR_OK;
  }
  if (pAttr->ulValueLen < ulLen) {
    pAttr->ulValueLen = CK_UNAVAILABLE_INFORMATION;
    return CKR_BUFFER_TOO_SMALL;
  }
  if (ulLen > 0) {
    // Only a length above 0 needs a source, so an empty value with a null source succeeds and sets
    // the length to 0.
    if (pSource == nullptr) return CKR_ARGUMENTS_BAD;
    std::memcpy(pAttr->pValue, pSource, ulLen);
  }
  pAttr->ulValueLen = ulLen;
  return CKR_OK;
}

bool MatchTemplatePrefix(const CK_ATTRIBUTE& attr, const void* pField, CK_ULONG cbField) {
  // Must come before memcmp, which would otherwise read past the field. A two-byte value 30 03
  // matches a field that starts 30 03.
  if (attr.ulValueLen > cbField) return false;
  if (attr.ulValueLen == 0) return true;
  return attr.pValue != nullptr && std::memcmp(attr.pValue, pField, attr.ulValueLen) == 0;
}

bool MatchTemplateByte(const CK_ATTRIBUTE& attr, CK_BYTE b) {
  return attr.pValue != nullptr && attr.ulValueLen == 1 && *static_cast<const CK_BYTE*>(attr.pValue) == b;
}

// Short form: 30 03 gives 3 + 2 = 5. Long form: 30 82 01 0A has n = 2 length octets, contents
// 0x010A = 266, so 2 + 2 + 266 = 270.
CK_ULONG DerElementLength(const CK_BYTE* pbDer, CK_ULONG cbAvail) {
  if (pbDer == nullptr || cbAvail < 2) return 0;
  const CK_BYTE L = pbDer[1];
  uint64_t total;
  if (L <= 0x80) {
    total = uint64_t{L} + 2;
  } else {
    const CK_ULONG n = L & 0x7F;
    // The length octets themselves must be readable before the loop takes them.
    if (n > 4 || cbAvail < 2 + n) return 0;
    uint64_t content = 0;
    // The sum is kept in 64 bits: four octets FF give 4294967295 + 6, which would wrap in a
    // CK_ULONG and pass the check below.
    for (CK_ULONG i = 0; i < n; ++i) content = (content << 8) | pbDer[2 + i];
    total = 2 + n + content;
  }
  return total <= cbAvail ? static_cast<CK_ULONG>(total) : 0;
}

CK_RV CopyDerElement(CK_BYTE* pbDest, CK_ULONG cbDest, const CK_BYTE* pbDer, CK_ULONG cbAvail, CK_ULONG* pcbCopied) {
  if (pcbCopied) *pcbCopied = 0;
  if (pbDer == nullptr) return pbDest == nullptr ? CKR_OK : CVR_INVALID_PARAMETER;
  const CK_ULONG cbElement = DerElementLength(pbDer, cbAvail);
  // All refusals come before memcpy, so the destination is either whole or unchanged.
  if (cbElement == 0 || pbDest == nullptr || cbElement > cbDest) return CKR_ATTRIBUTE_VALUE_INVALID;
  std::memcpy(pbDest, pbDer, cbElement);
  if (pcbCopied) *pcbCopied = cbElement;
  return CKR_OK;
}

CK_RV CopyRpcString(char* pBuf, CK_ULONG* pulLen, std::string&& str) {
  // Owned locally, so every return below frees it.
  std::string owned(std::move(str));
  if (pulLen == nullptr) return CVR_INVALID_PARAMETER;
  const CK_ULONG ulCapacity = *pulLen;
  *pulLen = static_cast<CK_ULONG>(owned.size());
  if (pBuf == nullptr) return CKR_OK;
  if (ulCapacity < owned.size()) return CVR_BUFFER_TOO_SMALL;
  std::memcpy(pBuf, owned.data(), owned.size());
  return CKR_OK;
}

CK_RV ReadTemplateBytes(const CAttributeMap& map, CK_ATTRIBUTE_TYPE type, std::vector<CK_BYTE>* pValue, bool* pbSet,
                        CK_ULONG ulMaxLen) {
  *pbSet = false;
  if (map.Find(&type) != CKR_OK) return CKR_OK;
  CK_ATTRIBUTE attr = {type, nullptr, 0};
  CK_RV rv = map.GetAttr(&attr);
  if (rv == CKR_OK && attr.ulValueLen > ulMaxLen) rv = CKR_ATTRIBUTE_VALUE_INVALID;
  if (rv == CKR_OK) {
    // Caught here so that a failed allocation still reaches FreeAttrValue.
    try {
      const CK_BYTE* pb = static_cast<const CK_BYTE*>(attr.pValue);
      if (pb != nullptr)
        pValue->assign(pb, pb + attr.ulValueLen);
      else
        pValue->clear();
      *pbSet = true;
    } catch (const std::bad_alloc&) {
      rv = CKR_HOST_MEMORY;
    }
  }
  // GetAttr's buffer is freed on success and on error alike.
  FreeAttrValue(attr.pValue);
  return rv;
}

bool KeepOneDerElement(std::vector<CK_BYTE>* pValue) {
  if (pValue->empty()) return true;
  const CK_ULONG n = DerElementLength(pValue->data(), static_cast<CK_ULONG>(pValue->size()));
  if (n == 0) return false;
  // Can only shrink: n never exceeds the size passed in. Of 30 01 05 00 00 the first three bytes
  // stay.
  pValue->resize(n);
  return true;
}

namespace {
// Also a whole element by DerElementLength's count: contents 0, total 2.
const CK_BYTE kNoElement[2] = {0, 0};
}  // namespace

const CK_BYTE* DerFieldData(const std::vector<CK_BYTE>& field) { return field.empty() ? kNoElement : field.data(); }

CK_ULONG DerFieldLen(const std::vector<CK_BYTE>& field) {
  return field.empty() ? static_cast<CK_ULONG>(sizeof(kNoElement)) : static_cast<CK_ULONG>(field.size());
}

CK_RV CopyDerField(CK_ATTRIBUTE* pAttr, const std::vector<CK_BYTE>& field) {
  const CK_ULONG ulLen = DerFieldLen(field);
  return CopyAttrValue(pAttr, DerFieldData(field), &ulLen);
}

bool MatchDerField(const CK_ATTRIBUTE& attr, const std::vector<CK_BYTE>& field) {
  return MatchTemplatePrefix(attr, DerFieldData(field), DerFieldLen(field));
}

CK_RV CopyAttrByte(CK_ATTRIBUTE* pAttr, CK_BYTE b) {
  const CK_ULONG ulLen = 1;
  return CopyAttrValue(pAttr, &b, &ulLen);
}

CK_RV CopyAttrBytes(CK_ATTRIBUTE* pAttr, const std::vector<CK_BYTE>& value) {
  const CK_ULONG ulLen = static_cast<CK_ULONG>(value.size());
  return CopyAttrValue(pAttr, value.empty() ? nullptr : value.data(), &ulLen);
}

// The empty check comes first because MatchTemplatePrefix would accept an empty template value
// against an empty field.
bool MatchTemplateValue(const CK_ATTRIBUTE& attr, const std::vector<CK_BYTE>& value) {
  return !value.empty() && MatchTemplatePrefix(attr, value.data(), static_cast<CK_ULONG>(value.size()));
}

#pragma once
// Helpers of the object classes: copying an attribute value to a caller, DER element lengths and
// copies bounded by source and destination, and the copy of a generated name.
#include <new>
#include <string>
#include <vector>

#include "CVCommon/CVRV.h"
#include "ZUZudaRudiri/Object/Pkcs11Types.h"

class CAttributeMap;
class IDevice;
class IObject;

// The common reading rule: a NULL value pointer gets the length (nothing changes for a NULL source
// of length 0); a buffer shorter than the value gets CK_UNAVAILABLE_INFORMATION and
// CKR_BUFFER_TOO_SMALL; else the value is copied and the length set. pAttr is the caller's element.
CK_RV CopyAttrValue(CK_ATTRIBUTE* pAttr, const void* pSource, const CK_ULONG* pulLen);
// The same for a one-byte flag, and for a byte string (an empty one reads as a NULL source of
// length 0).
CK_RV CopyAttrByte(CK_ATTRIBUTE* pAttr, CK_BYTE b);
CK_RV CopyAttrBytes(CK_ATTRIBUTE* pAttr, const std::vector<CK_BYTE>& value);

// Matching a template element: its bytes as the first bytes of a field (a value longer than the
// field does not match; an empty one matches), and a one-byte flag (the value must be one byte).
bool MatchTemplatePrefix(const CK_ATTRIBUTE& attr, const void* pField, CK_ULONG cbField);
bool MatchTemplateByte(const CK_ATTRIBUTE& attr, CK_BYTE b);
// A byte string as the field: an empty one matches no template value.
bool MatchTemplateValue(const CK_ATTRIBUTE& attr, const std::vector<CK_BYTE>& value);

// The whole length (tag, length octets, contents) of the DER element at pbDer, of which cbAvail
// bytes are readable; 0 when the element is not whole inside them or its length is not one this
// system takes (more than four length octets). A short-form length byte of 0x80 counts as 128
// content bytes.
CK_ULONG DerElementLength(const CK_BYTE* pbDer, CK_ULONG cbAvail);
// Copies one whole DER element into a field of cbDest bytes. Both NULL: 0; a NULL source:
// CVR_INVALID_PARAMETER; an element not whole inside the source or longer than the destination:
// CKR_ATTRIBUTE_VALUE_INVALID with the destination untouched. *pcbCopied (when given) gets the
// element's length.
CK_RV CopyDerElement(CK_BYTE* pbDest, CK_ULONG cbDest, const CK_BYTE* pbDer, CK_ULONG cbAvail,
                     CK_ULONG* pcbCopied = nullptr);

// The string's characters without a terminator into a caller's buffer: *pulLen becomes the
// string's length; a NULL buffer only reports it; a shorter buffer CVR_BUFFER_TOO_SMALL. The
// string is released in every case.
CK_RV CopyRpcString(char* pBuf, CK_ULONG* pulLen, std::string&& str);

// The template's value of a type as a heap copy: *pbSet false when the type is absent (pValue
// untouched). A value longer than ulMaxLen: CKR_ATTRIBUTE_VALUE_INVALID. An entry without value
// gives an empty copy.
CK_RV ReadTemplateBytes(const CAttributeMap& map, CK_ATTRIBUTE_TYPE type, std::vector<CK_BYTE>* pValue, bool* pbSet,
                        CK_ULONG ulMaxLen = 0xFFFF);
// Keeps exactly the one DER element a value begins with (bytes after it are dropped); an empty
// value stays empty. False when the value does not begin with a whole element.
bool KeepOneDerElement(std::vector<CK_BYTE>* pValue);
// A DER field as it reads and matches: its element, or the two bytes 00 00 when it was never set.
const CK_BYTE* DerFieldData(const std::vector<CK_BYTE>& field);
CK_ULONG DerFieldLen(const std::vector<CK_BYTE>& field);
// Reading out and matching a DER field as above.
CK_RV CopyDerField(CK_ATTRIBUTE* pAttr, const std::vector<CK_BYTE>& field);
bool MatchDerField(const CK_ATTRIBUTE& attr, const std::vector<CK_BYTE>& field);

// A copy of an object: a new T of the owner device, filled by copy(pClone); no memory for it or
// for what copy takes: CKR_HOST_MEMORY, and no object. *ppObject receives the copy.
template <typename T, typename Copy>
CK_RV MakeClone(IDevice* pOwner, IObject** ppObject, Copy copy) {
  if (ppObject == nullptr) return CKR_ARGUMENTS_BAD;
  *ppObject = nullptr;
  T* pClone = new (std::nothrow) T(pOwner);
  if (pClone == nullptr) return CKR_HOST_MEMORY;
  try {
    copy(pClone);
  } catch (const std::bad_alloc&) {
    delete pClone;
    return CKR_HOST_MEMORY;
  }
  *ppObject = pClone;
  return CKR_OK;
}

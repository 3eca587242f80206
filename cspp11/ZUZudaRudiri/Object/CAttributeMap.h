#pragma once
// An owned copy of an attribute template, ordered by attribute type, each type at most once. The
// object classes build one from every template they are given, to refuse unknown and repeated
// types and to read single values; the session's key operations add or replace attributes and turn
// the map back into a template.
//
// Values handed out (GetAttr, GetTemplate) are heap buffers of AllocAttrValue, owned by the caller
// and released with FreeAttrValue or FreeTemplate. Templates carry private key numbers and secret
// key values: the map holds its values in wiping storage, and FreeAttrValue wipes a buffer before
// it releases it.
#include <map>

#include "CVCrypto/WipingAllocator.h"
#include "ZUZudaRudiri/Object/Pkcs11Types.h"

class CAttributeMap {
 public:
  // The storage of one value: wiped when it is released or replaced.
  using Value = CWipedByteVector;

  CAttributeMap();
  // Inserts the template; a failure is left in the thread's last error (the attributes inserted
  // before it stay).
  CAttributeMap(const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount);
  virtual ~CAttributeMap();

  // Each attribute in template order: CKR_ATTRIBUTE_TYPE_INVALID for a type the map does not take,
  // CKR_TEMPLATE_INCONSISTENT for a type already present, CKR_HOST_MEMORY. The first failure ends
  // the insertion; the attributes before it stay. A value pointer of NULL or a length of 0 gives an
  // entry without value.
  CK_RV Insert(const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount);
  // Inserts or replaces one attribute; an attribute without value releases the entry's value.
  CK_RV SetAttr(const CK_ATTRIBUTE* pAttr);
  // Adds the attribute only when its type is absent (0 and no change otherwise).
  CK_RV SetIfAbsent(const CK_ATTRIBUTE_TYPE* pType, const void* pValue, const CK_ULONG* pulLen);
  // A heap copy of the entry's value into pAttr->pValue (its old buffer is released) and the
  // length; CKR_ATTRIBUTE_TYPE_INVALID when the type is absent.
  CK_RV GetAttr(CK_ATTRIBUTE* pAttr) const;
  // The value zero-extended into ulBufLen bytes. Absent: 0 and the buffer untouched; an entry
  // without value CKR_ATTRIBUTE_VALUE_INVALID; a value longer than the buffer CKR_BUFFER_TOO_SMALL.
  CK_RV GetValue(const CK_ATTRIBUTE_TYPE* pType, void* pBuf, CK_ULONG ulBufLen) const;
  // 0 when present, CKR_ATTRIBUTE_TYPE_INVALID when absent.
  CK_RV Find(const CK_ATTRIBUTE_TYPE* pType) const;
  // The entries with a value, in ascending type, into pOut (each element's old value buffer is
  // released first). A null pOut or *pulCount 0 asks for the number of entries; a smaller count
  // gives CKR_BUFFER_TOO_SMALL. *pulCount becomes the number of elements written; the caller's
  // elements after them are left without value.
  CK_RV GetTemplate(CK_ATTRIBUTE* pOut, CK_ULONG* pulCount) const;
  CK_ULONG GetCount() const;
  CK_RV Clear();

 private:
  CK_RV __InsertOne(const CK_ATTRIBUTE& attr);

  std::map<CK_ATTRIBUTE_TYPE, Value> m_mapAttr;  // an empty vector: no value
};

// The attribute types the object model knows.
bool IsValidAttributeType(const CK_ATTRIBUTE* pAttr);
// A heap buffer of ulLen zero bytes (NULL for 0 or without memory), and its release, which wipes
// it first (NULL is ignored; only buffers of AllocAttrValue may be given).
void* AllocAttrValue(CK_ULONG ulLen);
void FreeAttrValue(void* pValue);
// Releases the value of every element and then the array.
void FreeTemplate(CK_ATTRIBUTE* pTemplate, const CK_ULONG* pulCount);
// An array of *pulCount zero-filled elements; CKR_HOST_MEMORY.
CK_RV AllocTemplate(CK_ATTRIBUTE** ppTemplate, const CK_ULONG* pulCount);

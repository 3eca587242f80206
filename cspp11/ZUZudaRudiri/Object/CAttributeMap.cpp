/*
 * Holds attribute templates as owned copies in a sorted map and turns them back into arrays owned
 * by the caller. New types enter through __InsertOne, which checks the type and refuses
 * duplicates, while SetAttr replaces the value of a type already there. Buffers handed out come
 * from AllocAttrValue, which hides a length in front of the bytes for FreeAttrValue to find.
 * GetAttr and GetTemplate release what they find in the caller's elements first, so each pValue
 * passed in must be null or come from AllocAttrValue.
 */
#include "ZUZudaRudiri/Object/CAttributeMap.h"

#include <cstddef>
#include <cstring>
#include <new>

#include "CVPlatform/WinBase.h"

namespace {

bool HasValue(const CK_ATTRIBUTE& attr) { return attr.pValue != nullptr && attr.ulValueLen > 0; }

// Ends a template fill at ulWritten elements: the caller's elements after them hold no value, so
// that releasing the template by the new count releases every value it holds.
void ReleaseFrom(CK_ATTRIBUTE* pOut, CK_ULONG ulWritten, CK_ULONG* pulCount) {
  // *pulCount must still be the caller's original count here: with 5 elements given and 3 written,
  // elements 3 and 4 are emptied before the count becomes 3.
  for (CK_ULONG i = ulWritten; i < *pulCount; ++i) {
    FreeAttrValue(pOut[i].pValue);
    pOut[i].pValue = nullptr;
    pOut[i].ulValueLen = 0;
  }
  *pulCount = ulWritten;
}

struct TypeRange {
  CK_ATTRIBUTE_TYPE first;
  CK_ATTRIBUTE_TYPE last;
};

// Both ends of a row belong to it. A type in a gap is refused, as 0x228 is between 0x227 and
// 0x22A, so a new type needs a row here before it can be inserted.
constexpr TypeRange kValidTypes[] = {
    {0x0, 0x3},
    {0x10, 0x12},
    {0x80, 0x8B},
    {0x90, 0x90},
    {0x100, 0x10C},
    {0x110, 0x111},
    {0x120, 0x128},
    {0x130, 0x134},
    {0x160, 0x166},
    {0x170, 0x170},
    {0x180, 0x181},
    {0x200, 0x202},
    {0x210, 0x210},
    {0x220, 0x227},
    {0x22A, 0x22F},
    {0x300, 0x302},
    {0x400, 0x406},
    {0x480, 0x482},
    {0x500, 0x503},
    {0x40000211, 0x40000212},
    {0x40000600, 0x40000600},
    {0x80000000, 0xFFFFFFFF},
};

}  // namespace

bool IsValidAttributeType(const CK_ATTRIBUTE* pAttr) {
  if (pAttr == nullptr) return false;
  const CK_ATTRIBUTE_TYPE type = pAttr->type;
  for (const TypeRange& r : kValidTypes)
    if (type >= r.first && type <= r.last) return true;
  return false;
}

// A value buffer keeps its length in a header before the bytes handed out, so that its release
// can wipe it; the header's size keeps the bytes aligned for any type.
constexpr size_t kValueHeader = alignof(std::max_align_t);
static_assert(kValueHeader >= sizeof(size_t), "value header holds the length");

void* AllocAttrValue(CK_ULONG ulLen) {
  if (ulLen == 0) return nullptr;
  // With a 16-byte header, a 20-byte value takes a 36-byte block and the caller gets the address
  // 16 bytes into it.
  const size_t total = kValueHeader + static_cast<size_t>(ulLen);
  CK_BYTE* pBlock = nullptr;
  try {
    pBlock = CWipingAllocator<CK_BYTE>().allocate(total);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  std::memset(pBlock, 0, total);
  // The stored number is the whole block size, not ulLen, because deallocate must be given the
  // size that was allocated.
  std::memcpy(pBlock, &total, sizeof(total));
  return pBlock + kValueHeader;
}

void FreeAttrValue(void* pValue) {
  if (pValue == nullptr) return;
  CK_BYTE* pBlock = static_cast<CK_BYTE*>(pValue) - kValueHeader;
  size_t total = 0;
  std::memcpy(&total, pBlock, sizeof(total));
  CWipingAllocator<CK_BYTE>().deallocate(pBlock, total);
}

// The count must cover every element that holds a value, since only those are released before the
// array goes. GetTemplate keeps to this by emptying the elements beyond the count it returns.
void FreeTemplate(CK_ATTRIBUTE* pTemplate, const CK_ULONG* pulCount) {
  if (pTemplate == nullptr) return;
  const CK_ULONG ulCount = pulCount ? *pulCount : 0;
  for (CK_ULONG i = 0; i < ulCount; ++i) {
    FreeAttrValue(pTemplate[i].pValue);
    pTemplate[i].pValue = nullptr;
  }
  delete[] pTemplate;
}

// The elements are zero-filled so that each pValue starts null and can go straight to GetTemplate
// or FreeTemplate. A count of 0 still yields a non-null array that has to be freed.
CK_RV AllocTemplate(CK_ATTRIBUTE** ppTemplate, const CK_ULONG* pulCount) {
  if (ppTemplate == nullptr || pulCount == nullptr) return CKR_ARGUMENTS_BAD;
  *ppTemplate = new (std::nothrow) CK_ATTRIBUTE[*pulCount]();
  return *ppTemplate ? CKR_OK : CKR_HOST_MEMORY;
}

CAttributeMap::CAttributeMap() = default;

CAttributeMap::CAttributeMap(const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount) {
  const CK_RV rv = Insert(pTemplate, ulCount);
  // Success leaves the last error untouched, so a caller that relies on it has to set a known
  // value before constructing the map.
  if (rv != CKR_OK) SetLastError(rv);
}

CAttributeMap::~CAttributeMap() { Clear(); }

CK_RV CAttributeMap::__InsertOne(const CK_ATTRIBUTE& attr) {
  if (!IsValidAttributeType(&attr)) return CKR_ATTRIBUTE_TYPE_INVALID;
  if (m_mapAttr.count(attr.type) != 0) return CKR_TEMPLATE_INCONSISTENT;
  try {
    // The copy is finished before the map is touched, and a failed emplace adds nothing, so
    // CKR_HOST_MEMORY leaves the map as it was.
    Value value;
    if (HasValue(attr)) {
      const CK_BYTE* pb = static_cast<const CK_BYTE*>(attr.pValue);
      value.assign(pb, pb + attr.ulValueLen);
    }
    m_mapAttr.emplace(attr.type, std::move(value));
  } catch (const std::bad_alloc&) {
    return CKR_HOST_MEMORY;
  }
  return CKR_OK;
}

CK_RV CAttributeMap::Insert(const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount) {
  // Tested before the pointer, so a null template with no elements succeeds.
  if (ulCount == 0) return CKR_OK;
  if (pTemplate == nullptr) return CKR_ARGUMENTS_BAD;
  for (CK_ULONG i = 0; i < ulCount; ++i) {
    const CK_RV rv = __InsertOne(pTemplate[i]);
    if (rv != CKR_OK) return rv;
  }
  return CKR_OK;
}

CK_RV CAttributeMap::SetAttr(const CK_ATTRIBUTE* pAttr) {
  if (pAttr == nullptr) return CKR_ARGUMENTS_BAD;
  const CK_ATTRIBUTE attr = *pAttr;
  auto it = m_mapAttr.find(attr.type);
  // Only an absent type needs the validity check; one already in the map passed it when it was
  // inserted.
  if (it == m_mapAttr.end()) return __InsertOne(attr);
  Value& value = it->second;
  if (!HasValue(attr)) {
    // Swapping with an empty vector releases the old storage at once, whereas clear() would keep
    // the capacity and the old bytes with it.
    Value().swap(value);
    return CKR_OK;
  }
  const CK_BYTE* pb = static_cast<const CK_BYTE*>(attr.pValue);
  if (value.size() == attr.ulValueLen && std::memcmp(value.data(), pb, attr.ulValueLen) == 0) return CKR_OK;
  try {
    // The new value is built aside and swapped in, so a failed allocation keeps the old value;
    // after the swap, the old bytes are released with the temporary.
    Value copy(pb, pb + attr.ulValueLen);
    value.swap(copy);
  } catch (const std::bad_alloc&) {
    return CKR_HOST_MEMORY;
  }
  return CKR_OK;
}

CK_RV CAttributeMap::SetIfAbsent(const CK_ATTRIBUTE_TYPE* pType, const void* pValue, const CK_ULONG* pulLen) {
  if (pType == nullptr) return CKR_ARGUMENTS_BAD;
  if (m_mapAttr.count(*pType) != 0) return CKR_OK;
  CK_ATTRIBUTE attr = {*pType, nullptr, 0};
  if (pValue != nullptr && pulLen != nullptr && *pulLen > 0) {
    // The cast only satisfies the non-const field of CK_ATTRIBUTE; SetAttr just reads the bytes.
    attr.pValue = const_cast<void*>(pValue);
    attr.ulValueLen = *pulLen;
  }
  return SetAttr(&attr);
}

CK_RV CAttributeMap::GetAttr(CK_ATTRIBUTE* pAttr) const {
  if (pAttr == nullptr) return CKR_ARGUMENTS_BAD;
  auto it = m_mapAttr.find(pAttr->type);
  if (it == m_mapAttr.end()) return CKR_ATTRIBUTE_TYPE_INVALID;
  const Value& value = it->second;
  FreeAttrValue(pAttr->pValue);
  // Cleared before the allocation, so a failure cannot leave the caller with a pointer to the
  // released buffer.
  pAttr->pValue = nullptr;
  pAttr->ulValueLen = static_cast<CK_ULONG>(value.size());
  if (value.empty()) return CKR_OK;
  void* pCopy = AllocAttrValue(static_cast<CK_ULONG>(value.size()));
  if (pCopy == nullptr) return CKR_HOST_MEMORY;
  std::memcpy(pCopy, value.data(), value.size());
  pAttr->pValue = pCopy;
  return CKR_OK;
}

CK_RV CAttributeMap::GetValue(const CK_ATTRIBUTE_TYPE* pType, void* pBuf, CK_ULONG ulBufLen) const {
  if (pType == nullptr) return CKR_ARGUMENTS_BAD;
  auto it = m_mapAttr.find(*pType);
  // Absence counts as success, so a caller can preset a default in the buffer, and needs Find to
  // tell the two cases apart.
  if (it == m_mapAttr.end()) return CKR_OK;
  const Value& value = it->second;
  if (value.empty()) return CKR_ATTRIBUTE_VALUE_INVALID;
  if (ulBufLen < value.size()) return CKR_BUFFER_TOO_SMALL;
  if (pBuf == nullptr) return CKR_ARGUMENTS_BAD;
  // Clearing the whole buffer first widens short numbers: the single byte 01 read into 4 bytes
  // gives 01 00 00 00, which is still 1 on a little-endian machine.
  std::memset(pBuf, 0, ulBufLen);
  std::memcpy(pBuf, value.data(), value.size());
  return CKR_OK;
}

CK_RV CAttributeMap::Find(const CK_ATTRIBUTE_TYPE* pType) const {
  if (pType == nullptr) return CKR_ARGUMENTS_BAD;
  return m_mapAttr.count(*pType) != 0 ? CKR_OK : CKR_ATTRIBUTE_TYPE_INVALID;
}

CK_RV CAttributeMap::GetTemplate(CK_ATTRIBUTE* pOut, CK_ULONG* pulCount) const {
  if (pulCount == nullptr) return CKR_ARGUMENTS_BAD;
  // This counts entries without value too, so it is an upper bound: a map of 5 entries, 2 of them
  // without value, asks for 5 elements and fills 3.
  const CK_ULONG ulEntries = GetCount();
  if (pOut == nullptr || *pulCount == 0) {
    *pulCount = ulEntries;
    return CKR_OK;
  }
  if (*pulCount < ulEntries) return CKR_BUFFER_TOO_SMALL;
  // Entries without value take no element, so the caller never sees a zeroed element (type 0,
  // no value) after the last one written.
  CK_ULONG ulWritten = 0;
  for (const auto& entry : m_mapAttr) {
    CK_ATTRIBUTE& out = pOut[ulWritten];
    FreeAttrValue(out.pValue);
    out.pValue = nullptr;
    // ulWritten does not advance here, so the next entry reuses the same element.
    if (entry.second.empty()) continue;
    const CK_ULONG ulLen = static_cast<CK_ULONG>(entry.second.size());
    void* pCopy = AllocAttrValue(ulLen);
    if (pCopy == nullptr) {
      // The copies made so far stay with the caller, and the count now covers exactly those, so
      // FreeTemplate can release them after the failure.
      ReleaseFrom(pOut, ulWritten, pulCount);
      return CKR_HOST_MEMORY;
    }
    std::memcpy(pCopy, entry.second.data(), ulLen);
    out.type = entry.first;
    out.pValue = pCopy;
    out.ulValueLen = ulLen;
    ++ulWritten;
  }
  ReleaseFrom(pOut, ulWritten, pulCount);
  return CKR_OK;
}

CK_ULONG CAttributeMap::GetCount() const { return static_cast<CK_ULONG>(m_mapAttr.size()); }

CK_RV CAttributeMap::Clear() {
  m_mapAttr.clear();
  return CKR_OK;
}

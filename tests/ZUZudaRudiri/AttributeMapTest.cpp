// The attribute map: accepted types, ownership of values, insertion that fails part-way, the
// replacement rules and the template it hands back.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

#include "CVPlatform/WinBase.h"
#include "ZUZudaRudiri/Object/CAttributeMap.h"
#include "ZUZudaRudiri/Object/IObject.h"

namespace {

CK_ATTRIBUTE Attr(CK_ATTRIBUTE_TYPE type, const void* pv, CK_ULONG len) {
  return CK_ATTRIBUTE{type, const_cast<void*>(pv), len};
}

// Template values carry private key numbers: the map keeps them in the wiping byte storage.
static_assert(std::is_same<CAttributeMap::Value, CWipedByteVector>::value, "attribute values are wiped");

std::string ValueOf(const CAttributeMap& map, CK_ATTRIBUTE_TYPE type) {
  CK_ATTRIBUTE a = {type, nullptr, 0};
  if (map.GetAttr(&a) != CKR_OK) return "<absent>";
  std::string s(static_cast<const char*>(a.pValue), a.ulValueLen);
  FreeAttrValue(a.pValue);
  return s;
}

TEST(AttributeMap, AcceptedTypes) {
  struct Case {
    CK_ATTRIBUTE_TYPE type;
    bool valid;
  } cases[] = {
      {0x0, true},         {0x3, true},        {0x4, false},       {0x13, false},       {0x8B, true},
      {0x8C, false},       {0x90, true},       {0x10C, true},      {0x10D, false},      {0x128, true},
      {0x134, true},       {0x135, false},     {0x166, true},      {0x170, true},       {0x182, false},
      {0x202, true},       {0x210, true},      {0x227, true},      {0x228, false},      {0x229, false},
      {0x22A, true},       {0x22F, true},      {0x302, true},      {0x406, true},       {0x482, true},
      {0x503, true},       {0x504, false},     {0x40000211, true}, {0x40000213, false}, {0x40000600, true},
      {0x7FFFFFFF, false}, {0x80000000, true}, {0x80000005, true}, {0xFFFFFFFF, true},
  };
  for (const Case& c : cases) {
    CK_ATTRIBUTE a = Attr(c.type, nullptr, 0);
    EXPECT_EQ(c.valid, IsValidAttributeType(&a)) << std::hex << c.type;
    CAttributeMap map;
    EXPECT_EQ(c.valid ? CKR_OK : CKR_ATTRIBUTE_TYPE_INVALID, map.Insert(&a, 1)) << std::hex << c.type;
  }
}

TEST(AttributeMap, InsertKeepsWhatCameBeforeAFailure) {
  const char label[] = "abc";
  const char value[] = "12345";
  const CK_ATTRIBUTE repeated[] = {Attr(CKA_LABEL, label, 3), Attr(CKA_VALUE, value, 5), Attr(CKA_LABEL, "zz", 2)};
  CAttributeMap map;
  EXPECT_EQ(CKR_TEMPLATE_INCONSISTENT, map.Insert(repeated, 3));
  EXPECT_EQ(2u, map.GetCount());
  EXPECT_EQ("abc", ValueOf(map, CKA_LABEL));
  EXPECT_EQ("12345", ValueOf(map, CKA_VALUE));

  const CK_ATTRIBUTE unknown[] = {Attr(CKA_ID, "i", 1), Attr(0x228, "x", 1), Attr(CKA_SUBJECT, "s", 1)};
  CAttributeMap map2(unknown, 3);
  EXPECT_EQ(CKR_ATTRIBUTE_TYPE_INVALID, GetLastError());
  EXPECT_EQ(1u, map2.GetCount());
  const CK_ATTRIBUTE_TYPE tId = CKA_ID, tSubject = CKA_SUBJECT;
  EXPECT_EQ(CKR_OK, map2.Find(&tId));
  EXPECT_EQ(CKR_ATTRIBUTE_TYPE_INVALID, map2.Find(&tSubject));

  CAttributeMap empty;
  EXPECT_EQ(CKR_OK, empty.Insert(nullptr, 0));
}

// The map owns copies: the caller's buffers may change or go after the insertion.
TEST(AttributeMap, ValuesAreCopies) {
  char buf[4] = {'a', 'b', 'c', 'd'};
  CK_ATTRIBUTE a = Attr(CKA_VALUE, buf, 4);
  CAttributeMap map;
  ASSERT_EQ(CKR_OK, map.Insert(&a, 1));
  buf[0] = 'X';
  EXPECT_EQ("abcd", ValueOf(map, CKA_VALUE));

  // GetAttr releases the buffer the element held and hands out a fresh one.
  CK_ATTRIBUTE out = {CKA_VALUE, AllocAttrValue(16), 16};
  ASSERT_EQ(CKR_OK, map.GetAttr(&out));
  EXPECT_EQ(4u, out.ulValueLen);
  EXPECT_EQ(0, std::memcmp(out.pValue, "abcd", 4));
  FreeAttrValue(out.pValue);
  CK_ATTRIBUTE absent = {CKA_ID, nullptr, 7};
  EXPECT_EQ(CKR_ATTRIBUTE_TYPE_INVALID, map.GetAttr(&absent));
  EXPECT_EQ(7u, absent.ulValueLen);
}

TEST(AttributeMap, EntriesWithoutValue) {
  const CK_ATTRIBUTE t[] = {Attr(CKA_ID, nullptr, 8), Attr(CKA_LABEL, "x", 0)};
  CAttributeMap map;
  ASSERT_EQ(CKR_OK, map.Insert(t, 2));
  for (const CK_ATTRIBUTE& a : t) {
    BYTE buf[8] = {};
    const CK_ATTRIBUTE_TYPE type = a.type;  // copied out of the packed record
    EXPECT_EQ(CKR_OK, map.Find(&type));
    EXPECT_EQ(CKR_ATTRIBUTE_VALUE_INVALID, map.GetValue(&type, buf, sizeof(buf)));
    CK_ATTRIBUTE out = {type, nullptr, 99};
    EXPECT_EQ(CKR_OK, map.GetAttr(&out));
    EXPECT_EQ(nullptr, out.pValue);
    EXPECT_EQ(0u, out.ulValueLen);
  }
}

TEST(AttributeMap, GetValue) {
  const WORD w = 0xEF02;
  const CK_ATTRIBUTE t[] = {Attr(CKA_CV_OBJECT_FID, &w, 2), Attr(CKA_LABEL, "hello", 5)};
  CAttributeMap map;
  ASSERT_EQ(CKR_OK, map.Insert(t, 2));
  // Zero-extended into a wider buffer.
  const CK_ATTRIBUTE_TYPE tFid = CKA_CV_OBJECT_FID, tLabel = CKA_LABEL;
  uint32_t u = 0xFFFFFFFF;
  EXPECT_EQ(CKR_OK, map.GetValue(&tFid, &u, 4));
  EXPECT_EQ(0xEF02u, u);
  // Absent: the caller's default stays.
  const CK_ATTRIBUTE_TYPE absent = CKA_CLASS;
  u = 0x12345678;
  EXPECT_EQ(CKR_OK, map.GetValue(&absent, &u, 4));
  EXPECT_EQ(0x12345678u, u);
  // Longer than the buffer: nothing is written.
  char small[4] = {'q', 'q', 'q', 'q'};
  EXPECT_EQ(CKR_BUFFER_TOO_SMALL, map.GetValue(&tLabel, small, 4));
  EXPECT_EQ(0, std::memcmp(small, "qqqq", 4));
}

TEST(AttributeMap, SetAttrAndSetIfAbsent) {
  CAttributeMap map;
  const CK_ATTRIBUTE six = Attr(CKA_VALUE, "abcdef", 6);
  ASSERT_EQ(CKR_OK, map.SetAttr(&six));
  // A shorter value with the same first bytes replaces the value, length included.
  const CK_ATTRIBUTE three = Attr(CKA_VALUE, "abc", 3);
  EXPECT_EQ(CKR_OK, map.SetAttr(&three));
  EXPECT_EQ("abc", ValueOf(map, CKA_VALUE));
  // No value: the value is released, the type stays.
  const CK_ATTRIBUTE none = Attr(CKA_VALUE, nullptr, 3);
  EXPECT_EQ(CKR_OK, map.SetAttr(&none));
  const CK_ATTRIBUTE_TYPE tValue = CKA_VALUE;
  EXPECT_EQ(CKR_OK, map.Find(&tValue));
  EXPECT_EQ("", ValueOf(map, CKA_VALUE));
  // An entry without value takes a new value.
  EXPECT_EQ(CKR_OK, map.SetAttr(&three));
  EXPECT_EQ("abc", ValueOf(map, CKA_VALUE));
  const CK_ATTRIBUTE bad = Attr(0x13, "x", 1);
  EXPECT_EQ(CKR_ATTRIBUTE_TYPE_INVALID, map.SetAttr(&bad));

  const CK_ATTRIBUTE_TYPE enc = CKA_ENCRYPT;
  const CK_BBOOL one = 1, zero = 0;
  const CK_ULONG len = 1;
  EXPECT_EQ(CKR_OK, map.SetIfAbsent(&enc, &one, &len));
  EXPECT_EQ(CKR_OK, map.SetIfAbsent(&enc, &zero, &len));  // present: unchanged
  CK_BBOOL b = 9;
  EXPECT_EQ(CKR_OK, map.GetValue(&enc, &b, 1));
  EXPECT_EQ(1, b);
  const CK_ATTRIBUTE_TYPE dec = CKA_DECRYPT;
  EXPECT_EQ(CKR_OK, map.SetIfAbsent(&dec, nullptr, &len));
  EXPECT_EQ(CKR_ATTRIBUTE_VALUE_INVALID, map.GetValue(&dec, &b, 1));
}

TEST(AttributeMap, GetTemplate) {
  CAttributeMap map;
  const CK_ATTRIBUTE t[] = {Attr(CKA_VALUE, "vv", 2), Attr(CKA_ID, nullptr, 4), Attr(CKA_CLASS, "\0\0\0\0", 4),
                            Attr(CKA_LABEL, "L", 1)};
  ASSERT_EQ(CKR_OK, map.Insert(t, 4));
  CK_ULONG n = 0;
  EXPECT_EQ(CKR_OK, map.GetTemplate(nullptr, &n));
  EXPECT_EQ(4u, n);
  CK_ATTRIBUTE* pOut = nullptr;
  ASSERT_EQ(CKR_OK, AllocTemplate(&pOut, &n));
  CK_ULONG small = 3;
  EXPECT_EQ(CKR_BUFFER_TOO_SMALL, map.GetTemplate(pOut, &small));

  // The valueless CKA_ID takes no element, and the count says how many were written: the caller
  // never sees a zeroed fourth element that would read as a CKA_CLASS without value.
  ASSERT_EQ(CKR_OK, map.GetTemplate(pOut, &n));
  ASSERT_EQ(3u, n);
  EXPECT_EQ(CKA_CLASS, pOut[0].type);
  EXPECT_EQ(CKA_LABEL, pOut[1].type);
  EXPECT_EQ(CKA_VALUE, pOut[2].type);
  EXPECT_EQ(0, std::memcmp(pOut[2].pValue, "vv", 2));
  // The template goes back into a map and to the factory without complaint.
  CV_OBJECT_KIND kind = CV_OBJ_SECRET_KEY;
  EXPECT_EQ(CKR_OK, SelectObjectKind(pOut, n, &kind));
  EXPECT_EQ(CV_OBJ_DATA, kind);
  CAttributeMap again;
  EXPECT_EQ(CKR_OK, again.Insert(pOut, n));
  EXPECT_EQ(3u, again.GetCount());
  // A second fill over the same elements releases the values they held.
  n = 4;
  ASSERT_EQ(CKR_OK, map.GetTemplate(pOut, &n));
  // A fill that writes fewer elements than an earlier one leaves no value behind the new count,
  // where FreeTemplate with that count would never reach it.
  CAttributeMap fewer;
  const CK_ATTRIBUTE f[] = {Attr(CKA_ID, nullptr, 0), Attr(CKA_LABEL, "M", 1)};
  ASSERT_EQ(CKR_OK, fewer.Insert(f, 2));
  n = 3;
  ASSERT_EQ(CKR_OK, fewer.GetTemplate(pOut, &n));
  ASSERT_EQ(1u, n);
  EXPECT_EQ(CKA_LABEL, pOut[0].type);
  EXPECT_EQ(nullptr, pOut[1].pValue);
  EXPECT_EQ(nullptr, pOut[2].pValue);
  FreeTemplate(pOut, &n);

  // An empty map writes no element and, like any fill, leaves none of the caller's values behind
  // the count of 0, which FreeTemplate would never reach.
  CAttributeMap empty;
  CK_ATTRIBUTE one = {CKA_LABEL, AllocAttrValue(2), 2};
  n = 1;
  EXPECT_EQ(CKR_OK, empty.GetTemplate(&one, &n));
  EXPECT_EQ(0u, n);
  EXPECT_EQ(nullptr, one.pValue);
  FreeAttrValue(one.pValue);
}

}  // namespace

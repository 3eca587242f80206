// PKCS#11 attribute templates come from applications: any types, any value lengths, NULL values,
// any counts. The input builds templates and drives them through the object factory and every
// fill mode of the object that it makes, on session objects (CKA_TOKEN is always false here, so
// the card's files and keys are never touched: the owner device is a simulated card that sees
// every command), or through the attribute map alone.
//
// Every class registered with the factory is driven: the object library is linked whole, so each
// class that registers its maker on loading takes part without a change here.
//
// Input: mode, then templates and operations as decoded below. A template is a count (one byte,
// at most kMaxCount) and for each element a type (an index into the known types, or from 0xF0 on a
// raw four-byte type), a shape and the value the shape asks for.
//
// Properties checked besides the sanitizers' own:
//  - reading: a NULL value gets a length (or CK_UNAVAILABLE_INFORMATION); a buffer of exactly that
//    length then reads the value with that length; a short buffer gets CKR_BUFFER_TOO_SMALL and
//    CK_UNAVAILABLE_INFORMATION; a length never exceeds the buffer; two reads agree;
//  - Copy never changes the object copied, whether it succeeds or fails; a copy reads as the
//    object copied on every attribute its template does not name;
//  - objects stay session objects, the card is sent no command that writes, and the handle of a
//    deleted object no longer names an object;
//  - the attribute map holds exactly the distinct types inserted before the first failure, with
//    their values, and hands back the values it holds.
#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include "FuzzInput.h"
#include "ObjectTemplateInput.h"
#include "TestDevice.h"
#include "ZUZudaRudiri/Object/CAttributeMap.h"
#include "ZUZudaRudiri/Object/CObject.h"
#include "ZUZudaRudiri/Object/CStorage.h"
#include "ZUZudaRudiri/Object/IObject.h"
#include "ZUZudaRudiri/TokenMgr/CTokenMgr.h"
#include "ZUZudaRudiri/TokenMgr/ITokenMgr.h"

using fuzz::Bytes;
using fuzz::FuzzInput;
using fuzz::kMaxCount;
using fuzz::kMaxValue;
using fuzz::kTypeCount;
using fuzz::kTypes;
using fuzz::kWordCount;
using fuzz::kWords;

namespace {

constexpr int kMaxOperations = 10;

// A template decoded from the input. Each value lives in a heap buffer of exactly its length, so
// that reading past it is seen; the elements point into them.
struct Template {
  std::vector<std::unique_ptr<CK_BYTE[]>> buffers;
  std::vector<CK_ATTRIBUTE> attrs;

  CK_ATTRIBUTE* Data() { return attrs.empty() ? nullptr : attrs.data(); }
  CK_ULONG Count() const { return static_cast<CK_ULONG>(attrs.size()); }
};

CK_ATTRIBUTE_TYPE DecodeType(FuzzInput& in) {
  const uint8_t t = in.U8();
  return t >= 0xF0 ? in.U32() : kTypes[t % kTypeCount];
}

void* Keep(Template& t, const Bytes& value) {
  t.buffers.emplace_back(new CK_BYTE[value.size()]);
  if (!value.empty()) std::memcpy(t.buffers.back().get(), value.data(), value.size());
  return t.buffers.back().get();
}

// Shapes: 0 bytes with a one-byte length, 1 bytes with a two-byte length, 2 a four-byte word from
// the table, 3 a one-byte flag, 4 a raw four-byte word, 5 NULL with a length, 6 NULL with a length
// of 0, 7 a buffer with a length of 0.
CK_ATTRIBUTE DecodeElement(FuzzInput& in, Template& t) {
  CK_ATTRIBUTE a = {DecodeType(in), nullptr, 0};
  const uint8_t shape = in.U8();
  Bytes value;
  switch (shape % 8) {
    case 0:
      value = in.Piece8();
      break;
    case 1:
      value = in.Take(in.U16() % kMaxValue);
      break;
    case 2: {
      const CK_ULONG w = kWords[in.U8() % kWordCount];
      value.resize(sizeof w);
      std::memcpy(value.data(), &w, sizeof w);
      break;
    }
    case 3:
      value.push_back(in.U8() & 1);
      break;
    case 4: {
      const CK_ULONG w = in.U32();
      value.resize(sizeof w);
      std::memcpy(value.data(), &w, sizeof w);
      break;
    }
    case 5:
      a.ulValueLen = in.U32();
      return a;
    case 6:
      return a;
    default:
      a.pValue = Keep(t, value);
      return a;
  }
  // Objects stay in the session: a token flag of any length reads as false.
  if (a.type == CKA_TOKEN) std::fill(value.begin(), value.end(), 0);
  a.ulValueLen = static_cast<CK_ULONG>(value.size());
  a.pValue = value.empty() ? nullptr : Keep(t, value);
  return a;
}

Template DecodeTemplate(FuzzInput& in) {
  Template t;
  const CK_ULONG count = in.U8() % (kMaxCount + 1);
  for (CK_ULONG i = 0; i < count && !in.Empty(); ++i) t.attrs.push_back(DecodeElement(in, t));
  return t;
}

// ---- Reading ------------------------------------------------------------------------------------

// One attribute read by the caller-buffer rules; an empty result when the object does not give it.
// The value read with a buffer of exactly the length reported.
struct Reading {
  CK_RV rv;
  bool present;
  Bytes value;
  bool operator==(const Reading& o) const { return rv == o.rv && present == o.present && value == o.value; }
};

Reading ReadOne(IObject* pObject, CK_ATTRIBUTE_TYPE type) {
  const CK_ULONG one = 1;
  CK_ATTRIBUTE probe = {type, nullptr, 0};
  const CK_RV rvLen = pObject->GetAttributeValue(&probe, &one);
  if (rvLen != CKR_OK || probe.ulValueLen == CK_UNAVAILABLE_INFORMATION) return {rvLen, false, {}};
  // The length reported fits a buffer of exactly that size (guarded against absurd lengths).
  FUZZ_CHECK(probe.ulValueLen <= (1u << 20));
  const CK_ULONG len = probe.ulValueLen;
  std::unique_ptr<CK_BYTE[]> buf(new CK_BYTE[len ? len : 1]);
  CK_ATTRIBUTE exact = {type, len ? buf.get() : nullptr, len};
  if (len == 0) return {CKR_OK, true, {}};
  FUZZ_CHECK(pObject->GetAttributeValue(&exact, &one) == CKR_OK);
  FUZZ_CHECK(exact.ulValueLen == len);
  Reading r{CKR_OK, true, Bytes(buf.get(), buf.get() + len)};
  // One byte short: too small, and no length.
  std::unique_ptr<CK_BYTE[]> shortBuf(new CK_BYTE[len - 1 ? len - 1 : 1]);
  CK_ATTRIBUTE tooShort = {type, shortBuf.get(), len - 1};
  FUZZ_CHECK(pObject->GetAttributeValue(&tooShort, &one) == CKR_BUFFER_TOO_SMALL);
  FUZZ_CHECK(tooShort.ulValueLen == CK_UNAVAILABLE_INFORMATION);
  return r;
}

std::map<CK_ATTRIBUTE_TYPE, Reading> Snapshot(IObject* pObject) {
  std::map<CK_ATTRIBUTE_TYPE, Reading> s;
  for (CK_ATTRIBUTE_TYPE type : kTypes) s[type] = ReadOne(pObject, type);
  return s;
}

// A read of a decoded query: buffers of the capacities the input asks for (exactly that large, on
// the heap) or NULL values with any length. No length may exceed its buffer.
void ReadQuery(IObject* pObject, FuzzInput& in) {
  const CK_ULONG count = in.U8() % (kMaxCount + 1);
  std::vector<CK_ATTRIBUTE> query;
  std::vector<std::unique_ptr<CK_BYTE[]>> buffers;
  std::vector<CK_ULONG> capacity;
  for (CK_ULONG i = 0; i < count; ++i) {
    CK_ATTRIBUTE a = {DecodeType(in), nullptr, 0};
    const uint16_t cap = in.U16();
    if (cap & 0x8000) {
      a.ulValueLen = cap & 0x4000 ? 0xFFFFFFFF : cap & 0x3FFF;  // a NULL value with any length
      capacity.push_back(0);
    } else {
      const CK_ULONG n = cap % kMaxValue;
      buffers.emplace_back(new CK_BYTE[n ? n : 1]);
      a.pValue = n ? buffers.back().get() : nullptr;
      a.ulValueLen = n;
      capacity.push_back(n);
    }
    query.push_back(a);
  }
  const CK_RV rv = pObject->GetAttributeValue(query.empty() ? nullptr : query.data(), &count);
  if (count == 0) FUZZ_CHECK(rv == CKR_ARGUMENTS_BAD);
  for (CK_ULONG i = 0; i < count; ++i) {
    const CK_ATTRIBUTE& a = query[i];
    if (a.pValue != nullptr) FUZZ_CHECK(a.ulValueLen == CK_UNAVAILABLE_INFORMATION || a.ulValueLen <= capacity[i]);
  }
}

// ---- The objects ----------------------------------------------------------------------------------

// The owner device, over a simulated card in this process: a session secret key binds to the card's
// serial and session-key cache and takes its generated bytes from the card's random source.
devtest::TestDevice& Device() {
  static devtest::CardFixture* card = new devtest::CardFixture();
  return *card->device;
}

// What a session object may send its card: the serial read, random bytes, and the release of the
// card's volatile session keys when a process first binds to its session-key cache. Nothing that
// writes a file or a key of the card.
bool SessionCommand(const devtest::Bytes& apdu) {
  if (apdu.size() < 4) return false;
  const uint16_t head = static_cast<uint16_t>(apdu[0] << 8 | apdu[1]);
  return head == 0x8032 || head == 0x0084 || head == 0x80A0;
}

void CheckSession(IObject* pObject) {
  CStorage* pStorage = dynamic_cast<CStorage*>(pObject);
  if (pStorage) FUZZ_CHECK(!pStorage->IsTokenObject());
  for (const devtest::Bytes& apdu : Device().sent) FUZZ_CHECK(SessionCommand(apdu));
}

void Delete(IObject* pObject) {
  const CK_OBJECT_HANDLE h = pObject->GetHandle();
  delete pObject;
  FUZZ_CHECK(CTokenMgr::GetInstance()->GetObject(h) == nullptr);
}

CK_RV FirstFill(IObject* pObject, uint8_t how, Template& t) {
  const CK_ULONG n = t.Count();
  QPD310::CObject* pBase = dynamic_cast<QPD310::CObject*>(pObject);
  switch (how % 6) {
    case 0:
      return pObject->Create(t.Data(), &n);
    case 1:
      return pObject->Generate(t.Data(), &n);
    case 2:
      return pObject->CreateWithoutValue(t.Data(), &n);
    default:
      // The system's own templates, with the vendor attributes allowed.
      FUZZ_CHECK(pBase != nullptr);
      return pBase->FillFromInternalTemplate(how % 6 == 3   ? SAFE_OBJ_ATTR_CREATE
                                             : how % 6 == 4 ? SAFE_OBJ_ATTR_GENERATE
                                                            : SAFE_OBJ_ATTR_NOVALUE,
                                             t.Data(), &n);
  }
}

void Operate(IObject* pObject, FuzzInput& in, int depth);

void CopyObject(IObject* pObject, FuzzInput& in, int depth) {
  Template t = DecodeTemplate(in);
  const CK_ULONG n = t.Count();
  const auto before = Snapshot(pObject);
  IObject* pCopy = reinterpret_cast<IObject*>(&pCopy);  // a stale pointer must be cleared
  const CK_RV rv = pObject->Copy(t.Data(), &n, &pCopy);
  FUZZ_CHECK(Snapshot(pObject) == before);
  if (rv != CKR_OK) {
    FUZZ_CHECK(pCopy == nullptr);
    return;
  }
  FUZZ_CHECK(pCopy != nullptr && pCopy != pObject && pCopy->GetHandle() != pObject->GetHandle());
  CheckSession(pCopy);
  // The copy is a clone with the template applied: every attribute the template does not name reads
  // as it does on the object copied, but for the card file, which a copy never shares.
  const auto copied = Snapshot(pCopy);
  for (const auto& entry : before) {
    const bool named =
        std::any_of(t.attrs.begin(), t.attrs.end(), [&](const CK_ATTRIBUTE& a) { return a.type == entry.first; });
    if (!named && entry.first != CKA_CV_OBJECT_FID) FUZZ_CHECK(copied.at(entry.first) == entry.second);
  }
  if (depth < 2) Operate(pCopy, in, depth + 1);
  Delete(pCopy);
}

void Operate(IObject* pObject, FuzzInput& in, int depth) {
  QPD310::CObject* pBase = dynamic_cast<QPD310::CObject*>(pObject);
  for (int i = 0; i < kMaxOperations && !in.Empty(); ++i) {
    const uint8_t op = in.U8();
    switch (op % 7) {
      case 0: {
        Template t = DecodeTemplate(in);
        const CK_ULONG n = t.Count();
        pObject->SetAttributeValue(t.Data(), &n);
        break;
      }
      case 1: {
        Template t = DecodeTemplate(in);
        const CK_ULONG n = t.Count();
        if (pBase) pBase->FillFromInternalTemplate(SAFE_OBJ_ATTR_SET, t.Data(), &n);
        break;
      }
      case 2:
        ReadQuery(pObject, in);
        break;
      case 3: {
        const CK_ATTRIBUTE_TYPE type = DecodeType(in);
        FUZZ_CHECK(ReadOne(pObject, type) == ReadOne(pObject, type));
        break;
      }
      case 4: {
        Template t = DecodeTemplate(in);
        const CK_ULONG n = t.Count();
        const bool match = pObject->Match(t.Data(), &n);
        if (n == 0) FUZZ_CHECK(match);
        FUZZ_CHECK(pObject->Match(t.Data(), &n) == match);
        break;
      }
      case 5:
        CopyObject(pObject, in, depth);
        break;
      default: {
        CK_ULONG size = 0;
        pObject->GetObjectSize(&size);
        break;
      }
    }
    CheckSession(pObject);
  }
}

void DriveObject(FuzzInput& in) {
  const uint8_t how = in.U8();
  Template t = DecodeTemplate(in);
  CK_ULONG n = t.Count();
  IObject* pObject = reinterpret_cast<IObject*>(&n);  // a stale pointer must be cleared
  const CK_RV rv = IObject::CreateIObject(&Device(), t.Data(), &n, &pObject);
  if (rv != CKR_OK) {
    FUZZ_CHECK(pObject == nullptr);
    return;
  }
  FUZZ_CHECK(pObject != nullptr && pObject->GetHandle() != 0);
  FUZZ_CHECK(CTokenMgr::GetInstance()->GetObject(pObject->GetHandle()) == pObject);
  const CK_RV rvFill = FirstFill(pObject, how, t);
  CheckSession(pObject);
  if (rvFill == CKR_OK) Operate(pObject, in, 0);
  Delete(pObject);
}

// ---- The attribute map ----------------------------------------------------------------------------

bool HasValue(const CK_ATTRIBUTE& a) { return a.pValue != nullptr && a.ulValueLen > 0; }

void DriveMap(FuzzInput& in) {
  Template t = DecodeTemplate(in);
  CAttributeMap map;
  const CK_RV rv = map.Insert(t.Data(), t.Count());
  // The model: the distinct types before the first failure, with their values.
  std::map<CK_ATTRIBUTE_TYPE, Bytes> model;
  CK_RV expected = t.Count() != 0 && t.Data() == nullptr ? CKR_ARGUMENTS_BAD : CKR_OK;
  for (const CK_ATTRIBUTE& a : t.attrs) {
    if (!IsValidAttributeType(&a)) {
      expected = CKR_ATTRIBUTE_TYPE_INVALID;
      break;
    }
    if (model.count(a.type)) {
      expected = CKR_TEMPLATE_INCONSISTENT;
      break;
    }
    const CK_BYTE* pb = static_cast<const CK_BYTE*>(a.pValue);
    model[a.type] = HasValue(a) ? Bytes(pb, pb + a.ulValueLen) : Bytes();
  }
  FUZZ_CHECK(rv == expected);

  for (int i = 0; i < kMaxOperations && !in.Empty(); ++i) {
    const uint8_t op = in.U8();
    const CK_ATTRIBUTE_TYPE type = DecodeType(in);
    switch (op % 5) {
      case 0: {  // replace or insert one attribute
        Template one;
        CK_ATTRIBUTE a = DecodeElement(in, one);
        a.type = type;
        const CK_RV rvSet = map.SetAttr(&a);
        if (rvSet == CKR_OK) {
          const CK_BYTE* pb = static_cast<const CK_BYTE*>(a.pValue);
          model[type] = HasValue(a) ? Bytes(pb, pb + a.ulValueLen) : Bytes();
        } else {
          FUZZ_CHECK(rvSet == CKR_ATTRIBUTE_TYPE_INVALID && !IsValidAttributeType(&a));
        }
        break;
      }
      case 1: {  // add when absent
        Template one;
        const CK_ATTRIBUTE a = DecodeElement(in, one);
        const CK_RV rvSet = map.SetIfAbsent(&type, a.pValue, &a.ulValueLen);
        CK_ATTRIBUTE typed = {type, nullptr, 0};
        if (rvSet == CKR_OK && !model.count(type)) {
          const CK_BYTE* pb = static_cast<const CK_BYTE*>(a.pValue);
          model[type] = HasValue(a) ? Bytes(pb, pb + a.ulValueLen) : Bytes();
        } else if (rvSet != CKR_OK) {
          FUZZ_CHECK(rvSet == CKR_ATTRIBUTE_TYPE_INVALID && !IsValidAttributeType(&typed));
        }
        break;
      }
      case 2: {  // a value zero-extended into a buffer of any size
        const CK_ULONG cap = in.U16() % kMaxValue;
        std::unique_ptr<CK_BYTE[]> buf(new CK_BYTE[cap ? cap : 1]);
        const CK_RV rvGet = map.GetValue(&type, cap ? buf.get() : nullptr, cap);
        auto it = model.find(type);
        if (it == model.end()) {
          FUZZ_CHECK(rvGet == CKR_OK);
        } else if (it->second.empty()) {
          FUZZ_CHECK(rvGet == CKR_ATTRIBUTE_VALUE_INVALID);
        } else if (cap < it->second.size()) {
          FUZZ_CHECK(rvGet == CKR_BUFFER_TOO_SMALL);
        } else {
          FUZZ_CHECK(rvGet == CKR_OK);
          FUZZ_CHECK(std::memcmp(buf.get(), it->second.data(), it->second.size()) == 0);
          for (CK_ULONG k = static_cast<CK_ULONG>(it->second.size()); k < cap; ++k) FUZZ_CHECK(buf[k] == 0);
        }
        break;
      }
      case 3: {  // one value handed out
        CK_ATTRIBUTE a = {type, AllocAttrValue(in.U8()), 0};
        const CK_RV rvGet = map.GetAttr(&a);
        auto it = model.find(type);
        FUZZ_CHECK(map.Find(&type) == (it == model.end() ? CKR_ATTRIBUTE_TYPE_INVALID : CKR_OK));
        if (it == model.end()) {
          FUZZ_CHECK(rvGet == CKR_ATTRIBUTE_TYPE_INVALID);
        } else {
          FUZZ_CHECK(rvGet == CKR_OK && a.ulValueLen == it->second.size());
          if (!it->second.empty()) FUZZ_CHECK(std::memcmp(a.pValue, it->second.data(), a.ulValueLen) == 0);
        }
        FreeAttrValue(a.pValue);
        break;
      }
      default: {  // the whole map as a template, into a count the input picks
        CK_ULONG want = 0;
        FUZZ_CHECK(map.GetTemplate(nullptr, &want) == CKR_OK && want == model.size());
        const CK_ULONG asked = in.U8() % (kMaxCount + 4);
        CK_ULONG count = asked;
        CK_ATTRIBUTE* pOut = nullptr;
        FUZZ_CHECK(AllocTemplate(&pOut, &count) == CKR_OK);
        for (CK_ULONG k = 0; k < count; ++k) pOut[k].pValue = AllocAttrValue(k % 3);  // old buffers to release
        const CK_RV rvTmpl = map.GetTemplate(pOut, &count);
        if (asked == 0) {
          // A count of 0 asks for the number of entries.
          FUZZ_CHECK(rvTmpl == CKR_OK && count == model.size());
          count = 0;
        } else if (asked < model.size()) {
          FUZZ_CHECK(rvTmpl == CKR_BUFFER_TOO_SMALL && count == asked);
        } else {
          FUZZ_CHECK(rvTmpl == CKR_OK);
          auto it = model.begin();
          for (CK_ULONG k = 0; k < count; ++k, ++it) {
            while (it != model.end() && it->second.empty()) ++it;
            FUZZ_CHECK(it != model.end() && pOut[k].type == it->first);
            FUZZ_CHECK(Bytes(static_cast<CK_BYTE*>(pOut[k].pValue),
                             static_cast<CK_BYTE*>(pOut[k].pValue) + pOut[k].ulValueLen) == it->second);
          }
          while (it != model.end() && it->second.empty()) ++it;
          FUZZ_CHECK(it == model.end());
        }
        FreeTemplate(pOut, &count);
        break;
      }
    }
    FUZZ_CHECK(map.GetCount() == model.size());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  FuzzInput input(bytes, size);
  Device().sent.clear();
  if (input.U8() & 0x80)
    DriveMap(input);
  else
    DriveObject(input);
  return 0;
}

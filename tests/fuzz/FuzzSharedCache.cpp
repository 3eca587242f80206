// The record caches and the shared blocks live in shared memory that any process of the user may
// write. The input first writes what a hostile or broken process would leave there (through a
// view of its own, as another process would), then drives the operations of this process over it.
// Outputs go to heap buffers of exactly the field's size. A value that was set is read back alike
// at once, by key and by the offset Find gives, so that no record is lost to a damaged neighbour.
//
// Input: target (0-3 a cache kind, 4 the slot-information block, 5 the object-change block), the
// hostile contents, then operations until the input ends.
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "CVCache/CPKCSObjectChangeEventShareMemory.h"
#include "CVCache/CSlotInfoShareMemory.h"
#include "CVCache/CacheData.h"
#include "CVCache/CacheSessionKey.h"
#include "CVCache/ICache.h"
#include "CVPlatform/WinBase.h"
#include "FuzzInput.h"

using fuzz::Bytes;
using fuzz::FuzzInput;

namespace {

constexpr size_t kMaxOperations = 64;

// A read-write view of an existing mapping, outside the classes under test.
uint8_t* MapExisting(const char* name, uint32_t size) {
  HANDLE h = OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, name);
  FUZZ_CHECK(h != nullptr);
  void* view = MapViewOfFile(h, FILE_MAP_ALL_ACCESS, 0, 0, size);
  FUZZ_CHECK(view != nullptr);
  return static_cast<uint8_t*>(view);  // kept for the life of the process
}

struct Field {
  uint32_t selector;
  uint32_t size;
};

struct Kind {
  uint32_t kind;
  const char* name;
  std::vector<Field> fields;
  bool anySelector;  // the kind ignores the selector and has its one field
};

// What a caller gives room for: the size of the field the selector names; no bytes at all for a
// selector the kind does not have (nothing may be written then).
uint32_t OutputSize(const Kind& kind, uint32_t selector) {
  if (kind.anySelector) return kind.fields[0].size;
  for (const Field& f : kind.fields)
    if (f.selector == selector) return f.size;
  return 0;
}

const Kind kKinds[4] = {
    {CV_CACHE_KIND_DEV,
     CV_CACHE_NAME_DEV,
     {{CV_CACHEDEV_ALLCACHED, 4},
      {CV_CACHEDEV_CURDF, 2},
      {CV_CACHEDEV_SESSIONS, 4},
      {CV_CACHEDEV_RWSESSIONS, 4},
      {CV_CACHEDEV_RESERVED, 40},
      {CV_CACHEDEV_APPTABLE, CV_APPTABLE_LEN}},
     false},
    {CV_CACHE_KIND_PIN, CV_CACHE_NAME_PIN, {{CV_CACHEPIN_RESERVED, 17}, {CV_CACHEPIN_LOGIN, 1}}, false},
    {CV_CACHE_KIND_SESSIONKEY, CV_CACHE_NAME_SESSIONKEY, {{0, sizeof(SessionKeySlot) * CV_SESSIONKEY_SLOTS}}, true},
    {CV_CACHE_KIND_FORMATINFO, CV_CACHE_NAME_FORMATINFO, {{0, CV_FORMATINFO_LEN}}, true},
};

struct OpenCache {
  ICache* cache = nullptr;
  uint8_t* raw = nullptr;
};

OpenCache& CacheOf(size_t i) {
  static OpenCache caches[4];
  OpenCache& c = caches[i];
  if (!c.cache) {
    uint32_t kind = kKinds[i].kind;
    c.cache = ICache::CreateCache(kKinds[i].name, &kind);
    FUZZ_CHECK(c.cache != nullptr);
    c.raw = MapExisting(kKinds[i].name, CV_CACHE_MAPPING_SIZE);
  }
  return c;
}

// The hostile contents of a cache mapping: a header, then records placed at positions.
void WriteHostileCache(uint8_t* raw, FuzzInput& in) {
  std::memset(raw, 0, CV_CACHE_MAPPING_SIZE);
  const uint32_t header[2] = {in.U32(), in.U32()};
  std::memcpy(raw, header, sizeof header);
  for (uint8_t n = in.U8() % 8; n > 0; --n) {
    const uint32_t index = in.U16() % (CV_CACHE_MAX_RECORDS + 1);
    const Bytes record = in.Piece16();
    const uint64_t pos = CV_CACHE_FIRST_RECORD + uint64_t{index} * CV_CACHE_RECORD_SIZE;
    const size_t len = std::min<uint64_t>(record.size(), CV_CACHE_MAPPING_SIZE - pos);
    if (len) std::memcpy(raw + pos, record.data(), len);
  }
}

void CacheOperations(const Kind& kind, ICache* cache, FuzzInput& in) {
  for (size_t n = 0; n < kMaxOperations && !in.Empty(); ++n) {
    const uint8_t op = in.U8();
    Bytes key = in.Piece8();
    uint32_t keyLen = static_cast<uint32_t>(key.size());
    key.push_back(0);
    const char* pKey = reinterpret_cast<const char*>(key.data());
    const Field& field = kind.fields[(op >> 4) % kind.fields.size()];
    uint32_t fieldSelector = field.selector;
    uint32_t selector = op & 0x80 ? in.U8() : field.selector;  // now and then a selector of any value
    std::unique_ptr<uint8_t[]> out(new uint8_t[OutputSize(kind, selector)]);
    switch (op % 8) {
      case 0:
        cache->Get(pKey, &keyLen, out.get(), &selector);
        break;
      case 1: {
        Bytes value = in.Piece8();
        value.resize(field.size, 0x5A);
        std::unique_ptr<uint8_t[]> back(new uint8_t[field.size]);
        if (cache->Set(pKey, &keyLen, value.data(), &fieldSelector) != CVR_OK) break;
        // What was just written reads back alike, by key and at the offset Find gives.
        FUZZ_CHECK(cache->Get(pKey, &keyLen, back.get(), &fieldSelector) == CVR_OK);
        FUZZ_CHECK(std::memcmp(back.get(), value.data(), field.size) == 0);
        uint32_t offset = 0;
        FUZZ_CHECK(cache->Find(pKey, keyLen, &offset));
        const CVRV rv = cache->GetAt(offset, pKey, keyLen, back.get(), &fieldSelector);
        if (rv == CVR_OK) FUZZ_CHECK(std::memcmp(back.get(), value.data(), field.size) == 0);
        break;
      }
      case 2:
        cache->Delete(pKey, &keyLen);
        break;
      case 3: {
        uint32_t offset = 0;
        if (!cache->Find(pKey, keyLen, &offset)) FUZZ_CHECK(offset == CV_CACHE_NO_OFFSET);
        break;
      }
      case 4: {
        // An offset kept from earlier, or any value.
        uint32_t offset = in.U32();
        if (op & 0x40) cache->Find(pKey, keyLen, &offset);
        cache->GetAt(offset, pKey, keyLen, out.get(), &selector);
        break;
      }
      case 5: {
        uint32_t offset = in.U32();
        if (op & 0x40) cache->Find(pKey, keyLen, &offset);
        const uint32_t values[4] = {in.U32(), in.U32(), in.U32(), in.U32()};
        cache->UpdateAt(offset, pKey, keyLen, in.U8() % 5, values, in.U8(), in.U8(), in.U8() % 5);
        break;
      }
      case 6:
        if (cache->Lock() == CVR_OK) {
          cache->Get(pKey, &keyLen, out.get(), &selector);
          cache->Unlock();
        }
        break;
      default:
        if (op & 0x40) cache->Clear();
        break;
    }
  }
}

// A text from the input, terminated.
std::string Text(FuzzInput& in) {
  const Bytes b = in.Piece8();
  return std::string(b.begin(), b.end()).c_str();
}

void SlotInfoOperations(CSlotInfoShareMemory& block, FuzzInput& in) {
  for (size_t n = 0; n < kMaxOperations && !in.Empty(); ++n) {
    const uint8_t op = in.U8();
    uint32_t id = 0;
    switch (op % 10) {
      case 0:
        block.FindSlotByDevName(Text(in).c_str(), &id);
        break;
      case 1:
        block.FindSlotByDescription(Text(in).c_str(), &id);
        break;
      case 2:
        block.AddSlot(Text(in).c_str());
        break;
      case 3: {
        std::vector<std::string> names;
        for (uint8_t k = in.U8() % 14; k > 0; --k) names.push_back(Text(in));
        block.InitSlots(names);
        break;
      }
      case 4: {
        std::vector<uint32_t> ids;
        block.GetSlotList(ids);
        for (size_t k = 0; k < ids.size(); ++k) {
          FUZZ_CHECK(ids[k] >= 1 && ids[k] <= CV_SLOT_COUNT);
          if (k) FUZZ_CHECK(ids[k - 1] < ids[k]);
        }
        break;
      }
      case 5: {
        std::unique_ptr<SLOT_INFO> info(new SLOT_INFO);
        if (block.GetSlotInfo(in.U8() % (CV_SLOT_COUNT + 2), info.get())) {
          FUZZ_CHECK(memchr(info->szDevName, 0, sizeof info->szDevName) != nullptr);
          FUZZ_CHECK(memchr(info->szLabel, 0, sizeof info->szLabel) != nullptr);
          FUZZ_CHECK(memchr(info->szSerial, 0, sizeof info->szSerial) != nullptr);
        }
        break;
      }
      case 6: {
        std::vector<std::string> names, descriptions;
        block.GetDevNameList(names);
        block.GetSlotDescriptionList(descriptions);
        for (const auto& s : names) FUZZ_CHECK(s.size() < CV_SLOT_DEVNAME_LEN);
        break;
      }
      case 7:
        block.RemoveSlot(in.U8() % (CV_SLOT_COUNT + 2));
        break;
      case 8:
        if (block.GetFirstFreeSlot(&id)) FUZZ_CHECK(id >= 1 && id <= CV_SLOT_COUNT);
        break;
      default:
        block.IsSlotInUse(in.U8() % (CV_SLOT_COUNT + 2));
        block.IsInitialized();
        break;
    }
  }
}

void ObjectChangeOperations(CPKCSObjectChangeEventShareMemory& block, FuzzInput& in) {
  for (size_t n = 0; n < kMaxOperations && !in.Empty(); ++n) {
    const uint8_t op = in.U8();
    const std::string serial = Text(in);
    uint32_t stamp = 0;
    switch (op % 4) {
      case 0:
        block.SetChangeStamp(serial.c_str(), in.U32());
        break;
      case 1:
        block.GetChangeStamp(serial.c_str(), &stamp);
        break;
      case 2:
        block.HasEntry(serial.c_str());
        break;
      default:
        block.RemoveEntry(serial.c_str());
        break;
    }
  }
}

// The hostile contents of a block: its bytes from the input, zeros after.
void WriteHostileBlock(uint8_t* raw, uint32_t size, FuzzInput& in) {
  std::memset(raw, 0, size);
  const Bytes b = in.Take(in.U16() % (size + 1));
  if (!b.empty()) std::memcpy(raw, b.data(), b.size());
}

template <class Block>
struct OpenBlock {
  Block block;
  uint8_t* raw = nullptr;
  OpenBlock() {
    FUZZ_CHECK(block.Create());
    raw = MapExisting(block.GetName(), block.GetSize());
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  FuzzInput in(bytes, size);
  const uint8_t target = in.U8() % 6;
  if (target < 4) {
    OpenCache& c = CacheOf(target);
    WriteHostileCache(c.raw, in);
    CacheOperations(kKinds[target], c.cache, in);
  } else if (target == 4) {
    static OpenBlock<CSlotInfoShareMemory> slots;
    WriteHostileBlock(slots.raw, slots.block.GetSize(), in);
    SlotInfoOperations(slots.block, in);
  } else {
    static OpenBlock<CPKCSObjectChangeEventShareMemory> changes;
    WriteHostileBlock(changes.raw, changes.block.GetSize(), in);
    ObjectChangeOperations(changes.block, in);
  }
  return 0;
}

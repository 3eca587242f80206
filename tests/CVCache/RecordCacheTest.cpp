/*
 * Checks the record cache of the device, format-info and session-key kinds, both through ICache
 * and in the raw bytes of the mapping. A mapping is an 8-byte header (position count, record size)
 * followed by positions of 545 bytes: 32 for the key, 1 for its length, 512 for data. A key length
 * of 0 marks a free position. Callers reach a record either by key, with Set, Get and Delete, or
 * by an offset kept from Find, with GetAt and UpdateAt, which compare the key again because the
 * position may have changed hands. The fixtures clear their cache first, since the mappings are
 * shared and can hold earlier records.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "CVCache/CacheData.h"
#include "CVCache/CacheSessionKey.h"
#include "CVCache/ICache.h"
#include "CacheTestSupport.h"

using cachetest::RawView;

namespace {

struct CacheDeleter {
  void operator()(ICache* p) const {
    if (p) p->Release();
  }
};
using CachePtr = std::unique_ptr<ICache, CacheDeleter>;

// CreateCache takes the kind by pointer, so the argument is copied to a local. A refused kind or
// name gives an empty pointer.
CachePtr MakeCache(uint32_t kind, const char* name) {
  uint32_t k = kind;
  return CachePtr(ICache::CreateCache(name, &k));
}

// This key is the first half of the 32-character one below, so a comparison that ignored the
// stored length would confuse the two.
const char kSerial16[] = "0123456789ABCDEF";
const char kSerial32[] = "0123456789ABCDEF0123456789ABCDEF";

// Reads the first header field. It counts positions handed out, including freed ones, and not the
// live records.
uint32_t HeaderCount(const uint8_t* view) {
  uint32_t count = 0;
  std::memcpy(&count, view, 4);
  return count;
}

class DevCacheTest : public testing::Test {
 protected:
  void SetUp() override {
    m_cache = MakeCache(CV_CACHE_KIND_DEV, CV_CACHE_NAME_DEV);
    ASSERT_NE(m_cache, nullptr);
    ASSERT_EQ(m_cache->Clear(), 0u);
  }
  // For four-byte fields only. The key length is taken from the string, so keys given here cannot
  // contain a zero byte.
  CVRV SetU32(const char* key, uint32_t field, uint32_t value) {
    uint32_t len = static_cast<uint32_t>(std::strlen(key));
    return m_cache->Set(key, &len, &value, &field);
  }
  // The field must be at most four bytes wide, because Get writes straight into the caller's
  // uint32_t.
  CVRV GetU32(const char* key, uint32_t field, uint32_t* value) {
    uint32_t len = static_cast<uint32_t>(std::strlen(key));
    return m_cache->Get(key, &len, value, &field);
  }
  CachePtr m_cache;
};

TEST(CacheFactory, KindsOneToFourOnly) {
  // The values just outside the range 1 to 4, and the largest one.
  for (uint32_t kind : {0u, 5u, 0xFFFFFFFFu}) EXPECT_EQ(MakeCache(kind, CV_CACHE_NAME_DEV), nullptr) << kind;
  EXPECT_EQ(ICache::CreateCache(CV_CACHE_NAME_DEV, nullptr), nullptr);
  EXPECT_EQ(MakeCache(CV_CACHE_KIND_DEV, nullptr), nullptr);
  EXPECT_EQ(MakeCache(CV_CACHE_KIND_DEV, std::string(300, 'N').c_str()), nullptr);
  EXPECT_NE(MakeCache(CV_CACHE_KIND_PIN, CV_CACHE_NAME_PIN), nullptr);
  EXPECT_NE(MakeCache(CV_CACHE_KIND_SESSIONKEY, CV_CACHE_NAME_SESSIONKEY), nullptr);
  EXPECT_NE(MakeCache(CV_CACHE_KIND_FORMATINFO, CV_CACHE_NAME_FORMATINFO), nullptr);
}

TEST_F(DevCacheTest, FieldsAreWrittenAtTheirOffsetsAndASecondSetKeepsTheOthers) {
  ASSERT_EQ(SetU32(kSerial16, CV_CACHEDEV_SESSIONS, 3), 0u);
  ASSERT_EQ(SetU32(kSerial16, CV_CACHEDEV_RWSESSIONS, 1), 0u);
  // The current DF is a two-byte field and is therefore set directly instead of through SetU32.
  uint16_t df = 0x4F02;
  uint32_t len = 16, field = CV_CACHEDEV_CURDF;
  ASSERT_EQ(m_cache->Set(kSerial16, &len, &df, &field), 0u);
  uint8_t table[176];
  for (int i = 0; i < 176; ++i) table[i] = static_cast<uint8_t>(i);
  field = CV_CACHEDEV_APPTABLE;
  ASSERT_EQ(m_cache->Set(kSerial16, &len, table, &field), 0u);
  // The second write of this field: the 3 from above must become 4 while the fields set in between
  // stay.
  ASSERT_EQ(SetU32(kSerial16, CV_CACHEDEV_SESSIONS, 4), 0u);

  uint32_t value = 0;
  EXPECT_EQ(GetU32(kSerial16, CV_CACHEDEV_SESSIONS, &value), 0u);
  EXPECT_EQ(value, 4u);
  EXPECT_EQ(GetU32(kSerial16, CV_CACHEDEV_RWSESSIONS, &value), 0u);
  EXPECT_EQ(value, 1u);

  RawView raw(CV_CACHE_NAME_DEV, CV_CACHE_MAPPING_SIZE);
  const uint8_t* p = raw.data();
  EXPECT_EQ(HeaderCount(p), 1u);
  uint32_t u = 0;
  std::memcpy(&u, p + 4, 4);
  // 32 key bytes, 1 length byte and 512 data bytes make 545.
  EXPECT_EQ(u, 545u);
  EXPECT_EQ(std::memcmp(p + 8, kSerial16, 16), 0);
  EXPECT_EQ(p[8 + 16], 0);  // the rest of the key is zero
  EXPECT_EQ(p[8 + 32], 16);
  // Data starts after the 33 bytes of key and length. Within it the current DF lies at 4, the
  // session counts at 8 and 12, and the table at 56.
  const uint8_t* data = p + 8 + 33;
  std::memcpy(&u, data + 8, 4);
  EXPECT_EQ(u, 4u);
  std::memcpy(&u, data + 12, 4);
  EXPECT_EQ(u, 1u);
  uint16_t w = 0;
  std::memcpy(&w, data + 4, 2);
  EXPECT_EQ(w, 0x4F02);
  EXPECT_EQ(std::memcmp(data + 56, table, 176), 0);
  // The table covers bytes 56 to 231, so from 232 on nothing may have been written.
  for (int i = 232; i < 512; ++i) ASSERT_EQ(data[i], 0) << i;
}

TEST_F(DevCacheTest, ArgumentsAndMissingRecords) {
  // Field 14 does not exist for this kind, and 33 is one more than the key field holds.
  uint32_t value = 0, len = 16, zero = 0, field = CV_CACHEDEV_SESSIONS, badField = 14, len33 = 33;
  std::string key33(33, 'K');
  EXPECT_EQ(GetU32(kSerial16, CV_CACHEDEV_SESSIONS, &value), CVR_INVALID_PARAMETER);  // no record
  EXPECT_EQ(m_cache->Set(nullptr, &len, &value, &field), CVR_INVALID_PARAMETER);
  EXPECT_EQ(m_cache->Set(kSerial16, nullptr, &value, &field), CVR_INVALID_PARAMETER);
  EXPECT_EQ(m_cache->Set(kSerial16, &zero, &value, &field), CVR_INVALID_PARAMETER);
  EXPECT_EQ(m_cache->Set(kSerial16, &len, nullptr, &field), CVR_INVALID_PARAMETER);
  EXPECT_EQ(m_cache->Set(kSerial16, &len, &value, &badField), CVR_INVALID_PARAMETER);
  EXPECT_EQ(m_cache->Set(kSerial16, &len, &value, nullptr), CVR_INVALID_PARAMETER);
  EXPECT_EQ(m_cache->Set(key33.c_str(), &len33, &value, &field), CVR_INVALID_PARAMETER);
  EXPECT_EQ(m_cache->Get(kSerial16, &len, nullptr, &field), CVR_INVALID_PARAMETER);
  EXPECT_EQ(m_cache->Get(kSerial16, &len, &value, &badField), CVR_INVALID_PARAMETER);
  uint32_t offset = 0;
  EXPECT_FALSE(m_cache->Find(kSerial16, 16, &offset));
  // A miss overwrites the offset with the no-offset value, so a caller cannot go on with an old
  // one by mistake.
  EXPECT_EQ(offset, CV_CACHE_NO_OFFSET);
  EXPECT_FALSE(m_cache->Find(nullptr, 16, &offset));
  EXPECT_FALSE(m_cache->Find(kSerial16, 0, &offset));
  EXPECT_FALSE(m_cache->Delete(kSerial16, &len));
  const uint32_t values[4] = {0, 0, 0, 0};
  // Updating in place belongs to the session-key kind; the device kind refuses it whatever the
  // other arguments are.
  EXPECT_EQ(m_cache->UpdateAt(8, kSerial16, 16, 3, values, 0, 0, 0), CVR_NOT_SUPPORTED);
}

TEST_F(DevCacheTest, KeysThatDifferOnlyInLengthNeverMatch) {
  // The longer key goes in first, so the search for the shorter one meets a record that begins
  // with the same 16 characters.
  ASSERT_EQ(SetU32(kSerial32, CV_CACHEDEV_SESSIONS, 32), 0u);
  uint32_t value = 0;
  EXPECT_EQ(GetU32(kSerial16, CV_CACHEDEV_SESSIONS, &value), CVR_INVALID_PARAMETER);
  ASSERT_EQ(SetU32(kSerial16, CV_CACHEDEV_SESSIONS, 16), 0u);
  EXPECT_EQ(GetU32(kSerial32, CV_CACHEDEV_SESSIONS, &value), 0u);
  EXPECT_EQ(value, 32u);
  EXPECT_EQ(GetU32(kSerial16, CV_CACHEDEV_SESSIONS, &value), 0u);
  EXPECT_EQ(value, 16u);
  uint32_t off16 = 0, off32 = 0;
  EXPECT_TRUE(m_cache->Find(kSerial16, 16, &off16));
  EXPECT_TRUE(m_cache->Find(kSerial32, 32, &off32));
  EXPECT_EQ(off32, 8u);
  // The second position: 8 + 545 = 553.
  EXPECT_EQ(off16, 8u + 545u);
}

TEST_F(DevCacheTest, DeleteFreesThePositionForTheNextKeyAndClearResetsTheCount) {
  ASSERT_EQ(SetU32("SERIAL-A00000000", CV_CACHEDEV_SESSIONS, 1), 0u);
  ASSERT_EQ(SetU32("SERIAL-B00000000", CV_CACHEDEV_SESSIONS, 2), 0u);
  ASSERT_EQ(SetU32("SERIAL-C00000000", CV_CACHEDEV_SESSIONS, 3), 0u);
  uint32_t len = 16, offset = 0;
  EXPECT_TRUE(m_cache->Delete("SERIAL-A00000000", &len));
  // Deleting reports whether there was a record, so the second call gives false.
  EXPECT_FALSE(m_cache->Delete("SERIAL-A00000000", &len));
  RawView raw(CV_CACHE_NAME_DEV, CV_CACHE_MAPPING_SIZE);
  CACHERECORD zero = {};
  // The whole record is zeroed, key and data included, not just its length byte.
  EXPECT_EQ(std::memcmp(raw.data() + 8, &zero, 545), 0);
  // Another field than the one A had set, so that the read below would show A's 1 if it had
  // survived.
  ASSERT_EQ(SetU32("SERIAL-D00000000", CV_CACHEDEV_RWSESSIONS, 4), 0u);
  EXPECT_TRUE(m_cache->Find("SERIAL-D00000000", 16, &offset));
  EXPECT_EQ(offset, 8u);
  uint32_t value = 99;
  EXPECT_EQ(GetU32("SERIAL-D00000000", CV_CACHEDEV_SESSIONS, &value), 0u);
  EXPECT_EQ(value, 0u);  // nothing of the deleted record survives
  // Still 3: deleting left the count alone, and D moved into the freed position instead of adding
  // a fourth.
  EXPECT_EQ(HeaderCount(raw.data()), 3u);

  ASSERT_EQ(m_cache->Clear(), 0u);
  EXPECT_EQ(HeaderCount(raw.data()), 0u);
  // Before Clear this key lay in position 2, at 8 + 2 * 545 = 1098. With the count at 0 that old
  // record is no longer found, and the key starts again at position 0.
  ASSERT_EQ(SetU32("SERIAL-C00000000", CV_CACHEDEV_SESSIONS, 3), 0u);
  EXPECT_TRUE(m_cache->Find("SERIAL-C00000000", 16, &offset));
  EXPECT_EQ(offset, 8u);
}

TEST_F(DevCacheTest, GetAtIsGatedByTheAllCachedFieldAndChecksTheKey) {
  ASSERT_EQ(SetU32(kSerial16, CV_CACHEDEV_SESSIONS, 5), 0u);
  uint32_t offset = 0, value = 7, field = CV_CACHEDEV_SESSIONS;
  ASSERT_TRUE(m_cache->Find(kSerial16, 16, &offset));
  // Until the all-cached field is set, GetAt refuses the other fields, so a caller does not take a
  // zero that was never filled in for a real value. The all-cached field itself can be read at any
  // time.
  EXPECT_EQ(m_cache->GetAt(offset, kSerial16, 16, &value, &field), CVR_KEY_OPERATION_NOT_INITIALIZED);
  field = CV_CACHEDEV_CURDF;
  EXPECT_EQ(m_cache->GetAt(offset, kSerial16, 16, &value, &field), CVR_KEY_OPERATION_NOT_INITIALIZED);
  field = CV_CACHEDEV_ALLCACHED;
  EXPECT_EQ(m_cache->GetAt(offset, kSerial16, 16, &value, &field), 0u);
  EXPECT_EQ(value, 0u);
  ASSERT_EQ(SetU32(kSerial16, CV_CACHEDEV_ALLCACHED, 1), 0u);
  field = CV_CACHEDEV_SESSIONS;
  EXPECT_EQ(m_cache->GetAt(offset, kSerial16, 16, &value, &field), 0u);
  EXPECT_EQ(value, 5u);

  // Impossible arguments give the parameter error: an offset between two positions (9), inside the
  // header (4) or past the last position (index 1923), an unknown field, or a key that is null,
  // empty or too long. A proper position that holds another key gives the handle error. Length 15
  // belongs there too: its characters match, but the stored length is 16.
  struct Case {
    uint32_t offset;
    const char* key;
    uint32_t keyLen;
    uint32_t field;
    CVRV rv;
  } cases[] = {
      {CV_CACHE_NO_OFFSET, kSerial16, 16, CV_CACHEDEV_SESSIONS, CVR_INVALID_PARAMETER},
      {offset + 1, kSerial16, 16, CV_CACHEDEV_SESSIONS, CVR_INVALID_PARAMETER},
      {4, kSerial16, 16, CV_CACHEDEV_SESSIONS, CVR_INVALID_PARAMETER},
      {8 + 545 * 1923, kSerial16, 16, CV_CACHEDEV_SESSIONS, CVR_INVALID_PARAMETER},
      {offset, kSerial16, 16, 14, CVR_INVALID_PARAMETER},
      {offset, kSerial32, 32, CV_CACHEDEV_SESSIONS, CVR_INVALID_HANDLE},
      {offset, kSerial16, 15, CV_CACHEDEV_SESSIONS, CVR_INVALID_HANDLE},
      {offset, nullptr, 16, CV_CACHEDEV_SESSIONS, CVR_INVALID_PARAMETER},
      {offset, kSerial16, 0, CV_CACHEDEV_SESSIONS, CVR_INVALID_PARAMETER},
      {offset, kSerial16, 33, CV_CACHEDEV_SESSIONS, CVR_INVALID_PARAMETER},
  };
  for (const auto& c : cases) {
    // GetAt takes the field by pointer, and the table entry is const.
    uint32_t f = c.field;
    EXPECT_EQ(m_cache->GetAt(c.offset, c.key, c.keyLen, &value, &f), c.rv) << c.offset << " " << c.keyLen;
  }

  // The record is deleted and its position taken by another token: the kept offset is refused.
  uint32_t len = 16;
  ASSERT_TRUE(m_cache->Delete(kSerial16, &len));
  ASSERT_EQ(SetU32("FEDCBA9876543210", CV_CACHEDEV_ALLCACHED, 1), 0u);
  // This field is readable without the gate, so the refusal can only come from the key comparison.
  field = CV_CACHEDEV_ALLCACHED;
  EXPECT_EQ(m_cache->GetAt(offset, kSerial16, 16, &value, &field), CVR_INVALID_HANDLE);
}

TEST_F(DevCacheTest, AFullMappingRefusesANewKey) {
  // Sixteen digits and the terminator; the zero-padded number gives every position its own key.
  char key[17];
  for (uint32_t i = 0; i < CV_CACHE_MAX_RECORDS; ++i) {
    std::snprintf(key, sizeof key, "%016u", i);
    ASSERT_EQ(SetU32(key, CV_CACHEDEV_SESSIONS, i), 0u) << i;
  }
  RawView raw(CV_CACHE_NAME_DEV, CV_CACHE_MAPPING_SIZE);
  EXPECT_EQ(HeaderCount(raw.data()), 1923u);
  EXPECT_EQ(SetU32("NEW-KEY-00000000", CV_CACHEDEV_SESSIONS, 1), CVR_WRONG_STATE);
  uint32_t value = 0;
  EXPECT_EQ(GetU32("NEW-KEY-00000000", CV_CACHEDEV_SESSIONS, &value), CVR_INVALID_PARAMETER);
  // The refused key did not push the count beyond the 1923 positions.
  EXPECT_EQ(HeaderCount(raw.data()), 1923u);
  // The last key stored lies in the last position, at 8 + 545 * 1922 = 1047498, and must still end
  // inside the mapping.
  std::snprintf(key, sizeof key, "%016u", 1922u);
  EXPECT_EQ(GetU32(key, CV_CACHEDEV_SESSIONS, &value), 0u);
  EXPECT_EQ(value, 1922u);
  uint32_t offset = 0;
  EXPECT_TRUE(m_cache->Find(key, 16, &offset));
  EXPECT_EQ(offset, 8u + 545u * 1922u);
  EXPECT_LE(offset + 545u, CV_CACHE_MAPPING_SIZE);
  // An existing key can still be written.
  EXPECT_EQ(SetU32(key, CV_CACHEDEV_RWSESSIONS, 2), 0u);
}

TEST_F(DevCacheTest, MissesOfGetAndDeleteReserveOnePositionAtMost) {
  RawView raw(CV_CACHE_NAME_DEV, CV_CACHE_MAPPING_SIZE);
  uint32_t value = 0, len = 16;
  EXPECT_EQ(GetU32(kSerial16, CV_CACHEDEV_SESSIONS, &value), CVR_INVALID_PARAMETER);
  // Get looks its key up in a way that prepares a position when none matches, so even a miss
  // raises the count from 0 to 1. The position stays free, as its key length is 0.
  EXPECT_EQ(HeaderCount(raw.data()), 1u);
  EXPECT_FALSE(m_cache->Delete(kSerial32, &len));
  EXPECT_EQ(HeaderCount(raw.data()), 1u);  // the free position is found again
  // The Set uses the position that the misses reserved, which is why the offset is 8 and not 553.
  ASSERT_EQ(SetU32(kSerial16, CV_CACHEDEV_SESSIONS, 1), 0u);
  uint32_t offset = 0;
  EXPECT_TRUE(m_cache->Find(kSerial16, 16, &offset));
  EXPECT_EQ(offset, 8u);
}

// The header comes from memory that any process may write: a damaged one is refused, never
// followed off the mapping.
TEST_F(DevCacheTest, ADamagedHeaderIsRefused) {
  ASSERT_EQ(SetU32(kSerial16, CV_CACHEDEV_SESSIONS, 1), 0u);
  // 1924 is one more than fits. 0x80000000 and 0xFFFFFFFF are negative when taken as signed, so a
  // signed upper bound would let them through. Three records of 1090 bytes would fit the mapping,
  // so that pair is refused for its record size alone.
  struct Case {
    uint32_t count;
    uint32_t recordSize;
  } cases[] = {{1924, 545}, {5000, 545}, {0xFFFFFFFF, 545}, {0x80000000, 545}, {1, 7}, {1, 0}, {3, 1090}};
  RawView raw(CV_CACHE_NAME_DEV, CV_CACHE_MAPPING_SIZE);
  for (const auto& c : cases) {
    CACHEHEADER header = {c.count, c.recordSize};
    // Written past the class, as another process could do it.
    std::memcpy(raw.data(), &header, sizeof header);
    uint32_t value = 0, len = 16, offset = 0;
    EXPECT_EQ(GetU32(kSerial16, CV_CACHEDEV_SESSIONS, &value), CVR_INVALID_PARAMETER) << c.count;
    EXPECT_EQ(SetU32("NEW-KEY-00000000", CV_CACHEDEV_SESSIONS, 1), CVR_WRONG_STATE) << c.count;
    EXPECT_FALSE(m_cache->Find(kSerial16, 16, &offset)) << c.count;
    EXPECT_FALSE(m_cache->Delete(kSerial16, &len)) << c.count;
    CACHEHEADER after;
    std::memcpy(&after, raw.data(), sizeof after);
    // The refusal leaves the header as it was found; in particular, no new position is counted.
    EXPECT_EQ(after.dwCount, c.count);
  }
  // A record count of 0 with any record size is an empty cache.
  CACHEHEADER empty = {0, 12345};
  std::memcpy(raw.data(), &empty, sizeof empty);
  ASSERT_EQ(SetU32(kSerial32, CV_CACHEDEV_SESSIONS, 9), 0u);
  CACHEHEADER after;
  std::memcpy(&after, raw.data(), sizeof after);
  EXPECT_EQ(after.dwCount, 1u);
  EXPECT_EQ(after.dwRecordSize, 545u);
}

TEST_F(DevCacheTest, TwoCachesNestTheirLocksOnOneThread) {
  CachePtr other = MakeCache(CV_CACHE_KIND_FORMATINFO, CV_CACHE_NAME_FORMATINFO);
  ASSERT_NE(other, nullptr);
  // Both kinds lock the same named mutex, so the locks add up across the two objects: three calls
  // to Lock here need three calls to Unlock, in any order between the caches.
  ASSERT_EQ(m_cache->Lock(), 0u);
  ASSERT_EQ(other->Lock(), 0u);
  ASSERT_EQ(m_cache->Lock(), 0u);
  EXPECT_EQ(SetU32(kSerial16, CV_CACHEDEV_SESSIONS, 1), 0u);
  FORMATINFO fi = {};
  fi.bCacheValid = 1;
  uint32_t len = 16;
  // This kind has no fields: the null field stands for the whole structure.
  EXPECT_EQ(other->Set(kSerial16, &len, &fi, nullptr), 0u);
  m_cache->Unlock();
  other->Unlock();
  char mutexName[128];
  std::snprintf(mutexName, sizeof mutexName, "%sMutex", CV_CACHE_MUTEX_BASE);
  // Two of the three locks are given back, so the mutex must still be taken.
  EXPECT_TRUE(cachetest::MutexHeldElsewhere(mutexName));
  m_cache->Unlock();
  EXPECT_FALSE(cachetest::MutexHeldElsewhere(mutexName));
  m_cache->Unlock();  // unbalanced: nothing
  EXPECT_FALSE(cachetest::MutexHeldElsewhere(mutexName));
}

TEST(FormatInfoCache, WholeRecordAndEveryFailureIsInvalidParameter) {
  CachePtr cache = MakeCache(CV_CACHE_KIND_FORMATINFO, CV_CACHE_NAME_FORMATINFO);
  ASSERT_NE(cache, nullptr);
  ASSERT_EQ(cache->Clear(), 0u);
  FORMATINFO in = {};
  in.bFormatMarker = 1;
  in.bAppFlags = 3;
  in.bCacheValid = 1;
  std::strcpy(in.szAppName, "APP");
  uint32_t len = 16, len33 = 33;
  ASSERT_EQ(cache->Set(kSerial16, &len, &in, nullptr), 0u);
  FORMATINFO out;
  // Filled with another pattern first, so equality below proves that Get wrote the whole
  // structure.
  std::memset(&out, 0xAA, sizeof out);
  ASSERT_EQ(cache->Get(kSerial16, &len, &out, nullptr), 0u);
  EXPECT_EQ(std::memcmp(&in, &out, sizeof in), 0);
  uint32_t len32 = 32;
  EXPECT_EQ(cache->Get(kSerial32, &len32, &out, nullptr), CVR_INVALID_PARAMETER);
  EXPECT_EQ(cache->Set(std::string(33, 'K').c_str(), &len33, &in, nullptr), CVR_INVALID_PARAMETER);
  // Full mapping: 0xE2000005 as well.
  RawView raw(CV_CACHE_NAME_FORMATINFO, CV_CACHE_MAPPING_SIZE);
  // Byte 32 of a position is its key length, and any value but 0 marks it used. Writing the marks
  // directly fills the cache without 1923 calls of Set.
  for (uint32_t i = 0; i < CV_CACHE_MAX_RECORDS; ++i) raw.data()[8 + 545 * i + 32] = 1;  // every position used
  CACHEHEADER header = {CV_CACHE_MAX_RECORDS, CV_CACHE_RECORD_SIZE};
  std::memcpy(raw.data(), &header, sizeof header);
  // The device kind answers a full mapping with the wrong-state code; this kind uses the parameter
  // error here as well.
  EXPECT_EQ(cache->Set("NEW-KEY-00000000", &len, &in, nullptr), CVR_INVALID_PARAMETER);
  // Removes the made-up header and marks from the shared mapping, where a later user of the cache
  // would find it full.
  ASSERT_EQ(cache->Clear(), 0u);
}

// Starts each test with one record of three empty slots and keeps its offset, since slots are
// changed by offset and not by key.
class SessionKeyCacheTest : public testing::Test {
 protected:
  void SetUp() override {
    m_cache = MakeCache(CV_CACHE_KIND_SESSIONKEY, CV_CACHE_NAME_SESSIONKEY);
    ASSERT_NE(m_cache, nullptr);
    ASSERT_EQ(m_cache->Clear(), 0u);
    SessionKeySlot slots[3] = {};
    uint32_t len = 16;
    ASSERT_EQ(m_cache->Set(kSerial16, &len, slots, nullptr), 0u);
    ASSERT_TRUE(m_cache->Find(kSerial16, 16, &m_offset));
  }
  // With a null field, GetAt copies all three slots at once, so the caller's array must have room
  // for three.
  void Entries(SessionKeySlot out[3]) { ASSERT_EQ(m_cache->GetAt(m_offset, kSerial16, 16, out, nullptr), 0u); }
  CachePtr m_cache;
  // Valid only as long as the record stays in its position; after a Delete another key may take
  // it.
  uint32_t m_offset = 0;
};

TEST_F(SessionKeyCacheTest, ClaimThenChangeStateOfAnOwnedEntry) {
  // The four values are process id, owner tag, key index and state. Mode 3 writes them all into
  // the slot given by the last argument, without comparing what was there.
  const uint32_t claim[4] = {1234, 0xABCD, 2, 0x101};
  ASSERT_EQ(m_cache->UpdateAt(m_offset, kSerial16, 16, 3, claim, 0, 0, 1), 0u);
  // Mode 2 compares first and then changes the state. Mask 3 covers the process id and the owner
  // tag, so the key index 0 given here does not matter although the slot holds 2. The 8 asks for
  // the write, which replaces the low byte only: 0x101 with 0xFF07 gives 0x107.
  const uint32_t change[4] = {1234, 0xABCD, 0, 0xFF07};
  ASSERT_EQ(m_cache->UpdateAt(m_offset, kSerial16, 16, 2, change, 3, 8, 1), 0u);
  SessionKeySlot slots[3];
  Entries(slots);
  EXPECT_EQ(slots[1].dwProcessId, 1234u);
  EXPECT_EQ(slots[1].dwOwnerTag, 0xABCDu);
  EXPECT_EQ(slots[1].dwKeyIndex, 2u);
  EXPECT_EQ(slots[1].dwState, 0x107u);  // only the low byte changed
  EXPECT_EQ(slots[0].dwProcessId, 0u);
  EXPECT_EQ(slots[2].dwProcessId, 0u);
  // The raw entry lies at record offset + 33 + 16 * index.
  RawView raw(CV_CACHE_NAME_SESSIONKEY, CV_CACHE_MAPPING_SIZE);
  uint32_t pid = 0;
  // Slot 1 of the record at offset 8 therefore starts at byte 8 + 33 + 16 = 57.
  std::memcpy(&pid, raw.data() + m_offset + 33 + 16, 4);
  EXPECT_EQ(pid, 1234u);
  // Mode 2 without the write flag only compares.
  const uint32_t noWrite[4] = {1234, 0xABCD, 0, 0x55};
  EXPECT_EQ(m_cache->UpdateAt(m_offset, kSerial16, 16, 2, noWrite, 3, 0, 1), 0u);
  Entries(slots);
  EXPECT_EQ(slots[1].dwState, 0x107u);
}

TEST_F(SessionKeyCacheTest, FailedComparisonsAndBadArgumentsChangeNothing) {
  const uint32_t claim[4] = {1234, 0xABCD, 2, 1};
  ASSERT_EQ(m_cache->UpdateAt(m_offset, kSerial16, 16, 3, claim, 0, 0, 0), 0u);
  // Mode 2 fails when any value covered by the mask differs; mask 7 adds the key index to the two
  // values of mask 3. Modes 1 and 4 are not accepted, and slot index 3 is one past the last. A bad
  // offset gives the wrong-state code here, except for the no-offset value, which is a parameter
  // error.
  struct Case {
    uint32_t offset;
    const char* key;
    uint32_t mode;
    uint32_t values[4];
    uint32_t mask;
    uint32_t index;
    CVRV rv;
  } cases[] = {
      {m_offset, kSerial16, 2, {9999, 0xABCD, 2, 5}, 3, 0, CVR_WRONG_STATE},  // another process
      {m_offset, kSerial16, 2, {1234, 0x1111, 2, 5}, 3, 0, CVR_WRONG_STATE},  // another owner
      {m_offset, kSerial16, 2, {1234, 0xABCD, 7, 5}, 7, 0, CVR_WRONG_STATE},  // another key index
      {m_offset, kSerial16, 1, {1234, 0xABCD, 2, 5}, 3, 0, CVR_INVALID_PARAMETER},
      {m_offset, kSerial16, 4, {1234, 0xABCD, 2, 5}, 3, 0, CVR_INVALID_PARAMETER},
      {CV_CACHE_NO_OFFSET, kSerial16, 2, {1234, 0xABCD, 2, 5}, 3, 0, CVR_INVALID_PARAMETER},
      {m_offset, kSerial16, 2, {1234, 0xABCD, 2, 5}, 3, 3, CVR_KEY_NOT_USABLE},
      {m_offset + 3, kSerial16, 2, {1234, 0xABCD, 2, 5}, 3, 0, CVR_WRONG_STATE},
      {8 + 545 * 1923, kSerial16, 3, {1, 1, 1, 1}, 0, 0, CVR_WRONG_STATE},
      {m_offset, kSerial32, 3, {1, 1, 1, 1}, 0, 0, CVR_INVALID_HANDLE},
  };
  for (const auto& c : cases) {
    // The write flag 8 is passed every time, so a comparison that passed by mistake would change
    // the state to 5 and be caught below.
    EXPECT_EQ(m_cache->UpdateAt(c.offset, c.key, static_cast<uint32_t>(std::strlen(c.key)), c.mode, c.values, c.mask, 8,
                                c.index),
              c.rv)
        << c.mode << " " << c.index << " " << c.offset;
  }
  SessionKeySlot slots[3];
  Entries(slots);
  // The mode 3 cases carry 1 in every value, so a write that slipped through would show as process
  // id 1.
  EXPECT_EQ(slots[0].dwProcessId, 1234u);
  EXPECT_EQ(slots[0].dwState, 1u);

  // A kept offset whose record went to another token is refused even for a plain write.
  uint32_t len = 16;
  ASSERT_TRUE(m_cache->Delete(kSerial16, &len));
  SessionKeySlot other[3] = {};
  // The new record takes the freed position, so the kept offset now points at a record of another
  // token.
  ASSERT_EQ(m_cache->Set("FEDCBA9876543210", &len, other, nullptr), 0u);
  EXPECT_EQ(m_cache->UpdateAt(m_offset, kSerial16, 16, 3, claim, 0, 0, 0), CVR_INVALID_HANDLE);
  EXPECT_EQ(m_cache->GetAt(m_offset, kSerial16, 16, slots, nullptr), CVR_INVALID_HANDLE);
  EXPECT_EQ(m_cache->Get("FEDCBA9876543210", &len, slots, nullptr), 0u);
  // The refused write did not reach the new record's slot.
  EXPECT_EQ(slots[0].dwProcessId, 0u);
}

}  // namespace

// The card's current cipher context lives in the bytes after the three slots: written and read
// apart from them, and refused for a record that carries another key.
TEST_F(SessionKeyCacheTest, CardContextBesideTheSlots) {
  const uint32_t claim[4] = {1234, 0xABCD, 2, 3};
  ASSERT_EQ(m_cache->UpdateAt(m_offset, kSerial16, 16, CV_SESSIONKEY_MODE_WRITE, claim, 0, 0, 0), 0u);
  const uint32_t context[4] = {1234, 0xABCD, 2, 1};
  // The slot index 7 is beyond the three slots and still accepted, because this mode writes the
  // one context of the record and not a slot.
  ASSERT_EQ(m_cache->UpdateAt(m_offset, kSerial16, 16, CV_SESSIONKEY_MODE_CONTEXT, context, 0, 0, 7), 0u);
  SessionKeyContext read = {};
  // This field makes GetAt return the context; a null field would return the three slots and
  // overrun the structure.
  uint32_t field = CV_SESSIONKEY_FIELD_CONTEXT;
  ASSERT_EQ(m_cache->GetAt(m_offset, kSerial16, 16, &read, &field), 0u);
  EXPECT_EQ(read.dwProcessId, 1234u);
  EXPECT_EQ(read.dwOwnerTag, 0xABCDu);
  EXPECT_EQ(read.dwKeyIndex, 2u);
  // The fourth value lands in the reserved member.
  EXPECT_EQ(read.dwReserved, 1u);
  SessionKeySlot slots[3];
  Entries(slots);
  // Slot 0 keeps its state 3 and slot 1 stays empty, so the context write touched neither.
  EXPECT_EQ(slots[0].dwState, 3u);
  EXPECT_EQ(slots[1].dwProcessId, 0u);
  EXPECT_EQ(m_cache->GetAt(m_offset, kSerial32, 32, &read, &field), CVR_INVALID_HANDLE);
  EXPECT_EQ(m_cache->UpdateAt(m_offset, kSerial32, 32, CV_SESSIONKEY_MODE_CONTEXT, context, 0, 0, 0),
            CVR_INVALID_HANDLE);
}

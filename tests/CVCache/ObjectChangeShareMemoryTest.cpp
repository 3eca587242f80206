/*
 * Checks the shared object-change block from two sides: through the calls of its class, and
 * through a raw view of the same mapping. The fixture creates the block and zeroes it, so its
 * tests start with eight free records whatever an earlier run left there. The byte checks pin the
 * layout that other processes rely on. The last test skips the fixture and Create, to see what the
 * calls do without a view.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "CVCache/CPKCSObjectChangeEventShareMemory.h"
#include "CacheTestSupport.h"

using cachetest::RawView;

namespace {

const char kMappingName[] = "CLVN7E3C86A3-C53A-45bc-826A-81F3BDA5284PKCSObjectChangeEventShareMemory";
const char kMutexName[] = "CLVN7E3C86A3-FA18-479b-A0D3-721964D695C5PKCSObjectChangeEventShareMemoryMutex";

class ObjChangeTest : public testing::Test {
 protected:
  void SetUp() override {
    // Create comes first, since the raw view opens the mapping by name and needs it to exist.
    ASSERT_TRUE(m_block.Create());
    RawView raw(kMappingName, sizeof(OBJ_CHANGE_EVENT_BLOCK));
    ASSERT_NE(raw.data(), nullptr);
    std::memset(raw.data(), 0, sizeof(OBJ_CHANGE_EVENT_BLOCK));
  }
  CPKCSObjectChangeEventShareMemory m_block;
};

TEST_F(ObjChangeTest, NamesAndSizeAreTheSharedOnes) {
  // Eight records of 44 bytes each: 8 * 44 = 352.
  EXPECT_EQ(m_block.GetSize(), 352u);
  EXPECT_STREQ(m_block.GetName(), kMappingName);
  EXPECT_STREQ(m_block.GetMutexName(), kMutexName);
}

TEST_F(ObjChangeTest, StampsAreKeptPerSerialAtTheSharedOffsets) {
  uint32_t stamp = 0;
  EXPECT_FALSE(m_block.HasEntry("0123456789ABCDEF"));
  EXPECT_FALSE(m_block.GetChangeStamp("0123456789ABCDEF", &stamp));
  m_block.SetChangeStamp("0123456789ABCDEF", 1000);
  m_block.SetChangeStamp("FEDCBA9876543210", 2000);
  EXPECT_TRUE(m_block.HasEntry("0123456789ABCDEF"));
  EXPECT_FALSE(m_block.HasEntry("0123456789abcdef"));  // case-sensitive
  EXPECT_TRUE(m_block.GetChangeStamp("FEDCBA9876543210", &stamp));
  EXPECT_EQ(stamp, 2000u);

  RawView raw(kMappingName, sizeof(OBJ_CHANGE_EVENT_BLOCK));
  uint32_t u = 0;
  // The second serial went into record 1, which starts at byte 44: used mark at +0, serial at +4,
  // stamp at +40.
  std::memcpy(&u, raw.data() + 44, 4);
  EXPECT_EQ(u, 1u);
  EXPECT_STREQ(reinterpret_cast<const char*>(raw.data() + 44 + 4), "FEDCBA9876543210");
  std::memcpy(&u, raw.data() + 44 + 40, 4);
  EXPECT_EQ(u, 2000u);

  // Removing frees the record in place; an existing serial keeps its record even when a lower one
  // is free.
  EXPECT_TRUE(m_block.RemoveEntry("0123456789ABCDEF"));
  EXPECT_TRUE(m_block.RemoveEntry("0123456789ABCDEF"));  // none: still 1
  OBJ_CHANGE_EVENT zero = {};
  EXPECT_EQ(std::memcmp(raw.data(), &zero, 44), 0);
  m_block.SetChangeStamp("FEDCBA9876543210", 3000);
  std::memcpy(&u, raw.data() + 44 + 40, 4);
  EXPECT_EQ(u, 3000u);
  EXPECT_EQ(std::memcmp(raw.data(), &zero, 44), 0);
  // A serial without a record takes the lowest free one, here record 0, freed by the removal
  // above.
  m_block.SetChangeStamp("NEW", 4);
  EXPECT_STREQ(reinterpret_cast<const char*>(raw.data() + 4), "NEW");
}

TEST_F(ObjChangeTest, ANinthSerialIsNotRecorded) {
  for (int i = 0; i < 8; ++i) m_block.SetChangeStamp(("SERIAL" + std::to_string(i)).c_str(), 10 + i);
  m_block.SetChangeStamp("SERIAL8", 99);
  uint32_t stamp = 0;
  EXPECT_FALSE(m_block.HasEntry("SERIAL8"));
  EXPECT_FALSE(m_block.GetChangeStamp("SERIAL8", &stamp));
  // The ninth serial pushed nobody out: the stamps 10 to 17 are all still there.
  for (int i = 0; i < 8; ++i) {
    EXPECT_TRUE(m_block.GetChangeStamp(("SERIAL" + std::to_string(i)).c_str(), &stamp));
    EXPECT_EQ(stamp, 10u + i);
  }
}

TEST_F(ObjChangeTest, SerialsOutsideTheFieldAreRefusedAndForgedRecordsMatchNothing) {
  // The serial field has 36 bytes, so 35 characters and a terminator are the most it holds.
  std::string longest(35, 'S'), tooLong(36, 'S');
  m_block.SetChangeStamp(tooLong.c_str(), 5);
  EXPECT_FALSE(m_block.HasEntry(tooLong.c_str()));
  m_block.SetChangeStamp(longest.c_str(), 6);
  uint32_t stamp = 0;
  EXPECT_TRUE(m_block.GetChangeStamp(longest.c_str(), &stamp));
  EXPECT_EQ(stamp, 6u);
  {
    RawView raw(kMappingName, sizeof(OBJ_CHANGE_EVENT_BLOCK));
    // The refused serial took no record, so the 35-character one lies in record 0, bytes 4 to 39.
    // Filling all 36 bytes removes its terminator; a comparison of the first 35 characters alone
    // would still match.
    std::memset(raw.data() + 4, 'S', 36);  // the peer's record lost its terminator
  }
  EXPECT_FALSE(m_block.HasEntry(longest.c_str()));
  EXPECT_FALSE(m_block.HasEntry(nullptr));
  EXPECT_FALSE(m_block.GetChangeStamp(longest.c_str(), nullptr));
}

TEST(ObjChangeNoView, OperationsDoNothing) {
  CPKCSObjectChangeEventShareMemory block;
  uint32_t stamp = 7;
  block.SetChangeStamp("A", 1);
  EXPECT_FALSE(block.GetChangeStamp("A", &stamp));
  EXPECT_FALSE(block.HasEntry("A"));
  // Without a view the result is false, while on an open block removing an absent serial gives
  // true.
  EXPECT_FALSE(block.RemoveEntry("A"));
  // A failed read leaves the caller's variable as it was.
  EXPECT_EQ(stamp, 7u);
}

}  // namespace

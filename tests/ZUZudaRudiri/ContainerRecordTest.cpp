// The container record's key helpers: the key slot and usage byte of a key's two usage flags, a new
// container's record, and a record that stays while anything is left in it.
#include <gtest/gtest.h>

#include <cstring>

#include "ZUZudaRudiri/ContainerBase/ContainerRecord.h"

namespace {

TEST(ContainerRecordKeys, SlotAndUsageFromTheTwoFlags) {
  const struct {
    BYTE first, second;
    DWORD k;
    BYTE usage;
  } cases[] = {{1, 1, 0, 3}, {1, 0, 0, 1}, {0, 1, 1, 2}, {0, 0, 1, 2}};
  for (const auto& c : cases) {
    BYTE usage = 0xFF;
    EXPECT_EQ(c.k, ContainerKeySlotFor(c.first, c.second, &usage)) << int(c.first) << int(c.second);
    EXPECT_EQ(c.usage, usage) << int(c.first) << int(c.second);
  }
}

TEST(ContainerRecordKeys, NewRecordHoldsNameStateAndFamily) {
  ContainerRecord record;
  std::memset(&record, 0xEE, sizeof(record));
  const char name[] = "0123456789012345678901234567890123456789012345678901234567890123456789";
  ContainerRecordInitNew(&record, name, 70);
  EXPECT_EQ(0, std::memcmp(record.name, name, 64));
  EXPECT_EQ(1, record.bState);
  EXPECT_EQ(1, record.bKeyFamily);
  const BYTE* p = reinterpret_cast<const BYTE*>(&record);
  for (size_t i = 66; i < sizeof(record); ++i) ASSERT_EQ(0, p[i]) << i;
  ContainerRecordInitNew(&record, "K1", 2);
  EXPECT_STREQ("K1", record.name);
}

TEST(ContainerRecordKeys, RecordStaysWhileAnythingIsLeft) {
  ContainerRecord record;
  ContainerRecordInitNew(&record, "K1", 2);
  record.bKeyFlags[0] = 0x11;
  record.bKeyFlags[1] = 0x01;
  EXPECT_FALSE(ContainerRecordRemoveKey(&record, 0, CV_CONTAINER_KEY_PRIVATE));
  EXPECT_EQ(0x01, record.bKeyFlags[0]);
  EXPECT_EQ(1, record.bState);  // public keys only: the container stays
  EXPECT_FALSE(ContainerRecordRemoveKey(&record, 0, CV_CONTAINER_KEY_PUBLIC));
  record.bCert[1] = 1;
  EXPECT_FALSE(ContainerRecordRemoveKey(&record, 1, CV_CONTAINER_KEY_PUBLIC));  // a certificate is left
  EXPECT_STREQ("K1", record.name);
  record.bCert[1] = 0;
  EXPECT_TRUE(ContainerRecordRemoveKey(&record, 1, CV_CONTAINER_KEY_PUBLIC));
  EXPECT_TRUE(ContainerRecordIsFree(record));
  EXPECT_FALSE(ContainerRecordRemoveKey(&record, 2, CV_CONTAINER_KEY_PUBLIC));
}

}  // namespace

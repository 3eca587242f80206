/*
 * Checks a table of twelve device slots kept in named shared memory, by driving a
 * CSlotInfoShareMemory object and reading the same bytes through a second view. InitSlots must set
 * a four-byte header before slots can be listed, looked up or added. Each 336-byte record then
 * holds a device name, label, serial and two flags. Fixture tests begin with zeroed memory and
 * take labels and serials from a fake opener. The last two tests do without the fixture: one uses
 * a block that was never created, the other the process-wide instance.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "CVCache/CSlotInfoShareMemory.h"
#include "CacheTestSupport.h"

using cachetest::FakeOpener;
using cachetest::RawView;

namespace {

const char kMappingName[] = "CLVN7E3C86A3-3645-4631-9CDB-E9FD45F2416ESlotInfoShareMemory";
const char kMutexName[] = "CLVN7E3C86A3-3645-4631-9CDB-E9FD45F2416ESlotInfoShareMemoryMutex";

class SlotInfoTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(m_block.Create());
    RawView raw(kMappingName, sizeof(SLOT_INFO_BLOCK));
    ASSERT_NE(raw.data(), nullptr);
    // Named memory can still hold what an earlier user left, so it is zeroed here; a header
    // already at 1 would make InitSlots refuse.
    std::memset(raw.data(), 0, sizeof(SLOT_INFO_BLOCK));
    // The values are the open status, label, label status, a flag for an overlong label, serial
    // and serial status. The lower-case letters let the tests see that the fill turns them into
    // capitals.
    m_opener.devices["Reader A"] = {0, "token", 0, false, "0123abcd", 0};
    m_opener.devices["Reader B"] = {0, "Other", 0, false, "89EF", 0};
    m_block.SetDeviceOpener(&m_opener);
  }

  // Declared before m_block so that it is destroyed after it, because the block is given its
  // address.
  FakeOpener m_opener;
  CSlotInfoShareMemory m_block;
};

TEST_F(SlotInfoTest, NamesAndSizeAreTheSharedOnes) {
  // 4 header bytes plus 12 records of 336 bytes make 4036.
  EXPECT_EQ(m_block.GetSize(), 4036u);
  EXPECT_STREQ(m_block.GetName(), kMappingName);
  EXPECT_STREQ(m_block.GetMutexName(), kMutexName);
}

TEST_F(SlotInfoTest, InitSlotsFillsInOrderOnceAndWritesTheLayout) {
  EXPECT_EQ(m_block.IsInitialized(), 0u);
  std::vector<uint32_t> ids = {77};
  EXPECT_FALSE(m_block.GetSlotList(ids));  // header clear: untouched
  EXPECT_EQ(ids, std::vector<uint32_t>{77});

  EXPECT_TRUE(m_block.InitSlots({"Reader A", "Reader B"}));
  EXPECT_EQ(m_block.IsInitialized(), 1u);
  EXPECT_FALSE(m_block.InitSlots({"Reader B"}));  // already set: nothing changes

  RawView raw(kMappingName, sizeof(SLOT_INFO_BLOCK));
  const uint8_t* p = raw.data();
  uint32_t u = 0;
  std::memcpy(&u, p, 4);
  EXPECT_EQ(u, 1u);
  // Record offsets are part of the shared layout: name at 0 (260 bytes), label at 260 (33), serial
  // at 293 (33), then two padding bytes and the flags at 328 and 332.
  EXPECT_STREQ(reinterpret_cast<const char*>(p + 4), "Reader A");
  EXPECT_STREQ(reinterpret_cast<const char*>(p + 4 + 260), "TOKEN");
  EXPECT_STREQ(reinterpret_cast<const char*>(p + 4 + 293), "0123ABCD");
  std::memcpy(&u, p + 4 + 328, 4);
  EXPECT_EQ(u, 1u);
  std::memcpy(&u, p + 4 + 332, 4);
  EXPECT_EQ(u, 1u);
  EXPECT_STREQ(reinterpret_cast<const char*>(p + 4 + 336), "Reader B");
  // Slot 3 starts at 4 + 2 * 336 = 676; only two names were given, so its flag must still be
  // clear.
  std::memcpy(&u, p + 4 + 2 * 336 + 328, 4);
  EXPECT_EQ(u, 0u);

  // GetSlotList replaces the old content (77 is gone), whereas GetDevNameList below appends and
  // keeps "kept".
  EXPECT_TRUE(m_block.GetSlotList(ids));
  EXPECT_EQ(ids, (std::vector<uint32_t>{1, 2}));
  std::vector<std::string> names = {"kept"}, descriptions;
  EXPECT_TRUE(m_block.GetDevNameList(names));
  EXPECT_EQ(names, (std::vector<std::string>{"kept", "Reader A", "Reader B"}));
  EXPECT_TRUE(m_block.GetSlotDescriptionList(descriptions));
  EXPECT_EQ(descriptions, (std::vector<std::string>{"TOKEN(0123ABCD)", "OTHER(89EF)"}));
}

TEST_F(SlotInfoTest, SlotIdsOneToTwelveOnly) {
  std::vector<std::string> names;
  for (int i = 1; i <= 12; ++i) names.push_back("Dev" + std::to_string(i));
  ASSERT_TRUE(m_block.InitSlots(names));
  SLOT_INFO info;
  struct Case {
    // Ids count from 1, so 0 and 13 lie just outside the range, and 0xFFFFFFFF catches an index
    // calculation that wraps or turns negative.
    uint32_t id;
    uint32_t inUse;
  } cases[] = {{0, 0}, {1, 1}, {11, 1}, {12, 1}, {13, 0}, {0xFFFFFFFF, 0}};
  for (const auto& c : cases) {
    EXPECT_EQ(m_block.IsSlotInUse(c.id), c.inUse) << c.id;
    EXPECT_EQ(m_block.GetSlotInfo(c.id, &info), static_cast<BOOL>(c.inUse)) << c.id;
    if (c.inUse) {
      EXPECT_EQ(std::string(info.szDevName), "Dev" + std::to_string(c.id));
    }
  }
  EXPECT_FALSE(m_block.RemoveSlot(13));
  uint32_t id = 0;
  EXPECT_FALSE(m_block.GetFirstFreeSlot(&id));
  m_block.AddSlot("Dev13");  // all twelve in use: nothing
  EXPECT_FALSE(m_block.FindSlotByDevName("Dev13", &id));
}

TEST_F(SlotInfoTest, LookupsByNameIgnoreCaseByDescriptionMatchPrefixExactly) {
  // Reader B goes in first, so slot 1 is described as OTHER(89EF) and slot 2 as TOKEN(0123ABCD).
  ASSERT_TRUE(m_block.InitSlots({"Reader B", "Reader A"}));
  uint32_t id = 0;
  EXPECT_TRUE(m_block.FindSlotByDevName("READER a", &id));
  EXPECT_EQ(id, 2u);
  EXPECT_FALSE(m_block.FindSlotByDevName("Reader", &id));
  struct Case {
    const char* key;
    BOOL found;
    // The key has to be a prefix of the description. The empty key therefore matches the first
    // used slot, while one character too many matches none and leaves the id at 0.
    uint32_t id;
  } cases[] = {{"", TRUE, 1},
               {"TOKEN", TRUE, 2},
               {"TOKEN(01", TRUE, 2},
               {"TOKEN(0123ABCD)", TRUE, 2},
               {"TOKEN(0123ABCD)x", FALSE, 0},
               {"token", FALSE, 0},
               {"OTHER(89EF)", TRUE, 1}};
  for (const auto& c : cases) {
    id = 0;
    EXPECT_EQ(m_block.FindSlotByDescription(c.key, &id), c.found) << c.key;
    EXPECT_EQ(id, c.id) << c.key;
  }
}

TEST_F(SlotInfoTest, AddAndRemoveReuseTheLowestFreeSlot) {
  m_block.AddSlot("Reader A");  // header clear: nothing
  uint32_t id = 0;
  EXPECT_FALSE(m_block.FindSlotByDevName("Reader A", &id));
  ASSERT_TRUE(m_block.InitSlots({"Dev1", "Dev2", "Dev3"}));
  EXPECT_TRUE(m_block.RemoveSlot(2));
  EXPECT_FALSE(m_block.RemoveSlot(2));
  EXPECT_EQ(m_block.IsSlotInUse(2), 0u);
  EXPECT_TRUE(m_block.GetFirstFreeSlot(&id));
  EXPECT_EQ(id, 2u);
  EXPECT_FALSE(m_block.AddSlot("Reader A"));  // returns 0 even when it filled a slot
  EXPECT_TRUE(m_block.FindSlotByDevName("reader a", &id));
  EXPECT_EQ(id, 2u);
  // Slot 2 has been refilled and 1 and 3 are in use, so the lowest free slot is now 4.
  m_block.AddSlot("Dev4");
  EXPECT_TRUE(m_block.FindSlotByDevName("Dev4", &id));
  EXPECT_EQ(id, 4u);

  // A removed record is all zero.
  EXPECT_TRUE(m_block.RemoveSlot(3));
  RawView raw(kMappingName, sizeof(SLOT_INFO_BLOCK));
  SLOT_INFO zero = {};
  EXPECT_EQ(std::memcmp(raw.data() + 4 + 2 * 336, &zero, sizeof zero), 0);

  // A free record that a peer left dirty is filled from zeros: only the fields the fill writes.
  std::memset(raw.data() + 4 + 2 * 336, 0x5A, 328);
  // The 0x5A bytes stop short of the flags at 328, so slot 3 still counts as free. The opener has
  // no entry for Dev5, which is why label and serial are expected to stay zero.
  m_block.AddSlot("Dev5");
  SLOT_INFO expected = {};
  std::strcpy(expected.szDevName, "Dev5");
  expected.bInUse = expected.bPresent = 1;
  EXPECT_EQ(std::memcmp(raw.data() + 4 + 2 * 336, &expected, sizeof expected), 0);
}

TEST_F(SlotInfoTest, SlotFillKeepsLabelAndSerialEmptyWhenTheDeviceFails) {
  m_opener.devices["NoOpen"] = {0xE2000101, "X", 0, false, "11", 0};
  m_opener.devices["NoLabel"] = {0, "X", 0xC0006A82, false, "22", 0};
  m_opener.devices["NoSerial"] = {0, "lab", 0, false, "33", 0xC0006A82};
  m_opener.devices["LongLabel"] = {0, "", 0, true, "44", 0};
  ASSERT_TRUE(m_block.InitSlots({"NoOpen", "NoLabel", "NoSerial", "LongLabel", "Unknown"}));
  // Only NoSerial and LongLabel get as far as the serial: NoOpen and Unknown never open, and
  // NoLabel stops at its label.
  EXPECT_EQ(m_opener.serialReads, 2);  // not read after a failed label
  EXPECT_EQ(m_opener.opened, m_opener.released);
  SLOT_INFO info;
  struct Case {
    uint32_t id;
    const char* label;
    // A failed serial does not discard the label already read (slot 3), and an overlong label is
    // cut to the 32 characters that fit before the terminator. Every slot counts as in use,
    // whatever the device answered.
    const char* serial;
  } cases[] = {{1, "", ""}, {2, "", ""}, {3, "LAB", ""}, {4, "LLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLL", "44"}, {5, "", ""}};
  for (const auto& c : cases) {
    ASSERT_TRUE(m_block.GetSlotInfo(c.id, &info)) << c.id;
    EXPECT_STREQ(info.szLabel, c.label) << c.id;
    EXPECT_STREQ(info.szSerial, c.serial) << c.id;
    EXPECT_EQ(info.bInUse, 1u);
    EXPECT_EQ(info.bPresent, 1u);
  }
}

TEST_F(SlotInfoTest, RecordsWrittenByAnotherProcessAreReadWithinTheirFields) {
  ASSERT_TRUE(m_block.InitSlots({"Reader A"}));
  {
    RawView raw(kMappingName, sizeof(SLOT_INFO_BLOCK));
    // A peer leaves no terminators anywhere in slot 1.
    std::memset(raw.data() + 4, 'Q', 328);
  }
  SLOT_INFO info;
  ASSERT_TRUE(m_block.GetSlotInfo(1, &info));
  // One byte of each field is kept for the terminator, so 260 gives 259 characters and 33 gives
  // 32. The flags from offset 328 on were not overwritten, so the slot is still in use.
  EXPECT_EQ(std::strlen(info.szDevName), 259u);
  EXPECT_EQ(std::strlen(info.szLabel), 32u);
  EXPECT_EQ(std::strlen(info.szSerial), 32u);
  std::vector<std::string> names, descriptions;
  ASSERT_TRUE(m_block.GetDevNameList(names));
  ASSERT_EQ(names.size(), 1u);
  EXPECT_EQ(names[0], std::string(259, 'Q'));
  ASSERT_TRUE(m_block.GetSlotDescriptionList(descriptions));
  EXPECT_EQ(descriptions[0], std::string(32, 'Q') + "(" + std::string(32, 'Q') + ")");
  uint32_t id = 0;
  EXPECT_TRUE(m_block.FindSlotByDevName(std::string(259, 'q').c_str(), &id));
  EXPECT_FALSE(m_block.FindSlotByDevName(std::string(260, 'q').c_str(), &id));
}

TEST_F(SlotInfoTest, NestedLocksNeedAsManyUnlocks) {
  m_block.Unlock();  // without Lock: nothing
  EXPECT_FALSE(cachetest::MutexHeldElsewhere(kMutexName));
  ASSERT_EQ(m_block.Lock(), 0u);
  ASSERT_EQ(m_block.Lock(), 0u);
  // Its own lock and unlock must leave the caller's depth at two; otherwise the first Unlock below
  // would already free the mutex.
  EXPECT_TRUE(m_block.InitSlots({"Reader A"}));  // operations nest inside the caller's lock
  m_block.Unlock();
  EXPECT_TRUE(cachetest::MutexHeldElsewhere(kMutexName));
  m_block.Unlock();
  EXPECT_FALSE(cachetest::MutexHeldElsewhere(kMutexName));
  m_block.Unlock();
  EXPECT_FALSE(cachetest::MutexHeldElsewhere(kMutexName));
  // The surplus Unlock must not have driven the depth below zero, or this Lock would not really
  // take the mutex.
  ASSERT_EQ(m_block.Lock(), 0u);
  EXPECT_TRUE(cachetest::MutexHeldElsewhere(kMutexName));
  m_block.Unlock();
}

TEST(SlotInfoNoView, EveryOperationGivesItsNegativeResult) {
  CSlotInfoShareMemory block;  // never created
  uint32_t id = 5;
  SLOT_INFO info;
  std::vector<uint32_t> ids = {9};
  std::vector<std::string> names;
  EXPECT_EQ(block.IsInitialized(), 0u);
  EXPECT_FALSE(block.InitSlots({"A"}));
  EXPECT_FALSE(block.AddSlot("A"));
  EXPECT_FALSE(block.FindSlotByDevName("A", &id));
  EXPECT_FALSE(block.FindSlotByDescription("", &id));
  EXPECT_FALSE(block.GetSlotList(ids));
  // Outputs stay as the caller set them on failure, here and for id below.
  EXPECT_EQ(ids.size(), 1u);
  EXPECT_FALSE(block.GetSlotInfo(1, &info));
  EXPECT_EQ(block.IsSlotInUse(1), 0u);
  EXPECT_FALSE(block.GetDevNameList(names));
  EXPECT_FALSE(block.GetSlotDescriptionList(names));
  EXPECT_FALSE(block.RemoveSlot(1));
  EXPECT_EQ(id, 5u);
  EXPECT_NE(block.Lock(), 0u);  // no mutex either
}

TEST(SlotInfoInstance, OneObjectPerProcessAndTheSetterReplacesIt) {
  CSlotInfoShareMemory* first = CSlotInfoShareMemory::GetInstance();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(CSlotInfoShareMemory::GetInstance(), first);
  EXPECT_EQ(CSlotInfoShareMemory::GetStaticInstance(), first);
  EXPECT_TRUE(first->Create());
  first->Close();
  EXPECT_EQ(first->IsInitialized(), 0u);  // no view after Close
  CSlotInfoShareMemory* second = new CSlotInfoShareMemory();
  // The first pointer must not be used from here on.
  CSlotInfoShareMemory::SetStaticInstance(second);  // deletes the first
  EXPECT_EQ(CSlotInfoShareMemory::GetInstance(), second);
  // Also leaves no instance behind; GetStaticInstance then reports null instead of making a new
  // object.
  CSlotInfoShareMemory::SetStaticInstance(nullptr);
  EXPECT_EQ(CSlotInfoShareMemory::GetStaticInstance(), nullptr);
}

}  // namespace

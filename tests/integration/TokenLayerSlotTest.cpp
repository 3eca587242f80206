// The token-layer attach hands the device layer to the slot-information block: a slot filled for a
// reader carries the label and serial of the token in it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "CVCache/CSlotInfoShareMemory.h"
#include "CVCache/SlotInfo.h"
#include "CVKeyMgr/Device/IDevice.h"
#include "ZUZudaRudiri/TokenMgr/TokenLayerDllMain.h"
#include "integration/PcscHarness.h"

namespace {

constexpr char kSerial[] = "5A5B5C5D5E5F6061";
constexpr char kLabel[] = "Slot Token";
constexpr char kLabelInSlot[] = "SLOT TOKEN";  // the slot keeps the label upper-cased

TEST(TokenLayerSlots, AttachFillsSlotsFromTheTokenInTheReader) {
  integration::PcscHarness harness;
  std::vector<integration::SimulatedCard> cards(1);
  cards[0].args = {"--serial", kSerial, "--label", kLabel};
  PCSC_HARNESS_START(harness, cards);

  ASSERT_TRUE(TokenLayerDllMain(nullptr, DLL_PROCESS_ATTACH));
  // A context of an earlier service in this program is given up by the first listing that meets it.
  char names[CV_MAX_DEV_PER_TRANSPORT][CV_MAX_DEV_NAME];
  DWORD count = 0;
  for (int attempt = 0; attempt < 3 && count != 1; ++attempt) {
    if (IDevice::EnumDevice(CV_DEV_TYPE_CCID, nullptr, names, CV_MAX_DEV_PER_TRANSPORT, &count) != CVR_OK) count = 0;
  }
  ASSERT_EQ(count, 1u);
  CSlotInfoShareMemory* block = CSlotInfoShareMemory::GetInstance();
  // The block lives as long as the program: a slot an earlier test left for this reader name holds
  // that test's token, so it goes first and the slot is filled anew from the card in the reader.
  uint32_t slot = 0;
  if (block->FindSlotByDevName(harness.ReaderName(0).c_str(), &slot)) block->RemoveSlot(slot);
  if (!block->InitSlots({harness.ReaderName(0)})) block->AddSlot(harness.ReaderName(0).c_str());
  ASSERT_TRUE(block->FindSlotByDevName(harness.ReaderName(0).c_str(), &slot));
  SLOT_INFO info{};
  ASSERT_TRUE(block->GetSlotInfo(slot, &info));
  EXPECT_STREQ(info.szLabel, kLabelInSlot);
  EXPECT_STREQ(info.szSerial, kSerial);
  uint32_t byDescription = 0;
  EXPECT_TRUE(block->FindSlotByDescription((std::string(kLabelInSlot) + "(" + kSerial + ")").c_str(), &byDescription));
  EXPECT_EQ(byDescription, slot);
  EXPECT_TRUE(block->RemoveSlot(slot));
  TokenLayerDllMain(nullptr, DLL_PROCESS_DETACH);
}

}  // namespace

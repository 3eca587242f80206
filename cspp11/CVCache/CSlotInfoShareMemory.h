#pragma once
// The slot-information block: each present device gets a slot ID from 1 to 12 that is the same in
// every process, with its device name and the label and serial of its token. Every operation takes
// the block's lock itself; callers lock only to make several operations atomic. Everything read
// from the block is bounded to its field, since any process may write it.
#include <cstdint>
#include <string>
#include <vector>

#include "CVCache/CShareMemoryBase.h"
#include "CVCache/ISlotDeviceOpener.h"
#include "CVCache/SlotInfo.h"

class CSlotInfoShareMemory : public CShareMemoryBase<CSlotInfoShareMemory> {
 public:
  CSlotInfoShareMemory();

  DWORD GetSize() override;
  const char* GetName() override;
  const char* GetMutexName() override;

  // The opener the slot fill uses to read a token's label and serial; without one a filled slot
  // keeps both empty. Not owned.
  void SetDeviceOpener(ISlotDeviceOpener* pOpener);

  uint32_t IsInitialized();
  // Header set: the first slot in use whose device name equals szDevName ignoring case.
  BOOL FindSlotByDevName(const char* szDevName, uint32_t* pdwSlotID);
  // Header set: the first slot in use whose description "label(serial)" begins with szKey.
  BOOL FindSlotByDescription(const char* szKey, uint32_t* pdwSlotID);
  // Header set: fills the first free slot for the device; nothing when all are in use. Returns 0.
  BOOL AddSlot(const char* szDevName);
  // Header clear: fills slots 1, 2, ... from the list (at most 12 names), sets the header and
  // returns 1; header set: 0 and nothing changes.
  BOOL InitSlots(const std::vector<std::string>& devNames);
  // Header set: the IDs of the slots in use in ascending order (the list is cleared first), 1.
  BOOL GetSlotList(std::vector<uint32_t>& slotIDs);
  // Slot in use: copies its record (strings terminated within their fields) and returns 1.
  BOOL GetSlotInfo(uint32_t dwSlotID, SLOT_INFO* pInfo);
  // Header set and ID 1 to 12: the record's bInUse; else 0.
  uint32_t IsSlotInUse(uint32_t dwSlotID);
  // Header set: appends the device names of the slots in use in ID order, 1.
  BOOL GetDevNameList(std::vector<std::string>& devNames);
  // Header set: appends the descriptions label(serial) of the slots in use in ID order, 1.
  BOOL GetSlotDescriptionList(std::vector<std::string>& descriptions);
  // Slot in use: zeroes its record and returns 1.
  BOOL RemoveSlot(uint32_t dwSlotID);
  // Header set: the ID of the first free slot, 1; 0 when the header is clear or all are in use.
  BOOL GetFirstFreeSlot(uint32_t* pdwSlotID);

 private:
  SLOT_INFO_BLOCK* __Block() const { return reinterpret_cast<SLOT_INFO_BLOCK*>(View()); }
  bool __HeaderSet() const { return __Block()->bInitialized != 0; }
  void __FillSlot(SLOT_INFO* pSlot, const char* szDevName);
  static std::string __DevName(const SLOT_INFO& slot);
  static std::string __Description(const SLOT_INFO& slot);

  ISlotDeviceOpener* m_pOpener;
};

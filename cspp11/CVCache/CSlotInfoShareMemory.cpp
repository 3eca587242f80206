/*
 * Keeps a table of devices in shared memory, so that processes agree on which slot ID belongs to
 * which device. InitSlots fills the table once and sets the header flag; until then the other slot
 * operations refuse. Each operation checks the view, takes the lock for its scope and then tests
 * the header, directly or through IsSlotInUse. Slot IDs are array indexes plus one, and a record
 * whose bInUse is 0 is free.
 */
#include "CVCache/CSlotInfoShareMemory.h"

#include <cctype>
#include <cstring>

#include "CVCache/BoundedText.h"

namespace {

const char kSlotInfoName[] = "CLVN7E3C86A3-3645-4631-9CDB-E9FD45F2416ESlotInfoShareMemory";
const char kSlotInfoMutexName[] = "CLVN7E3C86A3-3645-4631-9CDB-E9FD45F2416ESlotInfoShareMemoryMutex";

bool EqualIgnoringCase(const std::string& a, const char* b) {
  size_t i = 0;
  for (; i < a.size() && b[i]; ++i)
    if (std::toupper(static_cast<unsigned char>(a[i])) != std::toupper(static_cast<unsigned char>(b[i]))) return false;
  // Both strings must end together: "AB" against "ABC" leaves the loop at i = 2, where b still has
  // a character, so a mere prefix is no match.
  return i == a.size() && b[i] == 0;
}

void UpperCase(char* sz) {
  // The cast to unsigned char is needed because toupper is undefined for negative values, which a
  // plain char above 127 may give.
  for (; *sz; ++sz) *sz = static_cast<char>(std::toupper(static_cast<unsigned char>(*sz)));
}

}  // namespace

CSlotInfoShareMemory::CSlotInfoShareMemory() : m_pOpener(nullptr) {}

DWORD CSlotInfoShareMemory::GetSize() { return sizeof(SLOT_INFO_BLOCK); }
const char* CSlotInfoShareMemory::GetName() { return kSlotInfoName; }
const char* CSlotInfoShareMemory::GetMutexName() { return kSlotInfoMutexName; }

void CSlotInfoShareMemory::SetDeviceOpener(ISlotDeviceOpener* pOpener) { m_pOpener = pOpener; }

std::string CSlotInfoShareMemory::__DevName(const SLOT_INFO& slot) {
  return CVBoundedText(slot.szDevName, sizeof slot.szDevName);
}

// Label "TOKEN" and serial "123" give "TOKEN(123)"; a record with neither gives "()".
std::string CSlotInfoShareMemory::__Description(const SLOT_INFO& slot) {
  return CVBoundedText(slot.szLabel, sizeof slot.szLabel) + "(" + CVBoundedText(slot.szSerial, sizeof slot.szSerial) +
         ")";
}

uint32_t CSlotInfoShareMemory::IsInitialized() {
  if (!View()) return 0;
  CScopedSharedLock<CSharedMutexLock> guard(m_lock);
  // A lock that cannot be taken also yields 0, so 0 does not prove that the block is still
  // unfilled.
  if (!guard.Locked()) return 0;
  return __Block()->bInitialized;
}

BOOL CSlotInfoShareMemory::FindSlotByDevName(const char* szDevName, uint32_t* pdwSlotID) {
  if (!View() || !szDevName || !pdwSlotID) return FALSE;
  CScopedSharedLock<CSharedMutexLock> guard(m_lock);
  if (!guard.Locked() || !__HeaderSet()) return FALSE;
  for (uint32_t i = 0; i < CV_SLOT_COUNT; ++i) {
    const SLOT_INFO& slot = __Block()->slots[i];
    if (slot.bInUse && EqualIgnoringCase(__DevName(slot), szDevName)) {
      *pdwSlotID = i + 1;
      return TRUE;
    }
  }
  return FALSE;
}

BOOL CSlotInfoShareMemory::FindSlotByDescription(const char* szKey, uint32_t* pdwSlotID) {
  if (!View() || !szKey || !pdwSlotID) return FALSE;
  CScopedSharedLock<CSharedMutexLock> guard(m_lock);
  if (!guard.Locked() || !__HeaderSet()) return FALSE;
  size_t keyLen = std::strlen(szKey);
  for (uint32_t i = 0; i < CV_SLOT_COUNT; ++i) {
    const SLOT_INFO& slot = __Block()->slots[i];
    if (!slot.bInUse) continue;
    std::string description = __Description(slot);
    // The match is case-sensitive and __FillSlot stores label and serial in upper case, so the key
    // must be upper case too. "TOKEN(12" finds "TOKEN(123)"; an empty key matches the first slot
    // in use.
    if (description.size() >= keyLen && description.compare(0, keyLen, szKey) == 0) {
      *pdwSlotID = i + 1;
      return TRUE;
    }
  }
  return FALSE;
}

// Both callers hold the block's lock, so other processes wait while the device is opened and read.
// A device that cannot be opened still gets its slot, with label and serial empty.
void CSlotInfoShareMemory::__FillSlot(SLOT_INFO* pSlot, const char* szDevName) {
  // A free record may hold a peer's leftovers; the filled one has only its fields.
  std::memset(pSlot, 0, sizeof *pSlot);
  CVCopyBoundedText(pSlot->szDevName, sizeof pSlot->szDevName, szDevName);
  pSlot->bInUse = 1;
  pSlot->bPresent = 1;
  char szLabel[CV_SLOT_LABEL_LEN] = {0};
  char szSerial[CV_SLOT_SERIAL_LEN] = {0};
  ISlotDevice* pDevice = nullptr;
  if (m_pOpener && m_pOpener->OpenDevice(szDevName, &pDevice) == CVR_OK && pDevice) {
    // The serial is read only after the label succeeded. A failed label leaves both empty, a
    // failed serial only itself. The last byte of each buffer is forced to zero because UpperCase
    // runs until it meets a terminator.
    if (pDevice->GetLabel(szLabel, sizeof szLabel) == CVR_OK) {
      szLabel[sizeof szLabel - 1] = 0;
      if (pDevice->GetSN(szSerial, sizeof szSerial) != CVR_OK) std::memset(szSerial, 0, sizeof szSerial);
      szSerial[sizeof szSerial - 1] = 0;
    } else {
      std::memset(szLabel, 0, sizeof szLabel);
    }
    pDevice->Release();
  }
  UpperCase(szLabel);
  UpperCase(szSerial);
  CVCopyBoundedText(pSlot->szLabel, sizeof pSlot->szLabel, szLabel);
  CVCopyBoundedText(pSlot->szSerial, sizeof pSlot->szSerial, szSerial);
}

BOOL CSlotInfoShareMemory::AddSlot(const char* szDevName) {
  if (!View() || !szDevName) return FALSE;
  CScopedSharedLock<CSharedMutexLock> guard(m_lock);
  if (!guard.Locked() || !__HeaderSet()) return FALSE;
  for (uint32_t i = 0; i < CV_SLOT_COUNT; ++i) {
    SLOT_INFO& slot = __Block()->slots[i];
    // The lowest free record is taken, so IDs are reused: with slots 1 to 3 in use, removing 2
    // makes the next device slot 2.
    if (!slot.bInUse) {
      __FillSlot(&slot, szDevName);
      break;
    }
  }
  return FALSE;
}

BOOL CSlotInfoShareMemory::InitSlots(const std::vector<std::string>& devNames) {
  if (!View()) return FALSE;
  CScopedSharedLock<CSharedMutexLock> guard(m_lock);
  // The header is tested under the lock, so when several processes start together only the first
  // fills the table and the others get FALSE.
  if (!guard.Locked() || __HeaderSet()) return FALSE;
  for (size_t i = 0; i < devNames.size() && i < CV_SLOT_COUNT; ++i)
    __FillSlot(&__Block()->slots[i], devNames[i].c_str());
  // Set last: if the process dies while filling, the header stays clear and the next InitSlots can
  // start over.
  __Block()->bInitialized = 1;
  return TRUE;
}

BOOL CSlotInfoShareMemory::GetSlotList(std::vector<uint32_t>& slotIDs) {
  if (!View()) return FALSE;
  CScopedSharedLock<CSharedMutexLock> guard(m_lock);
  if (!guard.Locked() || !__HeaderSet()) return FALSE;
  // Cleared only after the checks, so a failed call leaves the caller's list as it was.
  slotIDs.clear();
  for (uint32_t i = 0; i < CV_SLOT_COUNT; ++i)
    if (__Block()->slots[i].bInUse) slotIDs.push_back(i + 1);
  return TRUE;
}

uint32_t CSlotInfoShareMemory::IsSlotInUse(uint32_t dwSlotID) {
  if (!View() || dwSlotID < 1 || dwSlotID > CV_SLOT_COUNT) return 0;
  CScopedSharedLock<CSharedMutexLock> guard(m_lock);
  if (!guard.Locked() || !__HeaderSet()) return 0;
  return __Block()->slots[dwSlotID - 1].bInUse;
}

BOOL CSlotInfoShareMemory::GetSlotInfo(uint32_t dwSlotID, SLOT_INFO* pInfo) {
  if (!View() || !pInfo) return FALSE;
  CScopedSharedLock<CSharedMutexLock> guard(m_lock);
  // IsSlotInUse checks the ID range and the header as well, which makes the index below valid. It
  // takes the same lock again, which the per-thread depth allows, and the outer guard keeps the
  // slot from being removed before the copy.
  if (!guard.Locked() || !IsSlotInUse(dwSlotID)) return FALSE;
  std::memcpy(pInfo, &__Block()->slots[dwSlotID - 1], sizeof *pInfo);
  pInfo->szDevName[sizeof pInfo->szDevName - 1] = 0;
  pInfo->szLabel[sizeof pInfo->szLabel - 1] = 0;
  pInfo->szSerial[sizeof pInfo->szSerial - 1] = 0;
  return TRUE;
}

BOOL CSlotInfoShareMemory::GetDevNameList(std::vector<std::string>& devNames) {
  if (!View()) return FALSE;
  CScopedSharedLock<CSharedMutexLock> guard(m_lock);
  if (!guard.Locked() || !__HeaderSet()) return FALSE;
  for (uint32_t i = 0; i < CV_SLOT_COUNT; ++i)
    if (__Block()->slots[i].bInUse) devNames.push_back(__DevName(__Block()->slots[i]));
  return TRUE;
}

BOOL CSlotInfoShareMemory::GetSlotDescriptionList(std::vector<std::string>& descriptions) {
  if (!View()) return FALSE;
  CScopedSharedLock<CSharedMutexLock> guard(m_lock);
  if (!guard.Locked() || !__HeaderSet()) return FALSE;
  // Free slots are skipped, so a list position is not a slot ID: with slots 1 and 3 in use, the
  // second entry belongs to slot 3.
  for (uint32_t i = 0; i < CV_SLOT_COUNT; ++i)
    if (__Block()->slots[i].bInUse) descriptions.push_back(__Description(__Block()->slots[i]));
  return TRUE;
}

BOOL CSlotInfoShareMemory::RemoveSlot(uint32_t dwSlotID) {
  if (!View()) return FALSE;
  CScopedSharedLock<CSharedMutexLock> guard(m_lock);
  if (!guard.Locked() || !IsSlotInUse(dwSlotID)) return FALSE;
  // Zeroing clears bInUse and so frees the slot; the other records keep their places and IDs.
  std::memset(&__Block()->slots[dwSlotID - 1], 0, sizeof(SLOT_INFO));
  return TRUE;
}

BOOL CSlotInfoShareMemory::GetFirstFreeSlot(uint32_t* pdwSlotID) {
  if (!View() || !pdwSlotID) return FALSE;
  CScopedSharedLock<CSharedMutexLock> guard(m_lock);
  // The answer reserves nothing: once the lock is released, another process may fill that slot.
  if (!guard.Locked() || !__HeaderSet()) return FALSE;
  for (uint32_t i = 0; i < CV_SLOT_COUNT; ++i) {
    if (!__Block()->slots[i].bInUse) {
      *pdwSlotID = i + 1;
      return TRUE;
    }
  }
  return FALSE;
}

/*
 * Keeps a change stamp per token serial in a fixed table that processes share through a named
 * mapping. Until the base class's Create has mapped the block, setting does nothing and the other
 * operations return FALSE. Each operation takes the named mutex through a scoped guard, then
 * searches with __FindSerial, which needs that lock and a serial already checked, as it measures
 * the text with strlen. Removal zeroes a record, which also frees it for another serial.
 */
#include "CVCache/CPKCSObjectChangeEventShareMemory.h"

#include <cstring>

#include "CVCache/BoundedText.h"

namespace {

const char kObjChangeName[] = "CLVN7E3C86A3-C53A-45bc-826A-81F3BDA5284PKCSObjectChangeEventShareMemory";
const char kObjChangeMutexName[] = "CLVN7E3C86A3-FA18-479b-A0D3-721964D695C5PKCSObjectChangeEventShareMemoryMutex";

}  // namespace

DWORD CPKCSObjectChangeEventShareMemory::GetSize() { return sizeof(OBJ_CHANGE_EVENT_BLOCK); }
const char* CPKCSObjectChangeEventShareMemory::GetName() { return kObjChangeName; }
const char* CPKCSObjectChangeEventShareMemory::GetMutexName() { return kObjChangeMutexName; }

bool CPKCSObjectChangeEventShareMemory::__ValidSerial(const char* szSerial) {
  // The count stops at the field size, so reaching it means no room for the terminator: 35
  // characters pass, 36 do not.
  return szSerial && strnlen(szSerial, CV_OBJ_CHANGE_SERIAL_LEN) < CV_OBJ_CHANGE_SERIAL_LEN;
}

int CPKCSObjectChangeEventShareMemory::__FindSerial(const char* szSerial) const {
  size_t len = std::strlen(szSerial);
  for (uint32_t i = 0; i < CV_OBJ_CHANGE_COUNT; ++i) {
    const OBJ_CHANGE_EVENT& event = __Events()[i];
    // A zeroed free record would otherwise match the empty serial, which __ValidSerial accepts.
    if (!event.bInUse) continue;
    // A record without a terminator inside its field matches no serial.
    if (strnlen(event.szSerial, sizeof event.szSerial) == len && std::memcmp(event.szSerial, szSerial, len) == 0)
      return static_cast<int>(i);
  }
  return -1;
}

void CPKCSObjectChangeEventShareMemory::SetChangeStamp(const char* szSerial, uint32_t dwStamp) {
  if (!View() || !__ValidSerial(szSerial)) return;
  CScopedSharedLock<CSharedMutexLock> guard(m_lock);
  if (!guard.Locked()) return;
  int found = __FindSerial(szSerial);
  if (found >= 0) {
    __Events()[found].dwStamp = dwStamp;
    return;
  }
  // Reached only when the whole table lacks the serial, so a free record below an existing match
  // never becomes a second entry.
  for (uint32_t i = 0; i < CV_OBJ_CHANGE_COUNT; ++i) {
    OBJ_CHANGE_EVENT& event = __Events()[i];
    if (event.bInUse) continue;
    CVCopyBoundedText(event.szSerial, sizeof event.szSerial, szSerial);
    event.dwStamp = dwStamp;
    event.bInUse = 1;
    return;
  }
}

BOOL CPKCSObjectChangeEventShareMemory::GetChangeStamp(const char* szSerial, uint32_t* pdwStamp) {
  if (!View() || !pdwStamp || !__ValidSerial(szSerial)) return FALSE;
  CScopedSharedLock<CSharedMutexLock> guard(m_lock);
  if (!guard.Locked()) return FALSE;
  int found = __FindSerial(szSerial);
  if (found < 0) return FALSE;
  *pdwStamp = __Events()[found].dwStamp;
  return TRUE;
}

BOOL CPKCSObjectChangeEventShareMemory::HasEntry(const char* szSerial) {
  if (!View() || !__ValidSerial(szSerial)) return FALSE;
  CScopedSharedLock<CSharedMutexLock> guard(m_lock);
  if (!guard.Locked()) return FALSE;
  return __FindSerial(szSerial) >= 0 ? TRUE : FALSE;
}

BOOL CPKCSObjectChangeEventShareMemory::RemoveEntry(const char* szSerial) {
  if (!View()) return FALSE;
  CScopedSharedLock<CSharedMutexLock> guard(m_lock);
  if (!guard.Locked()) return FALSE;
  // Tested after the lock, so a serial that cannot be recorded counts as removed, yet a failed
  // lock still gives FALSE.
  if (!__ValidSerial(szSerial)) return TRUE;
  int found = __FindSerial(szSerial);
  if (found >= 0) std::memset(&__Events()[found], 0, sizeof(OBJ_CHANGE_EVENT));
  return TRUE;
}

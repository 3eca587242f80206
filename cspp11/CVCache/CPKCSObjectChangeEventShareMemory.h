#pragma once
// The object-change block: for each token (by serial text) the tick count of the last change of its
// PKCS#11 objects, so that every process knows when to reload its copies. Every operation takes the
// block's lock itself. Serials are compared case-sensitively and hold at most 35 characters; a
// longer serial is never recorded or found.
#include <cstdint>

#include "CVCache/CShareMemoryBase.h"
#include "CVCache/ObjChangeEvent.h"

class CPKCSObjectChangeEventShareMemory : public CShareMemoryBase<CPKCSObjectChangeEventShareMemory> {
 public:
  DWORD GetSize() override;
  const char* GetName() override;
  const char* GetMutexName() override;

  // The serial's record gets the stamp; without one the lowest free record is taken; when all
  // eight belong to other serials nothing is recorded.
  void SetChangeStamp(const char* szSerial, uint32_t dwStamp);
  // 1 and the stamp of the serial's record, else 0.
  BOOL GetChangeStamp(const char* szSerial, uint32_t* pdwStamp);
  // 1 when a record in use has the serial.
  BOOL HasEntry(const char* szSerial);
  // Zeroes the serial's record; 1 also when there was none (0 only without a view or lock).
  BOOL RemoveEntry(const char* szSerial);

 private:
  OBJ_CHANGE_EVENT* __Events() const { return reinterpret_cast<OBJ_CHANGE_EVENT_BLOCK*>(View())->events; }
  // Index of the record in use with the serial, or -1. The lock is held.
  int __FindSerial(const char* szSerial) const;
  static bool __ValidSerial(const char* szSerial);
};

#pragma once
// A named mutex shared by processes, "CV-NSMUTEX<name>", made through CVCreateMutexAdv. Lock and
// Unlock do nothing until Create has made the handle.
#include <cstdint>

#include "CVCommon/CNSMutex.h"
#include "CVPlatform/WinTypes.h"

class CNSMutexCrossProcess : public CNSMutex {
 public:
  CNSMutexCrossProcess() = default;
  ~CNSMutexCrossProcess();
  CNSMutexCrossProcess(const CNSMutexCrossProcess&) = delete;
  CNSMutexCrossProcess& operator=(const CNSMutexCrossProcess&) = delete;

  // Closes a held handle, then makes or opens the mutex of that name (none for a null name).
  // True when a handle is held afterwards.
  bool Create(const char* szName);

  void Lock(uint32_t dwTimeout) override;
  void Unlock() override;

 private:
  HANDLE m_hMutex = nullptr;
};

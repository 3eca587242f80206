#pragma once
// The system's abstract lock. Lock waits at most the given milliseconds (INFINITE for no limit);
// neither operation reports a result. There is no virtual destructor: each lock is destroyed
// through its own class, so the base's destructor is protected.
#include <cstdint>

class CNSMutex {
 public:
  virtual void Lock(uint32_t dwTimeout) = 0;
  virtual void Unlock() = 0;

 protected:
  CNSMutex() = default;
  ~CNSMutex() = default;
};

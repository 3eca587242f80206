#pragma once
// An event of the process (manual- or auto-reset). A named event is shared by every handle of
// this process that names it. Internal to the platform library; reached through CreateEventA,
// SetEvent, ResetEvent, WaitForSingleObject and CloseHandle.
#include <condition_variable>
#include <mutex>

#include "CVPlatform/CHandleObject.h"

namespace cvplatform {

class CEvent : public CHandleObject {
 public:
  CEvent(bool manualReset, bool initialState) : m_manualReset(manualReset), m_signalled(initialState) {}

  Kind GetKind() const override { return Kind::Event; }
  DWORD Wait(DWORD dwMilliseconds) override;
  void Set();
  void Reset();

 private:
  std::mutex m_lock;
  std::condition_variable m_changed;
  const bool m_manualReset;
  bool m_signalled;
};

}  // namespace cvplatform

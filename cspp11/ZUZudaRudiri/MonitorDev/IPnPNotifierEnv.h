#pragma once
// What the smart-card reader notifier asks of the system: the smart-card service calls of its
// passes and the pause between failed passes. The system uses CPnPNotifierEnv (the platform's
// PC/SC facade and a real clock); tests put a scripted service and a virtual clock in its place
// (CPnPNotifier::SetEnvironment).
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "CVPlatform/SCard.h"
#include "CVPlatform/WinTypes.h"

// The stop request of one notifier thread: set once, wakes a pause at once.
class CStopSignal {
 public:
  void Set() {
    std::lock_guard<std::mutex> guard(m_lock);
    m_bStopped = true;
    m_changed.notify_all();
  }
  bool IsSet() {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_bStopped;
  }
  // Waits up to dwMilliseconds; true when the stop was asked for.
  bool WaitFor(DWORD dwMilliseconds) {
    std::unique_lock<std::mutex> lk(m_lock);
    m_changed.wait_for(lk, std::chrono::milliseconds(dwMilliseconds), [this] { return m_bStopped; });
    return m_bStopped;
  }

 private:
  std::mutex m_lock;
  std::condition_variable m_changed;
  bool m_bStopped = false;
};

class IPnPNotifierEnv {
 public:
  virtual ~IPnPNotifierEnv() = default;
  virtual DWORD EstablishContext(DWORD dwScope, CVSCARDCONTEXT* phContext) = 0;
  virtual DWORD ReleaseContext(CVSCARDCONTEXT hContext) = 0;
  // All readers as a multi-string; *pcchReaders is the buffer size in and the length used out.
  virtual DWORD ListReaders(CVSCARDCONTEXT hContext, char* mszReaders, DWORD* pcchReaders) = 0;
  virtual DWORD GetStatusChange(CVSCARDCONTEXT hContext, DWORD dwTimeout, CVSCARD_READERSTATE* rgStates,
                                DWORD cStates) = 0;
  virtual DWORD Cancel(CVSCARDCONTEXT hContext) = 0;
  // The pause after a failed pass: dwMilliseconds, or less when the stop comes.
  virtual void Pause(DWORD dwMilliseconds, CStopSignal& stop) = 0;
};

// The event queue of the monitor and its slot-event waiters.
#include <chrono>
#include <cstring>

#include "ZUZudaRudiri/MonitorDev/CMonitorDev.h"
#include "ZUZudaRudiri/MonitorDev/IMonitorDevEnv.h"

void CMonitorDev::__QueueEvent(const RecordPtr& record, DWORD dwType, DWORD dwSlotID) {
  std::lock_guard<std::mutex> guard(m_eventLock);
  try {
    m_events.push_back(DevEvent{record, dwType, dwSlotID, Env()->NowMs()});
  } catch (...) {
  }
}

BOOL CMonitorDev::DeliverPendingEvent(DWORD dwSignal) {
  std::lock_guard<std::mutex> guard(m_eventLock);
  const uint64_t now = Env()->NowMs();
  while (!m_events.empty() && now - m_events.front().qwStampMs >= EVENT_LIFE_MS) m_events.pop_front();
  BOOL bHanded = FALSE;
  // Each waiter gets an event of its own, oldest event to the longest waiting caller.
  for (Waiter* pWaiter : m_waiters) {
    if (m_events.empty()) break;
    if (pWaiter->bHanded || pWaiter->bCancelled) continue;
    const DevEvent& event = m_events.front();
    const DWORD dwNeeded = static_cast<DWORD>(event.record->name.size() + 1);
    if (*pWaiter->pdwNameSize >= dwNeeded) {
      std::memcpy(pWaiter->szName, event.record->name.c_str(), dwNeeded);
      *pWaiter->pdwType = event.dwType;
      *pWaiter->pdwSlot = event.dwSlotID;
      pWaiter->rvResult = CVR_OK;
    } else {
      pWaiter->rvResult = CVR_BUFFER_TOO_SMALL;  // the event is used up all the same
    }
    *pWaiter->pdwNameSize = dwNeeded;
    pWaiter->bHanded = true;
    m_events.pop_front();
    bHanded = TRUE;
  }
  if (bHanded && dwSignal) m_eventChanged.notify_all();
  return bHanded;
}

CVRV CMonitorDev::WaitForDeviceEvent(char* szName, DWORD* pdwNameSize, DWORD* pdwSlot, DWORD* pdwType, BOOL bBlock) {
  if (szName == nullptr || pdwNameSize == nullptr || *pdwNameSize == 0 || pdwType == nullptr || pdwSlot == nullptr)
    return CVR_INVALID_PARAMETER;
  Waiter waiter{szName, pdwNameSize, pdwSlot, pdwType};
  {
    std::lock_guard<std::mutex> guard(m_eventLock);
    try {
      m_waiters.push_back(&waiter);
    } catch (...) {
      return CVR_NO_MEMORY;
    }
  }
  DeliverPendingEvent(0);  // an event already queued is handed at once
  CVRV rv;
  std::unique_lock<std::mutex> lk(m_eventLock);
  if (bBlock && !waiter.bHanded && !waiter.bCancelled) {
    lk.unlock();
    EnsureEnumerated(nullptr);
    lk.lock();
    m_eventChanged.wait(lk, [&] { return waiter.bHanded || waiter.bCancelled; });
  }
  // An event handed to the waiter is returned even when a cancel came too: it is used up.
  if (waiter.bHanded)
    rv = waiter.rvResult;
  else if (waiter.bCancelled)
    rv = CVR_WAIT_CANCELLED;
  else
    rv = CVR_GENERAL_FAILURE;
  m_waiters.remove(&waiter);
  m_eventChanged.notify_all();
  return rv;
}

CVRV CMonitorDev::CancelWait() {
  std::unique_lock<std::mutex> lk(m_eventLock);
  if (m_waiters.empty()) return CVR_OK;
  for (Waiter* pWaiter : m_waiters) pWaiter->bCancelled = true;
  m_eventChanged.notify_all();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(CANCEL_CHECKS * CANCEL_CHECK_MS);
  return m_eventChanged.wait_until(lk, deadline, [&] { return m_waiters.empty(); }) ? CVR_OK : CVR_GENERAL_FAILURE;
}

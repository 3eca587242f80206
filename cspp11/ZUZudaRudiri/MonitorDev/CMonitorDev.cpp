// The monitor's life, its thread and hidden window, and the debounce of device changes.
#include "ZUZudaRudiri/MonitorDev/CMonitorDev.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>

#include "CVCommon/CNSMutexGuard.h"
#include "CVCommon/CVLog.h"
#include "CVCommon/CVSecurity.h"
#include "CVCommon/CVSysVersion.h"
#include "CVPlatform/Dbt.h"
#include "CVPlatform/WinBase.h"
#include "CVPlatform/WinUser.h"
#include "ZUZudaRudiri/MonitorDev/CMonitorDevEnv.h"
#include "ZUZudaRudiri/MonitorDev/CPnPNotifier.h"
#include "ZUZudaRudiri/MonitorDev/DeviceNotifications.h"
#include "ZUZudaRudiri/MonitorDev/ThreadSetUp.h"

namespace {

constexpr const char* kEnumDeviceMutexName = "CLVN7E3C86A3-AB0C-456a-B637-AA52B586DB29-DEV_MON_MUTEX";
constexpr const char* kWindowClassBase = "CLVN7E3C86A3-F418-4954-900E-SAFEHELPER";

std::mutex g_instanceLock;
CMonitorDev* g_pInstance = nullptr;
std::atomic<IMonitorDevEnv*> g_pEnv{nullptr};
// The monitor whose thread runs the window (its procedure has no other way to it).
std::atomic<CMonitorDev*> g_pWindowMonitor{nullptr};

}  // namespace

// ---- The process's monitor ------------------------------------------------------------------------

CMonitorDev* CMonitorDev::GetInstance() {
  std::lock_guard<std::mutex> guard(g_instanceLock);
  if (g_pInstance == nullptr) g_pInstance = new (std::nothrow) CMonitorDev();
  return g_pInstance;
}

void CMonitorDev::ReleaseInstance() {
  CMonitorDev* pMonitor;
  {
    std::lock_guard<std::mutex> guard(g_instanceLock);
    pMonitor = g_pInstance;
    g_pInstance = nullptr;
  }
  delete pMonitor;
}

void CMonitorDev::MakeSharedObjects() {
  CMonitorDevEnv::Instance();
  CPnPNotifier::Instance();
}

void CMonitorDev::SetCacheLookup(PFN_PEEK_CACHE pfnPeekCache) { CMonitorDevEnv::SetCacheLookup(pfnPeekCache); }

IMonitorDevEnv* CMonitorDev::SetEnvironment(IMonitorDevEnv* pEnv) {
  IMonitorDevEnv* pOld = g_pEnv.exchange(pEnv);
  return pOld ? pOld : CMonitorDevEnv::Instance();
}

IMonitorDevEnv* CMonitorDev::Env() {
  IMonitorDevEnv* pEnv = g_pEnv.load();
  return pEnv ? pEnv : CMonitorDevEnv::Instance();
}

CMonitorDev::CMonitorDev()
    : m_bRunning(0),
      m_hModule(nullptr),
      m_bThreadEnded(1),
      m_bEnumerated(0),
      m_bClassRegistered(0),
      m_hWnd(nullptr),
      m_bSetUpDone(false),
      m_bTimerOn(0),
      m_lCountdown(0),
      m_dwPending(0),
      m_hEnumDeviceMutex(nullptr),
      m_bHeld(0),
      m_notify{},
      m_dwNotifyCount(0),
      m_qwLastTimerStart(0),
      m_bTimerStarted(false),
      m_bLowIntegrity(0),
      m_bVista(0) {}

CMonitorDev::~CMonitorDev() {
  Uninit();
  __JoinThread();
  CMonitorDev* pSelf = this;
  g_pWindowMonitor.compare_exchange_strong(pSelf, nullptr);
  std::lock_guard<std::mutex> guard(m_eventLock);
  m_events.clear();
}

// ---- Start and stop -------------------------------------------------------------------------------

CVRV CMonitorDev::Init(HINSTANCE hModule) {
  if (m_bRunning) return CVR_ALREADY_INITIALIZED;
  __JoinThread();  // a thread that an Uninit from inside a listener could not wait for
  m_hModule = hModule;
  if (IsVistaOrLater()) {
    m_bVista = 1;
    m_bLowIntegrity = IsLowIntegrityProcess() ? 1 : 0;
  } else {
    m_bVista = 0;
    m_bLowIntegrity = 0;
  }
  // The slot-event waiters wake on condition variables of their own, which cannot fail to exist.
  m_hEnumDeviceMutex = CVCreateMutexAdv(nullptr, FALSE, kEnumDeviceMutexName);
  if (m_hEnumDeviceMutex == nullptr) {
    CVLOG_ERR("Exit CMonitorDev::Init. CVCreateMutexAdv EnumDeviceMutex failed.");
    return CVR_GENERAL_FAILURE;
  }
  m_bHeld = 0;
  StartMonitorThread();
  {
    std::lock_guard<std::mutex> guard(m_eventLock);
    for (Waiter* pWaiter : m_waiters) pWaiter->bCancelled = false;
  }
  m_bRunning = 1;
  return CVR_OK;
}

CVRV CMonitorDev::StartMonitorThread() {
  char szClass[128];
  std::snprintf(szClass, sizeof(szClass), "%s-%04x", kWindowClassBase, static_cast<unsigned>(GetCurrentProcessId()));
  m_className = szClass;
  m_bTimerOn = 0;
  m_lCountdown = 0;
  m_dwPending = 0;
  {
    std::lock_guard<std::mutex> guard(m_stateLock);
    m_hWnd = nullptr;
    m_bSetUpDone = false;
  }
  m_bThreadEnded = 0;
  g_pWindowMonitor.store(this);
  try {
    m_thread = std::thread(&CMonitorDev::MonitorDeviceChangeThread, this);
  } catch (...) {
    m_bThreadEnded = 1;
    return CVR_GENERAL_FAILURE;
  }
  // Returns once the thread has its window and notifications, or has ended: no thread of the
  // module is still starting when the caller may stop the monitor or unload the module.
  std::unique_lock<std::mutex> lk(m_stateLock);
  m_stateChanged.wait(lk, [this] { return m_bSetUpDone; });
  return m_hWnd != nullptr ? CVR_OK : CVR_GENERAL_FAILURE;
}

void CMonitorDev::__SetUpDone(HWND hWnd) {
  std::lock_guard<std::mutex> guard(m_stateLock);
  m_hWnd = hWnd;
  m_bSetUpDone = true;
  m_stateChanged.notify_all();
}

void CMonitorDev::MonitorDeviceChangeThread() {
  {
    std::lock_guard<std::mutex> guard(m_stateLock);
    m_threadId = std::this_thread::get_id();
  }
  MakeThreadPlatformState();
  WNDCLASSA wc;
  std::memset(&wc, 0, sizeof(wc));
  wc.style = CS_HREDRAW | CS_VREDRAW;
  wc.lpfnWndProc = &CMonitorDev::WndProc;
  wc.hInstance = m_hModule;
  wc.hIcon = LoadIconA(nullptr, IDI_APPLICATION);
  wc.hCursor = LoadCursorA(nullptr, IDC_ARROW);
  wc.hbrBackground = static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH));
  wc.lpszClassName = m_className.c_str();
  if (RegisterClassA(&wc) != 0)
    m_bClassRegistered = 1;
  else
    CVLOG_WRN("CMonitorDev::MonitorDeviceChangeThread. RegisterClass failed.ERROR:0x%08x", GetLastError());
  HWND hWnd = CreateWindowA(m_className.c_str(), "", WS_OVERLAPPEDWINDOW, CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT,
                            CW_USEDEFAULT, nullptr, nullptr, m_hModule, nullptr);
  if (hWnd == nullptr) {
    CVLOG_ERR("CMonitorDev::MonitorDeviceChangeThread. CreateWindow Failed.ERROR:0x%08x", GetLastError());
    __MarkThreadEnded();
    __SetUpDone(nullptr);
    return;
  }
  ShowWindow(hWnd, SW_HIDE);
  UpdateWindow(hWnd);
  m_dwNotifyCount = NOTIFY_ENTRIES;
  if (RegisterDeviceNotifications(hWnd, m_notify, &m_dwNotifyCount) != CVR_OK) m_dwNotifyCount = 0;
  __SetUpDone(hWnd);
  MSG msg;
  for (;;) {
    const BOOL r = GetMessageA(&msg, hWnd, 0, 0);
    if (r == 0 || r == -1) break;
    TranslateMessage(&msg);
    DispatchMessageA(&msg);
  }
  __MarkThreadEnded();
}

// Only the thread the monitor runs now speaks for it (an older one may still be unwinding).
void CMonitorDev::__MarkThreadEnded() {
  std::lock_guard<std::mutex> guard(m_stateLock);
  if (m_threadId == std::this_thread::get_id()) m_bThreadEnded = 1;
}

CVRV CMonitorDev::Uninit() {
  if (!m_bRunning) return CVR_OK;
  CancelWait();
  HWND hWnd;
  bool bOnMonitorThread;
  {
    std::lock_guard<std::mutex> guard(m_stateLock);
    hWnd = m_hWnd;
    bOnMonitorThread = std::this_thread::get_id() == m_threadId;
  }
  if (bOnMonitorThread) {
    // Called from a listener on the monitor's own thread: the window closes here and the thread
    // ends as soon as the listener returns; it is joined by the next Init or the destructor.
    if (hWnd != nullptr && IsWindow(hWnd)) OnClose(hWnd);
  } else {
    if (hWnd != nullptr) PostMessageA(hWnd, WM_CLOSE, 0, 0);
    __JoinThread();
  }
  if (m_bClassRegistered) {
    for (DWORD i = 0; i < CLASS_REMOVAL_TRIES; ++i) {
      if (UnregisterClassA(m_className.c_str(), m_hModule)) break;
      if (i + 1 < CLASS_REMOVAL_TRIES) Sleep(CLASS_REMOVAL_PAUSE_MS);
    }
    m_bClassRegistered = 0;
  }
  if (m_dwNotifyCount > 0) {
    UnregisterDeviceNotifications(m_notify, &m_dwNotifyCount);
    m_dwNotifyCount = 0;
  }
  if (m_hEnumDeviceMutex != nullptr) CloseHandle(m_hEnumDeviceMutex);
  m_hEnumDeviceMutex = nullptr;
  {
    std::lock_guard<std::mutex> guard(m_stateLock);
    m_hWnd = nullptr;
  }
  m_hModule = nullptr;
  m_bRunning = 0;
  CNSMutexGuard guard(m_listenerLock);
  m_listeners.clear();
  return CVR_OK;
}

void CMonitorDev::__JoinThread() {
  if (!m_thread.joinable()) return;
  if (m_thread.get_id() == std::this_thread::get_id()) {
    m_thread.detach();  // the monitor is deleted from its own thread: it ends by itself
  } else {
    m_thread.join();
  }
  {
    std::lock_guard<std::mutex> guard(m_stateLock);
    m_threadId = std::thread::id();
  }
  m_bThreadEnded = 1;
}

// ---- Listeners ----------------------------------------------------------------------------------------

void CMonitorDev::AddListener(IDevChangeListener* pListener) {
  CNSMutexGuard guard(m_listenerLock);
  try {
    m_listeners.push_back(pListener);
  } catch (...) {
    CVLOG_ERR("CMonitorDev::AddListener. Out of memory.");
  }
}

void CMonitorDev::RemoveListener(IDevChangeListener* pListener) {
  CNSMutexGuard guard(m_listenerLock);
  m_listeners.erase(std::remove(m_listeners.begin(), m_listeners.end(), pListener), m_listeners.end());
}

void CMonitorDev::__Notify(const Record& record, DWORD dwSlotID, BOOL bRemoved) {
  CNSMutexGuard guard(m_listenerLock);
  // A listener may add or remove listeners meanwhile: the calls go to the list as it was.
  const std::vector<IDevChangeListener*> listeners = m_listeners;
  for (IDevChangeListener* pListener : listeners) {
    if (std::find(m_listeners.begin(), m_listeners.end(), pListener) == m_listeners.end()) continue;
    pListener->OnDevChange(record.name.c_str(), static_cast<DWORD>(record.name.size() + 1), record.szSerial,
                           record.dwSerialLen, dwSlotID, bRemoved);
  }
}

// ---- The window -----------------------------------------------------------------------------------

LRESULT CALLBACK CMonitorDev::WndProc(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam) {
  CMonitorDev* pMonitor = g_pWindowMonitor.load();
  if (pMonitor == nullptr) return DefWindowProcA(hWnd, uMsg, wParam, lParam);
  switch (uMsg) {
    case WM_CREATE:
      pMonitor->OnCreate();
      return 0;
    case WM_CLOSE:
      pMonitor->OnClose(hWnd);
      return 0;
    case WM_DEVICECHANGE:
      pMonitor->OnDeviceChange(hWnd, wParam);
      return 0;
    case WM_TIMER:
      if (wParam == TIMER_ID) {
        pMonitor->OnTimer(hWnd);
        return 0;
      }
      break;
    default:
      break;
  }
  return DefWindowProcA(hWnd, uMsg, wParam, lParam);
}

// The first start enumerates. A start after an Uninit finds the device list of the earlier run,
// which misses what came and went while no window listened: the refresh brings it up to date now
// (freeing the slots and cache records of devices that went, giving slots to those that came),
// before the caller adds its listener. Left stale, a device that arrived meanwhile would never be
// reported removed.
void CMonitorDev::OnCreate() {
  if (m_bEnumerated)
    RefreshDeviceList();
  else
    EnsureEnumerated(nullptr);
}

void CMonitorDev::OnClose(HWND hWnd) {
  if (m_dwNotifyCount > 0) {
    UnregisterDeviceNotifications(m_notify, &m_dwNotifyCount);
    m_dwNotifyCount = 0;
  }
  // A debounce that was running ends here, and with it the hold on the enumeration mutex.
  if (m_bTimerOn) __StopTimer(hWnd);
  DestroyWindow(hWnd);
}

bool CMonitorDev::__TryEnumMutex(DWORD dwMilliseconds) {
  if (m_hEnumDeviceMutex == nullptr) return false;
  const DWORD dw = WaitForSingleObject(m_hEnumDeviceMutex, dwMilliseconds);
  return dw == WAIT_OBJECT_0 || dw == WAIT_ABANDONED;  // a dead holder's mutex is ours now
}

void CMonitorDev::__ReleaseEnumMutex() {
  if (m_bHeld && m_hEnumDeviceMutex != nullptr) ReleaseMutex(m_hEnumDeviceMutex);
  m_bHeld = 0;
}

void CMonitorDev::__StopTimer(HWND hWnd) {
  KillTimer(hWnd, TIMER_ID);
  m_bTimerOn = 0;
  m_lCountdown = 0;
  m_dwPending = 0;
  __ReleaseEnumMutex();
}

void CMonitorDev::OnDeviceChange(HWND hWnd, WPARAM wParam) {
  const uint64_t now = Env()->NowMs();
  if (wParam == DBT_DEVICEARRIVAL || wParam == CV_DBT_READER_ARRIVAL) {
    if (wParam == CV_DBT_READER_ARRIVAL) RefreshDeviceList();
    m_lCountdown = std::max(m_lCountdown, ARRIVAL_TICKS);
    m_dwPending |= 1;
  } else if (wParam == DBT_DEVICEREMOVECOMPLETE || wParam == CV_DBT_READER_REMOVAL) {
    if (RefreshDeviceList()) return;
    m_lCountdown = std::max(m_lCountdown, REMOVAL_TICKS);
    m_dwPending |= 3;
  } else {
    return;
  }
  if (m_bTimerOn) return;
  if (!m_bHeld && !m_bLowIntegrity) {
    if (m_bTimerStarted && now - m_qwLastTimerStart <= RECENT_TIMER_MS) {
      // Bursts right after a debounce: wait a little rather than compete for the mutex again.
      Env()->Pause(RECENT_TIMER_PAUSE_MS);
    } else if (__TryEnumMutex(0)) {
      m_bHeld = 1;
    } else {
      m_lCountdown += MUTEX_BUSY_TICKS;
    }
  }
  m_bTimerOn = 1;
  m_bTimerStarted = true;
  m_qwLastTimerStart = now;
  SetTimer(hWnd, TIMER_ID, TIMER_PERIOD_MS, nullptr);
}

void CMonitorDev::OnTimer(HWND hWnd) {
  if (!m_bHeld && !m_bLowIntegrity && __TryEnumMutex(TICK_MUTEX_WAIT_MS)) {
    m_bHeld = 1;
    m_lCountdown = 1;
  }
  if (m_bHeld || m_lCountdown == 1 || m_bLowIntegrity) {
    if ((m_dwPending & 3) != 0 && RefreshDeviceList()) m_dwPending &= ~3u;
  }
  --m_lCountdown;
  if (m_lCountdown >= 1 && m_dwPending != 0) return;
  __StopTimer(hWnd);
}

#pragma once
// The process-wide watcher of token arrival and removal: a thread with a hidden window that
// receives device-change notifications, debounces them, refreshes the device list (one process at
// a time, under the cross-process enumeration mutex), keeps the slot-information block and the
// record caches in step, tells its listeners and queues events for the slot-event waiter.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "CVCommon/CNSMutexInProcess.h"
#include "CVCommon/CVRV.h"
#include "CVPlatform/WinTypes.h"
#include "ZUZudaRudiri/MonitorDev/IDevChangeListener.h"

class ICache;
class IMonitorDevEnv;

class CMonitorDev {
 public:
  // The process's monitor, made on first use; ReleaseInstance deletes it (the token layer's
  // detach).
  static CMonitorDev* GetInstance();
  static void ReleaseInstance();
  // Makes the process-wide objects that the threads of the monitor and of the reader notifier use
  // (the notifier and the system's environments). The token layer's attach calls it: made then,
  // they are destroyed only after its detach has stopped those threads, where made on first use
  // they would go before the detach runs.
  static void MakeSharedObjects();

  // 0; CVR_ALREADY_INITIALIZED when running; CVR_GENERAL_FAILURE when the event or the
  // enumeration mutex cannot be made.
  CVRV Init(HINSTANCE hModule);
  // Stops the thread and the notifications and empties the listener list. Always 0.
  CVRV Uninit();
  // The first enumeration: *pdwLength = 1 + the sum of (name length + 1) over the devices. 0 also
  // when the enumeration failed (the length is then untouched).
  CVRV GetDeviceNameListLength(DWORD* pdwLength);
  // The next queued arrival (type 1) or removal (type 2) with its device name and slot ID; each
  // event goes to one waiter. CVR_BUFFER_TOO_SMALL uses the event up and writes the size needed;
  // without bBlock and without an event, CVR_GENERAL_FAILURE.
  CVRV WaitForDeviceEvent(char* szName, DWORD* pdwNameSize, DWORD* pdwSlot, DWORD* pdwType, BOOL bBlock);
  // Wakes a blocked WaitForDeviceEvent (it returns CVR_WAIT_CANCELLED).
  CVRV CancelWait();
  void AddListener(IDevChangeListener* pListener);
  void RemoveListener(IDevChangeListener* pListener);

  // How the monitor reaches the process's record caches (the device, format-information and
  // session-key caches, by their kind of CacheData.h): the token layer, which owns them, gives a
  // function that answers the cache of a kind if the process has made it, else null. Without one
  // no cache exists for the monitor.
  typedef ICache* (*PFN_PEEK_CACHE)(uint32_t dwKind);
  static void SetCacheLookup(PFN_PEEK_CACHE pfnPeekCache);
  // Replaces what the monitor asks of the system (tests); null restores the system's. Returns the
  // one in use before. Set it while the monitor does not run.
  static IMonitorDevEnv* SetEnvironment(IMonitorDevEnv* pEnv);

  virtual ~CMonitorDev();

  // The private part below belongs to the monitor's implementation.
 private:
  friend class CMonitorDevTestAccess;

  // One enumerated device, shared between the device list and queued events.
  struct Record {
    std::string name;
    DWORD dwSerialLen = 33;  // 33 until the serial is read
    char szSerial[33] = {};
    std::atomic<DWORD> dwSlotID{0};
  };
  typedef std::shared_ptr<Record> RecordPtr;
  typedef std::vector<RecordPtr> RecordList;

  struct DevEvent {
    RecordPtr record;
    DWORD dwType;  // 1 arrival, 2 removal
    DWORD dwSlotID;
    uint64_t qwStampMs;
  };

  // One caller blocked in (or registered by) WaitForDeviceEvent.
  struct Waiter {
    char* szName;
    DWORD* pdwNameSize;
    DWORD* pdwSlot;
    DWORD* pdwType;
    bool bHanded = false;
    bool bCancelled = false;
    CVRV rvResult = CVR_GENERAL_FAILURE;
  };

  CMonitorDev();
  CMonitorDev(const CMonitorDev&) = delete;
  CMonitorDev& operator=(const CMonitorDev&) = delete;

  static IMonitorDevEnv* Env();

  CVRV StartMonitorThread();
  void MonitorDeviceChangeThread();
  static LRESULT CALLBACK WndProc(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam);
  void OnCreate();
  void OnClose(HWND hWnd);
  void OnDeviceChange(HWND hWnd, WPARAM wParam);
  void OnTimer(HWND hWnd);
  BOOL RefreshDeviceList();
  BOOL EnumDevices(RecordList& list, const RecordList* pKnown);
  BOOL CheckDevice(Record& record, DWORD dwTries);
  void RemoveDeviceInfoFromShareMemory(const Record& record);
  BOOL DeliverPendingEvent(DWORD dwSignal);
  void EnsureEnumerated(RecordList* pList);
  void SyncSlotInfo(const RecordList& list);

  // The slot of an arrived device: its record found by name (a record left by another token in
  // that device is freed first), else a new one; 0 when none can be had.
  DWORD __AssignSlot(const Record& record);
  // Frees the slot of a device that went away, only while the slot still describes it; returns
  // the slot ID to report.
  DWORD __FreeSlot(const Record& record);
  // The slots of the devices of the first enumeration, looked up by name.
  void __LookUpSlots(const RecordList& list);
  void __AdoptFirstList(RecordList& list);
  void __Notify(const Record& record, DWORD dwSlotID, BOOL bRemoved);
  void __QueueEvent(const RecordPtr& record, DWORD dwType, DWORD dwSlotID);
  bool __TryEnumMutex(DWORD dwMilliseconds);
  void __ReleaseEnumMutex();
  void __StopTimer(HWND hWnd);
  void __JoinThread();
  void __MarkThreadEnded();
  void __SetUpDone(HWND hWnd);

  static bool SameSerial(const Record& a, const Record& b);

  // Constants of the debounce and the waits.
  static constexpr ULONG_PTR TIMER_ID = 1010;
  static constexpr UINT TIMER_PERIOD_MS = 300;
  static constexpr int32_t ARRIVAL_TICKS = 10;
  static constexpr int32_t REMOVAL_TICKS = 3;
  static constexpr int32_t MUTEX_BUSY_TICKS = 10;
  static constexpr DWORD RECENT_TIMER_MS = 2000;
  static constexpr DWORD RECENT_TIMER_PAUSE_MS = 1000;
  static constexpr DWORD TICK_MUTEX_WAIT_MS = 200;
  static constexpr uint64_t EVENT_LIFE_MS = 6000;
  static constexpr DWORD CANCEL_CHECKS = 10;
  static constexpr DWORD CANCEL_CHECK_MS = 200;
  static constexpr DWORD CLASS_REMOVAL_TRIES = 5;
  static constexpr DWORD CLASS_REMOVAL_PAUSE_MS = 500;
  static constexpr DWORD ENUM_TYPES = 0x1A;
  static constexpr DWORD ENUM_CAPACITY = 8;
  static constexpr DWORD KNOWN_DEVICE_TRIES = 3;
  static constexpr DWORD DEVICE_RETRY_PAUSE_MS = 300;
  static constexpr DWORD NOTIFY_ENTRIES = 6;

  DWORD m_bRunning;
  HINSTANCE m_hModule;
  std::thread m_thread;
  std::thread::id m_threadId;
  std::atomic<DWORD> m_bThreadEnded;
  std::atomic<DWORD> m_bEnumerated;
  DWORD m_bClassRegistered;
  std::string m_className;

  // The window, and whether the thread has finished its set-up (StartMonitorThread waits for it).
  std::mutex m_stateLock;
  std::condition_variable m_stateChanged;
  HWND m_hWnd;
  bool m_bSetUpDone;

  // The event queue and the waiters.
  std::mutex m_eventLock;
  std::condition_variable m_eventChanged;
  std::deque<DevEvent> m_events;
  std::list<Waiter*> m_waiters;

  CNSMutexInProcess m_listLock;
  RecordList m_devices;

  // The debounce, on the monitor thread only.
  DWORD m_bTimerOn;
  int32_t m_lCountdown;
  DWORD m_dwPending;  // bit 0 arrival, bit 1 removal
  HANDLE m_hEnumDeviceMutex;
  DWORD m_bHeld;
  void* m_notify[NOTIFY_ENTRIES];
  DWORD m_dwNotifyCount;
  uint64_t m_qwLastTimerStart;
  bool m_bTimerStarted;

  CNSMutexInProcess m_listenerLock;
  std::vector<IDevChangeListener*> m_listeners;

  DWORD m_bLowIntegrity;
  DWORD m_bVista;
};

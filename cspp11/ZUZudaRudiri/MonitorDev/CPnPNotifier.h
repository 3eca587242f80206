#pragma once
// The smart-card reader notifier: a thread that waits in the smart-card service for changes and
// posts WM_DEVICECHANGE to every listener window, wParam CV_DBT_READER_ARRIVAL (0x800) when a
// reader appeared or a card arrived in a reader of the system's tokens, CV_DBT_READER_REMOVAL
// (0x804) when one went, lParam 0. The thread runs from the first listener to the last.
//
// pcsc-lite reports a change of the reader list on "\\?PnP?\Notification" without a reader
// count, so each pass compares the reader lists and the card presence of the matching readers
// with what the previous pass saw (changes between two passes are not lost). A failed pass is
// retried after 1 s, after more than five failures in a row every 5 s. The thread is stopped by
// a stop flag, a cancel of its wait and a join.
#include <memory>
#include <mutex>
#include <set>

#include "CVPlatform/WinTypes.h"
#include "ZUZudaRudiri/MonitorDev/IPnPNotifierEnv.h"

constexpr WPARAM CV_DBT_READER_ARRIVAL = 0x800;
constexpr WPARAM CV_DBT_READER_REMOVAL = 0x804;

class CPnPNotifier {
 public:
  // A registered listener window.
  struct ListenerCell {
    HWND hWnd;
  };

  static CPnPNotifier& Instance();

  // Starts the thread when none runs and registers the window; null when the thread cannot be
  // started.
  ListenerCell* AddListener(HWND hWnd);
  // 1 when the cell was registered (it is freed), else 0. The last listener stops the thread.
  BOOL RemoveListener(ListenerCell* pCell);
  // Stops the thread (no component calls it).
  void Stop();
  // Whether a thread runs (tests).
  bool IsRunning();

  // Replaces the smart-card service and clock (tests); null restores the system's. Set it while no
  // thread runs. Returns the one in use before.
  static IPnPNotifierEnv* SetEnvironment(IPnPNotifierEnv* pEnv);

  ~CPnPNotifier();

 private:
  struct Worker;
  CPnPNotifier() = default;
  CPnPNotifier(const CPnPNotifier&) = delete;
  CPnPNotifier& operator=(const CPnPNotifier&) = delete;

  static void ThreadProc(CPnPNotifier* pNotifier, std::shared_ptr<Worker> worker);
  void Post(WPARAM wParam);
  static void StopWorker(const std::shared_ptr<Worker>& worker);

  std::mutex m_lock;  // the listeners and the thread
  std::set<ListenerCell*> m_listeners;
  std::shared_ptr<Worker> m_worker;
};

// The smart-card reader notifier against a scripted smart-card service with a virtual clock, and
// the registration of the three device-change sources of a window.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "CVPlatform/Dbt.h"
#include "CVPlatform/WinBase.h"
#include "CVPlatform/WinUser.h"
#include "ZUZudaRudiri/MonitorDev/CPnPNotifier.h"
#include "ZUZudaRudiri/MonitorDev/DeviceNotifications.h"

namespace {

constexpr char kTokenReader[] = "Calvorin SmartCard Reader 0 00 00";
constexpr char kOtherReader[] = "Other Vendor Reader 00 00";

// A smart-card service whose readers and cards the test changes. A wait with no time-out returns
// when anything changes, when its context is cancelled or when the service stops.
class FakeService : public IPnPNotifierEnv {
 public:
  DWORD EstablishContext(DWORD, CVSCARDCONTEXT* phContext) override {
    std::lock_guard<std::mutex> guard(m_lock);
    if (!m_up) return cvscard::E_NO_SERVICE;
    *phContext = ++m_nextContext;
    return cvscard::S_SUCCESS;
  }
  DWORD ReleaseContext(CVSCARDCONTEXT hContext) override {
    std::lock_guard<std::mutex> guard(m_lock);
    m_cancelled.erase(hContext);
    return cvscard::S_SUCCESS;
  }
  DWORD ListReaders(CVSCARDCONTEXT, char* msz, DWORD* pcch) override {
    std::lock_guard<std::mutex> guard(m_lock);
    if (!m_up) return cvscard::E_NO_SERVICE;
    if (m_readers.empty()) return cvscard::E_NO_READERS_AVAILABLE;
    std::string all;
    for (const auto& r : m_readers) all += r.first + '\0';
    all += '\0';
    if (msz == nullptr) {
      *pcch = static_cast<DWORD>(all.size());
      return cvscard::S_SUCCESS;
    }
    if (*pcch < all.size()) return cvscard::E_INSUFFICIENT_BUFFER;
    std::memcpy(msz, all.data(), all.size());
    *pcch = static_cast<DWORD>(all.size());
    return cvscard::S_SUCCESS;
  }
  DWORD GetStatusChange(CVSCARDCONTEXT hContext, DWORD dwTimeout, CVSCARD_READERSTATE* states, DWORD n) override {
    std::unique_lock<std::mutex> lk(m_lock);
    if (dwTimeout != INFINITE) {
      Fill(states, n);
      return cvscard::S_SUCCESS;
    }
    if (m_failNextWait) {
      m_failNextWait = false;
      if (m_onFailedWait) m_onFailedWait();
      return cvscard::E_UNKNOWN_READER;
    }
    const int version = m_version;
    ++m_waiting;
    ++m_waitsStarted;
    m_changed.notify_all();
    m_changed.wait(lk, [&] { return m_version != version || m_cancelled.count(hContext) || !m_up; });
    --m_waiting;
    if (m_cancelled.count(hContext)) return cvscard::E_CANCELLED;
    if (!m_up) return cvscard::E_NO_SERVICE;
    Fill(states, n);
    return cvscard::S_SUCCESS;
  }
  DWORD Cancel(CVSCARDCONTEXT hContext) override {
    std::lock_guard<std::mutex> guard(m_lock);
    m_cancelled.insert(hContext);
    m_changed.notify_all();
    return cvscard::S_SUCCESS;
  }
  // The virtual clock: a pause takes no time; past the limit it lasts until the stop.
  void Pause(DWORD dwMilliseconds, CStopSignal& stop) override {
    {
      std::lock_guard<std::mutex> guard(m_lock);
      m_pauses.push_back(dwMilliseconds);
      m_changed.notify_all();
    }
    for (;;) {
      {
        std::lock_guard<std::mutex> guard(m_lock);
        if (m_pauses.size() <= m_pauseLimit) return;
      }
      if (stop.WaitFor(5)) return;
    }
  }

  void SetReader(const std::string& name, bool present, bool card = false) {
    std::lock_guard<std::mutex> guard(m_lock);
    if (present)
      m_readers[name] = card;
    else
      m_readers.erase(name);
    ++m_version;
    m_changed.notify_all();
  }
  // A change that the notifier sees on its own: made once it waits again after the last change.
  bool Step(const std::string& name, bool present, bool card = false) {
    {
      std::unique_lock<std::mutex> lk(m_lock);
      if (!m_changed.wait_for(lk, std::chrono::seconds(5),
                              [&] { return m_waiting > 0 && m_waitsStarted > m_waitsAtChange; }))
        return false;
      m_waitsAtChange = m_waitsStarted;
    }
    SetReader(name, present, card);
    return true;
  }
  void SetUp(bool up) {
    std::lock_guard<std::mutex> guard(m_lock);
    m_up = up;
    m_changed.notify_all();
  }
  void SetPauseLimit(size_t limit) {
    std::lock_guard<std::mutex> guard(m_lock);
    m_pauseLimit = limit;
  }
  void FailNextWait(std::function<void()> meanwhile) {
    std::lock_guard<std::mutex> guard(m_lock);
    m_failNextWait = true;
    m_onFailedWait = std::move(meanwhile);
  }
  // Waits until the notifier sits in a wait without time-out (or has made `pauses` pauses).
  bool WaitUntilWaiting() {
    std::unique_lock<std::mutex> lk(m_lock);
    return m_changed.wait_for(lk, std::chrono::seconds(5), [&] { return m_waiting > 0; });
  }
  bool WaitForPauses(size_t count) {
    std::unique_lock<std::mutex> lk(m_lock);
    return m_changed.wait_for(lk, std::chrono::seconds(5), [&] { return m_pauses.size() >= count; });
  }
  std::vector<DWORD> Pauses() {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_pauses;
  }
  // A change made from inside the service (the lock is held).
  void SetReaderLocked(const std::string& name, bool card) {
    m_readers[name] = card;
    ++m_version;
  }

 private:
  void Fill(CVSCARD_READERSTATE* states, DWORD n) {
    for (DWORD i = 0; i < n; ++i) {
      const std::string name = states[i].szReader;
      if (name == cvscard::PNP_NOTIFICATION) {
        states[i].dwEventState = cvscard::STATE_CHANGED;  // no reader count, as pcsc-lite 1.9
        continue;
      }
      auto it = m_readers.find(name);
      if (it == m_readers.end())
        states[i].dwEventState = cvscard::STATE_UNKNOWN | cvscard::STATE_CHANGED;
      else
        states[i].dwEventState = (it->second ? cvscard::STATE_PRESENT : cvscard::STATE_EMPTY) | cvscard::STATE_CHANGED;
    }
  }

  std::mutex m_lock;
  std::condition_variable m_changed;
  std::map<std::string, bool> m_readers;
  std::set<CVSCARDCONTEXT> m_cancelled;
  CVSCARDCONTEXT m_nextContext = 100;
  int m_version = 0;
  int m_waiting = 0;
  int m_waitsStarted = 0;
  int m_waitsAtChange = 0;
  bool m_up = true;
  bool m_failNextWait = false;
  std::function<void()> m_onFailedWait;
  std::vector<DWORD> m_pauses;
  size_t m_pauseLimit = 1000;
};

class PnPNotifier : public ::testing::Test {
 protected:
  void SetUp() override {
    previous = CPnPNotifier::SetEnvironment(&service);
    WNDCLASSA wc{};
    wc.lpfnWndProc = DefWindowProcA;
    wc.lpszClassName = "pnp-listener";
    ASSERT_NE(RegisterClassA(&wc), 0);
    for (HWND& w : windows) {
      w = CreateWindowA("pnp-listener", "", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
      ASSERT_NE(w, nullptr);
    }
  }
  void TearDown() override {
    for (auto* cell : cells) CPnPNotifier::Instance().RemoveListener(cell);
    CPnPNotifier::Instance().Stop();
    for (HWND w : windows) DestroyWindow(w);
    UnregisterClassA("pnp-listener", nullptr);
    CPnPNotifier::SetEnvironment(previous);
  }
  // The wParam of the next WM_DEVICECHANGE of the window, or 0 after the time-out.
  static WPARAM Next(HWND hWnd, UINT timeoutMs = 2000) {
    SetTimer(hWnd, 99, timeoutMs, nullptr);
    MSG msg;
    WPARAM got = 0;
    while (GetMessageA(&msg, hWnd, 0, 0) == 1) {
      if (msg.message == WM_TIMER && msg.wParam == 99) break;
      if (msg.message == WM_DEVICECHANGE && msg.lParam == 0) {
        got = msg.wParam;
        break;
      }
    }
    KillTimer(hWnd, 99);
    return got;
  }

  CPnPNotifier::ListenerCell* Listen(HWND hWnd) {
    CPnPNotifier::ListenerCell* cell = CPnPNotifier::Instance().AddListener(hWnd);
    if (cell) cells.push_back(cell);
    return cell;
  }

  FakeService service;
  IPnPNotifierEnv* previous = nullptr;
  std::vector<CPnPNotifier::ListenerCell*> cells;
  HWND windows[2] = {};
};

TEST_F(PnPNotifier, ReadersAndTokenCardsThatComeAndGoArePostedToEveryWindow) {
  service.SetReader(kOtherReader, true);
  CPnPNotifier& notifier = CPnPNotifier::Instance();
  auto* a = notifier.AddListener(windows[0]);
  auto* b = notifier.AddListener(windows[1]);
  ASSERT_TRUE(a && b);

  ASSERT_TRUE(service.Step(kTokenReader, true));  // a reader appears
  for (HWND w : windows) EXPECT_EQ(Next(w), CV_DBT_READER_ARRIVAL);
  ASSERT_TRUE(service.Step(kOtherReader, true, true));  // a card in a reader of no token: nothing
  ASSERT_TRUE(service.Step(kTokenReader, true, true));  // a token in its reader
  for (HWND w : windows) EXPECT_EQ(Next(w), CV_DBT_READER_ARRIVAL);
  ASSERT_TRUE(service.Step(kTokenReader, true, false));  // the token taken out
  for (HWND w : windows) EXPECT_EQ(Next(w), CV_DBT_READER_REMOVAL);
  ASSERT_TRUE(service.Step(kOtherReader, false));  // a reader goes
  for (HWND w : windows) EXPECT_EQ(Next(w), CV_DBT_READER_REMOVAL);

  // One of two listeners leaves: the thread stays; the second: it stops, out of its wait.
  EXPECT_TRUE(notifier.RemoveListener(a));
  EXPECT_FALSE(notifier.RemoveListener(a));
  EXPECT_TRUE(notifier.IsRunning());
  ASSERT_TRUE(service.WaitUntilWaiting());
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(notifier.RemoveListener(b));
  EXPECT_FALSE(notifier.IsRunning());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
}

TEST_F(PnPNotifier, AChangeBetweenTwoPassesIsNotLost) {
  ASSERT_NE(Listen(windows[0]), nullptr);
  ASSERT_TRUE(service.Step(kOtherReader, true));
  EXPECT_EQ(Next(windows[0]), CV_DBT_READER_ARRIVAL);
  // The next wait fails, and meanwhile a reader comes: the pass after it still reports it.
  service.FailNextWait([&] { service.SetReaderLocked(kTokenReader, true); });
  ASSERT_TRUE(service.Step(kOtherReader, true, true));  // ends the current wait, reports nothing
  EXPECT_EQ(Next(windows[0]), CV_DBT_READER_ARRIVAL);
  // The failed wait counted as a failure: one pause of a second, no busy loop.
  EXPECT_EQ(service.Pauses(), std::vector<DWORD>({1000}));
}

TEST_F(PnPNotifier, AMissingServiceIsRetriedEverySecondThenEveryFiveSeconds) {
  service.SetUp(false);
  service.SetPauseLimit(7);
  CPnPNotifier& notifier = CPnPNotifier::Instance();
  ASSERT_NE(Listen(windows[0]), nullptr);
  ASSERT_TRUE(service.WaitForPauses(8));
  EXPECT_EQ(service.Pauses(), std::vector<DWORD>({1000, 1000, 1000, 1000, 1000, 5000, 5000, 5000}));
  // The service comes back: a good pass resets the count, and its loss counts from one again.
  service.SetUp(true);
  service.SetPauseLimit(8);
  ASSERT_TRUE(service.Step(kOtherReader, true));  // a whole pass with a wait that ended well
  ASSERT_TRUE(service.Step(kOtherReader, true, true));
  service.SetUp(false);
  ASSERT_TRUE(service.WaitForPauses(9));
  EXPECT_EQ(service.Pauses().back(), 1000u);
  // A stop during a pause returns at once.
  const auto start = std::chrono::steady_clock::now();
  notifier.Stop();
  EXPECT_FALSE(notifier.IsRunning());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
}

TEST_F(PnPNotifier, RegistrationGivesThreeEntriesAndUnregistrationFreesThem) {
  DWORD count = 0;
  EXPECT_EQ(RegisterDeviceNotifications(windows[0], nullptr, &count), CVR_OK);
  EXPECT_EQ(count, 3u);
  void* entries[3] = {};
  count = 2;
  EXPECT_EQ(RegisterDeviceNotifications(windows[0], entries, &count), CVR_BUFFER_TOO_SMALL);
  EXPECT_EQ(count, 3u);
  EXPECT_EQ(entries[0], nullptr);
  EXPECT_EQ(UnregisterDeviceNotifications(nullptr, &count), CVR_INVALID_HANDLE);

  ASSERT_EQ(RegisterDeviceNotifications(windows[0], entries, &count), CVR_OK);
  ASSERT_EQ(count, 3u);
  const auto* cdrom = static_cast<CV_DEVNOTIFY_ENTRY*>(entries[0]);
  const auto* reader = static_cast<CV_DEVNOTIFY_ENTRY*>(entries[1]);
  const auto* volume = static_cast<CV_DEVNOTIFY_ENTRY*>(entries[2]);
  EXPECT_EQ(cdrom->dwKind, CV_DEVNOTIFY_INTERFACE);
  EXPECT_NE(cdrom->hNotify, nullptr);
  EXPECT_EQ(reader->dwKind, CV_DEVNOTIFY_READER);
  EXPECT_NE(reader->pCell, nullptr);
  EXPECT_EQ(volume->dwKind, CV_DEVNOTIFY_INTERFACE);
  EXPECT_NE(volume->hNotify, nullptr);
  EXPECT_TRUE(CPnPNotifier::Instance().IsRunning());
  void* const cdromHandle = cdrom->hNotify;

  EXPECT_EQ(UnregisterDeviceNotifications(entries, &count), CVR_OK);
  for (void* e : entries) EXPECT_EQ(e, nullptr);
  EXPECT_FALSE(CPnPNotifier::Instance().IsRunning());
  EXPECT_FALSE(UnregisterDeviceNotification(cdromHandle));            // the device notification went too
  EXPECT_EQ(UnregisterDeviceNotifications(entries, &count), CVR_OK);  // null entries are skipped
}

}  // namespace

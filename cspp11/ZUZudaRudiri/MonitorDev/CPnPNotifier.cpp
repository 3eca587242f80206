#include "ZUZudaRudiri/MonitorDev/CPnPNotifier.h"

#include <atomic>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "CVCommon/CVLog.h"
#include "CVKeyMgr/Device/DeviceDefs.h"
#include "CVKeyMgr/Device/IDevice.h"
#include "CVPlatform/WinUser.h"
#include "ZUZudaRudiri/MonitorDev/ThreadSetUp.h"

namespace {

constexpr DWORD kShortPauseMs = 1000;
constexpr DWORD kLongPauseMs = 5000;
constexpr DWORD kShortPauseFailures = 5;
constexpr DWORD kMaxReaderList = 64 * 1024;
constexpr DWORD kMaxWatchedReaders = 16;
constexpr DWORD kStopCancelMs = 100;

// The system's smart-card service and clock.
class CPnPNotifierEnv : public IPnPNotifierEnv {
 public:
  DWORD EstablishContext(DWORD dwScope, CVSCARDCONTEXT* phContext) override {
    return CVSCardEstablishContext(dwScope, phContext);
  }
  DWORD ReleaseContext(CVSCARDCONTEXT hContext) override { return CVSCardReleaseContext(hContext); }
  DWORD ListReaders(CVSCARDCONTEXT hContext, char* mszReaders, DWORD* pcchReaders) override {
    return CVSCardListReadersA(hContext, nullptr, mszReaders, pcchReaders);
  }
  DWORD GetStatusChange(CVSCARDCONTEXT hContext, DWORD dwTimeout, CVSCARD_READERSTATE* rgStates,
                        DWORD cStates) override {
    return CVSCardGetStatusChangeA(hContext, dwTimeout, rgStates, cStates);
  }
  DWORD Cancel(CVSCARDCONTEXT hContext) override { return CVSCardCancel(hContext); }
  void Pause(DWORD dwMilliseconds, CStopSignal& stop) override { stop.WaitFor(dwMilliseconds); }
};

// Made with the notifier, before it, so that it is destroyed after the notifier's thread ended.
IPnPNotifierEnv* SystemEnv() {
  static CPnPNotifierEnv s_env;
  return &s_env;
}

std::atomic<IPnPNotifierEnv*> g_env{nullptr};

IPnPNotifierEnv* Env() {
  IPnPNotifierEnv* env = g_env.load();
  return env ? env : SystemEnv();
}

// What one look at the service showed: the readers, and for the readers of the system's tokens
// whether a card is in them.
struct Snapshot {
  std::set<std::string> readers;
  std::map<std::string, bool> cards;
};

// The reader list; an empty list when the service has none.
bool ListAll(IPnPNotifierEnv* env, CVSCARDCONTEXT ctx, std::set<std::string>& readers) {
  readers.clear();
  DWORD cch = 0;
  DWORD rv = env->ListReaders(ctx, nullptr, &cch);
  if (rv == cvscard::E_NO_READERS_AVAILABLE) return true;
  if (rv != cvscard::S_SUCCESS || cch == 0 || cch > kMaxReaderList) return false;
  std::vector<char> buf(cch + 2, '\0');
  rv = env->ListReaders(ctx, buf.data(), &cch);
  if (rv == cvscard::E_NO_READERS_AVAILABLE) return true;
  if (rv != cvscard::S_SUCCESS || cch > buf.size() - 2) return false;
  buf[cch] = buf[cch + 1] = '\0';  // terminated whatever the service wrote
  for (size_t pos = 0; pos < cch && buf[pos] != '\0';) {
    const std::string name(&buf[pos]);
    readers.insert(name);
    pos += name.size() + 1;
  }
  return true;
}

bool IsTokenReader(const std::string& name) {
  return name.size() < CV_MAX_DEV_NAME && IDevice::IsSupportedDevice(name.c_str(), CV_DEV_TYPE_CCID);
}

bool CardIn(DWORD dwEventState) {
  return (dwEventState & cvscard::STATE_PRESENT) != 0 &&
         (dwEventState & (cvscard::STATE_UNKNOWN | cvscard::STATE_IGNORE | cvscard::STATE_UNAVAILABLE)) == 0;
}

}  // namespace

struct CPnPNotifier::Worker {
  CStopSignal stop;
  std::mutex lock;  // the context of the running pass
  CVSCARDCONTEXT hContext = 0;
  bool bHasContext = false;
  std::mutex endLock;  // the set-up and the end of the thread
  std::condition_variable endChanged;
  bool bSetUp = false;
  bool bEnded = false;
  std::thread thread;
  // What the previous pass saw last, kept across passes and failures.
  bool bHaveBaseline = false;
  Snapshot baseline;
};

CPnPNotifier& CPnPNotifier::Instance() {
  SystemEnv();
  static CPnPNotifier s_notifier;
  return s_notifier;
}

IPnPNotifierEnv* CPnPNotifier::SetEnvironment(IPnPNotifierEnv* pEnv) {
  IPnPNotifierEnv* pOld = g_env.exchange(pEnv);
  return pOld ? pOld : SystemEnv();
}

CPnPNotifier::~CPnPNotifier() {
  Stop();
  std::lock_guard<std::mutex> guard(m_lock);
  for (ListenerCell* pCell : m_listeners) delete pCell;
  m_listeners.clear();
}

CPnPNotifier::ListenerCell* CPnPNotifier::AddListener(HWND hWnd) {
  std::lock_guard<std::mutex> guard(m_lock);
  if (!m_worker) {
    try {
      auto worker = std::make_shared<Worker>();
      worker->thread = std::thread(ThreadProc, this, worker);
      // Returns once the thread is set up: no thread of the module is still starting when the
      // caller may stop it or unload the module.
      std::unique_lock<std::mutex> lk(worker->endLock);
      worker->endChanged.wait(lk, [&] { return worker->bSetUp; });
      m_worker = worker;
    } catch (...) {
      CVLOG_ERR("CPnPNotifier::AddListener. The notifier thread cannot be started.");
      return nullptr;
    }
  }
  ListenerCell* pCell = new (std::nothrow) ListenerCell{hWnd};
  if (!pCell) return nullptr;
  try {
    m_listeners.insert(pCell);
  } catch (...) {
    delete pCell;
    return nullptr;
  }
  return pCell;
}

BOOL CPnPNotifier::RemoveListener(ListenerCell* pCell) {
  std::shared_ptr<Worker> stopping;
  BOOL bFound = FALSE;
  {
    std::lock_guard<std::mutex> guard(m_lock);
    if (pCell && m_listeners.erase(pCell) != 0) {
      delete pCell;
      bFound = TRUE;
    }
    // Decided under the lock, so that a listener added meanwhile always has a thread.
    if (m_listeners.empty()) stopping.swap(m_worker);
  }
  if (stopping) StopWorker(stopping);
  return bFound;
}

void CPnPNotifier::Stop() {
  std::shared_ptr<Worker> stopping;
  {
    std::lock_guard<std::mutex> guard(m_lock);
    stopping.swap(m_worker);
  }
  if (stopping) StopWorker(stopping);
}

bool CPnPNotifier::IsRunning() {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_worker != nullptr;
}

// The stop flag, then the cancel of the pass's wait until the thread has ended (a cancel that
// comes before the thread starts to wait is repeated), then the join. Never under m_lock: the
// thread takes it to post.
void CPnPNotifier::StopWorker(const std::shared_ptr<Worker>& worker) {
  worker->stop.Set();
  IPnPNotifierEnv* env = Env();
  for (;;) {
    {
      std::lock_guard<std::mutex> guard(worker->lock);
      if (worker->bHasContext) env->Cancel(worker->hContext);
    }
    std::unique_lock<std::mutex> lk(worker->endLock);
    if (worker->endChanged.wait_for(lk, std::chrono::milliseconds(kStopCancelMs), [&] { return worker->bEnded; }))
      break;
  }
  if (worker->thread.joinable()) {
    if (worker->thread.get_id() == std::this_thread::get_id())
      worker->thread.detach();  // cannot happen: the thread never removes listeners
    else
      worker->thread.join();
  }
}

void CPnPNotifier::Post(WPARAM wParam) {
  std::lock_guard<std::mutex> guard(m_lock);
  for (ListenerCell* pCell : m_listeners) PostMessageA(pCell->hWnd, WM_DEVICECHANGE, wParam, 0);
}

namespace {

// Posts what changed from one snapshot to the next: readers that came or went, cards that came
// into or left a reader of the system's tokens that was there both times.
void Compare(const Snapshot& before, const Snapshot& after, bool* pbArrival, bool* pbRemoval) {
  for (const std::string& r : after.readers)
    if (before.readers.count(r) == 0) *pbArrival = true;
  for (const std::string& r : before.readers)
    if (after.readers.count(r) == 0) *pbRemoval = true;
  for (const auto& card : after.cards) {
    auto it = before.cards.find(card.first);
    if (it == before.cards.end()) continue;
    if (!it->second && card.second) *pbArrival = true;
    if (it->second && !card.second) *pbRemoval = true;
  }
}

}  // namespace

void CPnPNotifier::ThreadProc(CPnPNotifier* pNotifier, std::shared_ptr<Worker> worker) {
  MakeThreadPlatformState();
  {
    std::lock_guard<std::mutex> guard(worker->endLock);
    worker->bSetUp = true;
    worker->endChanged.notify_all();
  }
  IPnPNotifierEnv* env = Env();
  DWORD dwFailures = 0;
  bool bFailed = false;
  auto report = [&](const Snapshot& now) {
    if (worker->bHaveBaseline) {
      bool bArrival = false, bRemoval = false;
      Compare(worker->baseline, now, &bArrival, &bRemoval);
      if (bArrival) pNotifier->Post(CV_DBT_READER_ARRIVAL);
      if (bRemoval) pNotifier->Post(CV_DBT_READER_REMOVAL);
    }
    worker->baseline = now;
    worker->bHaveBaseline = true;
  };
  // One pass with an established context: false when it failed.
  auto pass = [&](CVSCARDCONTEXT ctx) -> bool {
    Snapshot now;
    if (!ListAll(env, ctx, now.readers)) return false;
    std::vector<std::string> watched;
    for (const std::string& r : now.readers)
      if (watched.size() < kMaxWatchedReaders && IsTokenReader(r)) watched.push_back(r);
    std::vector<CVSCARD_READERSTATE> states(1 + watched.size());
    std::memset(states.data(), 0, states.size() * sizeof(CVSCARD_READERSTATE));
    states[0].szReader = cvscard::PNP_NOTIFICATION;
    for (size_t i = 0; i < watched.size(); ++i) states[i + 1].szReader = watched[i].c_str();
    const DWORD n = static_cast<DWORD>(states.size());
    DWORD rv = env->GetStatusChange(ctx, 0, states.data(), n);
    if (rv == cvscard::E_CANCELLED) return false;
    // A time-out here only says that nothing differs from "unaware": the event states stand.
    if (rv != cvscard::S_SUCCESS && rv != cvscard::E_TIMEOUT) return false;
    for (size_t i = 0; i < watched.size(); ++i) now.cards[watched[i]] = CardIn(states[i + 1].dwEventState);
    report(now);
    for (CVSCARD_READERSTATE& s : states) s.dwCurrentState = s.dwEventState & ~cvscard::STATE_CHANGED;
    if (worker->stop.IsSet()) return true;
    rv = env->GetStatusChange(ctx, INFINITE, states.data(), n);
    if (rv != cvscard::S_SUCCESS) return false;
    Snapshot after;
    if (!ListAll(env, ctx, after.readers)) return false;
    for (size_t i = 0; i < watched.size(); ++i)
      if (after.readers.count(watched[i]) != 0) after.cards[watched[i]] = CardIn(states[i + 1].dwEventState);
    report(after);
    return true;
  };
  while (!worker->stop.IsSet()) {
    if (bFailed) {
      ++dwFailures;
      env->Pause(dwFailures <= kShortPauseFailures ? kShortPauseMs : kLongPauseMs, worker->stop);
      if (worker->stop.IsSet()) break;
    }
    CVSCARDCONTEXT ctx = 0;
    if (env->EstablishContext(cvscard::SCOPE_USER, &ctx) != cvscard::S_SUCCESS) {
      bFailed = true;
      continue;
    }
    {
      std::lock_guard<std::mutex> guard(worker->lock);
      worker->hContext = ctx;
      worker->bHasContext = true;
    }
    const bool ok = !worker->stop.IsSet() && pass(ctx);
    {
      std::lock_guard<std::mutex> guard(worker->lock);
      env->ReleaseContext(ctx);
      worker->hContext = 0;
      worker->bHasContext = false;
    }
    bFailed = !ok;
    if (ok) dwFailures = 0;
  }
  std::lock_guard<std::mutex> guard(worker->endLock);
  worker->bEnded = true;
  worker->endChanged.notify_all();
}

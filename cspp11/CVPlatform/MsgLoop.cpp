// Windows, classes, message queues and timers over threads of this process (see WinUser.h).
//
// Locks: the registry lock guards the window and class tables; each queue has its own lock. The
// registry lock may be taken before a queue lock, never after one, and no window procedure, timer
// procedure or hook runs while either is held.
#include <pthread.h>
#include <strings.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "CVPlatform/ForkSafeLock.h"
#include "CVPlatform/MsgLoopInternal.h"
#include "CVPlatform/WinBase.h"
#include "CVPlatform/WinUser.h"

namespace cvplatform {
namespace {

using Clock = std::chrono::steady_clock;

struct Queue;

// The registry owns a window through a shared_ptr, and callers keep their own while they use it,
// so the object outlives its handle. That is why holding a Window proves nothing and dead must
// still be checked.
struct Window {
  uintptr_t value = 0;
  // Copied from the class when the window is created; messages go straight to it without another
  // class lookup.
  WNDPROC proc = nullptr;
  std::string classKey;
  HINSTANCE instance = nullptr;
  // The queue of the creating thread, set before the window enters the table and not changed
  // after. It also serves as the owner check: a thread owns the window when this equals its own
  // queue.
  std::shared_ptr<Queue> queue;
  bool topLevel = true;
  bool destroying = false;  // only the owning thread reads or writes it
  // Set once, under the registry lock, but read under queue locks or under none, hence atomic.
  std::atomic<bool> dead{false};
};

// Shared by the sender's stack and the receiver's sent queue, so either side may let go first.
struct SentMessage {
  MSG msg{};
  LRESULT result = 0;
  bool done = false;  // guarded by the lock of replyTo
  std::shared_ptr<Queue> replyTo;
};

struct PostedMessage {
  MSG msg;
  std::shared_ptr<Window> window;  // null for a thread message
};

// A timer is never queued as a message: GetMessageA makes a WM_TIMER from it when due has passed
// and nothing else is waiting.
struct Timer {
  HWND hwnd;
  UINT_PTR id;
  UINT elapse;
  TIMERPROC proc;
  Clock::time_point due;
};

struct Queue {
  std::mutex lock;
  // One condition for every reason to wake: a posted or sent message, a quit request, a new or
  // changed timer, and the answer to a message this thread sent. Waiters therefore check their own
  // condition again after each wake.
  std::condition_variable changed;
  std::deque<PostedMessage> posted;
  std::deque<std::shared_ptr<SentMessage>> sent;
  std::vector<Timer> timers;
  // A flag and not a queued message, so WM_QUIT comes after everything already posted that passes
  // the filter.
  bool quit = false;
  int quitCode = 0;
  // Cleared under the lock when the thread ends; posting and sending test it under the same lock,
  // so nothing is queued that no thread will read.
  bool alive = true;
  DWORD threadId = 0;
  pthread_t owner{};
};

struct ClassInfo {
  ATOM atom = 0;
  WNDPROC proc = nullptr;
  // Raised by CreateWindowExA and lowered when a window is unregistered; UnregisterClassA refuses
  // while it is above 0.
  int windows = 0;
};

struct Registry {
  std::mutex lock;
  std::unordered_map<uintptr_t, std::shared_ptr<Window>> windows;
  std::map<std::string, ClassInfo> classes;  // key: lower-case name, '|', instance
  uintptr_t next = 0x10010;                  // steps by 4, never reused, never HWND_BROADCAST
  ATOM nextAtom = 0xC001;
  UINT_PTR nextThreadTimer = 0x7F000001;
  // The number of entries in windows whose topLevel is set, kept in step so that the count needs
  // no walk over the table.
  size_t topLevel = 0;
  std::vector<std::weak_ptr<Queue>> queues;  // for the child of a fork
};

void ForkChild();

// The registry has no destructor run at exit, so a thread that ends late can still take its
// windows out of it. Child handlers of pthread_atfork run in the order they were registered, so
// ForkChild is registered after the lock has been given its protection.
Registry& Reg() {
  static Registry* registry = [] {  // kept until the process ends
    auto* made = new Registry();
    ProtectAcrossFork(&made->lock);
    pthread_atfork(nullptr, nullptr, ForkChild);
    return made;
  }();
  return *registry;
}

// Lowers only ASCII letters, so the locale has no influence. For example "MyWnd" with instance
// 0x400000 gives "mywnd|4194304", and the same name under another instance is another class. The
// name must not be null.
std::string ClassKey(LPCSTR name, HINSTANCE instance) {
  std::string key(name);
  for (char& c : key) c = static_cast<char>((c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c);
  key += '|';
  key += std::to_string(reinterpret_cast<uintptr_t>(instance));
  return key;
}

// ---- The calling thread's queue ------------------------------------------------------------------

void EndQueue(const std::shared_ptr<Queue>& q);

// The thread_local object's destructor is the hook for the end of a thread: it runs EndQueue only
// if the thread ever made a queue.
struct ThreadQueue {
  std::shared_ptr<Queue> queue;
  ~ThreadQueue() {
    if (queue) EndQueue(queue);
  }
};

thread_local ThreadQueue t_queue;

// Makes the queue on first use, so a thread that never touches windows or messages has none. May
// throw std::bad_alloc, which the callers turn into an error code.
std::shared_ptr<Queue> CurrentQueue() {
  if (!t_queue.queue) {
    auto q = std::make_shared<Queue>();
    q->threadId = GetCurrentThreadId();
    q->owner = pthread_self();
    Registry& r = Reg();
    std::lock_guard<std::mutex> guard(r.lock);
    // Each new queue first clears out the entries of queues that no longer exist, so the list does
    // not grow with every thread that comes and goes.
    r.queues.erase(std::remove_if(r.queues.begin(), r.queues.end(), [](const auto& w) { return w.expired(); }),
                   r.queues.end());
    r.queues.push_back(q);
    // Set last: if the insertion above throws, the thread still has no queue and the next call
    // starts afresh.
    t_queue.queue = q;
  }
  return t_queue.queue;
}

// May return null. It suits ownership checks, where a thread without a queue cannot own a window
// and making one would be waste.
std::shared_ptr<Queue> PeekCurrentQueue() { return t_queue.queue; }

// The lock is released on return, so the window may die at any moment afterwards; the shared_ptr
// keeps only the object valid.
std::shared_ptr<Window> FindWindow(HWND hWnd) {
  Registry& r = Reg();
  std::lock_guard<std::mutex> guard(r.lock);
  auto it = r.windows.find(reinterpret_cast<uintptr_t>(hWnd));
  if (it == r.windows.end()) return nullptr;
  return it->second;
}

// Completes a sent message with its answer and wakes its sender.
void Complete(const std::shared_ptr<SentMessage>& s, LRESULT result) {
  // Held in a local so that the queue, and the lock inside it, outlive the guard. The sender tests
  // done under this same lock, so the wake cannot fall between its test and its wait.
  std::shared_ptr<Queue> reply = s->replyTo;
  std::lock_guard<std::mutex> guard(reply->lock);
  s->result = result;
  s->done = true;
  reply->changed.notify_all();
}

// Takes a window out of the tables (registry lock not held); true when it was a top-level window.
bool Unregister(const std::shared_ptr<Window>& w) {
  Registry& r = Reg();
  std::lock_guard<std::mutex> guard(r.lock);
  // The exchange lets only the first caller through, so the class and top-level counts go down
  // once per window however many paths try to end it.
  if (w->dead.exchange(true)) return false;
  r.windows.erase(w->value);
  auto c = r.classes.find(w->classKey);
  if (c != r.classes.end() && c->second.windows > 0) --c->second.windows;
  if (w->topLevel && r.topLevel > 0) {
    --r.topLevel;
    return true;
  }
  return false;
}

// Drops a dead window's timers and queued messages.
void DropQueued(const std::shared_ptr<Window>& w) {
  // Must run after Unregister has set dead. PostTo tests dead under this queue lock, so a racing
  // message is either already queued and removed here, or refused there. Sent messages stay:
  // DeliverSent answers them with 0.
  const HWND hwnd = reinterpret_cast<HWND>(w->value);
  std::lock_guard<std::mutex> guard(w->queue->lock);
  auto& timers = w->queue->timers;
  timers.erase(std::remove_if(timers.begin(), timers.end(), [hwnd](const Timer& t) { return t.hwnd == hwnd; }),
               timers.end());
  auto& posted = w->queue->posted;
  posted.erase(std::remove_if(posted.begin(), posted.end(), [&w](const PostedMessage& p) { return p.window == w; }),
               posted.end());
}

// The thread of a queue has ended: its windows go without messages, and senders waiting on it
// get 0.
void EndQueue(const std::shared_ptr<Queue>& q) {
  // Collected first and unregistered afterwards, because Unregister takes the registry lock itself
  // and the mutex is not recursive.
  std::vector<std::shared_ptr<Window>> owned;
  {
    Registry& r = Reg();
    std::lock_guard<std::mutex> guard(r.lock);
    for (const auto& entry : r.windows)
      if (entry.second->queue == q) owned.push_back(entry.second);
  }
  bool topLevelGone = false;
  // Unregister stands on the left of the || on purpose: the other way round, the first top-level
  // window would short-circuit the call and leave the remaining windows in the table.
  for (const auto& w : owned) topLevelGone = Unregister(w) || topLevelGone;
  std::deque<std::shared_ptr<SentMessage>> sent;
  {
    std::lock_guard<std::mutex> guard(q->lock);
    q->alive = false;
    q->posted.clear();
    q->timers.clear();
    // Taken out under the lock and answered after it is released, since Complete locks the
    // sender's queue and two queue locks should not be held together.
    sent.swap(q->sent);
  }
  for (const auto& s : sent) Complete(s, 0);
  if (topLevelGone) SyncBroadcastReceiver();
}

// In the child of a fork only the forking thread exists: the queues and windows of every other
// thread are gone (their locks are not touched, a thread that no longer exists may hold them).
void ForkChild() {
  Registry& r = Reg();  // its lock was taken around the fork and is free again
  const pthread_t self = pthread_self();
  // Does by hand what Unregister does, without its lock. With windows A of the forking thread and
  // B of another, both top-level, topLevel goes from 2 to 1 and only A stays.
  for (auto it = r.windows.begin(); it != r.windows.end();) {
    if (!pthread_equal(it->second->queue->owner, self)) {
      it->second->dead = true;
      auto c = r.classes.find(it->second->classKey);
      if (c != r.classes.end() && c->second.windows > 0) --c->second.windows;
      if (it->second->topLevel && r.topLevel > 0) --r.topLevel;
      it = r.windows.erase(it);
    } else {
      ++it;
    }
  }
  std::vector<std::weak_ptr<Queue>> kept;
  for (auto& weak : r.queues) {
    auto q = weak.lock();
    if (!q) continue;
    if (pthread_equal(q->owner, self)) {
      kept.push_back(q);
    } else {
      // Never locked again: the lock may be held by a thread of the parent.
      new (&q->lock) std::mutex();
      q->alive = false;
      q->sent.clear();
      q->posted.clear();
      q->timers.clear();
    }
  }
  r.queues.swap(kept);
}

// Queues a message for w, or a thread message when w is null. The result comes back in *pAlive:
// false means the queue's thread has ended or the window is dead, and nothing was queued.
void PostTo(const std::shared_ptr<Queue>& q, const std::shared_ptr<Window>& w, UINT uMsg, WPARAM wParam, LPARAM lParam,
            bool* pAlive) {
  MSG msg{};
  msg.hwnd = w ? reinterpret_cast<HWND>(w->value) : nullptr;
  msg.message = uMsg;
  msg.wParam = wParam;
  msg.lParam = lParam;
  msg.time = GetTickCount();
  std::lock_guard<std::mutex> guard(q->lock);
  if (!q->alive || (w && w->dead)) {
    *pAlive = false;
    return;
  }
  q->posted.push_back(PostedMessage{msg, w});
  q->changed.notify_all();
  *pAlive = true;
}

// Runs a message sent from another thread on this thread.
void DeliverSent(const std::shared_ptr<SentMessage>& s, const std::shared_ptr<Queue>& self) {
  LRESULT result = 0;
  std::shared_ptr<Window> w = FindWindow(s->msg.hwnd);
  // The window is looked up again because it may have been destroyed while the message waited.
  // Complete runs whether or not it is found, as the sender is blocked until then.
  if (w && !w->dead && w->queue == self) result = w->proc(s->msg.hwnd, s->msg.message, s->msg.wParam, s->msg.lParam);
  Complete(s, result);
}

// A range of 0 to 0 means no filter, and WM_QUIT passes any range so that a filtered loop can
// still end. With 0x400 to 0x4FF, message 0x450 passes and 0x113 stays queued.
bool InFilter(UINT message, UINT min, UINT max) {
  if (message == WM_QUIT || (min == 0 && max == 0)) return true;
  return message >= min && message <= max;
}

// Destroys a window of the calling thread: WM_DESTROY and WM_NCDESTROY, then its handle dies.
void Destroy(const std::shared_ptr<Window>& w) {
  const HWND hwnd = reinterpret_cast<HWND>(w->value);
  // Set before the procedure runs, so a DestroyWindow call from inside WM_DESTROY succeeds without
  // starting a second round. The handle stays valid through both messages and is unregistered only
  // after them.
  w->destroying = true;
  w->proc(hwnd, WM_DESTROY, 0, 0);
  w->proc(hwnd, WM_NCDESTROY, 0, 0);
  const bool topLevelGone = Unregister(w);
  DropQueued(w);
  if (topLevelGone) SyncBroadcastReceiver();
}

}  // namespace

void PostToTopLevelWindows(UINT uMsg, WPARAM wParam, LPARAM lParam) {
  // A snapshot, so that the registry lock is not held while posting. A window that dies in between
  // is refused by PostTo, and that result is ignored.
  std::vector<std::shared_ptr<Window>> targets;
  {
    Registry& r = Reg();
    std::lock_guard<std::mutex> guard(r.lock);
    for (const auto& entry : r.windows)
      if (entry.second->topLevel) targets.push_back(entry.second);
  }
  for (const auto& w : targets) {
    bool alive = false;
    PostTo(w->queue, w, uMsg, wParam, lParam, &alive);
  }
}

size_t TopLevelWindowCount() {
  Registry& r = Reg();
  std::lock_guard<std::mutex> guard(r.lock);
  return r.topLevel;
}

}  // namespace cvplatform

using namespace cvplatform;

extern "C" {

ATOM RegisterClassA(const WNDCLASSA* lpWndClass) {
  if (!lpWndClass || !lpWndClass->lpszClassName || !*lpWndClass->lpszClassName || !lpWndClass->lpfnWndProc) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  try {
    const std::string key = ClassKey(lpWndClass->lpszClassName, lpWndClass->hInstance);
    Registry& r = Reg();
    std::lock_guard<std::mutex> guard(r.lock);
    if (r.classes.count(key) != 0) {
      SetLastError(ERROR_CLASS_ALREADY_EXISTS);
      return 0;
    }
    ClassInfo info;
    info.atom = r.nextAtom;
    info.proc = lpWndClass->lpfnWndProc;
    // Keeps atoms within 0xC001 to 0xFFFF: after 0xFFFF the next one is 0xC001 again, not 0.
    r.nextAtom = static_cast<ATOM>(r.nextAtom == 0xFFFF ? 0xC001 : r.nextAtom + 1);
    r.classes.emplace(key, info);
    return info.atom;
  } catch (const std::bad_alloc&) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return 0;
  }
}

BOOL UnregisterClassA(LPCSTR lpClassName, HINSTANCE hInstance) {
  if (!lpClassName) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const std::string key = ClassKey(lpClassName, hInstance);
  Registry& r = Reg();
  std::lock_guard<std::mutex> guard(r.lock);
  auto it = r.classes.find(key);
  if (it == r.classes.end()) {
    SetLastError(ERROR_CLASS_DOES_NOT_EXIST);
    return FALSE;
  }
  if (it->second.windows > 0) {
    SetLastError(ERROR_CLASS_HAS_WINDOWS);
    return FALSE;
  }
  r.classes.erase(it);
  return TRUE;
}

HWND CreateWindowExA(DWORD dwExStyle, LPCSTR lpClassName, LPCSTR lpWindowName, DWORD dwStyle, int X, int Y, int nWidth,
                     int nHeight, HWND hWndParent, HMENU hMenu, HINSTANCE hInstance, LPVOID lpParam) {
  if (!lpClassName) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  std::shared_ptr<Window> w;
  try {
    std::shared_ptr<Queue> q = CurrentQueue();
    w = std::make_shared<Window>();
    w->classKey = ClassKey(lpClassName, hInstance);
    w->instance = hInstance;
    w->queue = q;
    w->topLevel = hWndParent == nullptr;
    Registry& r = Reg();
    std::lock_guard<std::mutex> guard(r.lock);
    auto c = r.classes.find(w->classKey);
    if (c == r.classes.end()) {
      SetLastError(ERROR_CLASS_DOES_NOT_EXIST);
      return nullptr;
    }
    if (hWndParent && r.windows.count(reinterpret_cast<uintptr_t>(hWndParent)) == 0) {
      SetLastError(ERROR_INVALID_WINDOW_HANDLE);
      return nullptr;
    }
    w->proc = c->second.proc;
    w->value = r.next;
    r.next += 4;
    // Entered before WM_CREATE is sent, so the procedure can already use its own handle. The
    // counts go up only after this insertion, which may throw, so a failure leaves them as they
    // were.
    r.windows.emplace(w->value, w);
    ++c->second.windows;
    if (w->topLevel) ++r.topLevel;
  } catch (const std::bad_alloc&) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  // Called after the try block has released the registry lock, because the receiver's code must be
  // entered with no lock held.
  if (w->topLevel) SyncBroadcastReceiver();
  const HWND hwnd = reinterpret_cast<HWND>(w->value);
  CREATESTRUCTA cs{};
  cs.lpCreateParams = lpParam;
  cs.hInstance = hInstance;
  cs.hMenu = hMenu;
  cs.hwndParent = hWndParent;
  cs.cy = nHeight;
  cs.cx = nWidth;
  cs.y = Y;
  cs.x = X;
  cs.style = static_cast<LONG>(dwStyle);
  cs.lpszName = lpWindowName;
  cs.lpszClass = lpClassName;
  cs.dwExStyle = dwExStyle;
  if (w->proc(hwnd, WM_CREATE, 0, reinterpret_cast<LPARAM>(&cs)) == -1) {
    // The procedure may have destroyed the window itself before returning -1; then it must not get
    // WM_DESTROY again.
    if (!w->dead && !w->destroying) Destroy(w);
    SetLastError(ERROR_CANCELLED);
    return nullptr;
  }
  if (w->dead) {  // destroyed by its own WM_CREATE
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return nullptr;
  }
  return hwnd;
}

BOOL DestroyWindow(HWND hWnd) {
  std::shared_ptr<Window> w = FindWindow(hWnd);
  if (!w || w->dead) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  // Only the creating thread may destroy a window, which is what lets destroying be a plain bool.
  if (w->queue != PeekCurrentQueue()) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  if (!w->destroying) Destroy(w);
  return TRUE;
}

BOOL IsWindow(HWND hWnd) {
  std::shared_ptr<Window> w = FindWindow(hWnd);
  return (w && !w->dead) ? TRUE : FALSE;
}

BOOL ShowWindow(HWND, int) { return FALSE; }

BOOL UpdateWindow(HWND hWnd) {
  if (!IsWindow(hWnd)) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  return TRUE;
}

DWORD GetWindowThreadProcessId(HWND hWnd, LPDWORD lpdwProcessId) {
  std::shared_ptr<Window> w = FindWindow(hWnd);
  if (!w || w->dead) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  if (lpdwProcessId) *lpdwProcessId = GetCurrentProcessId();
  return w->queue->threadId;
}

// Returns 1 for a message, 0 for WM_QUIT and -1 on error, so a loop must test for more than
// non-zero. Each round looks at sent messages, then posted ones, then the quit flag, then timers,
// and sleeps only when all have nothing to give.
BOOL GetMessageA(LPMSG lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax) {
  if (!lpMsg) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return -1;
  }
  std::shared_ptr<Queue> q;
  try {
    q = CurrentQueue();
  } catch (const std::bad_alloc&) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return -1;
  }
  std::shared_ptr<Window> filter;
  if (hWnd) {
    filter = FindWindow(hWnd);
    if (!filter || filter->dead || filter->queue != q) {
      SetLastError(ERROR_INVALID_WINDOW_HANDLE);
      return -1;
    }
  }
  std::unique_lock<std::mutex> lk(q->lock);
  for (;;) {
    if (!q->sent.empty()) {
      std::shared_ptr<SentMessage> s = q->sent.front();
      q->sent.pop_front();
      // The procedure must run unlocked, since it may post, send or set timers on this same queue.
      // Afterwards the round starts again because any of the queue's state may have changed.
      lk.unlock();
      DeliverSent(s, q);
      lk.lock();
      continue;
    }
    // Tested after sent messages, as one of them may have destroyed the very window being waited
    // for.
    if (filter && filter->dead) {
      SetLastError(ERROR_INVALID_WINDOW_HANDLE);
      return -1;
    }
    for (auto it = q->posted.begin(); it != q->posted.end();) {
      if (it->window && it->window->dead) {
        it = q->posted.erase(it);
        continue;
      }
      if ((!hWnd || it->msg.hwnd == hWnd || it->msg.message == WM_QUIT) &&
          InFilter(it->msg.message, wMsgFilterMin, wMsgFilterMax)) {
        *lpMsg = it->msg;
        q->posted.erase(it);
        return lpMsg->message == WM_QUIT ? 0 : 1;
      }
      ++it;
    }
    if (q->quit) {
      // Cleared when taken, so one request yields one WM_QUIT and the thread can run another loop
      // later.
      q->quit = false;
      *lpMsg = MSG{};
      lpMsg->message = WM_QUIT;
      lpMsg->wParam = static_cast<WPARAM>(q->quitCode);
      lpMsg->time = GetTickCount();
      return 0;
    }
    const Clock::time_point now = Clock::now();
    Timer* next = nullptr;
    for (Timer& t : q->timers) {
      if (hWnd && t.hwnd != hWnd) continue;
      if (!InFilter(WM_TIMER, wMsgFilterMin, wMsgFilterMax)) continue;
      // Picks the earliest timer that passes the filter; it is either due now or sets how long the
      // wait below may last.
      if (!next || t.due < next->due) next = &t;
    }
    if (next && next->due <= now) {
      *lpMsg = MSG{};
      lpMsg->hwnd = next->hwnd;
      lpMsg->message = WM_TIMER;
      lpMsg->wParam = next->id;
      lpMsg->lParam = reinterpret_cast<LPARAM>(next->proc);
      lpMsg->time = GetTickCount();
      // The next tick counts from now: ticks missed while the thread was busy are not made up.
      next->due = now + std::chrono::milliseconds(next->elapse);
      return 1;
    }
    if (next)
      q->changed.wait_until(lk, next->due);
    else
      q->changed.wait(lk);
  }
}

BOOL TranslateMessage(const MSG*) { return FALSE; }

LRESULT DispatchMessageA(const MSG* lpMsg) {
  if (!lpMsg) return 0;
  // GetMessageA puts the timer procedure in lParam. It is called directly and the window procedure
  // does not see the tick; without one, WM_TIMER goes to the window like any other message.
  if (lpMsg->message == WM_TIMER && lpMsg->lParam != 0) {
    reinterpret_cast<TIMERPROC>(lpMsg->lParam)(lpMsg->hwnd, WM_TIMER, lpMsg->wParam, GetTickCount());
    return 0;
  }
  if (!lpMsg->hwnd) return 0;
  std::shared_ptr<Window> w = FindWindow(lpMsg->hwnd);
  if (!w || w->dead || w->queue != PeekCurrentQueue()) return 0;
  return w->proc(lpMsg->hwnd, lpMsg->message, lpMsg->wParam, lpMsg->lParam);
}

// WM_CLOSE destroys the window and everything else gets 0, which for WM_CREATE lets the creation
// go on.
LRESULT DefWindowProcA(HWND hWnd, UINT Msg, WPARAM, LPARAM) {
  if (Msg == WM_CLOSE) DestroyWindow(hWnd);
  return 0;
}

BOOL PostMessageA(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam) {
  try {
    if (hWnd == HWND_BROADCAST) {
      PostToTopLevelWindows(Msg, wParam, lParam);
      // Only registered messages leave the process. The broadcast reports success even when no
      // window received it.
      if (Msg >= CV_FIRST_REGISTERED_MESSAGE && Msg <= CV_LAST_REGISTERED_MESSAGE)
        BroadcastToOtherProcesses(Msg, wParam, lParam);
      return TRUE;
    }
    bool alive = false;
    if (!hWnd) {
      // With no window the message goes to the calling thread's own queue, which is made if need
      // be.
      PostTo(CurrentQueue(), nullptr, Msg, wParam, lParam, &alive);
    } else {
      std::shared_ptr<Window> w = FindWindow(hWnd);
      if (w) PostTo(w->queue, w, Msg, wParam, lParam, &alive);
    }
    if (!alive) {
      SetLastError(ERROR_INVALID_WINDOW_HANDLE);
      return FALSE;
    }
    return TRUE;
  } catch (const std::bad_alloc&) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
}

LRESULT SendMessageA(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam) {
  if (hWnd == HWND_BROADCAST) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::shared_ptr<Window> w = FindWindow(hWnd);
  if (!w || w->dead) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  std::shared_ptr<Queue> self;
  std::shared_ptr<SentMessage> s;
  try {
    self = CurrentQueue();
    // Within one thread the procedure is called directly, ahead of anything queued; waiting on its
    // own queue would block the thread for ever.
    if (w->queue == self) return w->proc(hWnd, Msg, wParam, lParam);
    s = std::make_shared<SentMessage>();
  } catch (const std::bad_alloc&) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return 0;
  }
  s->msg.hwnd = hWnd;
  s->msg.message = Msg;
  s->msg.wParam = wParam;
  s->msg.lParam = lParam;
  s->msg.time = GetTickCount();
  // Must be set before the message is queued, because the receiver may answer at once.
  s->replyTo = self;
  {
    std::lock_guard<std::mutex> guard(w->queue->lock);
    if (!w->queue->alive || w->dead) {
      SetLastError(ERROR_INVALID_WINDOW_HANDLE);
      return 0;
    }
    w->queue->sent.push_back(s);
    w->queue->changed.notify_all();
  }
  // While waiting, messages that other threads send to this thread are answered, so that two
  // threads sending to each other do not wait for ever.
  std::unique_lock<std::mutex> lk(self->lock);
  while (!s->done) {
    if (!self->sent.empty()) {
      std::shared_ptr<SentMessage> incoming = self->sent.front();
      self->sent.pop_front();
      lk.unlock();
      DeliverSent(incoming, self);
      lk.lock();
      continue;
    }
    self->changed.wait(lk);
  }
  return s->result;
}

// Repeated calls before the flag is taken merge into one WM_QUIT carrying the last exit code.
void PostQuitMessage(int nExitCode) {
  try {
    std::shared_ptr<Queue> q = CurrentQueue();
    std::lock_guard<std::mutex> guard(q->lock);
    q->quit = true;
    q->quitCode = nExitCode;
    q->changed.notify_all();
  } catch (const std::bad_alloc&) {
  }
}

UINT_PTR SetTimer(HWND hWnd, UINT_PTR nIDEvent, UINT uElapse, TIMERPROC lpTimerFunc) {
  std::shared_ptr<Queue> q;
  try {
    q = CurrentQueue();
  } catch (const std::bad_alloc&) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return 0;
  }
  if (hWnd) {
    std::shared_ptr<Window> w = FindWindow(hWnd);
    if (!w || w->dead) {
      SetLastError(ERROR_INVALID_WINDOW_HANDLE);
      return 0;
    }
    if (w->queue != q) {
      SetLastError(ERROR_ACCESS_DENIED);
      return 0;
    }
  }
  if (uElapse < USER_TIMER_MINIMUM) uElapse = USER_TIMER_MINIMUM;
  if (uElapse > 0x7FFFFFFFu) uElapse = 0x7FFFFFFFu;
  const Clock::time_point due = Clock::now() + std::chrono::milliseconds(uElapse);
  std::lock_guard<std::mutex> guard(q->lock);
  for (Timer& t : q->timers) {
    // Setting an existing timer again changes it in place and restarts its period. A thread timer
    // asked for with id 0 never matches, so each such call makes a new one.
    if (t.hwnd == hWnd && t.id == nIDEvent && (hWnd || nIDEvent != 0)) {
      t.elapse = uElapse;
      t.proc = lpTimerFunc;
      t.due = due;
      q->changed.notify_all();
      return hWnd ? (nIDEvent ? nIDEvent : 1) : nIDEvent;
    }
  }
  UINT_PTR id = nIDEvent;
  if (!hWnd) {
    Registry& r = Reg();
    std::lock_guard<std::mutex> regGuard(r.lock);
    // A new thread timer gets its id from the process-wide counter, not from nIDEvent, so the
    // caller must keep the returned value to kill it.
    id = r.nextThreadTimer++;
  }
  try {
    q->timers.push_back(Timer{hWnd, id, uElapse, lpTimerFunc, due});
  } catch (const std::bad_alloc&) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return 0;
  }
  q->changed.notify_all();
  return hWnd ? (id ? id : 1) : id;
}

BOOL KillTimer(HWND hWnd, UINT_PTR uIDEvent) {
  std::shared_ptr<Queue> q;
  if (hWnd) {
    std::shared_ptr<Window> w = FindWindow(hWnd);
    if (!w || w->dead) {
      SetLastError(ERROR_INVALID_WINDOW_HANDLE);
      return FALSE;
    }
    // A window's timer is looked for in the window's queue, so another thread may kill it, while
    // SetTimer demands the owner. Thread timers are found only by the thread that set them.
    q = w->queue;
  } else {
    q = PeekCurrentQueue();
  }
  if (q) {
    std::lock_guard<std::mutex> guard(q->lock);
    auto it = std::find_if(q->timers.begin(), q->timers.end(),
                           [&](const Timer& t) { return t.hwnd == hWnd && t.id == uIDEvent; });
    if (it != q->timers.end()) {
      q->timers.erase(it);
      return TRUE;
    }
  }
  SetLastError(ERROR_TIMER_NOT_FOUND);
  return FALSE;
}

// Icons, cursors and stock objects are fixed non-null values with nothing behind them, enough for
// filling in a window class.
HICON LoadIconA(HINSTANCE, LPCSTR) { return reinterpret_cast<HICON>(static_cast<uintptr_t>(0x10003)); }

HCURSOR LoadCursorA(HINSTANCE, LPCSTR) { return reinterpret_cast<HCURSOR>(static_cast<uintptr_t>(0x10005)); }

HGDIOBJ GetStockObject(int i) {
  // Indexes 0 to 20 map to distinct values, for example 5 to 0x1010A; others give null.
  if (i < 0 || i > 20) return nullptr;
  return reinterpret_cast<HGDIOBJ>(static_cast<uintptr_t>(0x10100 + 2 * i));
}

}  // extern "C"

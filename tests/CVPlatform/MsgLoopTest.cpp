// Windows, message queues, timers, registered messages and broadcasts of the platform layer,
// with threads and real child processes.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "CVPlatform/Settings.h"
#include "CVPlatform/WinBase.h"
#include "CVPlatform/WinUser.h"
#include "ChildProcess.h"

namespace {

// Parent and child processes register this same name, and the tests compare the values they get.
constexpr char kNotifyName[] = "CLVN7E3C86A3_CVMSGTOOL_NOTIFY";

// The socket of a process in the user's message folder (the test prefix has only plain characters).
std::string SocketPath(pid_t pid) {
  char folder[512];
  // An empty path makes a later stat fail, so a missing folder shows up as a failed check in the
  // caller.
  if (!CVGetMessageFolder(folder, sizeof(folder))) return std::string();
  return std::string(folder) + "/" + cvplatform::GetSetting("NamePrefix") + ".w" + std::to_string(pid) + ".sock";
}

// What the test window procedure saw.
struct Seen {
  std::vector<UINT> messages;
  std::vector<WPARAM> wParams;
  std::vector<DWORD> threads;
  void* createParam = nullptr;
};
// Takes precedence over g_sharedSeen and is visible to one thread only. A test that expects
// procedure calls from several threads uses the shared pointer instead.
thread_local Seen* t_seen = nullptr;
std::atomic<Seen*> g_sharedSeen{nullptr};

// Records the call in the thread's own Seen, else in the shared one, else nowhere. Apart from one
// test message everything goes on to DefWindowProcA, which the tests rely on for WM_CLOSE to
// destroy the window.
LRESULT CALLBACK RecordingProc(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam) {
  Seen* seen = t_seen ? t_seen : g_sharedSeen.load();
  if (seen) {
    seen->messages.push_back(uMsg);
    seen->wParams.push_back(wParam);
    seen->threads.push_back(GetCurrentThreadId());
    // lParam points to a CREATESTRUCTA for WM_CREATE alone, so the cast must stay behind this
    // check.
    if (uMsg == WM_CREATE) seen->createParam = reinterpret_cast<CREATESTRUCTA*>(lParam)->lpCreateParams;
  }
  // An answer other than 0 lets a sender tell that the procedure really ran, since a send that
  // fails gives 0.
  if (uMsg == WM_USER + 7) return 0x1234;
  return DefWindowProcA(hWnd, uMsg, wParam, lParam);
}

class Windows : public ::testing::Test {
 protected:
  void SetUp() override {
    WNDCLASSA wc{};
    wc.lpfnWndProc = RecordingProc;
    wc.lpszClassName = kClass;
    ASSERT_NE(RegisterClassA(&wc), 0);
  }
  // The Seen objects live on the stack of the test body, so both pointers are cleared before
  // anything else can reach the procedure. The class goes too, because the next test's SetUp
  // registers the same name and fails if it is still there.
  void TearDown() override {
    t_seen = nullptr;
    g_sharedSeen = nullptr;
    UnregisterClassA(kClass, nullptr);
  }
  HWND Make(void* param = nullptr) {
    return CreateWindowA(kClass, "", WS_OVERLAPPEDWINDOW, CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT,
                         nullptr, nullptr, nullptr, param);
  }
  // Takes and dispatches messages until GetMessage answers something else than 1.
  static BOOL Pump(HWND hWnd, int max) {
    MSG msg;
    // Starting at 1 makes a run that uses up max messages return 1, the same as the last good
    // GetMessageA. Callers expect -1, so a loop that never saw its window go fails the check.
    BOOL r = 1;
    for (int i = 0; i < max && (r = GetMessageA(&msg, hWnd, 0, 0)) == 1; ++i) DispatchMessageA(&msg);
    return r;
  }
  static constexpr const char* kClass = "cvtest-window";
};

TEST_F(Windows, ClassesWindowsAndTheLoopOfOneWindow) {
  Seen seen;
  // Set before the window is made, otherwise WM_CREATE would go unrecorded.
  t_seen = &seen;
  WNDCLASSA again{};
  again.lpfnWndProc = RecordingProc;
  again.lpszClassName = "CVTEST-WINDOW";  // names compare without case
  EXPECT_EQ(RegisterClassA(&again), 0);
  EXPECT_EQ(GetLastError(), ERROR_CLASS_ALREADY_EXISTS);
  EXPECT_EQ(CreateWindowA("no-such-class", "", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_CLASS_DOES_NOT_EXIST);

  int param = 0;
  HWND hWnd = Make(&param);
  ASSERT_NE(hWnd, nullptr);
  // WM_CREATE came before CreateWindow returned, on this thread, with the creation parameter.
  ASSERT_EQ(seen.messages.size(), 1u);
  EXPECT_EQ(seen.messages[0], WM_CREATE);
  EXPECT_EQ(seen.createParam, &param);
  // The window made above still uses the class, so the class has to stay registered.
  EXPECT_EQ(UnregisterClassA(kClass, nullptr), FALSE);
  EXPECT_EQ(GetLastError(), ERROR_CLASS_HAS_WINDOWS);

  ASSERT_TRUE(PostMessageA(hWnd, WM_USER + 1, 11, 0));
  ASSERT_TRUE(PostMessageA(hWnd, WM_USER + 2, 22, 0));
  ASSERT_TRUE(PostMessageA(hWnd, WM_CLOSE, 0, 0));
  ASSERT_TRUE(PostMessageA(hWnd, WM_USER + 3, 33, 0));  // dropped with the window
  // The loop ends once the window is gone: GetMessage for it answers -1.
  EXPECT_EQ(Pump(hWnd, 10), -1);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
  // WM_CLOSE is handled by the default procedure, which destroys the window, and that brings
  // WM_DESTROY and WM_NCDESTROY at once. WM_USER + 3 was queued behind WM_CLOSE and so is absent
  // here.
  const std::vector<UINT> expected = {WM_CREATE, WM_USER + 1, WM_USER + 2, WM_CLOSE, WM_DESTROY, WM_NCDESTROY};
  EXPECT_EQ(seen.messages, expected);
  // Index 0 belongs to WM_CREATE, so the first posted message is at index 1.
  EXPECT_EQ(seen.wParams[1], 11u);
  EXPECT_EQ(seen.wParams[2], 22u);

  EXPECT_FALSE(IsWindow(hWnd));
  EXPECT_FALSE(PostMessageA(hWnd, WM_USER, 0, 0));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
  EXPECT_EQ(SendMessageA(hWnd, WM_USER, 0, 0), 0);
  EXPECT_FALSE(DestroyWindow(hWnd));
  // The same call failed while the window lived; now it succeeds once, and a repeat finds no
  // class.
  EXPECT_TRUE(UnregisterClassA(kClass, nullptr));
  EXPECT_FALSE(UnregisterClassA(kClass, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_CLASS_DOES_NOT_EXIST);
  ASSERT_NE(RegisterClassA(&again), 0);  // for TearDown
}

TEST_F(Windows, AWindowWhoseThreadEndedRefusesPostsAndSends) {
  HWND hWnd = nullptr;
  // The window belongs to the thread that creates it. Joining first means the thread has ended and
  // hWnd can be read here without a race.
  std::thread owner([&] { hWnd = Make(); });
  owner.join();
  ASSERT_NE(hWnd, nullptr);
  EXPECT_FALSE(IsWindow(hWnd));
  EXPECT_FALSE(PostMessageA(hWnd, WM_USER, 0, 0));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
  // The procedure would answer 0x1234 to this message, so 0 shows that it was not called.
  EXPECT_EQ(SendMessageA(hWnd, WM_USER + 7, 0, 0), 0);
  EXPECT_TRUE(UnregisterClassA(kClass, nullptr));  // no window of the class is left
  WNDCLASSA wc{};
  wc.lpfnWndProc = RecordingProc;
  wc.lpszClassName = kClass;
  // TearDown removes a class of this name, and the one from SetUp is already gone.
  ASSERT_NE(RegisterClassA(&wc), 0);
}

TEST_F(Windows, ASendFromAnotherThreadRunsOnTheOwnerAndOnlyTheOwnerDestroys) {
  Seen seen;
  g_sharedSeen = &seen;  // both threads record; only the owner's procedure calls happen
  HWND hWnd = Make();
  ASSERT_NE(hWnd, nullptr);
  const DWORD self = GetCurrentThreadId();
  std::atomic<LRESULT> answer{0};
  // Starts as TRUE, so the check for FALSE passes only if the thread stored the refusal.
  std::atomic<BOOL> destroyed{TRUE};
  std::atomic<DWORD> destroyError{0};
  // The order matters: the refused DestroyWindow leaves the window alive for the send, the send
  // waits for the owner's answer, and only then does WM_CLOSE end the owner's loop.
  std::thread sender([&] {
    destroyed = DestroyWindow(hWnd);
    destroyError = GetLastError();
    answer = SendMessageA(hWnd, WM_USER + 7, 5, 0);
    PostMessageA(hWnd, WM_CLOSE, 0, 0);
  });
  // The loop has to run before the join. The sender is blocked in SendMessageA until this thread
  // handles the message, so joining first would leave both waiting for each other.
  EXPECT_EQ(Pump(hWnd, 100), -1);
  sender.join();
  EXPECT_FALSE(destroyed);
  EXPECT_EQ(destroyError, ERROR_ACCESS_DENIED);
  EXPECT_EQ(answer, 0x1234);
  // Each recorded call ran on the thread that made the window, including the one for the message
  // sent from outside.
  for (DWORD tid : seen.threads) EXPECT_EQ(tid, self);
  EXPECT_NE(std::find(seen.messages.begin(), seen.messages.end(), WM_USER + 7), seen.messages.end());
}

TEST_F(Windows, TimersTickUntilKilledAndARestartReplacesTheTimer) {
  Seen seen;
  t_seen = &seen;
  HWND hWnd = Make();
  ASSERT_NE(hWnd, nullptr);
  EXPECT_EQ(SetTimer(hWnd, 1010, 500, nullptr), 1010u);
  EXPECT_EQ(SetTimer(hWnd, 1010, 15, nullptr), 1010u);  // the same timer, now every 15 ms
  // Starts at 1, so the 0 checked below can only come from the refused call.
  std::atomic<UINT_PTR> foreign{1};
  std::atomic<DWORD> foreignError{0};
  std::thread other([&] {
    foreign = SetTimer(hWnd, 7, 10, nullptr);
    foreignError = GetLastError();
  });
  other.join();
  EXPECT_EQ(foreign, 0u);
  EXPECT_EQ(foreignError, ERROR_ACCESS_DENIED);

  const auto start = std::chrono::steady_clock::now();
  MSG msg;
  int ticks = 0;
  while (ticks < 4 && GetMessageA(&msg, hWnd, 0, 0) == 1) {
    if (msg.message == WM_TIMER && msg.wParam == 1010) ++ticks;
    DispatchMessageA(&msg);
  }
  // Four ticks at 15 ms need about 60 ms, while the first setting of 500 ms would need about 2000
  // ms. The limit of 400 ms tells the two apart and still leaves room for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(400));
  EXPECT_TRUE(KillTimer(hWnd, 1010));
  // The timer is gone after the first call, so a second one has nothing to stop.
  EXPECT_FALSE(KillTimer(hWnd, 1010));
  EXPECT_EQ(GetLastError(), ERROR_TIMER_NOT_FOUND);
  // Without the timer only posted messages come.
  PostMessageA(hWnd, WM_USER + 1, 0, 0);
  ASSERT_EQ(GetMessageA(&msg, hWnd, 0, 0), 1);
  EXPECT_EQ(msg.message, WM_USER + 1);
  EXPECT_TRUE(DestroyWindow(hWnd));
}

// Child mode: registers the name in the first argument and compares the value with the decimal
// number in the second. The exit code is 0 when they match, 1 when they differ and 100 for a wrong
// argument count.
int RegisteredValueChild(const std::vector<std::string>& args) {
  if (args.size() != 2) return 100;
  return RegisterWindowMessageA(args[0].c_str()) == std::strtoul(args[1].c_str(), nullptr, 10) ? 0 : 1;
}

// Child mode: a window that waits for the broadcast notification (wParam 1, lParam 0); any other
// message of the WM_USER range fails it. The first argument is the fd on which it says it is ready.
int BroadcastReceiverChild(const std::vector<std::string>& args) {
  if (args.size() != 1) return 100;
  const int ready = std::atoi(args[0].c_str());
  const UINT notify = RegisterWindowMessageA(kNotifyName);
  WNDCLASSA wc{};
  wc.lpfnWndProc = DefWindowProcA;
  wc.lpszClassName = "receiver";
  if (!notify || !RegisterClassA(&wc)) return 101;
  HWND hWnd = CreateWindowA("receiver", "", WS_OVERLAPPEDWINDOW, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
  if (!hWnd) return 102;
  // If the broadcast never comes, WM_TIMER arrives after 10 seconds and the child leaves with 104
  // instead of blocking the parent's wait for good.
  SetTimer(hWnd, 1, 10000, nullptr);  // the test's deadline
  // Written only after the window exists, so a parent that has read the byte can broadcast without
  // the message being missed.
  if (write(ready, "r", 1) != 1) return 103;
  MSG msg;
  while (GetMessageA(&msg, hWnd, 0, 0) == 1) {
    if (msg.message == WM_TIMER) return 104;
    // The parent broadcasts WM_USER + 5 before the registered message. Seeing it here means that a
    // private message crossed the process border.
    if (msg.message >= WM_USER && msg.message < CV_FIRST_REGISTERED_MESSAGE) return 105;
    if (msg.message == notify) return (msg.wParam == 1 && msg.lParam == 0) ? 0 : 106;
  }
  return 107;
}

// The initialiser is there for its side effect: it makes both child modes known under the names
// that the tests pass to Exec. The second is registered only if the first call returns true.
const bool kModes = childprocess::RegisterMode("registered-value", RegisteredValueChild) &&
                    childprocess::RegisterMode("broadcast-receiver", BroadcastReceiverChild);

TEST(RegisteredMessages, OneNameGivesOneValueInEveryProcessOfTheUser) {
  const UINT notify = RegisterWindowMessageA(kNotifyName);
  ASSERT_GE(notify, CV_FIRST_REGISTERED_MESSAGE);
  ASSERT_LE(notify, CV_LAST_REGISTERED_MESSAGE);
  // Names compare without case, so the lower-case spelling must give the same value.
  EXPECT_EQ(RegisterWindowMessageA("clvn7e3c86a3_cvmsgtool_notify"), notify);
  const UINT other = RegisterWindowMessageA("cvtest another message");
  EXPECT_NE(other, 0u);
  EXPECT_NE(other, notify);
  // An empty name and a name with a line break are both refused with 0, which is never a valid
  // message number.
  for (const char* bad : {"", "two\nlines"}) {
    EXPECT_EQ(RegisterWindowMessageA(bad), 0u) << bad;
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  }
  EXPECT_EQ(RegisterWindowMessageA(std::string(256, 'x').c_str()), 0u);
  // A name first seen in another process gets its value there and the same one here.
  pid_t child = childprocess::Exec("registered-value", {kNotifyName, std::to_string(notify)});
  EXPECT_EQ(childprocess::Wait(child), 0);
  const UINT third = RegisterWindowMessageA("cvtest third message");
  // The child uses another case than this process did, so the rule is checked across processes as
  // well.
  child = childprocess::Exec("registered-value", {"CVTEST THIRD MESSAGE", std::to_string(third)});
  EXPECT_EQ(childprocess::Wait(child), 0);

  char folder[512];
  ASSERT_TRUE(CVGetMessageFolder(folder, sizeof(folder)));
  struct stat st;
  ASSERT_EQ(stat(folder, &st), 0);
  // Only the owner may enter, read or change the folder that holds the sockets.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(st.st_uid, geteuid());
}

TEST(BroadcastMessages, ARegisteredMessageReachesTheTopLevelWindowsOfAnotherProcess) {
  const UINT notify = RegisterWindowMessageA(kNotifyName);
  ASSERT_NE(notify, 0u);
  WNDCLASSA wc{};
  wc.lpfnWndProc = DefWindowProcA;
  wc.lpszClassName = "own-receiver";
  ASSERT_NE(RegisterClassA(&wc), 0);
  // Without a parent this is a top-level window, the kind a broadcast is meant for.
  HWND own = CreateWindowA("own-receiver", "", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(own, nullptr);

  childprocess::Pipe ready;
  // The descriptor is named twice: as text, so the child knows its number, and in the list of
  // descriptors handed to Exec.
  pid_t child = childprocess::Exec("broadcast-receiver", {std::to_string(ready.writeFd)}, {ready.writeFd});
  // The parent's copy of the write end must go. Otherwise a child that died before writing would
  // leave the read below waiting instead of meeting the end of the pipe.
  ready.CloseWrite();
  char c = 0;
  ASSERT_TRUE(ready.ReadByte(c));
  // The child's socket: the user's alone.
  struct stat st;
  ASSERT_EQ(stat(SocketPath(child).c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Only registered messages cross to other processes.
  EXPECT_TRUE(PostMessageA(HWND_BROADCAST, WM_USER + 5, 1, 0));
  EXPECT_TRUE(PostMessageA(HWND_BROADCAST, notify, 1, 0));
  // Exit code 0 covers both broadcasts: the child returns 105 for the unregistered message and 106
  // for wrong parameters.
  EXPECT_EQ(childprocess::Wait(child), 0);

  // This process's own top-level window got both.
  MSG msg;
  // The two messages come out in the order in which they were posted.
  ASSERT_EQ(GetMessageA(&msg, own, 0, 0), 1);
  EXPECT_EQ(msg.message, WM_USER + 5);
  ASSERT_EQ(GetMessageA(&msg, own, 0, 0), 1);
  EXPECT_EQ(msg.message, notify);
  EXPECT_EQ(msg.wParam, 1u);
  EXPECT_TRUE(DestroyWindow(own));
  EXPECT_TRUE(UnregisterClassA("own-receiver", nullptr));
  // With its last top-level window the process gave up its socket.
  EXPECT_NE(stat(SocketPath(getpid()).c_str(), &st), 0);
}

// A datagram from a process of another user is not taken, even when that process reached the
// socket (here: connected before it gave up root).
TEST(BroadcastMessages, ADatagramOfAnotherUserIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to send as another user";
  const UINT notify = RegisterWindowMessageA(kNotifyName);
  WNDCLASSA wc{};
  wc.lpfnWndProc = DefWindowProcA;
  wc.lpszClassName = "guarded";
  ASSERT_NE(RegisterClassA(&wc), 0);
  HWND own = CreateWindowA("guarded", "", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(own, nullptr);
  const std::string path = SocketPath(getpid());

  // Sends one datagram from a forked child and returns its exit code: 0 when sent, 1 when
  // connecting failed, 2 when giving up root failed, 3 when the send was short or failed. The
  // child keeps the parent's identity unless dropRoot is set.
  auto sendAs = [&](bool dropRoot, WPARAM wParam) {
    pid_t child = childprocess::Fork([&] {
      const int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
      if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) return 1;
      // Connecting comes first because the socket's mode of 0600 would stop the other user. The
      // group is changed before the user, since after setuid the process no longer has the right
      // to change its group.
      if (dropRoot && (setgid(65534) != 0 || setuid(65534) != 0)) return 2;
#pragma pack(push, 1)
      // Packed, the datagram is 4 + 4 + 8 + 8 = 24 bytes, with the numbers in the machine's own
      // byte order.
      struct {
        uint32_t magic, message;
        uint64_t wParam;
        int64_t lParam;
      } d = {0x4D425643, notify, wParam, 0};
#pragma pack(pop)
      return send(fd, &d, sizeof(d), 0) == static_cast<ssize_t>(sizeof(d)) ? 0 : 3;
    });
    return childprocess::Wait(child);
  };
  // The refused datagram goes first. Had it been taken, it would be ahead in the queue and
  // GetMessageA would return 66 instead of 77. A successful send says only that the datagram left,
  // not that the receiver accepted it.
  ASSERT_EQ(sendAs(true, 66), 0);
  ASSERT_EQ(sendAs(false, 77), 0);
  MSG msg;
  ASSERT_EQ(GetMessageA(&msg, own, 0, 0), 1);
  EXPECT_EQ(msg.message, notify);
  EXPECT_EQ(msg.wParam, 77u) << "the other user's datagram came through";
  EXPECT_TRUE(DestroyWindow(own));
  EXPECT_TRUE(UnregisterClassA("guarded", nullptr));
}

}  // namespace

// Last error, critical sections, thread-local slots, time, ids, the temporary folder, events and
// the random source.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "CVPlatform/ChildProcess.h"
#include "CVPlatform/Settings.h"
#include "CVPlatform/WinBase.h"
#include "support/TestEnvironment.h"

// The new thread must start with 0, not with the 1234 of its creator, and its own 77 must not
// reach this thread. The start value 0xFFFF shows that the 0 was really read.
TEST(LastError, IsKeptPerThread) {
  SetLastError(1234);
  DWORD seenByOther = 0xFFFF;
  std::thread other([&] {
    seenByOther = GetLastError();
    SetLastError(77);
  });
  other.join();
  EXPECT_EQ(seenByOther, 0u);
  EXPECT_EQ(GetLastError(), 1234u);
}

TEST(CriticalSection, IsReentrantForItsOwnerAndExcludesOthers) {
  CRITICAL_SECTION cs;
  InitializeCriticalSection(&cs);
  EnterCriticalSection(&cs);
  EXPECT_TRUE(TryEnterCriticalSection(&cs));  // re-entry by the owner
  // The attempt needs a thread of its own, because one made by the owner would succeed as a
  // re-entry. It leaves at once when it gets in, so the probe does not change the hold count.
  auto otherCanEnter = [&] {
    BOOL got = FALSE;
    std::thread t([&] {
      got = TryEnterCriticalSection(&cs);
      if (got) LeaveCriticalSection(&cs);
    });
    t.join();
    return got;
  };
  EXPECT_FALSE(otherCanEnter());
  // Enter and the successful try count as two holds. This call brings them to one, and only the
  // second leave lets another thread in.
  LeaveCriticalSection(&cs);
  EXPECT_FALSE(otherCanEnter());  // still held once
  LeaveCriticalSection(&cs);
  EXPECT_TRUE(otherCanEnter());
  DeleteCriticalSection(&cs);
  EXPECT_EQ(cs.impl, nullptr);
}

TEST(ThreadLocalSlot, HoldsOneValuePerThreadAndRefusesUnknownSlots) {
  DWORD slot = TlsAlloc();
  ASSERT_NE(slot, TLS_OUT_OF_INDEXES);
  int mine = 1, theirs = 2;
  ASSERT_TRUE(TlsSetValue(slot, &mine));
  // Starting from a non-null pointer proves that the null comes from the other thread's empty
  // slot.
  void* seenByOther = &mine;
  std::thread t([&] {
    seenByOther = TlsGetValue(slot);
    TlsSetValue(slot, &theirs);
  });
  t.join();
  EXPECT_EQ(seenByOther, nullptr);
  // A slot may hold null as a valid value, so a successful read clears the last error, here from 5
  // to ERROR_SUCCESS. After the slot is freed the read also gives null, and only
  // ERROR_INVALID_PARAMETER tells the two apart.
  SetLastError(5);
  EXPECT_EQ(TlsGetValue(slot), &mine);
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  ASSERT_TRUE(TlsFree(slot));
  EXPECT_FALSE(TlsSetValue(slot, &mine));
  EXPECT_EQ(TlsGetValue(slot), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_FALSE(TlsFree(slot));
  EXPECT_EQ(TlsGetValue(TLS_OUT_OF_INDEXES), nullptr);
}

TEST(TimeAndIds, SleepAdvancesTheTickCountAndIdsAreTheSystems) {
  DWORD start = GetTickCount();
  Sleep(30);
  // Unsigned subtraction stays right when the tick count wraps: from 0xFFFFFFF0 to 0x0000000E is
  // still 30.
  EXPECT_GE(static_cast<DWORD>(GetTickCount() - start), 30u);
  EXPECT_EQ(GetCurrentProcessId(), static_cast<DWORD>(getpid()));
  DWORD mainThread = GetCurrentThreadId(), otherThread = 0;
  std::thread t([&] { otherThread = GetCurrentThreadId(); });
  t.join();
  EXPECT_EQ(mainThread, GetCurrentProcessId());  // the main thread's id is the process id on Linux
  EXPECT_NE(otherThread, mainThread);
  EXPECT_NE(otherThread, 0u);
}

// The result has two meanings. On success it is the length without the terminator, 9 for
// "/var/tmp/"; when the buffer is too small it is the size needed with the terminator, which would
// be 10.
TEST(TempPath, ComesFromTmpdirWithATrailingSlashAndReportsTheSizeNeeded) {
  std::string expected = testsupport::RunFolder() + "/tmp/";
  char buf[MAX_PATH];
  DWORD n = GetTempPathA(sizeof buf, buf);
  EXPECT_EQ(std::string(buf), expected);
  EXPECT_EQ(n, expected.size());
  // The fill shows that a buffer that is too small is left untouched, with no partial path in it.
  char small[4] = {'x', 'x', 'x', 'x'};
  EXPECT_EQ(GetTempPathA(sizeof small, small), expected.size() + 1);
  EXPECT_EQ(small[0], 'x');
  EXPECT_EQ(GetTempPathA(0, nullptr), expected.size() + 1);

  // The value is copied before setenv, which may invalidate the pointer from getenv. It is put
  // back at the end because the variable belongs to the whole process and later tests rely on it.
  std::string saved = std::getenv("TMPDIR");
  setenv("TMPDIR", "/var/tmp", 1);  // no trailing slash
  GetTempPathA(sizeof buf, buf);
  EXPECT_STREQ(buf, "/var/tmp/");
  unsetenv("TMPDIR");
  GetTempPathA(sizeof buf, buf);
  EXPECT_STREQ(buf, "/tmp/");
  setenv("TMPDIR", saved.c_str(), 1);
}

TEST(Random, FillsFromTheKernelAndRefusesANullBuffer) {
  unsigned char a[64] = {}, b[64] = {}, zero[64] = {};
  ASSERT_TRUE(CVGenRandom(a, sizeof a));
  ASSERT_TRUE(CVGenRandom(b, sizeof b));
  // Two draws of 64 bytes are compared with zeros and with each other; for a working source,
  // either match has a chance of 1 in 2^512.
  EXPECT_NE(std::memcmp(a, zero, sizeof a), 0);
  EXPECT_NE(std::memcmp(a, b, sizeof a), 0);
  // A null buffer is accepted when no bytes are asked for, and refused for any of the 16 below.
  EXPECT_TRUE(CVGenRandom(nullptr, 0));
  EXPECT_FALSE(CVGenRandom(nullptr, 16));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST(Event, AutoResetReleasesOneWaitManualResetStaysSignalled) {
  // The second argument selects manual reset and the third the initial state, so this event starts
  // unsignalled with auto reset and the next one signalled with manual reset.
  HANDLE autoEvent = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  HANDLE manualEvent = CreateEventA(nullptr, TRUE, TRUE, nullptr);
  ASSERT_NE(autoEvent, nullptr);
  ASSERT_NE(manualEvent, nullptr);
  EXPECT_EQ(WaitForSingleObject(autoEvent, 20), WAIT_TIMEOUT);
  std::atomic<DWORD> waited{0xFFFF};
  std::thread waiter([&] { waited = WaitForSingleObject(autoEvent, 5000); });
  // The pause lets the waiter block first, but the result does not depend on it: an auto-reset
  // event that is set early stays signalled until one wait takes it.
  Sleep(20);
  ASSERT_TRUE(SetEvent(autoEvent));
  waiter.join();
  EXPECT_EQ(waited.load(), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(autoEvent, 0), WAIT_TIMEOUT);  // consumed by the waiter

  EXPECT_EQ(WaitForSingleObject(manualEvent, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(manualEvent, 0), WAIT_OBJECT_0);
  ASSERT_TRUE(ResetEvent(manualEvent));
  EXPECT_EQ(WaitForSingleObject(manualEvent, 0), WAIT_TIMEOUT);
  EXPECT_TRUE(CloseHandle(autoEvent));
  EXPECT_TRUE(CloseHandle(manualEvent));
  EXPECT_FALSE(SetEvent(autoEvent));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST(Event, ANamedEventIsSharedByTheHandlesOfTheProcess) {
  HANDLE first = CreateEventA(nullptr, TRUE, FALSE, "DeviceArrived");
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  // Opening an existing name still returns a valid handle, so only the last error tells a caller
  // whether the event was created or shared.
  HANDLE second = CreateEventA(nullptr, TRUE, FALSE, "DeviceArrived");
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  SetEvent(first);
  EXPECT_EQ(WaitForSingleObject(second, 0), WAIT_OBJECT_0);
  CloseHandle(first);
  CloseHandle(second);
  HANDLE third = CreateEventA(nullptr, TRUE, FALSE, "DeviceArrived");  // the last handle ended it
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  // The old event was manual-reset and still signalled when its handles were closed. A timeout
  // here proves that the name now leads to a new event.
  EXPECT_EQ(WaitForSingleObject(third, 0), WAIT_TIMEOUT);
  CloseHandle(third);
}

TEST(Handles, ClosedOrForeignHandlesAreRefused) {
  HANDLE event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  ASSERT_NE(event, nullptr);
  // The handle is open but of another kind, so both the mutex and the mapping call must check the
  // type and not just whether the handle exists.
  EXPECT_FALSE(ReleaseMutex(event));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_EQ(MapViewOfFile(event, FILE_MAP_READ, 0, 0, 0), nullptr);
  EXPECT_TRUE(CloseHandle(event));
  EXPECT_FALSE(CloseHandle(event));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_FAILED);
  EXPECT_FALSE(CloseHandle(nullptr));
  EXPECT_FALSE(CloseHandle(INVALID_HANDLE_VALUE));
}

// A child forked while another thread is inside the platform's tables can still use them.
TEST(Fork, AChildForkedWhileAnotherThreadUsesTheTablesIsNotBlocked) {
  // A fork copies only the calling thread. If the busy thread held a table lock at that moment,
  // the child's copy would stay locked with no thread to release it.
  std::atomic<bool> stop{false};
  std::thread busy([&] {
    while (!stop) {
      HANDLE e = CreateEventA(nullptr, FALSE, FALSE, "Busy");
      CloseHandle(e);
      cvplatform::GetSetting("NamePrefix");
    }
  });
  // Forty forks raise the chance that at least one happens while the busy thread is inside a
  // table.
  for (int i = 0; i < 40; ++i) {
    pid_t child = childprocess::Fork([] {
      alarm(10);  // a deadlock ends the child with SIGALRM instead of hanging the test
      HANDLE e = CreateEventA(nullptr, FALSE, FALSE, "Busy");
      HANDLE m = CreateMutexA(nullptr, FALSE, nullptr);
      bool ok = e && m && !cvplatform::GetSetting("NamePrefix").empty();
      CloseHandle(e);
      CloseHandle(m);
      return ok ? 0 : 1;
    });
    ASSERT_EQ(childprocess::Wait(child), 0) << "fork " << i;
  }
  // The flag must be set before the join, since the busy thread loops until it sees it.
  stop = true;
  busy.join();
}

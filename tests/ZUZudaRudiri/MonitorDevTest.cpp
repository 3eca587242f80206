// The device-change monitor against a scripted device list, with the real slot-information and
// object-change blocks and record caches of the test world, its real thread and window, and two
// real processes.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "CVCache/CPKCSObjectChangeEventShareMemory.h"
#include "CVCache/CSlotInfoShareMemory.h"
#include "CVCache/CacheData.h"
#include "CVCache/ICache.h"
#include "CVCache/ISlotDeviceOpener.h"
#include "CVCommon/CVSecurity.h"
#include "CVPlatform/Dbt.h"
#include "CVPlatform/WinBase.h"
#include "CVPlatform/WinUser.h"
#include "ZUZudaRudiri/MonitorDev/CMonitorDev.h"
#include "ZUZudaRudiri/MonitorDev/CPnPNotifier.h"
#include "ZUZudaRudiri/MonitorDev/IMonitorDevEnv.h"

// The monitor's private steps, for the tests that drive them one by one.
class CMonitorDevTestAccess {
 public:
  // Builds a monitor outside the singleton and without Init, so it has no thread or window of its
  // own and the test decides when each step runs. The caller owns the result; the tests put it in
  // a unique_ptr.
  static CMonitorDev* Make() { return new CMonitorDev(); }
  // TRUE means this refresh found an arrival or a removal; FALSE covers both an unchanged list and
  // a failed enumeration.
  static BOOL Refresh(CMonitorDev& m) { return m.RefreshDeviceList(); }
  // Sets the baseline that later refreshes are compared with. Devices present at this point count
  // as known and are not announced to listeners as arrivals.
  static void Enumerate(CMonitorDev& m) { m.EnsureEnumerated(nullptr); }
  // This and Tick call the window's handlers directly on the test thread, so a debounce sequence
  // runs step by step without real timer delays.
  static void DeviceChange(CMonitorDev& m, HWND hWnd, WPARAM wParam) { m.OnDeviceChange(hWnd, wParam); }
  static void Tick(CMonitorDev& m, HWND hWnd) { m.OnTimer(hWnd); }
  // The monitor merely borrows the handle. Debounce takes it back by passing nullptr before it
  // destroys the monitor, and closes it itself.
  static void UseEnumMutex(CMonitorDev& m, HANDLE h) { m.m_hEnumDeviceMutex = h; }
  // This and the next three getters take no lock, as the tests that use them run the handlers on
  // the same thread that reads the values.
  static int32_t Countdown(CMonitorDev& m) { return m.m_lCountdown; }
  static DWORD Pending(CMonitorDev& m) { return m.m_dwPending; }
  static DWORD TimerOn(CMonitorDev& m) { return m.m_bTimerOn; }
  static DWORD Held(CMonitorDev& m) { return m.m_bHeld; }
  // Here the lock is needed: for a running monitor the handle is set on the monitor's thread while
  // a test polls it from another.
  static HWND Window(CMonitorDev& m) {
    std::lock_guard<std::mutex> guard(m.m_stateLock);
    return m.m_hWnd;
  }
  static bool ThreadEnded(CMonitorDev& m) { return m.m_bThreadEnded != 0; }
};

namespace {

// The two names differ in the last digit only. FakeEnv keeps devices in a map sorted by name, so
// reader A is listed before reader B.
constexpr char kReaderA[] = "Calvorin SmartCard Reader 0 00 00";
constexpr char kReaderB[] = "Calvorin SmartCard Reader 0 00 01";
// 16 characters without the terminator, the key length passed to the record caches below.
constexpr char kSerialX[] = "0011223344556677";
constexpr char kSerialY[] = "8899AABBCCDDEEFF";
// The mutex is found by name, so each handle opened with this string refers to the same mutex.
// MutexFree and the holder thread rely on that to compete with the monitor.
constexpr char kEnumMutexName[] = "CLVN7E3C86A3-AB0C-456a-B637-AA52B586DB29-DEV_MON_MUTEX";

// The device list of the test: names and the serials their tokens answer; a name can be made to
// fail a number of reads. The caches are the test world's real ones; the clock is virtual.
class FakeEnv : public IMonitorDevEnv {
 public:
  // The list is cleared before failure is decided, so a failed call hands back no names. The
  // capacity caps the result as a real enumeration would.
  CVRV EnumDeviceNames(DWORD, DWORD dwCapacity, std::vector<std::string>& names) override {
    // The delay comes before the lock, so a slow enumeration doesn't block a test that changes the
    // device list meanwhile.
    if (enumDelayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(enumDelayMs.load()));
    std::lock_guard<std::mutex> guard(lock);
    names.clear();
    if (failEnum) return CVR_GENERAL_FAILURE;
    for (const auto& d : devices)
      if (names.size() < dwCapacity) names.push_back(d.first);
    return CVR_OK;
  }
  // Each attempt is counted first, including those that fail, so reads gives the number of tries.
  // A missing device is reported before the scripted failures are looked at and does not use one
  // up.
  CVRV ReadSerial(const char* szDevName, char* szSerial, DWORD cchSerial) override {
    std::lock_guard<std::mutex> guard(lock);
    ++reads[szDevName];
    auto it = devices.find(szDevName);
    if (it == devices.end()) return CVR_NO_DEVICE;
    // Each failing read takes one off the count: with failReads at 2, two reads report a busy
    // device and the third answers.
    if (failReads[szDevName] > 0) {
      --failReads[szDevName];
      return CVR_DEVICE_MUTEX_FAILED;
    }
    // The terminator needs room too, so a 16-character serial takes a buffer of at least 17.
    if (it->second.size() >= cchSerial) return CVR_DATA_INVALID;
    std::strcpy(szSerial, it->second.c_str());
    return CVR_OK;
  }
  // Returns a borrowed pointer, or null for a kind the test has not supplied. The CachePtr in the
  // test remains the owner.
  ICache* PeekCache(uint32_t dwKind) override {
    auto it = caches.find(dwKind);
    return it == caches.end() ? nullptr : it->second;
  }
  // Time moves only when a test adds to now, so the age of an event can be tested without waiting.
  uint64_t NowMs() override { return now.load(); }
  // No real waiting, which keeps the retries of a busy device instant.
  void Pause(DWORD) override {}

  // Setting a name that is already listed replaces its serial, which is how a test swaps the token
  // in a reader.
  void Set(const std::string& name, const std::string& serial) {
    std::lock_guard<std::mutex> guard(lock);
    devices[name] = serial;
  }
  void Remove(const std::string& name) {
    std::lock_guard<std::mutex> guard(lock);
    devices.erase(name);
  }
  // An empty string stands for no such device, and OpenDevice relies on it.
  std::string SerialOf(const std::string& name) {
    std::lock_guard<std::mutex> guard(lock);
    auto it = devices.find(name);
    return it == devices.end() ? std::string() : it->second;
  }

  std::mutex lock;
  std::map<std::string, std::string> devices;
  std::map<std::string, int> failReads;
  std::map<std::string, int> reads;
  bool failEnum = false;
  std::atomic<int> enumDelayMs{0};  // a slow enumeration
  std::map<uint32_t, ICache*> caches;
  std::atomic<uint64_t> now{1000000};
};

// The slot fill reads label and serial through this opener, from the same device list.
class FakeOpener : public ISlotDeviceOpener {
 public:
  // Keeps a reference, so the environment must outlive the opener. In the fixture env is declared
  // first and is therefore destroyed last of the two.
  explicit FakeOpener(FakeEnv& env) : m_env(env) {}
  // The output is null on failure. On success the caller owns the device and gives it back through
  // Release. The device has its own copy of the serial, so a later change to the list doesn't
  // alter one already open.
  CVRV OpenDevice(const char* szDevName, ISlotDevice** ppDevice) override {
    *ppDevice = nullptr;
    const std::string serial = m_env.SerialOf(szDevName);
    if (serial.empty()) return CVR_NO_DEVICE;
    *ppDevice = new Device(serial);
    return CVR_OK;
  }

 private:
  struct Device : ISlotDevice {
    explicit Device(std::string s) : serial(std::move(s)) {}
    // The label is built from the first four characters of the serial: 0011223344556677 gives
    // "token 0011".
    CVRV GetLabel(char* szLabel, uint32_t cap) override {
      std::snprintf(szLabel, cap, "token %s", serial.substr(0, 4).c_str());
      return CVR_OK;
    }
    CVRV GetSN(char* szSerial, uint32_t cap) override {
      std::snprintf(szSerial, cap, "%s", serial.c_str());
      return CVR_OK;
    }
    // Release deletes the object, so a Device must come from new, as it does in OpenDevice.
    void Release() override { delete this; }
    std::string serial;
  };
  FakeEnv& m_env;
};

// A smart-card service that is never there: the notifier of a running monitor only waits.
class NoService : public IPnPNotifierEnv {
 public:
  // With no service the notifier has no readers to watch and posts nothing, so the device changes
  // a test sees are the ones it caused itself.
  DWORD EstablishContext(DWORD, CVSCARDCONTEXT*) override { return cvscard::E_NO_SERVICE; }
  DWORD ReleaseContext(CVSCARDCONTEXT) override { return 0; }
  DWORD ListReaders(CVSCARDCONTEXT, char*, DWORD*) override { return cvscard::E_NO_SERVICE; }
  DWORD GetStatusChange(CVSCARDCONTEXT, DWORD, CVSCARD_READERSTATE*, DWORD) override { return cvscard::E_NO_SERVICE; }
  DWORD Cancel(CVSCARDCONTEXT) override { return 0; }
  // Waits on the stop signal and not in a plain sleep, so stopping the monitor can end the pause
  // early.
  void Pause(DWORD dwMilliseconds, CStopSignal& stop) override { stop.WaitFor(dwMilliseconds); }
};

// Holds copies of the strings, so a record stays valid after the callback's pointers are gone.
struct Call {
  std::string name;
  DWORD nameSize;
  std::string serial;
  DWORD slot;
  BOOL removed;
};

class RecordingListener : public IDevChangeListener {
 public:
  // Runs on whichever thread performs the refresh: the test's own for a hand-driven monitor, the
  // monitor's for a running one. Hence the lock around the list.
  CVRV OnDevChange(const char* szDevName, DWORD dwNameSize, const char* szSerial, DWORD dwSerialLen, DWORD dwSlotId,
                   BOOL bRemoved) override {
    // The hook runs before the lock is taken and before the call is recorded. A hook that blocks
    // doesn't lock out Calls, and a recorded call proves that its hook has returned; the last test
    // depends on this.
    if (onCall) onCall();
    std::lock_guard<std::mutex> guard(lock);
    // The serial is taken by length and needs no terminator, while the name is read up to its
    // terminator.
    calls.push_back(Call{szDevName, dwNameSize, std::string(szSerial, dwSerialLen), dwSlotId, bRemoved});
    changed.notify_all();
    return 0;
  }
  // Succeeds once at least count calls have been recorded in total, including those made before
  // the wait began. The counts in a test therefore add up: 1, then 2, then 3. It gives up with
  // false after ms milliseconds.
  bool WaitFor(size_t count, int ms = 5000) {
    std::unique_lock<std::mutex> lk(lock);
    return changed.wait_for(lk, std::chrono::milliseconds(ms), [&] { return calls.size() >= count; });
  }
  std::vector<Call> Calls() {
    std::lock_guard<std::mutex> guard(lock);
    return calls;
  }

  // Read without a lock, so it has to be set before the listener is added to a monitor.
  std::function<void()> onCall;
  std::mutex lock;
  std::condition_variable changed;
  std::vector<Call> calls;
};

struct CacheDeleter {
  // The cache is handed back through Release, the counterpart of CreateCache, and not with delete.
  void operator()(ICache* c) const {
    if (c) c->Release();
  }
};
using CachePtr = std::unique_ptr<ICache, CacheDeleter>;

CachePtr MakeCache(uint32_t kind, const char* name) { return CachePtr(ICache::CreateCache(name, &kind)); }

class MonitorDev : public ::testing::Test {
 protected:
  // The slot and object-change blocks are shared memory that outlives a single test, so the
  // fixture empties the slots before each one. The opener and both environments are in place
  // before a test body can create or start a monitor.
  void SetUp() override {
    block = CSlotInfoShareMemory::GetInstance();
    ASSERT_TRUE(block->Create());
    ASSERT_TRUE(CPKCSObjectChangeEventShareMemory::GetInstance()->Create());
    block->SetDeviceOpener(&opener);
    // Slot numbers start at 1 and run up to and including CV_SLOT_COUNT.
    for (uint32_t slot = 1; slot <= CV_SLOT_COUNT; ++slot) block->RemoveSlot(slot);
    block->InitSlots({});
    previousEnv = CMonitorDev::SetEnvironment(&env);
    previousPnP = CPnPNotifier::SetEnvironment(&noService);
  }
  // The monitor goes first, while its environments are still installed, so that its thread cannot
  // call into fakes that are about to be destroyed.
  void TearDown() override {
    CMonitorDev::ReleaseInstance();
    CMonitorDev::SetEnvironment(nullptr);
    CPnPNotifier::SetEnvironment(previousPnP);
    // The block is a singleton and would otherwise keep a pointer to the opener of a finished
    // fixture.
    block->SetDeviceOpener(nullptr);
  }
  // The slot record of a device, or a zeroed record when it has none.
  SLOT_INFO SlotOf(uint32_t slot) {
    SLOT_INFO info{};
    block->GetSlotInfo(slot, &info);
    return info;
  }
  // 0 can stand for no slot because the numbering starts at 1.
  uint32_t SlotByName(const char* name) {
    uint32_t slot = 0;
    return block->FindSlotByDevName(name, &slot) ? slot : 0;
  }

  FakeEnv env;
  FakeOpener opener{env};
  NoService noService;
  CSlotInfoShareMemory* block = nullptr;
  IMonitorDevEnv* previousEnv = nullptr;
  IPnPNotifierEnv* previousPnP = nullptr;
};

// Follows one token through its whole life and checks each place where a change shows: the slot
// block, the listener, the event queue and, on removal, the caches and the object-change block.
TEST_F(MonitorDev, ATokenThatComesAndGoesFillsAndFreesItsSlotAndTellsEveryone) {
  std::unique_ptr<CMonitorDev> m(CMonitorDevTestAccess::Make());
  RecordingListener listener;
  m->AddListener(&listener);
  // The baseline is an empty list, so the reader set next counts as an arrival.
  CMonitorDevTestAccess::Enumerate(*m);
  EXPECT_FALSE(CMonitorDevTestAccess::Refresh(*m));

  env.Set(kReaderA, kSerialX);
  ASSERT_TRUE(CMonitorDevTestAccess::Refresh(*m));
  const uint32_t slot = SlotByName(kReaderA);
  ASSERT_NE(slot, 0u);
  EXPECT_STREQ(SlotOf(slot).szSerial, kSerialX);
  ASSERT_EQ(listener.Calls().size(), 1u);
  Call c = listener.Calls()[0];
  EXPECT_EQ(c.name, kReaderA);
  // The name size includes the terminator: 33 characters give 34.
  EXPECT_EQ(c.nameSize, sizeof(kReaderA));
  EXPECT_EQ(c.serial, kSerialX);
  EXPECT_EQ(c.slot, slot);
  EXPECT_EQ(c.removed, 0);
  char name[260];
  // size is both input and output: the capacity of the buffer going in, the size of the name
  // coming out.
  DWORD size = sizeof(name), slotOut = 0, type = 0;
  // FALSE asks for an answer at once. The event was queued by the refresh, with no waiter present
  // at the time.
  ASSERT_EQ(m->WaitForDeviceEvent(name, &size, &slotOut, &type, FALSE), CVR_OK);
  EXPECT_STREQ(name, kReaderA);
  EXPECT_EQ(size, sizeof(kReaderA));
  // Type 1 is an arrival; the removal further down gives 2.
  EXPECT_EQ(type, 1u);
  EXPECT_EQ(slotOut, slot);
  EXPECT_FALSE(CMonitorDevTestAccess::Refresh(*m));  // nothing changed

  // Records of the token in the three caches and the object-change block go with it.
  CachePtr dev = MakeCache(CV_CACHE_KIND_DEV, CV_CACHE_NAME_DEV);
  CachePtr format = MakeCache(CV_CACHE_KIND_FORMATINFO, CV_CACHE_NAME_FORMATINFO);
  CachePtr session = MakeCache(CV_CACHE_KIND_SESSIONKEY, CV_CACHE_NAME_SESSIONKEY);
  ASSERT_TRUE(dev && format && session);
  // Until now PeekCache returned null for all kinds, so the arrival was handled without caches.
  // From here on the removal has three to clean.
  env.caches = {{CV_CACHE_KIND_DEV, dev.get()},
                {CV_CACHE_KIND_FORMATINFO, format.get()},
                {CV_CACHE_KIND_SESSIONKEY, session.get()}};
  // One record per cache under the token's serial, so that each Find after the removal has
  // something to miss.
  uint32_t len = 16, field = CV_CACHEDEV_SESSIONS, one = 1;
  ASSERT_EQ(dev->Set(kSerialX, &len, &one, &field), CVR_OK);
  FORMATINFO fi{};
  fi.bCacheValid = 1;
  ASSERT_EQ(format->Set(kSerialX, &len, &fi, nullptr), CVR_OK);
  SessionKeySlot slots[3] = {};
  ASSERT_EQ(session->Set(kSerialX, &len, slots, nullptr), CVR_OK);
  CPKCSObjectChangeEventShareMemory::GetInstance()->SetChangeStamp(kSerialX, 77);

  env.Remove(kReaderA);
  ASSERT_TRUE(CMonitorDevTestAccess::Refresh(*m));
  // The reader has left the list and can no longer be read, so the serial and slot in this call
  // come from what was known of the device before it went.
  ASSERT_EQ(listener.Calls().size(), 2u);
  c = listener.Calls()[1];
  EXPECT_EQ(c.serial, kSerialX);
  EXPECT_EQ(c.slot, slot);
  EXPECT_EQ(c.removed, 1);
  EXPECT_FALSE(block->IsSlotInUse(slot));
  uint32_t offset;
  EXPECT_FALSE(dev->Find(kSerialX, 16, &offset));
  EXPECT_FALSE(format->Find(kSerialX, 16, &offset));
  EXPECT_FALSE(session->Find(kSerialX, 16, &offset));
  EXPECT_FALSE(CPKCSObjectChangeEventShareMemory::GetInstance()->HasEntry(kSerialX));
  // The earlier call left 34 here, so the full capacity is set again before the buffer is reused.
  size = sizeof(name);
  ASSERT_EQ(m->WaitForDeviceEvent(name, &size, &slotOut, &type, FALSE), CVR_OK);
  EXPECT_EQ(type, 2u);
  EXPECT_EQ(slotOut, slot);
  // The listener is declared after the monitor and is destroyed first, so it is taken off the list
  // here.
  m->RemoveListener(&listener);
}

// The slot was assigned before the monitor existed, so no arrival was seen that could have given
// its number. The monitor has to find the slot itself, and the second slot rather than the first
// shows that it doesn't fall back on number 1.
TEST_F(MonitorDev, ADeviceOfTheFirstEnumerationFreesItsSlotWhenItGoes) {
  env.Set(kReaderA, kSerialX);
  block->AddSlot(kReaderB);  // slot 1 belongs to another device
  block->AddSlot(kReaderA);
  const uint32_t slot = SlotByName(kReaderA);
  ASSERT_EQ(slot, 2u);
  std::unique_ptr<CMonitorDev> m(CMonitorDevTestAccess::Make());
  RecordingListener listener;
  m->AddListener(&listener);
  DWORD length = 0;
  ASSERT_EQ(m->GetDeviceNameListLength(&length), CVR_OK);  // the first enumeration
  // The list is a run of terminated names closed by one extra terminator, so one 34-byte name
  // gives 35.
  EXPECT_EQ(length, 1 + sizeof(kReaderA));
  env.Remove(kReaderA);
  ASSERT_TRUE(CMonitorDevTestAccess::Refresh(*m));
  ASSERT_EQ(listener.Calls().size(), 1u);
  EXPECT_EQ(listener.Calls()[0].slot, slot);
  EXPECT_FALSE(block->IsSlotInUse(slot));
  // Reader B has a slot but was never in the monitor's device list, so its absence is not a
  // removal.
  EXPECT_TRUE(block->IsSlotInUse(1));
}

// One refresh reads a known device up to three times before treating it as gone, so a token that
// another program keeps busy for a moment doesn't lose its slot and cached records.
TEST_F(MonitorDev, AKnownDeviceThatFailsOnceIsTriedAgainBeforeItCountsAsGone) {
  env.Set(kReaderA, kSerialX);
  std::unique_ptr<CMonitorDev> m(CMonitorDevTestAccess::Make());
  RecordingListener listener;
  m->AddListener(&listener);
  CMonitorDevTestAccess::Enumerate(*m);
  // Reads one and two fail and the third succeeds, within the limit.
  env.failReads[kReaderA] = 2;  // busy twice, then answers
  EXPECT_FALSE(CMonitorDevTestAccess::Refresh(*m));
  EXPECT_TRUE(listener.Calls().empty());
  // All three tries fail, so the device is reported as removed although it is still listed.
  env.failReads[kReaderA] = 3;  // never answers within the tries
  EXPECT_TRUE(CMonitorDevTestAccess::Refresh(*m));
  ASSERT_EQ(listener.Calls().size(), 1u);
  EXPECT_EQ(listener.Calls()[0].removed, 1);
  // A failed enumeration changes nothing.
  env.failEnum = true;
  // Reader A is listed and would answer again by now, so a refresh that got the list would report
  // an arrival. FALSE shows that a failed enumeration stops the comparison altogether.
  EXPECT_FALSE(CMonitorDevTestAccess::Refresh(*m));
}

// A device is told apart by its serial and not by the reader name alone, so a new serial under the
// same name is a removal followed by an arrival. The removal has to come first: both use the same
// reader name, and freeing by name after the arrival would hit the new token's slot.
TEST_F(MonitorDev, ATokenSwappedInOneReaderFreesTheOldSlotBeforeTheNewOneTakesIt) {
  env.Set(kReaderA, kSerialX);
  std::unique_ptr<CMonitorDev> m(CMonitorDevTestAccess::Make());
  RecordingListener listener;
  m->AddListener(&listener);
  CMonitorDevTestAccess::Enumerate(*m);
  ASSERT_TRUE(block->InitSlots({}) == 0);
  // The slot is added after the baseline, yet the removal below has to report its number.
  block->AddSlot(kReaderA);
  const uint32_t slotX = SlotByName(kReaderA);
  env.Set(kReaderA, kSerialY);  // X out, Y in, between two refreshes
  ASSERT_TRUE(CMonitorDevTestAccess::Refresh(*m));
  const uint32_t slotY = SlotByName(kReaderA);
  ASSERT_NE(slotY, 0u);
  EXPECT_STREQ(SlotOf(slotY).szSerial, kSerialY);
  const std::vector<Call> calls = listener.Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].removed, 1);
  EXPECT_EQ(calls[0].serial, kSerialX);
  EXPECT_EQ(calls[0].slot, slotX);
  EXPECT_EQ(calls[1].removed, 0);
  EXPECT_EQ(calls[1].serial, kSerialY);
  EXPECT_EQ(calls[1].slot, slotY);
}

// Process A has already freed X's slot and given it to Y. Process B, which still knows X, then
// refreshes: X's removal must leave Y's slot alone, and Y finds it.
TEST_F(MonitorDev, TwoProcessesNeverFreeEachOthersNewSlot) {
  // Two monitors share the slot block and each keeps its own device list, as two processes would.
  // Both learn of X first, so both will later find it gone.
  env.Set(kReaderA, kSerialX);
  block->AddSlot(kReaderA);
  const uint32_t slot = SlotByName(kReaderA);
  std::unique_ptr<CMonitorDev> a(CMonitorDevTestAccess::Make());
  std::unique_ptr<CMonitorDev> b(CMonitorDevTestAccess::Make());
  CMonitorDevTestAccess::Enumerate(*a);
  CMonitorDevTestAccess::Enumerate(*b);
  env.Remove(kReaderA);
  env.Set(kReaderB, kSerialY);
  ASSERT_TRUE(CMonitorDevTestAccess::Refresh(*a));
  // Fixes the dangerous state: the number that b connects with X now belongs to Y.
  ASSERT_EQ(SlotByName(kReaderB), slot);  // Y took the freed slot

  // The child gets a private copy of b, while the slot block stays shared, so a slot wrongly freed
  // in the child would be visible to the parent.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    RecordingListener listener;
    b->AddListener(&listener);
    // Assertions made in the child would not reach the parent's test result, so failures are
    // packed into the exit code: 1 for no change found, 2 for wrong listener calls, 4 for a lost
    // slot. An exit code of 6 means both the calls and the slot were wrong.
    int rc = CMonitorDevTestAccess::Refresh(*b) ? 0 : 1;
    const std::vector<Call> calls = listener.Calls();
    if (calls.size() != 2 || calls[0].removed != 1 || calls[1].removed != 0 || calls[1].slot != slot) rc |= 2;
    if (!block->IsSlotInUse(slot) || SlotByName(kReaderB) != slot) rc |= 4;
    // Leaves without running destructors or exit handlers, which belong to the parent's copy of
    // the test.
    _exit(rc);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // A child killed by a signal has no exit code to check, so that case is told apart first.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(SlotByName(kReaderB), slot);
  EXPECT_STREQ(SlotOf(slot).szSerial, kSerialY);
}

// Sets up the delayed refresh without the monitor's thread: a real window to carry the timer, a
// real named mutex, and handlers that the test calls itself.
class Debounce : public MonitorDev {
 protected:
  void SetUp() override {
    MonitorDev::SetUp();
    WNDCLASSA wc{};
    // The default procedure does nothing for the monitor, so a timer message that reaches this
    // window cannot cause an extra tick.
    wc.lpfnWndProc = DefWindowProcA;
    wc.lpszClassName = "debounce";
    ASSERT_NE(RegisterClassA(&wc), 0);
    hWnd = CreateWindowA("debounce", "", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(hWnd, nullptr);
    // Created without ownership, so the mutex is free when a test begins.
    mutex = CVCreateMutexAdv(nullptr, FALSE, kEnumMutexName);
    ASSERT_NE(mutex, nullptr);
    m.reset(CMonitorDevTestAccess::Make());
    CMonitorDevTestAccess::UseEnumMutex(*m, mutex);
    m->AddListener(&listener);
    CMonitorDevTestAccess::Enumerate(*m);
  }
  // The mutex is taken away from the monitor before the monitor is destroyed and is closed once,
  // here. The base class comes last, because it removes the environment the monitor uses.
  void TearDown() override {
    CMonitorDevTestAccess::UseEnumMutex(*m, nullptr);
    m.reset();
    CloseHandle(mutex);
    DestroyWindow(hWnd);
    UnregisterClassA("debounce", nullptr);
    MonitorDev::TearDown();
  }
  // Whether another thread (standing for another process) can take the enumeration mutex now.
  bool MutexFree() {
    bool free = false;
    // A mutex belongs to a thread and can be taken again by its owner. The handlers run on the
    // test thread, so asking from that thread would succeed even while the monitor holds the
    // mutex.
    std::thread other([&] {
      HANDLE h = CVCreateMutexAdv(nullptr, FALSE, kEnumMutexName);
      // A timeout of 0 tests the mutex without waiting for it.
      const DWORD w = WaitForSingleObject(h, 0);
      // An abandoned mutex is also granted to the waiter, so it counts as free and has to be
      // released like a normal one.
      free = w == WAIT_OBJECT_0 || w == WAIT_ABANDONED;
      if (free) ReleaseMutex(h);
      CloseHandle(h);
    });
    other.join();
    return free;
  }

  HWND hWnd = nullptr;
  HANDLE mutex = nullptr;
  std::unique_ptr<CMonitorDev> m;
  RecordingListener listener;
};

// A run of device messages shares one timer and one hold on the mutex. The second message sets its
// bit, 1 and 2 giving 3, and leaves the countdown at 10 instead of adding another 10.
TEST_F(Debounce, ASecondChangeDuringTheTimerOnlyRaisesTheCountdownAndPendingBits) {
  // An unrelated code must neither start the timer nor take the mutex.
  CMonitorDevTestAccess::DeviceChange(*m, hWnd, 0x1234);  // not a device change
  EXPECT_EQ(CMonitorDevTestAccess::TimerOn(*m), 0u);
  CMonitorDevTestAccess::DeviceChange(*m, hWnd, DBT_DEVICEARRIVAL);
  EXPECT_EQ(CMonitorDevTestAccess::TimerOn(*m), 1u);
  EXPECT_EQ(CMonitorDevTestAccess::Countdown(*m), 10);
  EXPECT_EQ(CMonitorDevTestAccess::Pending(*m), 1u);
  EXPECT_EQ(CMonitorDevTestAccess::Held(*m), 1u);  // the mutex was free
  EXPECT_FALSE(MutexFree());
  CMonitorDevTestAccess::DeviceChange(*m, hWnd, DBT_DEVICEREMOVECOMPLETE);  // no change found
  EXPECT_EQ(CMonitorDevTestAccess::Countdown(*m), 10);
  EXPECT_EQ(CMonitorDevTestAccess::Pending(*m), 3u);
  EXPECT_EQ(CMonitorDevTestAccess::Held(*m), 1u);

  // The holder refreshes on its ticks until the change shows; then the timer and the mutex go.
  CMonitorDevTestAccess::Tick(*m, hWnd);
  // Nothing has changed in the device list yet, so the tick costs one count and the timer goes on.
  EXPECT_EQ(CMonitorDevTestAccess::Countdown(*m), 9);
  env.Set(kReaderA, kSerialX);
  // The change ends the countdown at once, with 9 ticks still to go.
  CMonitorDevTestAccess::Tick(*m, hWnd);
  EXPECT_EQ(CMonitorDevTestAccess::TimerOn(*m), 0u);
  EXPECT_EQ(CMonitorDevTestAccess::Pending(*m), 0u);
  EXPECT_EQ(CMonitorDevTestAccess::Held(*m), 0u);
  EXPECT_TRUE(MutexFree());
  // KillTimer fails for a timer that does not exist, so FALSE for the monitor's id 1010 proves it
  // was already stopped.
  EXPECT_FALSE(KillTimer(hWnd, 1010));  // the timer is gone
  EXPECT_EQ(listener.Calls().size(), 1u);
}

// The holder thread plays the other process. Two flags under one lock fix the order: the mutex is
// taken before the device message arrives and is let go only after the first tick has been
// checked.
TEST_F(Debounce, WhileAnotherProcessHoldsTheMutexTheRefreshWaitsForItOrTheLastTick) {
  std::mutex gate;
  std::condition_variable cv;
  bool release = false;
  bool holding = false;
  // Taking and releasing happen on the same thread because a mutex can be released by its owner
  // alone.
  std::thread holder([&] {
    HANDLE h = CVCreateMutexAdv(nullptr, FALSE, kEnumMutexName);
    WaitForSingleObject(h, INFINITE);
    std::unique_lock<std::mutex> lk(gate);
    holding = true;
    cv.notify_all();
    // The wait gives up gate but keeps the named mutex, so the test can go on while the mutex
    // stays busy.
    cv.wait(lk, [&] { return release; });
    ReleaseMutex(h);
    CloseHandle(h);
  });
  {
    std::unique_lock<std::mutex> lk(gate);
    cv.wait(lk, [&] { return holding; });
  }
  env.Set(kReaderA, kSerialX);
  CMonitorDevTestAccess::DeviceChange(*m, hWnd, DBT_DEVICEARRIVAL);
  EXPECT_EQ(CMonitorDevTestAccess::Held(*m), 0u);
  // The basic 10 ticks and 10 more give 20.
  EXPECT_EQ(CMonitorDevTestAccess::Countdown(*m), 20);  // 10 more for the busy mutex
  CMonitorDevTestAccess::Tick(*m, hWnd);
  // Reader A is already in the list, so the empty result means the refresh was held back, not that
  // there was nothing to find.
  EXPECT_TRUE(listener.Calls().empty());  // no refresh without the mutex
  EXPECT_EQ(CMonitorDevTestAccess::Countdown(*m), 19);
  {
    std::lock_guard<std::mutex> lk(gate);
    release = true;
  }
  cv.notify_all();
  // After the join the mutex is certain to be free for the next tick.
  holder.join();
  CMonitorDevTestAccess::Tick(*m, hWnd);  // gets the mutex within the tick: refreshes and ends
  EXPECT_EQ(listener.Calls().size(), 1u);
  EXPECT_EQ(CMonitorDevTestAccess::TimerOn(*m), 0u);
  EXPECT_TRUE(MutexFree());

  // A removal that the immediate refresh already found starts no timer.
  env.Remove(kReaderA);
  CMonitorDevTestAccess::DeviceChange(*m, hWnd, CV_DBT_READER_REMOVAL);
  // This second call is the removal; the first was the arrival found on the tick.
  EXPECT_EQ(listener.Calls().size(), 2u);
  EXPECT_EQ(CMonitorDevTestAccess::TimerOn(*m), 0u);
}

// Covers the event queue alone: argument checks, an event used up by a failed read, expiry,
// blocking waiters and cancelling.
TEST_F(MonitorDev, TheWaiterGetsEventsOnceAndInTime) {
  std::unique_ptr<CMonitorDev> m(CMonitorDevTestAccess::Make());
  CMonitorDevTestAccess::Enumerate(*m);
  char name[260];
  DWORD size = sizeof(name), slot = 0, type = 0;
  EXPECT_EQ(m->WaitForDeviceEvent(nullptr, &size, &slot, &type, FALSE), CVR_INVALID_PARAMETER);
  DWORD zero = 0;
  EXPECT_EQ(m->WaitForDeviceEvent(name, &zero, &slot, &type, FALSE), CVR_INVALID_PARAMETER);
  EXPECT_EQ(m->WaitForDeviceEvent(name, &size, &slot, nullptr, FALSE), CVR_INVALID_PARAMETER);
  EXPECT_EQ(m->WaitForDeviceEvent(name, &size, &slot, &type, FALSE), CVR_GENERAL_FAILURE);  // none queued

  // A buffer too small uses the event up.
  env.Set(kReaderA, kSerialX);
  ASSERT_TRUE(CMonitorDevTestAccess::Refresh(*m));
  char tiny[4] = "abc";
  DWORD tinySize = sizeof(tiny);
  // The caller learns the needed size, 34, and its buffer is left as it was, but the event is
  // gone, as the next call shows. A caller that wants to lose nothing has to bring a large enough
  // buffer the first time.
  EXPECT_EQ(m->WaitForDeviceEvent(tiny, &tinySize, &slot, &type, FALSE), CVR_BUFFER_TOO_SMALL);
  EXPECT_STREQ(tiny, "abc");
  EXPECT_EQ(tinySize, sizeof(kReaderA));
  EXPECT_EQ(m->WaitForDeviceEvent(name, &size, &slot, &type, FALSE), CVR_GENERAL_FAILURE);

  // Events 6 seconds old are dropped unseen.
  env.Remove(kReaderA);
  ASSERT_TRUE(CMonitorDevTestAccess::Refresh(*m));
  // Moves the virtual clock by 6000 ms, so the removal just queued is too old to be delivered.
  env.now += 6000;
  EXPECT_EQ(m->WaitForDeviceEvent(name, &size, &slot, &type, FALSE), CVR_GENERAL_FAILURE);

  // A blocked waiter wakes for the next event; two waiters each get one of their own.
  std::vector<std::thread> waiters;
  std::atomic<int> ok{0};
  std::set<std::string> got;
  std::mutex gotLock;
  // Each waiter has its own buffer and takes a single event. The set of names then tells the two
  // outcomes apart: one event given to both waiters would leave one name in it.
  for (int i = 0; i < 2; ++i) {
    waiters.emplace_back([&] {
      char n[260];
      DWORD s = sizeof(n), sl = 0, t = 0;
      if (m->WaitForDeviceEvent(n, &s, &sl, &t, TRUE) == CVR_OK && t == 1) {
        ++ok;
        std::lock_guard<std::mutex> guard(gotLock);
        got.insert(n);
      }
    });
  }
  // Gives both threads time to block, so that the refresh has to wake them.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  env.Set(kReaderA, kSerialX);
  env.Set(kReaderB, kSerialY);
  // One refresh finds both readers and produces two events.
  ASSERT_TRUE(CMonitorDevTestAccess::Refresh(*m));
  for (auto& t : waiters) t.join();
  EXPECT_EQ(ok, 2);
  EXPECT_EQ(got, (std::set<std::string>{kReaderA, kReaderB}));

  // CancelWait wakes a blocked waiter with the cancel code.
  std::atomic<CVRV> rv{0};
  std::atomic<bool> done{false};
  std::thread blocked([&] {
    char n[260];
    DWORD s = sizeof(n), sl = 0, t = 0;
    rv = m->WaitForDeviceEvent(n, &s, &sl, &t, TRUE);
    done = true;
  });
  // A cancel with no waiter registered returns success and is not remembered, so a single call
  // made too early would leave the thread blocked. Repeating it until done removes that race.
  while (!done) {  // until the waiter had registered when the cancel came
    EXPECT_EQ(m->CancelWait(), CVR_OK);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  blocked.join();
  EXPECT_EQ(rv, CVR_WAIT_CANCELLED);
  EXPECT_EQ(m->CancelWait(), CVR_OK);  // nobody waits
}

// The full path: a message posted to the window is handled on the monitor's own thread, which
// refreshes and calls the listener. The test acts from outside and waits for the recorded calls.
TEST_F(MonitorDev, TheRunningMonitorAnswersMessagesPostedToItsWindowAndStopsCleanly) {
  env.Set(kReaderA, kSerialX);
  CMonitorDev* m = CMonitorDev::GetInstance();
  RecordingListener listener;
  ASSERT_EQ(m->Init(nullptr), CVR_OK);
  // A second Init is refused and leaves the running thread alone, as the rest of the test shows.
  EXPECT_EQ(m->Init(nullptr), CVR_ALREADY_INITIALIZED);
  m->AddListener(&listener);
  HWND hWnd = nullptr;
  // Polls for at most 5 seconds, 500 times 10 ms.
  for (int i = 0; i < 500 && !(hWnd = CMonitorDevTestAccess::Window(*m)); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_NE(hWnd, nullptr);

  // A reader arrival refreshes at once; so does a removal.
  env.Set(kReaderB, kSerialY);
  ASSERT_TRUE(PostMessageA(hWnd, WM_DEVICECHANGE, CV_DBT_READER_ARRIVAL, 0));
  // Waiting for each call before the next change keeps the steps apart; otherwise one refresh
  // could see the arrival and the removal together and find no difference.
  ASSERT_TRUE(listener.WaitFor(1));
  EXPECT_EQ(listener.Calls()[0].serial, kSerialY);  // kReaderA was known from WM_CREATE
  env.Remove(kReaderB);
  ASSERT_TRUE(PostMessageA(hWnd, WM_DEVICECHANGE, CV_DBT_READER_REMOVAL, 0));
  ASSERT_TRUE(listener.WaitFor(2));
  EXPECT_EQ(listener.Calls()[1].removed, 1);
  // A volume arrival is found on a timer tick.
  env.Set(kReaderB, kSerialY);
  ASSERT_TRUE(PostMessageA(hWnd, WM_DEVICECHANGE, DBT_DEVICEARRIVAL, 0));
  ASSERT_TRUE(listener.WaitFor(3));
  env.Remove(kReaderA);
  ASSERT_TRUE(PostMessageA(hWnd, WM_DEVICECHANGE, DBT_DEVICEREMOVECOMPLETE, 0));
  ASSERT_TRUE(listener.WaitFor(4));
  EXPECT_EQ(listener.Calls()[3].serial, kSerialX);

  ASSERT_EQ(m->Uninit(), CVR_OK);
  EXPECT_TRUE(CMonitorDevTestAccess::ThreadEnded(*m));
  EXPECT_FALSE(IsWindow(hWnd));
  // Posting to a destroyed window fails, so a late notification cannot reach a stopped monitor.
  EXPECT_FALSE(PostMessageA(hWnd, WM_DEVICECHANGE, CV_DBT_READER_ARRIVAL, 0));  // the loop has gone
  EXPECT_FALSE(CPnPNotifier::Instance().IsRunning());
  // Stopping a stopped monitor succeeds and does nothing.
  EXPECT_EQ(m->Uninit(), CVR_OK);
  ASSERT_EQ(m->Init(nullptr), CVR_OK);  // and starts again
  EXPECT_EQ(m->Uninit(), CVR_OK);
}

// Devices that come and go while the monitor is stopped: the next start brings its device list up
// to date, so the slot of a token that went is freed, and a token that came meanwhile is reported
// removed when it goes.
TEST_F(MonitorDev, AStartAfterAStopCatchesUpWithWhatChangedMeanwhile) {
  // The same monitor object lives through both starts, so its device list from the first run is
  // still there at the second and has to be compared with the present devices.
  env.Set(kReaderA, kSerialX);
  block->AddSlot(kReaderA);
  CMonitorDev* m = CMonitorDev::GetInstance();
  ASSERT_EQ(m->Init(nullptr), CVR_OK);
  DWORD length = 0;
  ASSERT_EQ(m->GetDeviceNameListLength(&length), CVR_OK);
  const uint32_t slotX = SlotByName(kReaderA);
  ASSERT_NE(slotX, 0u);
  ASSERT_EQ(m->Uninit(), CVR_OK);

  // Stopped: X goes and Y comes.
  env.Remove(kReaderA);
  env.Set(kReaderB, kSerialY);
  ASSERT_EQ(m->Init(nullptr), CVR_OK);
  ASSERT_EQ(m->GetDeviceNameListLength(&length), CVR_OK);
  RecordingListener listener;
  // Added after the restart, so it doesn't see the catching up, and the removal of Y is the single
  // call expected at the end.
  m->AddListener(&listener);
  EXPECT_EQ(SlotByName(kReaderA), 0u) << "the slot of the token that went is freed";
  ASSERT_NE(SlotByName(kReaderB), 0u);
  EXPECT_STREQ(SlotOf(SlotByName(kReaderB)).szSerial, kSerialY);

  env.Remove(kReaderB);
  // Read once without polling, because Init returns after the window has been made.
  const HWND hWnd = CMonitorDevTestAccess::Window(*m);
  ASSERT_NE(hWnd, nullptr);
  ASSERT_TRUE(PostMessageA(hWnd, WM_DEVICECHANGE, CV_DBT_READER_REMOVAL, 0));
  ASSERT_TRUE(listener.WaitFor(1)) << "the removal of the token that came meanwhile reaches the listener";
  EXPECT_EQ(listener.Calls()[0].serial, kSerialY);
  EXPECT_EQ(listener.Calls()[0].removed, 1);
  EXPECT_EQ(listener.Calls().size(), 1u);
  m->RemoveListener(&listener);
  EXPECT_EQ(m->Uninit(), CVR_OK);
}

// Init returns only once the thread has made its window (its first enumeration done), so that an
// Uninit or an unload of the module right after it never meets a thread that is still starting.
TEST_F(MonitorDev, InitReturnsOnceTheThreadIsSetUp) {
  env.Set(kReaderA, kSerialX);
  // The first enumeration takes 200 ms. An Init that returned before it was done would leave the
  // window handle null in the check below.
  env.enumDelayMs = 200;
  CMonitorDev* m = CMonitorDev::GetInstance();
  ASSERT_EQ(m->Init(nullptr), CVR_OK);
  const HWND hWnd = CMonitorDevTestAccess::Window(*m);
  EXPECT_NE(hWnd, nullptr);
  EXPECT_TRUE(IsWindow(hWnd));
  EXPECT_TRUE(CPnPNotifier::Instance().IsRunning());
  {
    // reads belongs to the environment, whose functions run on the monitor's thread, so it is read
    // under the environment's lock.
    std::lock_guard<std::mutex> guard(env.lock);
    // Exactly one read: the start enumerates once and needs no second pass.
    EXPECT_EQ(env.reads[kReaderA], 1);
  }
  EXPECT_EQ(m->Uninit(), CVR_OK);
  EXPECT_TRUE(CMonitorDevTestAccess::ThreadEnded(*m));
  EXPECT_FALSE(IsWindow(hWnd));
}

// Two ways to stop in the middle of a delivery. From another thread, Uninit waits until the
// listener has returned; from inside the listener it cannot wait for its own thread, so it returns
// and the thread ends after the call.
TEST_F(MonitorDev, StoppingWhileAnEventIsDeliveredNeitherHangsNorLeaks) {
  CMonitorDev* m = CMonitorDev::GetInstance();
  RecordingListener slow;
  std::mutex gate;
  std::condition_variable cv;
  bool inside = false, release = false;
  // Holds the monitor's thread inside the listener until the test sets release. The flag stays
  // true afterwards, so a later call to this listener would pass straight through.
  slow.onCall = [&] {
    std::unique_lock<std::mutex> lk(gate);
    inside = true;
    cv.notify_all();
    cv.wait(lk, [&] { return release; });
  };
  ASSERT_EQ(m->Init(nullptr), CVR_OK);
  m->AddListener(&slow);
  HWND hWnd = nullptr;
  for (int i = 0; i < 500 && !(hWnd = CMonitorDevTestAccess::Window(*m)); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_NE(hWnd, nullptr);
  env.Set(kReaderA, kSerialX);
  ASSERT_TRUE(PostMessageA(hWnd, WM_DEVICECHANGE, CV_DBT_READER_ARRIVAL, 0));
  {
    std::unique_lock<std::mutex> lk(gate);
    // Makes sure the delivery is under way before the stop begins.
    ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(5), [&] { return inside; }));
  }
  std::atomic<bool> stopped{false};
  // Uninit blocks here, so it gets a thread of its own and leaves the test free to open the gate.
  std::thread stopper([&] {
    m->Uninit();
    stopped = true;
  });
  // Time enough for an Uninit that doesn't wait to finish and be caught by the next check.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(stopped);  // it waits for the delivery to end
  {
    std::lock_guard<std::mutex> lk(gate);
    release = true;
  }
  cv.notify_all();
  stopper.join();
  EXPECT_TRUE(CMonitorDevTestAccess::ThreadEnded(*m));

  // A listener that stops the monitor from inside its call: the thread ends after the call.
  RecordingListener stopping;
  stopping.onCall = [&] { m->Uninit(); };
  ASSERT_EQ(m->Init(nullptr), CVR_OK);
  m->AddListener(&stopping);
  // The condition assigns hWnd before testing it, so the handle of the first run is replaced and
  // not mistaken for the new window.
  for (int i = 0; i < 500 && !(hWnd = CMonitorDevTestAccess::Window(*m)); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  env.Set(kReaderB, kSerialY);
  ASSERT_TRUE(PostMessageA(hWnd, WM_DEVICECHANGE, CV_DBT_READER_ARRIVAL, 0));
  // The call is recorded after its hook, so this also proves that Uninit returned on the monitor's
  // own thread instead of waiting for itself.
  ASSERT_TRUE(stopping.WaitFor(1));
  // The window goes some time after the callback returns, so its end is polled for, again up to 5
  // seconds.
  for (int i = 0; i < 500 && IsWindow(hWnd); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(IsWindow(hWnd));
  // TearDown calls this a second time, so releasing when no instance is left has to be harmless.
  CMonitorDev::ReleaseInstance();  // joins the ended thread
}

}  // namespace

// The device-change monitor over the real PC/SC stack: a token taken out of its reader and put back
// is seen once as a removal and once as an arrival by the monitors of two processes, and the
// slot-information block they share agrees with what both were told.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "CVCache/CSlotInfoShareMemory.h"
#include "CVCache/SlotInfo.h"
#include "ZUZudaRudiri/MonitorDev/CMonitorDev.h"
#include "ZUZudaRudiri/TokenMgr/TokenLayerDllMain.h"
#include "integration/PcscHarness.h"

namespace {

constexpr char kSerial[] = "7A7B7C7D7E7F8081";
constexpr char kLabel[] = "Monitor Token";
// Long enough for the debounce after an arrival (10 ticks of 300 ms, 10 more when another process
// holds the enumeration mutex) to end, so that a second report would have come by then.
constexpr auto kSettle = std::chrono::milliseconds(7000);

class Counter : public IDevChangeListener {
 public:
  CVRV OnDevChange(const char*, DWORD, const char* szSerial, DWORD dwSerialLen, DWORD dwSlotId,
                   BOOL bRemoved) override {
    std::lock_guard<std::mutex> guard(m_lock);
    if (std::string(szSerial, dwSerialLen) == kSerial) (bRemoved ? removals : arrivals).push_back(dwSlotId);
    m_changed.notify_all();
    return 0;
  }
  bool WaitFor(size_t nRemovals, size_t nArrivals, int seconds = 20) {
    std::unique_lock<std::mutex> lk(m_lock);
    return m_changed.wait_for(lk, std::chrono::seconds(seconds),
                              [&] { return removals.size() >= nRemovals && arrivals.size() >= nArrivals; });
  }
  std::vector<DWORD> removals, arrivals;

 private:
  std::mutex m_lock;
  std::condition_variable m_changed;
};

// What one process checks after the token went and came back: each once, with one slot, and the
// slot record describes the token again. Empty when all holds.
std::string Check(Counter& counter, const std::string& reader, uint32_t firstSlot) {
  if (!counter.WaitFor(1, 1)) return "no removal and arrival seen";
  std::this_thread::sleep_for(kSettle);
  if (counter.removals.size() != 1 || counter.arrivals.size() != 1)
    return "removals " + std::to_string(counter.removals.size()) + ", arrivals " +
           std::to_string(counter.arrivals.size());
  if (counter.removals[0] != firstSlot) return "removal reported slot " + std::to_string(counter.removals[0]);
  CSlotInfoShareMemory* block = CSlotInfoShareMemory::GetInstance();
  uint32_t slot = 0;
  if (!block->FindSlotByDevName(reader.c_str(), &slot)) return "no slot for the reader";
  if (counter.arrivals[0] != slot) return "arrival reported slot " + std::to_string(counter.arrivals[0]);
  SLOT_INFO info{};
  if (!block->GetSlotInfo(slot, &info) || std::string(info.szSerial) != kSerial) return "the slot has another serial";
  return std::string();
}

// Stops this process's monitor at the end of a test, however it ends.
struct MonitorStopper {
  ~MonitorStopper() {
    if (CMonitorDev* monitor = CMonitorDev::GetInstance()) monitor->Uninit();
    CMonitorDev::ReleaseInstance();
  }
};

// Starts this process's monitor and gives its reader notifier time to take the first look.
CMonitorDev* StartMonitor(Counter& counter) {
  CMonitorDev* monitor = CMonitorDev::GetInstance();
  if (monitor->Init(nullptr) != CVR_OK) return nullptr;
  DWORD length = 0;
  monitor->GetDeviceNameListLength(&length);
  monitor->AddListener(&counter);
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  return monitor;
}

// Starts this program again as one of the two processes with a monitor; it reports on the pipe.
pid_t StartProcess(int reportFd, const std::string& reader, bool first) {
  const pid_t child = fork();
  if (child != 0) return child;
  setenv("MONSTACK_REPORT_FD", std::to_string(reportFd).c_str(), 1);
  setenv("MONSTACK_READER", reader.c_str(), 1);
  setenv("MONSTACK_FIRST", first ? "1" : "0", 1);
  execl("/proc/self/exe", "child", "--gtest_filter=MonitorDevStackChild.DISABLED_SeesTheTokenGoAndCome",
        "--gtest_also_run_disabled_tests", static_cast<char*>(nullptr));
  _exit(127);
}

bool ReadReport(int fd, char expected) {
  char c = 0;
  return read(fd, &c, 1) == 1 && c == expected;
}

// The two monitors run in two started processes; the first sets the slot-information block up for
// the reader, also when this program holds the block from an earlier test with other slots in it.
TEST(MonitorDevStack, TwoProcessesSeeATokenGoAndComeOnceAndAgreeOnItsSlot) {
  integration::PcscHarness harness;
  std::vector<integration::SimulatedCard> cards(1);
  cards[0].args = {"--serial", kSerial, "--label", kLabel};
  PCSC_HARNESS_START(harness, cards);
  const std::string reader = harness.ReaderName(0);

  int report[2][2];
  pid_t children[2] = {-1, -1};
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(pipe(report[i]), 0);
    children[i] = StartProcess(report[i][1], reader, i == 0);
    ASSERT_GE(children[i], 0);
    close(report[i][1]);
    ASSERT_TRUE(ReadReport(report[i][0], 'r')) << "process " << i << " did not start its monitor";
  }
  ASSERT_TRUE(harness.RemoveCard(0));
  for (int i = 0; i < 2; ++i) EXPECT_TRUE(ReadReport(report[i][0], 'g')) << "process " << i << " missed the removal";
  ASSERT_TRUE(harness.InsertCard(0));
  for (int i = 0; i < 2; ++i) {
    close(report[i][0]);
    int status = 0;
    ASSERT_EQ(waitpid(children[i], &status, 0), children[i]);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "process " << i << " status " << status;
  }
  // A block this program holds keeps the slot the two processes gave the reader: it goes, so that
  // a later test's reader of the same name does not find this token's serial and label.
  uint32_t slot = 0;
  if (CSlotInfoShareMemory* block = CSlotInfoShareMemory::GetStaticInstance())
    if (block->FindSlotByDevName(reader.c_str(), &slot)) block->RemoveSlot(slot);
}

// One of the two processes. The first fills the slot-information block with the reader's token.
TEST(MonitorDevStackChild, DISABLED_SeesTheTokenGoAndCome) {
  const char* fdText = std::getenv("MONSTACK_REPORT_FD");
  const char* reader = std::getenv("MONSTACK_READER");
  const char* first = std::getenv("MONSTACK_FIRST");
  if (!fdText || !reader || !first) GTEST_SKIP() << "run by MonitorDevStack.TwoProcessesSeeATokenGoAndComeOnce";
  const int fd = std::atoi(fdText);
  TokenLayerDllMain(nullptr, DLL_PROCESS_ATTACH);
  CSlotInfoShareMemory* block = CSlotInfoShareMemory::GetInstance();
  if (std::string(first) == "1") {
    // The block may outlive the processes of an earlier test: a test program that attached the
    // token layer itself holds it open until it exits, with the slots and the header it left. The
    // slots go whatever they were; a block never filled takes the reader by its first fill, one
    // filled before by adding it (into slot 1, the first free one).
    for (uint32_t s = 1; s <= CV_SLOT_COUNT; ++s) block->RemoveSlot(s);
    if (!block->InitSlots({reader})) block->AddSlot(reader);
  }
  uint32_t firstSlot = 0;
  ASSERT_TRUE(block->FindSlotByDevName(reader, &firstSlot));
  Counter counter;
  MonitorStopper stopper;
  CMonitorDev* monitor = StartMonitor(counter);
  ASSERT_NE(monitor, nullptr);
  ASSERT_EQ(write(fd, "r", 1), 1);
  ASSERT_TRUE(counter.WaitFor(1, 0)) << "no removal seen";
  EXPECT_FALSE(block->IsSlotInUse(firstSlot));
  ASSERT_EQ(write(fd, "g", 1), 1);
  EXPECT_EQ(Check(counter, reader, firstSlot), "");
}

}  // namespace

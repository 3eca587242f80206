#pragma once
// Helpers of the shared-cache tests: real child processes (forked, or executed afresh from this
// program in a child mode), a raw view of a named mapping as another process would write it, and
// a device opener whose answers the test sets.
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "CVCache/ISlotDeviceOpener.h"

namespace cachetest {

// The names that other processes meet, typed as the shared contract gives them (never taken from
// the code's own constants, so that a typo there fails the tests that look through these names).
constexpr char kDevMapping[] = "CLVN7E3C86A3-327E-4091-9BDE-4C1D1D3EA370ShareMemory";
constexpr char kPinMapping[] = "YMNA6V6O69V7-8325-1ur2-27J5-LY7GOQA24951KC_YDZIL_TPL";
constexpr char kSessionKeyMapping[] = "CLVN7E3C86A3-D242-4dd3-A4C2-8C7D3095DD38SessionKey";
constexpr char kFormatInfoMapping[] = "CLVN7E3C86A3-E318-4526-8258-9045FD25C3D8FormatInfo";
// One mutex for the four kinds: "%sMutex" of a text that ends in "Mutex" already.
constexpr char kCacheMutex[] = "CLVN7E3C86A3-327E-4091-9BDE-4C1D1D3EA370ShareMemoryMutexMutex";

// Runs body in a forked child and returns its exit code (body's result); -1 when it did not exit
// normally (a signal).
int RunInChild(const std::function<int()>& body);

// A forked child that runs body; the parent waits for it with WaitChild.
pid_t StartChild(const std::function<int()>& body);
int WaitChild(pid_t pid);

// Runs this test program afresh in child mode ("--cache-child" mode args...) with the run's name
// prefix, and returns its exit code.
int ExecChild(const std::string& mode, const std::vector<std::string>& args);

// Dispatches a child mode of ExecChild; returns the child's exit code.
int RunChildMode(const std::string& mode, const std::vector<std::string>& args);

// A read-write view of an existing mapping of that name, outside the classes under test (null when
// it does not exist).
class RawView {
 public:
  RawView(const char* name, uint32_t size);
  ~RawView();
  uint8_t* data() const { return m_p; }

 private:
  void* m_h;
  uint8_t* m_p;
};

// The file behind a named object of this run: kind 'f' for a mapping, 'm' for a mutex (the names
// of this system need no escaping).
std::string SharedObjectPath(char kind, const char* name);

// True when another thread of this process cannot take the named mutex at once (someone holds it).
bool MutexHeldElsewhere(const char* mutexName);

struct FakeDevice {
  uint32_t openRv = 0;
  std::string label;
  uint32_t labelRv = 0;
  bool labelFillsBuffer = false;  // writes the whole buffer without a terminator
  std::string serial;
  uint32_t serialRv = 0;
};

class FakeOpener : public ISlotDeviceOpener {
 public:
  std::map<std::string, FakeDevice> devices;
  int serialReads = 0;
  int opened = 0;
  int released = 0;
  CVRV OpenDevice(const char* szDevName, ISlotDevice** ppDevice) override;
};

}  // namespace cachetest

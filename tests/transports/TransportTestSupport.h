#pragma once
// Helpers of the transport tests: a virtual clock behind the transports' sleeper, the log lines of
// this program, hex text and a simulated card.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "CVPlatform/Sleeper.h"
#include "engine/CardEngine.h"

namespace transporttest {

using Bytes = std::vector<uint8_t>;

Bytes Hex(const std::string& text);
std::string ToHex(const uint8_t* pb, size_t len);

// Every wait of the transports lands here while it is in place; time only moves on paper.
class VirtualClock : public ISleeper {
 public:
  VirtualClock() { m_pOld = CVSetSleeper(this); }
  ~VirtualClock() override { CVSetSleeper(m_pOld); }
  void SleepMs(DWORD dwMilliseconds) override {
    sleeps.push_back(dwMilliseconds);
    now += dwMilliseconds;
  }
  uint64_t now = 0;
  std::vector<DWORD> sleeps;

 private:
  ISleeper* m_pOld;
};

// A fresh in-memory card with a fixed serial and label.
std::unique_ptr<tokensim::CardEngine> NewCard();
constexpr const char* kCardSerial = "0102030405060708";

// The log lines written so far by this program (level DBG, into a folder of the run).
std::string ReadLog();

}  // namespace transporttest

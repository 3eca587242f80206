// Counts the tests of this program that ran over the private PC/SC stack (a harness was running
// during the test, or was started by it, and the test was not skipped). The count is printed at the
// end, and appended as "<program> <count>" to the file that CSPP11_REAL_STACK_REPORT names, which
// scripts/test sums up, so that a run shows how much of it met the real stack.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "integration/PcscHarness.h"

namespace {

class RealStackCount : public ::testing::EmptyTestEventListener {
 public:
  void OnTestStart(const ::testing::TestInfo&) override {
    integration::PcscHarness::TakeStartedFlag();
    m_stack = integration::PcscHarness::Running() > 0;
  }
  void OnTestEnd(const ::testing::TestInfo& info) override {
    if (integration::PcscHarness::TakeStartedFlag()) m_stack = true;
    if (m_stack && info.result() && !info.result()->Skipped()) ++m_count;
  }
  void OnTestProgramEnd(const ::testing::UnitTest&) override {
    std::printf("[real stack] %u test(s) ran over the private PC/SC stack\n", m_count);
    const char* report = std::getenv("CSPP11_REAL_STACK_REPORT");
    if (!report || !*report) return;
    if (FILE* out = std::fopen(report, "a")) {
      std::fprintf(out, "test_integration %u\n", m_count);
      std::fclose(out);
    }
  }

 private:
  bool m_stack = false;
  unsigned m_count = 0;
};

// Registered before main runs, so that gtest_main's run reports through it.
const bool kRegistered = [] {
  ::testing::UnitTest::GetInstance()->listeners().Append(new RealStackCount());
  return true;
}();

}  // namespace

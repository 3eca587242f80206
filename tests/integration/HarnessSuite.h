#pragma once
// A test suite over one private PC/SC stack: a suite's SetUpTestSuite starts it, its
// TearDownTestSuite stops it. A stack that did not start ends every test of the suite as
// PCSC_HARNESS_NOT_STARTED says (in SetUp, which a suite's own SetUp calls first).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "integration/PcscHarness.h"

namespace integration {

// A card with a serial number and a personalised application (SO PIN and user PIN); `more` are
// further simulator arguments.
SimulatedCard PersonalisedCard(const std::string& serial, const std::string& soPIN, const std::string& userPIN,
                               std::vector<std::string> more = {});

class HarnessSuite : public ::testing::Test {
 protected:
  // False when the stack did not start.
  static bool StartHarness(const std::vector<SimulatedCard>& cards);
  static void StopHarness();
  void SetUp() override;

  static PcscHarness* harness;
  static std::string skipReason;
};

}  // namespace integration

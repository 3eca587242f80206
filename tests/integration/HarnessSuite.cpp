/*
 * Keeps one PcscHarness in a static pointer for a whole suite; a failed start leaves it null and
 * the reason in skipReason, which SetUp then reports for each test.
 */
#include "integration/HarnessSuite.h"

namespace integration {

SimulatedCard PersonalisedCard(const std::string& serial, const std::string& soPIN, const std::string& userPIN,
                               std::vector<std::string> more) {
  SimulatedCard card;
  card.args = {"--serial", serial, "--personalise", soPIN + ":" + userPIN};
  card.args.insert(card.args.end(), more.begin(), more.end());
  return card;
}

PcscHarness* HarnessSuite::harness = nullptr;
std::string HarnessSuite::skipReason;

bool HarnessSuite::StartHarness(const std::vector<SimulatedCard>& cards) {
  harness = new PcscHarness();
  skipReason.clear();
  if (harness->Start(cards, &skipReason)) return true;
  delete harness;
  harness = nullptr;
  return false;
}

void HarnessSuite::StopHarness() {
  // Deleting null does nothing, so this also works after a start that failed.
  delete harness;
  harness = nullptr;
}

void HarnessSuite::SetUp() {
  if (!harness) PCSC_HARNESS_NOT_STARTED(skipReason);
}

}  // namespace integration

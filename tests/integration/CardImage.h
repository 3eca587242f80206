#pragma once
// The card image of a harness card as it is now, read by the simulator's own engine from a copy in
// the run folder: a device on the copy with the application selected, for the checks of what the
// host left on the card.
#include <memory>
#include <string>

#include "CEngineDevice.h"
#include "engine/CardEngine.h"

namespace integration {

class CardImage {
 public:
  // Copies `imagePath` to `copyName` in the run folder and opens the copy. False with the reason
  // when the copy cannot be made or opened, or the application not selected.
  bool Open(const std::string& imagePath, const std::string& copyName, std::string* why);
  CEngineDevice* operator->() { return m_device.get(); }
  CEngineDevice* Device() { return m_device.get(); }

 private:
  std::unique_ptr<tokensim::CardEngine> m_engine;
  std::unique_ptr<CEngineDevice> m_device;
};

}  // namespace integration

/*
 * Puts a device over a simulator engine that runs on a copy of the card image, so the image itself
 * is only read.
 */
#include "integration/CardImage.h"

#include <filesystem>

#include "CVKeyMgr/Device/CardLayout.h"
#include "support/TestEnvironment.h"

namespace integration {

bool CardImage::Open(const std::string& imagePath, const std::string& copyName, std::string* why) {
  const std::string copy = testsupport::RunFolder() + "/" + copyName;
  std::error_code ec;
  std::filesystem::copy_file(imagePath, copy, std::filesystem::copy_options::overwrite_existing, ec);
  if (ec) {
    *why = "the card image is not copied: " + ec.message();
    return false;
  }
  // The device was built on a bare pointer to the engine, so a second Open drops the old device
  // before the assignment below destroys its engine.
  m_device.reset();
  m_engine = tokensim::CardEngine::Open(copy, tokensim::CardOptions(), why);
  if (!m_engine) return false;
  m_device.reset(new CEngineDevice(m_engine.get()));
  if (m_device->Open("Calvorin SmartCard Reader 9 00 00", 0) != CVR_OK) {
    *why = "the engine's device does not open";
    return false;
  }
  if (m_device->SelectFile(FID_SAFEAPP) != CVR_OK) {
    *why = "the application is not selected";
    return false;
  }
  return true;
}

}  // namespace integration

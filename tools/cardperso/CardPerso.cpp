/*
 * Builds a card image by running the device layer's application creation against an in-process
 * engine tied to the image path. The old file is removed, then the engine is made, the device
 * opened and the application created; the first failing step ends the run with its reason in why.
 * The engine's own error text is checked last, after the device calls have succeeded.
 */
#include "CardPerso.h"

#include <cstdio>
#include <memory>

#include "CEngineDevice.h"
#include "CVKeyMgr/Device/CardLayout.h"
#include "CVPlatform/Settings.h"

namespace cardperso {

namespace {

bool Fail(std::string* why, const std::string& text, CVRV rv) {
  if (why) {
    char code[16];
    std::snprintf(code, sizeof(code), "0x%08x", rv);
    *why = text + " failed: " + code;
  }
  return false;
}

}  // namespace

bool PersonaliseImage(const std::string& imagePath, const PersoOptions& options, std::string* why) {
  tokensim::CardOptions card;
  card.serial =
      options.serial.empty() ? std::vector<uint8_t>{0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF} : options.serial;
  card.label = options.label;
  // Must come before the engine is made, so that it cannot start from an earlier card. A missing
  // file is no error here.
  std::remove(imagePath.c_str());
  tokensim::CardEngine engine(card, imagePath);
  std::unique_ptr<CEngineDevice> device(new CEngineDevice(&engine));
  CVRV rv = device->Open("Calvorin SmartCard Reader 00 00", 0);
  if (rv != CVR_OK) return Fail(why, "opening the in-process device", rv);

  if (options.layout == Layout::Default) {
    // The PINs and try counts in options are not used on this path.
    rv = device->CreateDefaultApp(0, FID_SAFEAPP, options.dfSize);
    if (rv != CVR_OK) return Fail(why, "CreateDefaultApp", rv);
  } else {
    const std::string so = options.soPin.empty() ? cvplatform::GetSetting("DefaultSOPIN") : options.soPin;
    const std::string user = options.userPin.empty() ? cvplatform::GetSetting("DefaultUserPIN") : options.userPin;
    rv = device->CreateApp(FID_SAFEAPP, options.dfSize, 0, 0, so.c_str(), options.soTries, user.c_str(),
                           options.userTries);
    if (rv != CVR_OK) return Fail(why, "CreateApp", rv);
  }
  if (!engine.LastError().empty()) {
    if (why) *why = "saving the card image: " + engine.LastError();
    return false;
  }
  return true;
}

}  // namespace cardperso

#pragma once
// Personalisation of a simulated card by the host's own application creation: a card as
// manufactured (or the card of an existing image) gets the application DF through the device
// layer's CreateApp (what the token initialisation leaves) or CreateDefaultApp (the full default
// layout), and the card image file keeps the result. Tests, later tools and the demo start from
// such an image instead of formatting a card themselves.
#include <cstdint>
#include <string>
#include <vector>

namespace cardperso {

enum class Layout {
  App,      // CreateApp: DF01 with the key file, EF60 and EF02 (1590 bytes)
  Default,  // CreateDefaultApp mode 0: DF01 with every file of the default layout
};

struct PersoOptions {
  Layout layout = Layout::App;
  // Empty PINs take the settings DefaultSOPIN and DefaultUserPIN (the default layout always uses them).
  std::string soPin;
  std::string userPin;
  uint32_t soTries = 8;
  uint32_t userTries = 8;
  uint32_t dfSize = 0xF000;
  std::vector<uint8_t> serial;  // 8 or 16 bytes; empty: the fixed serial 0123456789ABCDEF
  std::string label = "Personalised Token";
};

// Makes a fresh card at imagePath (an existing file is replaced) and personalises it. False with
// the reason when a step fails.
bool PersonaliseImage(const std::string& imagePath, const PersoOptions& options, std::string* why);

}  // namespace cardperso

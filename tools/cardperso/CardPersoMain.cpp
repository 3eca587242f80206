// cardperso: writes a card image personalised by the host's own application creation.
//
//   cardperso --image PATH [--layout app|default] [--so-pin PIN] [--user-pin PIN]
//             [--so-tries N] [--user-tries N] [--serial HEX] [--label TEXT]
//
// The image is what the tokensim program serves with --image. PINs default to the settings
// DefaultSOPIN and DefaultUserPIN (CSPP11_CONFIG over the built-in defaults).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "CardPerso.h"

namespace {

int Usage() {
  std::fprintf(stderr,
               "usage: cardperso --image PATH [--layout app|default] [--so-pin PIN] [--user-pin PIN]\n"
               "                 [--so-tries N] [--user-tries N] [--serial HEX] [--label TEXT]\n");
  return 2;
}

bool ParseHex(const std::string& text, std::vector<uint8_t>* out) {
  if (text.size() != 16 && text.size() != 32) return false;
  out->clear();
  for (size_t i = 0; i < text.size(); i += 2) {
    char* end = nullptr;
    const std::string two = text.substr(i, 2);
    const unsigned long v = std::strtoul(two.c_str(), &end, 16);
    if (end != two.c_str() + 2) return false;
    out->push_back(static_cast<uint8_t>(v));
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::string image;
  cardperso::PersoOptions options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (i + 1 >= argc) return Usage();
    const std::string value = argv[++i];
    if (arg == "--image") {
      image = value;
    } else if (arg == "--layout") {
      if (value == "app")
        options.layout = cardperso::Layout::App;
      else if (value == "default")
        options.layout = cardperso::Layout::Default;
      else
        return Usage();
    } else if (arg == "--so-pin") {
      options.soPin = value;
    } else if (arg == "--user-pin") {
      options.userPin = value;
    } else if (arg == "--so-tries") {
      options.soTries = static_cast<uint32_t>(std::strtoul(value.c_str(), nullptr, 10));
    } else if (arg == "--user-tries") {
      options.userTries = static_cast<uint32_t>(std::strtoul(value.c_str(), nullptr, 10));
    } else if (arg == "--serial") {
      if (!ParseHex(value, &options.serial)) return Usage();
    } else if (arg == "--label") {
      options.label = value;
    } else {
      return Usage();
    }
  }
  if (image.empty()) return Usage();
  std::string why;
  if (!cardperso::PersonaliseImage(image, options, &why)) {
    std::fprintf(stderr, "cardperso: %s\n", why.c_str());
    return 1;
  }
  std::printf("cardperso: personalised card image %s\n", image.c_str());
  return 0;
}

/*
 * Turns bytes into hex text and back, two digits a byte with the high half first.
 */
#include "support/Hex.h"

namespace testsupport {

std::string Hex(const std::vector<uint8_t>& bytes) {
  static const char digits[] = "0123456789ABCDEF";
  std::string s;
  for (uint8_t v : bytes) s += {digits[v >> 4], digits[v & 15]};
  return s;
}

std::vector<uint8_t> Unhex(const char* text) {
  std::vector<uint8_t> b;
  // A pair such as zz makes std::stoi throw.
  for (size_t i = 0; text && text[i] && text[i + 1]; i += 2)
    b.push_back(static_cast<uint8_t>(std::stoi(std::string(text + i, 2), nullptr, 16)));
  return b;
}

}  // namespace testsupport

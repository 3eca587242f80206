#pragma once
// Bytes as upper-case hex text and back, for test data handed to child processes, files and
// messages.
#include <cstdint>
#include <string>
#include <vector>

namespace testsupport {

std::string Hex(const std::vector<uint8_t>& bytes);
// Pairs of hex digits to bytes (a last odd digit is ignored); null or empty text gives no bytes.
std::vector<uint8_t> Unhex(const char* text);
inline std::vector<uint8_t> Unhex(const std::string& text) { return Unhex(text.c_str()); }

}  // namespace testsupport

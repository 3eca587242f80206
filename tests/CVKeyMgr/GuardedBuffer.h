#pragma once
// An output buffer with guard bytes on both sides, for checking that a command writes only inside
// the caller's buffer.
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace devtest {

constexpr uint8_t kGuard = 0xC7;

template <size_t N>
struct Guarded {
  uint8_t before[16];
  uint8_t data[N];
  uint8_t after[16];
  Guarded() {
    std::memset(before, kGuard, sizeof(before));
    std::memset(data, 0, sizeof(data));
    std::memset(after, kGuard, sizeof(after));
  }
  bool Intact() const {
    for (size_t i = 0; i < 16; ++i) {
      if (before[i] != kGuard || after[i] != kGuard) return false;
    }
    return true;
  }
};

}  // namespace devtest

#pragma once
// What the replay tests share: random raw card answers, and an output buffer with guard bytes on
// both sides for checking that a command writes only inside the caller's buffer.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <random>

#include "TestDevice.h"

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

// A random raw answer: a length drawn from `lengths`, random bytes, then `shape` may set the head
// the parsers look at, and a status word drawn from `statuses`.
template <size_t L, size_t S, typename Shape>
Bytes RandomAnswer(std::mt19937& rng, const size_t (&lengths)[L], const uint16_t (&statuses)[S], Shape shape) {
  Bytes answer(lengths[rng() % L]);
  for (uint8_t& b : answer) b = static_cast<uint8_t>(rng());
  shape(answer);
  AppendSW(answer, statuses[rng() % S]);
  return answer;
}

}  // namespace devtest

#pragma once
// The slot of a virtual operation in its class's table. A pointer to a virtual member function
// holds 1 + the byte offset of its table entry (the Itanium C++ ABI that g++ follows); slot N is
// entry N + 1, because the virtual destructor takes entries 0 and 1. -1 for a non-virtual one.
#include <cstdint>
#include <cstring>

namespace testsupport {

template <typename PMF>
long SlotOf(PMF pmf) {
  static_assert(sizeof(PMF) == 2 * sizeof(uintptr_t), "Itanium member-function pointer");
  uintptr_t raw[2];
  std::memcpy(raw, &pmf, sizeof(raw));
  if ((raw[0] & 1) == 0) return -1;  // not virtual
  return static_cast<long>((raw[0] - 1) / sizeof(void*)) - 1;
}

}  // namespace testsupport

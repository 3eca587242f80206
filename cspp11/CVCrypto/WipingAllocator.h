#pragma once
// Heap storage for bytes that may be secrets (private key numbers, key values in templates): an
// allocator that wipes every block before it gives it back, and the byte vector built on it. A
// vector that grows moves into a new block and wipes the old one, so no copy is left behind.
#include <cstddef>
#include <memory>
#include <vector>

#include "CVCrypto/HashBytes.h"
#include "CVPlatform/WinTypes.h"

// Base is the allocator that owns the memory (the standard one; tests put one in that can look at
// a block as it is given back).
template <class T, class Base = std::allocator<T>>
class CWipingAllocator : private Base {
 public:
  using value_type = T;
  template <class U>
  struct rebind {
    using other = CWipingAllocator<U, typename std::allocator_traits<Base>::template rebind_alloc<U>>;
  };

  CWipingAllocator() noexcept = default;
  template <class U, class B>
  CWipingAllocator(const CWipingAllocator<U, B>&) noexcept {}

  T* allocate(std::size_t n) { return std::allocator_traits<Base>::allocate(*static_cast<Base*>(this), n); }
  void deallocate(T* p, std::size_t n) noexcept {
    if (p != nullptr) cvhash::WipeBytes(p, n * sizeof(T));
    std::allocator_traits<Base>::deallocate(*static_cast<Base*>(this), p, n);
  }

  template <class U, class B>
  bool operator==(const CWipingAllocator<U, B>&) const noexcept {
    return true;
  }
  template <class U, class B>
  bool operator!=(const CWipingAllocator<U, B>&) const noexcept {
    return false;
  }
};

// The byte container for secrets of any length.
using CWipedByteVector = std::vector<BYTE, CWipingAllocator<BYTE>>;

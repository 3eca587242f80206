// The wiping allocator: every block it gives back, at the end of a vector or when the vector grows
// into a larger one, holds only zeros by then. A base allocator keeps what each block held at its
// release, so the test never reads freed memory.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "CVCrypto/WipingAllocator.h"

namespace {

std::vector<std::vector<BYTE>> g_released;

template <class T>
struct RecordingBase {
  using value_type = T;
  RecordingBase() = default;
  template <class U>
  RecordingBase(const RecordingBase<U>&) {}
  T* allocate(std::size_t n) { return std::allocator<T>().allocate(n); }
  void deallocate(T* p, std::size_t n) {
    const BYTE* pb = reinterpret_cast<const BYTE*>(p);
    g_released.emplace_back(pb, pb + n * sizeof(T));
    std::allocator<T>().deallocate(p, n);
  }
};

using RecordedVector = std::vector<BYTE, CWipingAllocator<BYTE, RecordingBase<BYTE>>>;

bool AllZero(const std::vector<BYTE>& block) {
  for (BYTE b : block)
    if (b != 0) return false;
  return true;
}

TEST(WipingAllocator, BlocksAreZeroWhenGivenBack) {
  g_released.clear();
  const BYTE secret[] = {0xC1, 0xC2, 0xC3, 0xC4, 0xC5, 0xC6, 0xC7, 0xC8};
  {
    RecordedVector v(secret, secret + 4);
    v.shrink_to_fit();
    // Growing past the first block moves the bytes into a new one and gives the old one back.
    v.insert(v.end(), secret + 4, secret + 8);
    v.insert(v.end(), secret, secret + 8);
    ASSERT_EQ(16u, v.size());
  }
  ASSERT_GE(g_released.size(), 2u);
  size_t total = 0;
  for (const auto& block : g_released) {
    EXPECT_TRUE(AllZero(block));
    total += block.size();
  }
  EXPECT_GE(total, 4u + 16u);
}

TEST(WipingAllocator, TheSecretByteVectorUsesIt) {
  static_assert(std::is_same<CWipedByteVector::allocator_type, CWipingAllocator<BYTE>>::value,
                "secret bytes are held in wiping storage");
  CWipedByteVector v = {1, 2, 3};
  v.clear();
  v.shrink_to_fit();
  EXPECT_EQ(0u, v.capacity());
}

}  // namespace

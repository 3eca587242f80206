#pragma once
// What the fuzz targets share: a reader that takes typed pieces from the front of a fuzzer's input
// (running dry gives zeros and empty pieces, never a read past the end), and a check that stops the
// run with a message, so that a broken property counts as a crash and leaves its reproducer.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace fuzz {

using Bytes = std::vector<uint8_t>;

class FuzzInput {
 public:
  FuzzInput(const uint8_t* data, size_t size) : m_p(data), m_n(size) {}

  bool Empty() const { return m_pos >= m_n; }
  size_t Remaining() const { return m_n - m_pos; }
  uint8_t U8();
  uint16_t U16();  // big-endian
  uint32_t U32();  // big-endian
  // Up to len bytes (fewer when the input runs out).
  Bytes Take(size_t len);
  // A piece with a one-byte length in front.
  Bytes Piece8() { return Take(U8()); }
  // A piece with a two-byte big-endian length in front.
  Bytes Piece16() { return Take(U16()); }
  // Everything that is left.
  Bytes Rest() { return Take(Remaining()); }

 private:
  const uint8_t* m_p;
  size_t m_n;
  size_t m_pos = 0;
};

// Prints what failed and aborts.
[[noreturn]] void Fail(const char* what, const char* file, int line);

}  // namespace fuzz

#define FUZZ_CHECK(cond)                                  \
  do {                                                    \
    if (!(cond)) ::fuzz::Fail(#cond, __FILE__, __LINE__); \
  } while (0)

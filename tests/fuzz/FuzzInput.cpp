/*
 * Wider reads are built from U8, so only U8 and Take move the shared position.
 */
#include "FuzzInput.h"

#include <cstdio>
#include <cstdlib>

namespace fuzz {

uint8_t FuzzInput::U8() { return Empty() ? 0 : m_p[m_pos++]; }

uint16_t FuzzInput::U16() {
  // A separate statement fixes the order, since operands of | may be evaluated either way; a lone
  // last byte 0x12 gives 0x1200.
  const uint16_t hi = U8();
  return static_cast<uint16_t>(hi << 8 | U8());
}

uint32_t FuzzInput::U32() {
  const uint32_t hi = U16();
  return hi << 16 | U16();
}

Bytes FuzzInput::Take(size_t len) {
  // Keeps m_pos within m_n, so Remaining() cannot wrap.
  if (len > Remaining()) len = Remaining();
  Bytes out(m_p + m_pos, m_p + m_pos + len);
  m_pos += len;
  return out;
}

void Fail(const char* what, const char* file, int line) {
  std::fprintf(stderr, "fuzz check failed: %s (%s:%d)\n", what, file, line);
  std::abort();
}

}  // namespace fuzz

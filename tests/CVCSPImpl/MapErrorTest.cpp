// MapError over the rows callers depend on; the values are written out so that the constants are
// checked too.
#include <gtest/gtest.h>

#include <cstdint>

#include "CVCSPImpl/CSPEntry/MapError.h"

namespace {

// Checks an error-code translation against a fixed table: one test walks the rows and compares
// MapError's result for each input with the expected code. Rows are independent of each other and
// of their order. Where both codes are equal, the row pins an input that must come back unchanged.
struct MapRow {
  // Unsigned, because codes such as 0xE2000030 exceed a signed 32-bit integer and would not
  // compile in the braces below.
  uint32_t in;
  uint32_t out;
  const char* what;
};

// Results are not unique: 0xE2000303 and 0xE2000501 both give 0xB7, so a result cannot be traced
// back to one input.
const MapRow kRows[] = {
    {0x00000000, 0x00000000, "success stays 0"},
    {0xC0006982, 0x8010006A, "security status not satisfied -> SCARD_W_SECURITY_VIOLATION"},
    {0xC0006983, 0xC0006983, "only 69 82 of the card status words is mapped"},
    {0xC0009000, 0xC0009000, "another status word passes"},
    {0xE2000002, 0x80090020, "general failure -> NTE_FAIL"},
    {0xE2000005, 0x00000057, "bad argument -> ERROR_INVALID_PARAMETER"},
    {0xE2000006, 0x8009000E, "out of memory -> NTE_NO_MEMORY"},
    {0xE2000007, 0x000000EA, "buffer too small -> ERROR_MORE_DATA"},
    {0xE2000008, 0x00000001, "not supported -> ERROR_INVALID_FUNCTION"},
    {0xE2000030, 0x8010006B, "wrong PIN -> SCARD_W_WRONG_CHV"},
    {0xE2000031, 0x8010006C, "PIN blocked -> SCARD_W_CHV_BLOCKED"},
    {0xE2000101, 0x8009000D, "removed token -> NTE_NO_KEY"},
    {0xE2000303, 0x000000B7, "key exists -> ERROR_ALREADY_EXISTS"},
    {0xE2000501, 0x000000B7, "certificate absent -> ERROR_ALREADY_EXISTS, kept as callers expect"},
    {0xE2000307, 0x8009000B, "key operation not initialised -> NTE_BAD_KEY_STATE"},
    {0xE2000400, 0x80090023, "container storage full"},
    {0xE2000402, 0x80100030, "container not found -> SCARD_E_NO_KEY_CONTAINER"},
    {0xE2000601, 0x80100004, "-> SCARD_E_INVALID_PARAMETER"},
    {0xE2000010, 0xE2000010, "unmapped family code passes"},
    {0xE2000313, 0xE2000313, "unmapped keyspec code passes"},
    {0x80090001, 0x80090001, "Windows code passes"},
    {0x00000057, 0x00000057, "Win32 code passes"},
    {0xE0320002, 0xE0320002, "key derivation's bad argument passes"},
    {0x00000021, 0x00000021, "33 from the one-call ciphers passes (reaches callers as ERROR_LOCK_VIOLATION)"},
};

TEST(MapError, RowsThatCallersDependOn) {
  // EXPECT lets the remaining rows run after a mismatch; std::hex prints the input in the table's
  // notation.
  for (const MapRow& row : kRows) EXPECT_EQ(row.out, MapError(row.in)) << std::hex << row.in << ": " << row.what;
}

}  // namespace

// The case-insensitive substring search: a table of found and missing cases.
#include <gtest/gtest.h>

#include "CVPlatform/Shlwapi.h"

namespace {

// Results are compared by address, so a hit must point into the row's own text: "rsakey1" in
// "myRSAKey1" has to give text + 2, not merely an equal string. An empty search matches at offset
// 0.
TEST(Shlwapi, StrStrIAFindsWithoutCase) {
  struct Case {
    const char* text;
    const char* search;
    int offset;  // -1: not found
  } cases[] = {
      {"myRSAKey1", "rsakey1", 2},
      {"RSAKEY2", "RSAKey2", 0},
      {"RSAKey", "RSAKey1", -1},
      {"abc", "", 0},
      {"", "a", -1},
      {"aab", "AB", 1},
      {"x[Y", "[y", 1},
      {"\xC4x", "\xE4X", -1},
  };
  for (const Case& c : cases) {
    const char* p = StrStrIA(c.text, c.search);
    if (c.offset < 0)
      EXPECT_EQ(nullptr, p) << c.text << " / " << c.search;
    else
      EXPECT_EQ(c.text + c.offset, p) << c.text << " / " << c.search;
  }
  // A null text or a null search gives null instead of being read.
  EXPECT_EQ(nullptr, StrStrIA(nullptr, "a"));
  EXPECT_EQ(nullptr, StrStrIA("a", nullptr));
}

}  // namespace

// UUIDs: the operating system's generator gives distinct random (version 4) UUIDs whose text form
// is 36 lower-case characters; a test generator replaces it and is restored.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

#include "CVPlatform/Rpc.h"

namespace {

// Turns UUIDs into text and checks their form, their distinctness and the swapping of the
// generator. The string that UuidToStringA allocates is copied before RpcStringFreeA releases it
// and resets the pointer to null. The generator is shared by the process, so a test that installs
// one has to put the default back.
std::string TextOf(const UUID& uuid) {
  RPC_CSTR psz = nullptr;
  EXPECT_EQ(RPC_S_OK, UuidToStringA(&uuid, &psz));
  std::string s = psz ? reinterpret_cast<const char*>(psz) : "";
  EXPECT_EQ(RPC_S_OK, RpcStringFreeA(&psz));
  EXPECT_EQ(nullptr, psz);
  return s;
}

RPC_STATUS FixedGenerator(UUID* pUuid) {
  *pUuid = UUID{0x01234567, 0x89AB, 0xCDEF, {0xFE, 0xDC, 0xBA, 0x98, 0x76, 0x54, 0x32, 0x10}};
  return RPC_S_OK;
}

TEST(RpcUuid, RandomVersion4TextForm) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    UUID uuid;
    ASSERT_EQ(RPC_S_OK, UuidCreate(&uuid));
    const std::string s = TextOf(uuid);
    // Stops here on a wrong length, since s[14] and s[19] are indexed below.
    ASSERT_EQ(CV_UUID_TEXT_LEN, s.size());
    for (size_t j = 0; j < s.size(); ++j) {
      if (j == 8 || j == 13 || j == 18 || j == 23)
        EXPECT_EQ('-', s[j]) << s;
      else
        EXPECT_NE(nullptr, std::strchr("0123456789abcdef", s[j])) << s;
    }
    EXPECT_EQ('4', s[14]) << s;                           // version
    // The variant fixes the top two bits of this digit at binary 10, leaving 8, 9, a or b.
    EXPECT_NE(nullptr, std::strchr("89ab", s[19])) << s;  // RFC 4122 variant
    seen.insert(s);
  }
  EXPECT_EQ(64u, seen.size());
}

TEST(RpcUuid, GeneratorIsReplaceableAndRestored) {
  EXPECT_EQ(nullptr, CVSetUuidGenerator(&FixedGenerator));
  UUID uuid;
  ASSERT_EQ(RPC_S_OK, UuidCreate(&uuid));
  // The three integer fields print most significant digit first; the eight bytes print in order,
  // split after the second: fedc, then ba9876543210.
  EXPECT_EQ("01234567-89ab-cdef-fedc-ba9876543210", TextOf(uuid));
  // Setting a generator returns the one it replaces, and null brings back the system's own.
  EXPECT_EQ(&FixedGenerator, CVSetUuidGenerator(nullptr));
  ASSERT_EQ(RPC_S_OK, UuidCreate(&uuid));
  EXPECT_NE("01234567-89ab-cdef-fedc-ba9876543210", TextOf(uuid));
}

TEST(RpcUuid, NullArguments) {
  RPC_CSTR psz = nullptr;
  UUID uuid{};
  EXPECT_EQ(RPC_S_INVALID_ARG, UuidCreate(nullptr));
  EXPECT_EQ(RPC_S_INVALID_ARG, UuidToStringA(nullptr, &psz));
  EXPECT_EQ(RPC_S_INVALID_ARG, UuidToStringA(&uuid, nullptr));
  EXPECT_EQ(RPC_S_INVALID_ARG, RpcStringFreeA(nullptr));
  EXPECT_EQ(RPC_S_OK, RpcStringFreeA(&psz));  // a NULL string is nothing to free
}

}  // namespace

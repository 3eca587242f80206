// Resources registered by their modules, found per module as FindResourceA does.
#include <gtest/gtest.h>
#include <limits.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "CVPlatform/Resource.h"
#include "CVPlatform/WinBase.h"

namespace {

// Registers byte blocks under an owner address, then follows each through FindResourceA and on to
// SizeofResource, LoadResource and LockResource. A null module stands for the program itself,
// while a loaded library is reached only through its own handle. The first test must unregister at
// its end, as registrations would otherwise stay in the process.
const LPCSTR kRcData = MAKEINTRESOURCEA(RT_RCDATA);
const unsigned char kProgramBytes[3] = {1, 2, 3};

std::string TestModulePath() {
  const char* bin = std::getenv("CSPP11_BIN");
  std::string folder = bin ? bin : ".";
  return folder + "/cvtestmodule.dll";
}

}  // namespace

TEST(Resource, TheProgramFindsItsOwnResourcesByIdOrTextInAnyCase) {
  // The owner is given as an address in the program's own data, and CVUnregisterResources later
  // takes the same one. Type comes before name here, the reverse of FindResourceA.
  ASSERT_TRUE(CVRegisterResource(kProgramBytes, kRcData, MAKEINTRESOURCEA(7), kProgramBytes, sizeof kProgramBytes));
  ASSERT_TRUE(CVRegisterResource(kProgramBytes, "Blob", "Signature", kProgramBytes + 1, 2));

  HRSRC r = FindResourceA(nullptr, MAKEINTRESOURCEA(7), kRcData);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(SizeofResource(nullptr, r), 3u);
  HGLOBAL g = LoadResource(nullptr, r);
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(std::memcmp(LockResource(g), kProgramBytes, 3), 0);

  r = FindResourceA(nullptr, "SIGNATURE", "blob");
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(SizeofResource(nullptr, r), 2u);
  // Compares addresses, not contents: the registered bytes are handed back in place, so they must
  // outlive the registration.
  EXPECT_EQ(LockResource(LoadResource(nullptr, r)), kProgramBytes + 1);

  // A second registration replaces the first.
  ASSERT_TRUE(CVRegisterResource(kProgramBytes, kRcData, MAKEINTRESOURCEA(7), kProgramBytes, 1));
  EXPECT_EQ(SizeofResource(nullptr, FindResourceA(nullptr, MAKEINTRESOURCEA(7), kRcData)), 1u);

  struct Miss {
    LPCSTR name, type;
    DWORD error;
  } misses[] = {{MAKEINTRESOURCEA(8), kRcData, ERROR_RESOURCE_NAME_NOT_FOUND},
                {"Signature", kRcData, ERROR_RESOURCE_NAME_NOT_FOUND},
                {MAKEINTRESOURCEA(7), MAKEINTRESOURCEA(6), ERROR_RESOURCE_TYPE_NOT_FOUND},
                {MAKEINTRESOURCEA(7), "Blob", ERROR_RESOURCE_NAME_NOT_FOUND}};
  // An unknown type and an unknown name give different errors: type 6 was never registered,
  // whereas "Blob" exists but holds no entry 7.
  for (const Miss& m : misses) {
    // Cleared so that the code left by the previous miss cannot satisfy the check.
    SetLastError(0);
    EXPECT_EQ(FindResourceA(nullptr, m.name, m.type), nullptr);
    EXPECT_EQ(GetLastError(), m.error);
  }
  EXPECT_EQ(FindResourceA(nullptr, nullptr, kRcData), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  EXPECT_FALSE(CVRegisterResource(kProgramBytes, kRcData, MAKEINTRESOURCEA(9), nullptr, 4));

  CVUnregisterResources(kProgramBytes);
  EXPECT_EQ(FindResourceA(nullptr, MAKEINTRESOURCEA(7), kRcData), nullptr);
  // r still holds the "Blob" handle found earlier; once its owner is unregistered, it yields null
  // and size 0.
  EXPECT_EQ(LoadResource(nullptr, r), nullptr);
  EXPECT_EQ(SizeofResource(nullptr, r), 0u);
}

TEST(Resource, AModuleHasItsResourcesWhileItIsLoadedAndOnlyItself) {
  HMODULE h = LoadLibraryExA(TestModulePath().c_str(), nullptr, 0);
  ASSERT_NE(h, nullptr);
  HRSRC r = FindResourceA(h, MAKEINTRESOURCEA(110), kRcData);
  ASSERT_NE(r, nullptr);
  // Must stop the test on a mismatch, because the memcmp below reads six bytes.
  ASSERT_EQ(SizeofResource(h, r), 6u);
  const unsigned char expected[6] = {'S', 'I', 'G', 'N', 0x00, 0xFF};
  EXPECT_EQ(std::memcmp(LockResource(LoadResource(h, r)), expected, 6), 0);
  // Another module's handle does not reach it, nor does the handle with the program's module.
  EXPECT_EQ(FindResourceA(nullptr, MAKEINTRESOURCEA(110), kRcData), nullptr);
  EXPECT_EQ(LoadResource(nullptr, r), nullptr);
  ASSERT_TRUE(FreeLibrary(h));

  // Loaded again, it registers again.
  h = LoadLibraryExA(TestModulePath().c_str(), nullptr, 0);
  ASSERT_NE(h, nullptr);
  EXPECT_NE(FindResourceA(h, MAKEINTRESOURCEA(110), kRcData), nullptr);
  ASSERT_TRUE(FreeLibrary(h));
}

// Module paths and dynamic loading with the Windows file-name rule.
#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "CVPlatform/WinBase.h"

namespace {

// The environment value wins when it is set. Otherwise the folder comes from the link text of the
// running program, so "/a/b/tests" gives "/a/b". readlink writes no terminator, which is why the
// string is built from the returned length; a failed call gives an empty string.
std::string BinFolder() {
  const char* bin = std::getenv("CSPP11_BIN");
  if (bin) return bin;
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  std::string self(buf, n > 0 ? static_cast<size_t>(n) : 0);
  return self.substr(0, self.rfind('/'));
}

// Resolves links and dot segments so that two spellings of one file compare equal. A path that
// cannot be resolved comes back unchanged.
std::string RealPath(const std::string& p) {
  char buf[PATH_MAX];
  return realpath(p.c_str(), buf) ? std::string(buf) : p;
}

// Trusts the returned length, not a terminator, so a failed call (0) gives an empty string.
std::string ModuleFileName(HMODULE h) {
  char buf[MAX_PATH * 4];
  DWORD n = GetModuleFileNameA(h, buf, sizeof buf);
  return std::string(buf, n);
}

// Only its address matters: it lies inside the test program itself, not in a shared library.
int LocalFunction() { return 1; }

}  // namespace

TEST(Module, ADllNameLoadsTheSharedObjectBesideItAndResolvesItsFunctions) {
  std::string folder = BinFolder();
  // The ".dll" suffix in any case, no suffix at all (".dll" is implied) and the file's own name.
  const std::string names[] = {folder + "/cvtestmodule.dll", folder + "/cvtestmodule.DLL", folder + "/cvtestmodule",
                               folder + "/libcvtestmodule.so"};
  for (const std::string& name : names) {
    HMODULE h = LoadLibraryExA(name.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    ASSERT_NE(h, nullptr) << name;
    // The detour through void* turns one function pointer type into another without a direct cast
    // between the two.
    auto answer = reinterpret_cast<int (*)()>(reinterpret_cast<void*>(GetProcAddress(h, "CVTestModuleAnswer")));
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(answer(), 42);
    EXPECT_EQ(GetProcAddress(h, "NoSuchFunction"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_PROC_NOT_FOUND);
    // A pointer value this small stands for an ordinal in the Windows API, not for a name. Looking
    // up number 1 has to fail without reading the value as a string.
    EXPECT_EQ(GetProcAddress(h, reinterpret_cast<LPCSTR>(static_cast<uintptr_t>(1))), nullptr);
    // Whichever spelling was asked for, the module reports the real file. The expected side is
    // resolved too, because the folder may be reached through a link.
    EXPECT_EQ(ModuleFileName(h), RealPath(folder + "/libcvtestmodule.so"));
    EXPECT_EQ(CVGetModuleOfAddress(reinterpret_cast<const void*>(answer)), h);
    EXPECT_TRUE(FreeLibrary(h));
  }
  // Backslashes in the folder are separators.
  std::string windowsStyle = folder + "\\cvtestmodule.dll";
  HMODULE h = LoadLibraryA(windowsStyle.c_str());
  ASSERT_NE(h, nullptr);
  EXPECT_TRUE(FreeLibrary(h));
}

TEST(Module, MissingModulesAndBadHandlesAreReported) {
  std::string folder = BinFolder();
  EXPECT_EQ(LoadLibraryExA((folder + "/DE_NOSUCH32.dll").c_str(), nullptr, 0), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
  EXPECT_EQ(LoadLibraryA("NoSuchModule.dll"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
  EXPECT_EQ(LoadLibraryA(nullptr), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  // A file that is not a shared object.
  const char* data = std::getenv("CSPP11_TEST_DATA");
  if (data) {
    EXPECT_EQ(LoadLibraryA((std::string(data) + "/platform/regedit-export.reg").c_str()), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_BAD_EXE_FORMAT);
  }
  // The address of a local variable is non-null but belongs to no loaded module, so the calls
  // below must detect it and not follow it.
  int notAModule = 0;
  HMODULE bogus = reinterpret_cast<HMODULE>(&notAModule);
  EXPECT_EQ(GetProcAddress(bogus, "CVTestModuleAnswer"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_FALSE(FreeLibrary(bogus));
  char buf[16];
  EXPECT_EQ(GetModuleFileNameA(bogus, buf, sizeof buf), 0u);
  EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
  EXPECT_EQ(CVGetModuleOfAddress(nullptr), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
}

TEST(Module, PathsOfTheProgramAndOfTheObjectThatHoldsAnAddress) {
  char self[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  std::string program(self, static_cast<size_t>(n));
  EXPECT_EQ(ModuleFileName(nullptr), program);
  HMODULE mine = CVGetModuleOfAddress(reinterpret_cast<const void*>(&LocalFunction));
  ASSERT_NE(mine, nullptr);
  EXPECT_EQ(ModuleFileName(mine), program);
  HMODULE platform = CVGetModuleOfAddress(reinterpret_cast<const void*>(&GetLastError));
  ASSERT_NE(platform, nullptr);
  EXPECT_NE(platform, mine);
  std::string path = ModuleFileName(platform);
  EXPECT_EQ(path.substr(path.rfind('/')), "/libcvplatform.so");
  EXPECT_EQ(path[0], '/');

  // A short buffer is cut and terminated, and reported.
  char small[8];
  // With 8 bytes, 7 characters and the terminator fit. The result is the buffer size, not the
  // length of the full path, so a caller recognises a cut path by a result equal to the size it
  // passed.
  EXPECT_EQ(GetModuleFileNameA(nullptr, small, sizeof small), 8u);
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(std::string(small), program.substr(0, 7));
  EXPECT_EQ(GetModuleFileNameA(nullptr, small, 0), 0u);
}

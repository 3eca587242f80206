// The provider object's life inside a module of its own: the lazy initialisation runs once however
// many threads start it, the object's end frees the user-interface library, and unloading the
// module (process detach) destroys the object that is still there, and nothing when it was released,
// and the log is still there for the detach.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "CVPlatform/WinBase.h"
#include "ModuleTestSupport.h"

namespace {

namespace fs = std::filesystem;

// A copy of the module and of the user-interface library in a folder of their own, so that this
// test alone loads and unloads them.
class ModuleCopy : public ::testing::Test {
 protected:
  void SetUp() override {
    moduletest::EnableDebugLog();
    char szTemp[MAX_PATH] = {0};
    GetTempPathA(MAX_PATH, szTemp);
    m_folder = fs::path(szTemp) /
               ("module-copy-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::create_directories(m_folder);
    m_folder = fs::canonical(m_folder);
    m_module = m_folder / "libqpd310_cspimpl.so";
    m_ui = m_folder / "libDE_DI32.so";
    fs::copy_file(moduletest::BinDir() + "libqpd310_cspimpl.so", m_module, fs::copy_options::overwrite_existing);
    fs::copy_file(moduletest::BinDir() + "libDE_DI32.so", m_ui, fs::copy_options::overwrite_existing);
  }

  void* Load() { return dlopen(m_module.c_str(), RTLD_NOW | RTLD_LOCAL); }

  static ICSPImpl* Create(void* hModule) {
    auto pfn = reinterpret_cast<PFN_CreateICSPImpl>(dlsym(hModule, "CreateICSPImpl"));
    return pfn ? pfn() : nullptr;
  }

  // Whether a file is mapped into this process.
  static bool Mapped(const fs::path& file) {
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line))
      if (line.find(file.string()) != std::string::npos) return true;
    return false;
  }

  // CPAcquireContext from several threads at once on p; the initialised object gives every one of
  // them a verification context (without a device here), which the thread releases.
  static void AcquireFromThreads(ICSPImpl* p, int nThreads) {
    std::vector<DWORD> errors(nThreads, 0);
    std::vector<std::thread> threads;
    for (int i = 0; i < nThreads; ++i)
      threads.emplace_back([p, &errors, i] {
        HCRYPTPROV hProv = 0;
        const BOOL bAcquired = p->CPAcquireContext(&hProv, nullptr, CRYPT_VERIFYCONTEXT, nullptr);
        errors[i] = GetLastError();
        if (bAcquired) p->CPReleaseContext(hProv, 0);
      });
    for (std::thread& thread : threads) thread.join();
    for (DWORD dwErr : errors) EXPECT_EQ(0u, dwErr) << "a thread saw no initialised object";
  }

  fs::path m_folder, m_module, m_ui;
};

// Threads racing into the first CPAcquireContext of a fresh object load the library once: the
// object's Release frees it and it leaves the process.
TEST_F(ModuleCopy, ConcurrentFirstAcquireInitialisesOnceAndReleaseFreesTheLibrary) {
  void* hModule = Load();
  ASSERT_NE(nullptr, hModule) << dlerror();
  for (int round = 0; round < 10; ++round) {
    ICSPImpl* p = Create(hModule);
    ASSERT_NE(nullptr, p);
    AcquireFromThreads(p, 8);
    EXPECT_TRUE(Mapped(m_ui)) << "round " << round;
    p->Release();
    ASSERT_FALSE(Mapped(m_ui)) << "round " << round << ": the library was loaded more than once";
  }
  dlclose(hModule);
}

// Unloading the module destroys the provider object it still has (which frees the library); after
// Release there is nothing left to destroy.
TEST_F(ModuleCopy, DetachDestroysTheRemainingObjectOnly) {
  void* hModule = Load();
  ASSERT_NE(nullptr, hModule) << dlerror();
  ICSPImpl* p = Create(hModule);
  ASSERT_NE(nullptr, p);
  AcquireFromThreads(p, 1);
  ASSERT_TRUE(Mapped(m_ui));
  dlclose(hModule);
  EXPECT_FALSE(Mapped(m_module)) << "the module stayed loaded";
  EXPECT_FALSE(Mapped(m_ui)) << "the detach did not destroy the provider object";

  hModule = Load();
  ASSERT_NE(nullptr, hModule) << dlerror();
  p = Create(hModule);
  ASSERT_NE(nullptr, p);
  AcquireFromThreads(p, 1);
  p->Release();
  EXPECT_FALSE(Mapped(m_ui));
  dlclose(hModule);  // a second destruction of the released object would be a double free
  EXPECT_FALSE(Mapped(m_module));
}

// A line written during the module's detach reaches the configured log (the logger outlives the
// detach), not a fresh manager's defaults in the working folder.
TEST_F(ModuleCopy, ALineWrittenDuringDetachReachesTheConfiguredLog) {
  const fs::path work = m_folder / "cwd";
  fs::create_directories(work);
  const fs::path previous = fs::current_path();
  fs::current_path(work);
  void* hModule = Load();
  ASSERT_NE(nullptr, hModule) << dlerror();
  dlclose(hModule);
  fs::current_path(previous);
  EXPECT_FALSE(Mapped(m_module));
  EXPECT_NE(std::string::npos,
            moduletest::ReadLog().find("DllMain. Process detach: the provider and the token layer are shut down."));
  EXPECT_TRUE(fs::is_empty(work)) << "a line went to the working folder";
}

}  // namespace

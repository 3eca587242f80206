// The cost of one entry point of the module as the front end calls it (loaded with dlopen, its
// object initialised): CPReleaseContext on a handle it never gave out, which returns at once after
// the whole frame (Enter line, the token manager's lock, the implementation, the Leave line, the
// last error). The log level is the default (2), so the Enter and Leave lines are off. Next to it,
// in the same run, the bare platform calls the frame cannot do without: taking and releasing a
// named mutex, and setting the last error. The counter "ratio" = the bare calls' time / the entry
// point's time.
#include <benchmark/benchmark.h>
#include <dlfcn.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "CVCSPImpl/CSPEntry/ICSPImpl.h"
#include "CVPlatform/WinBase.h"
#include "support/TestEnvironment.h"

namespace {

double g_bareSeconds = 0;

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

ICSPImpl* Provider() {
  static ICSPImpl* provider = []() -> ICSPImpl* {
    (void)testsupport::RunFolder();  // an isolated name prefix, registry and temporary folder
    const char* bin = std::getenv("CSPP11_BIN");
    const std::string path = std::string(bin ? bin : ".") + "/libqpd310_cspimpl.so";
    void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    auto create = module ? reinterpret_cast<PFN_CreateICSPImpl>(dlsym(module, "CreateICSPImpl")) : nullptr;
    ICSPImpl* p = create ? create() : nullptr;
    if (p) {
      HCRYPTPROV hProv = 0;
      p->CPAcquireContext(&hProv, nullptr, CRYPT_VERIFYCONTEXT, nullptr);  // initialises the object
    }
    return p;
  }();
  return provider;
}

void BM_BarePlatformCalls(benchmark::State& state) {
  (void)testsupport::RunFolder();
  HANDLE h = CreateMutexA(nullptr, FALSE, "EntryPointBenchMutex");
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    WaitForSingleObject(h, 60000);
    ReleaseMutex(h);
    SetLastError(0x80090001);
  }
  g_bareSeconds = Seconds(start) / static_cast<double>(state.iterations());
  CloseHandle(h);
}

void BM_EntryPointReturningAtOnce(benchmark::State& state) {
  ICSPImpl* p = Provider();
  if (!p) {
    state.SkipWithError("the module cannot be loaded (CSPP11_BIN)");
    for (auto _ : state) {
    }
    return;
  }
  BOOL ok = TRUE;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) ok &= p->CPReleaseContext(0x1234, 0) ? TRUE : FALSE;
  const double each = Seconds(start) / static_cast<double>(state.iterations());
  // Not initialised, every entry point fails with NTE_PROVIDER_DLL_FAIL before the frame runs.
  if (ok || GetLastError() == 0x8009001D) state.SkipWithError("the provider object was not initialised");
  if (g_bareSeconds > 0) state.counters["ratio"] = g_bareSeconds / each;
}

BENCHMARK(BM_BarePlatformCalls);
BENCHMARK(BM_EntryPointReturningAtOnce);

}  // namespace

BENCHMARK_MAIN();

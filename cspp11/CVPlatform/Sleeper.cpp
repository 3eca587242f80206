/*
 * Holds the current sleeper in one atomic pointer that starts at the system sleeper and returns to
 * it on null, so it never holds null.
 */
#include "CVPlatform/Sleeper.h"

#include <atomic>

#include "CVPlatform/WinBase.h"

namespace {

class CSystemSleeper : public ISleeper {
 public:
  void SleepMs(DWORD dwMilliseconds) override { Sleep(dwMilliseconds); }
};

CSystemSleeper g_systemSleeper;
std::atomic<ISleeper*> g_pSleeper{&g_systemSleeper};

}  // namespace

ISleeper* CVGetSleeper() { return g_pSleeper.load(); }

ISleeper* CVSetSleeper(ISleeper* pSleeper) {
  return g_pSleeper.exchange(pSleeper != nullptr ? pSleeper : &g_systemSleeper);
}

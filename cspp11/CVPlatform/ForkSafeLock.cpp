/*
 * Holds every registered mutex across fork(), so the child gets them from the one thread that
 * survives in it. Registration appends to a table; the fork handlers lock it in order and unlock
 * it in reverse.
 */
#include "CVPlatform/ForkSafeLock.h"

#include <pthread.h>

#include <atomic>
#include <cstdlib>

namespace cvplatform {
namespace {

constexpr int kMaxLocks = 16;
std::mutex* g_locks[kMaxLocks];
std::atomic<int> g_count{0};
std::mutex g_registering;

void Prepare() {
  // Taken first, this freezes the table, so Release unlocks exactly the locks taken here.
  g_registering.lock();
  int n = g_count.load(std::memory_order_acquire);
  for (int i = 0; i < n; ++i) g_locks[i]->lock();
}

void Release() {
  int n = g_count.load(std::memory_order_acquire);
  for (int i = n - 1; i >= 0; --i) g_locks[i]->unlock();
  g_registering.unlock();
}

}  // namespace

void ProtectAcrossFork(std::mutex* lock) {
  static const bool kInstalled = (pthread_atfork(Prepare, Release, Release), true);
  (void)kInstalled;
  std::lock_guard<std::mutex> guard(g_registering);
  int n = g_count.load(std::memory_order_relaxed);
  if (n >= kMaxLocks) std::abort();  // a fixed set of tables: more is a programming error
  g_locks[n] = lock;
  g_count.store(n + 1, std::memory_order_release);
}

}  // namespace cvplatform

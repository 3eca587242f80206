/*
 * Shares one lazily made cache, with creation and release under one mutex.
 */
#include "ZUZudaRudiri/KeySession/SessionKeyCache.h"

#include <mutex>

#include "CVCache/CacheData.h"

namespace {

// Built on first use, so static initializers elsewhere can already lock it.
std::mutex& HolderLock() {
  static std::mutex lock;
  return lock;
}

ICache* g_pCacheSessionKey = nullptr;

}  // namespace

ICache* GetSessionKeyCache() {
  std::lock_guard<std::mutex> guard(HolderLock());
  if (!g_pCacheSessionKey) {
    uint32_t kind = CV_CACHE_KIND_SESSIONKEY;
    g_pCacheSessionKey = ICache::CreateCache(CV_CACHE_NAME_SESSIONKEY, &kind);
  }
  return g_pCacheSessionKey;
}

void ReleaseSessionKeyCache() {
  std::lock_guard<std::mutex> guard(HolderLock());
  if (g_pCacheSessionKey) g_pCacheSessionKey->Release();
  // Null makes a later request create a new cache.
  g_pCacheSessionKey = nullptr;
}

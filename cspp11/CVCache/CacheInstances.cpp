/*
 * Keeps one cache object per kind for the process, each in a static Slot. The getters create it
 * through ICache::CreateCache when the slot is empty, the peeks just look, and g_lock covers each
 * access. ReleaseAll destroys the objects, so pointers handed out earlier must no longer be in use
 * by then.
 */
#include "CVCache/CacheInstances.h"

#include <mutex>

#include "CVCache/CacheData.h"
#include "CVCommon/CVLog.h"

namespace {

struct Slot {
  const char* szName;
  uint32_t dwKind;
  ICache* pCache;
};

// Constant-initialised, so usable from the first to the last moment of the process.
std::recursive_mutex g_lock;
Slot g_dev = {CV_CACHE_NAME_DEV, CV_CACHE_KIND_DEV, nullptr};
Slot g_formatInfo = {CV_CACHE_NAME_FORMATINFO, CV_CACHE_KIND_FORMATINFO, nullptr};
Slot g_sessionKey = {CV_CACHE_NAME_SESSIONKEY, CV_CACHE_KIND_SESSIONKEY, nullptr};

ICache* Get(Slot& slot) {
  std::lock_guard<std::recursive_mutex> guard(g_lock);
  if (slot.pCache == nullptr) {
    // CreateCache takes a pointer to a writable kind; the copy keeps slot.dwKind unchanged for a
    // later attempt.
    uint32_t kind = slot.dwKind;
    slot.pCache = ICache::CreateCache(slot.szName, &kind);
    if (slot.pCache == nullptr) CVLOG_ERR("CCacheInstances: the cache %s cannot be opened.", slot.szName);
  }
  return slot.pCache;
}

ICache* Peek(Slot& slot) {
  std::lock_guard<std::recursive_mutex> guard(g_lock);
  return slot.pCache;
}

// The caller must hold g_lock. With the pointer cleared, a second release does nothing and a later
// getter makes a new object.
void ReleaseSlot(Slot& slot) {
  if (slot.pCache) slot.pCache->Release();
  slot.pCache = nullptr;
}

}  // namespace

ICache* CCacheInstances::GetDev() { return Get(g_dev); }
ICache* CCacheInstances::GetFormatInfo() { return Get(g_formatInfo); }
ICache* CCacheInstances::GetSessionKey() { return Get(g_sessionKey); }
ICache* CCacheInstances::PeekDev() { return Peek(g_dev); }
ICache* CCacheInstances::PeekFormatInfo() { return Peek(g_formatInfo); }
ICache* CCacheInstances::PeekSessionKey() { return Peek(g_sessionKey); }

void CCacheInstances::ReleaseAll() {
  std::lock_guard<std::recursive_mutex> guard(g_lock);
  ReleaseSlot(g_dev);
  ReleaseSlot(g_sessionKey);
  ReleaseSlot(g_formatInfo);
}

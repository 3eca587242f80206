#pragma once
// The process-wide holder of the session-key cache (g_pCacheSessionKey): made by the first
// session key, once, under a lock, and kept until the token layer detaches.
#include "CVCache/ICache.h"

// The cache, made on first use; null when it cannot be opened (a later call tries again).
ICache* GetSessionKeyCache();
// Releases the cache at detach; the keys and engines that use it must be gone by then.
void ReleaseSessionKeyCache();

#pragma once
// The process's objects of the shared record caches that the token layer uses: the device cache,
// the format-information cache and the session-key cache, each made on first need under a
// lock of its own and kept until the token layer's detach releases them. (The PIN
// cache belongs to the device layer, CDeviceLayer::GetCachePIN.)
#include "CVCache/ICache.h"

class CCacheInstances {
 public:
  // The cache, made on first need; null when it cannot be opened (tried again on the next call).
  static ICache* GetDev();
  static ICache* GetFormatInfo();
  static ICache* GetSessionKey();
  // The cache if the process has made it, else null.
  static ICache* PeekDev();
  static ICache* PeekFormatInfo();
  static ICache* PeekSessionKey();
  // Releases the device, session-key and format-information caches, in this order, and clears
  // their pointers.
  static void ReleaseAll();
};

#pragma once
// Process-wide table locks of the platform library, taken around fork(): a forked child must never
// start with a table lock held by a thread that does not exist in it (the tests and the logger fork
// from programs with several threads). Every registered lock is a leaf (no other registered lock is
// taken while holding it), so taking them all in registration order cannot deadlock. Internal.
#include <mutex>

namespace cvplatform {

// Registers a lock that lives for the rest of the process (at most 16).
void ProtectAcrossFork(std::mutex* lock);

}  // namespace cvplatform

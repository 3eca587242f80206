#pragma once
// The first step of every thread this module starts. The platform library keeps per-thread state
// (a thread's message queue, its last-refusal text) that is made on first use and whose clean-up
// is then registered under the loader's lock. An unload of this module holds that lock while its
// detach waits for the module's threads to end, so a thread that made such state for the first
// time then would wait for ever. Each thread therefore makes it while its starter waits for the
// thread's set-up, before the module can be unloaded: the message queue comes with the window of
// the monitor's thread, the rest is made here.
#include "CVPlatform/WinBase.h"

inline void MakeThreadPlatformState() { static_cast<void>(CVGetObjectRefusal()); }

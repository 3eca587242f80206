#pragma once
// The waits of the device transports (feature polls, mailbox rounds, retries of an open) go through
// one replaceable sleeper, so that tests run their long limits on a virtual clock. The default one
// is the system's Sleep.
#include "CVPlatform/CVPlatformApi.h"
#include "CVPlatform/WinTypes.h"

class ISleeper {
 public:
  virtual ~ISleeper() = default;
  virtual void SleepMs(DWORD dwMilliseconds) = 0;
};

// The sleeper in use.
CVPLATFORM_API ISleeper* CVGetSleeper();
// Puts a sleeper in place (null: the system's) and returns the one it replaced.
CVPLATFORM_API ISleeper* CVSetSleeper(ISleeper* pSleeper);

#pragma once
// The one provider object of the process.
#include "CVCSPImpl/CSPEntry/ICSPImpl.h"

// The existing object, or a new one made now; null when it cannot be made. Safe for concurrent
// callers: there is never more than one object.
ICSPImpl* CSPGetOrCreateInstance();

// Destroys the object if one exists and forgets it (process detach).
void DestroyCSPImpl();

// Destroys pImpl; when it is the process's object, a later CSPGetOrCreateInstance makes a new one.
void CSPReleaseInstance(ICSPImpl* pImpl);

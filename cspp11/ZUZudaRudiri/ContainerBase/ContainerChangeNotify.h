#pragma once
// Tells the other programs of the product that certificates or containers on a token changed: the
// registered window message "CLVN7E3C86A3_CVMSGTOOL_NOTIFY" broadcast to every top-level window
// with wParam 1 and lParam 0. Nothing in this module receives it; failures are ignored.
#include "CVPlatform/WinTypes.h"

constexpr const char CV_CHANGE_NOTIFY_MESSAGE[] = "CLVN7E3C86A3_CVMSGTOOL_NOTIFY";

void BroadcastContainerChange();

#pragma once
// What the window layer offers the other parts of the platform library (the broadcast receiver and
// the device notifications). Internal to the platform library.
#include <cstddef>
#include <string>

#include "CVPlatform/WinTypes.h"

namespace cvplatform {

// Queues the message for every live top-level window of this process.
void PostToTopLevelWindows(UINT uMsg, WPARAM wParam, LPARAM lParam);

// The number of live top-level windows of this process.
size_t TopLevelWindowCount();

// Called by the window layer, with no lock held, whenever the number of top-level windows may
// have gone from 0 to 1 or back: starts or stops this process's broadcast receiver.
void SyncBroadcastReceiver();

// Sends a registered message to the top-level windows of the user's other processes.
void BroadcastToOtherProcesses(UINT uMsg, WPARAM wParam, LPARAM lParam);

// The user's message folder, made on first use; false with the last error set when it cannot be
// made or is not the user's own.
bool MessageFolder(std::string& folder);

// What the socket names of the current name prefix begin with ("" without a prefix): a socket is
// "<this>w<pid>.sock".
std::string SocketNamePrefix();

}  // namespace cvplatform

#include "ZUZudaRudiri/ContainerBase/ContainerChangeNotify.h"

#include "CVCommon/CVLog.h"
#include "CVPlatform/WinBase.h"
#include "CVPlatform/WinUser.h"

void BroadcastContainerChange() {
  const UINT uMsg = RegisterWindowMessageA(CV_CHANGE_NOTIFY_MESSAGE);
  if (uMsg == 0) {
    CVLOG_WRN("BroadcastContainerChange: RegisterWindowMessageA failed. LastError:0x%08x", GetLastError());
    return;
  }
  // Other programs of the product listen; nobody answers, and a failure changes nothing here.
  PostMessageA(HWND_BROADCAST, uMsg, 1, 0);
}

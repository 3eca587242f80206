// Device-interface notifications: CD-ROM events through a scripted udev source, volumes through a
// mount table file that the test rewrites (watched with inotify).
#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <mutex>
#include <string>

#include "CVPlatform/Dbt.h"
#include "CVPlatform/WinBase.h"
#include "CVPlatform/WinUser.h"
#include "support/TestEnvironment.h"

namespace {

class FakeUdev : public cvplatform::IUdevSource {
 public:
  int Open() override {
    m_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    return m_fd;
  }
  bool Receive(cvplatform::UdevEvent& event) override {
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_events.empty()) {
      uint64_t n;
      if (read(m_fd, &n, sizeof(n)) < 0) {
      }
      return false;
    }
    event = m_events.front();
    m_events.pop_front();
    return true;
  }
  void Close() override {
    if (m_fd >= 0) close(m_fd);
    m_fd = -1;
  }
  void Inject(const char* action, bool cdrom) {
    std::lock_guard<std::mutex> guard(m_lock);
    cvplatform::UdevEvent event;
    event.action = action;
    event.devnode = "/dev/sr0";
    event.bCdrom = cdrom;
    m_events.push_back(event);
    const uint64_t one = 1;
    if (write(m_fd, &one, sizeof(one)) < 0) {
    }
  }

 private:
  std::mutex m_lock;
  std::deque<cvplatform::UdevEvent> m_events;
  int m_fd = -1;
};

HDEVNOTIFY Register(HWND hWnd, const GUID& guid, DWORD flags = DEVICE_NOTIFY_WINDOW_HANDLE) {
  DEV_BROADCAST_DEVICEINTERFACE_A filter{};
  filter.dbcc_size = sizeof(filter);
  filter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
  filter.dbcc_classguid = guid;
  return RegisterDeviceNotificationA(hWnd, &filter, flags);
}

class DeviceNotify : public ::testing::Test {
 protected:
  void SetUp() override {
    WNDCLASSA wc{};
    wc.lpfnWndProc = DefWindowProcA;
    wc.lpszClassName = "notified";
    ASSERT_NE(RegisterClassA(&wc), 0);
    cdrom = CreateWindowA("notified", "", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
    volume = CreateWindowA("notified", "", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
    ASSERT_TRUE(cdrom && volume);
    table = testsupport::RunFolder() + "/tmp/mountinfo";
    WriteTable({"/ ext4"});
    previous = cvplatform::SetUdevSource(&udev);
    cvplatform::SetMountTablePath(table.c_str());
  }
  void TearDown() override {
    DestroyWindow(cdrom);
    DestroyWindow(volume);
    UnregisterClassA("notified", nullptr);
    cvplatform::SetUdevSource(previous);
    cvplatform::SetMountTablePath(nullptr);
  }
  // A new table, written beside and renamed over the old one; each entry "<point> <type>".
  void WriteTable(const std::vector<std::string>& mounts) {
    const std::string temp = table + ".new";
    {
      std::ofstream out(temp);
      int id = 20;
      for (const std::string& m : mounts) {
        const size_t space = m.find(' ');
        out << id++ << " 1 8:1 / " << m.substr(0, space) << " rw,relatime shared:1 - " << m.substr(space + 1)
            << " /dev/sdz1 rw\n";
      }
    }
    ASSERT_EQ(std::rename(temp.c_str(), table.c_str()), 0);
  }
  // The wParam of the next WM_DEVICECHANGE of the window, or 0 after two seconds.
  static WPARAM Next(HWND hWnd) {
    SetTimer(hWnd, 99, 2000, nullptr);
    MSG msg;
    WPARAM got = 0;
    while (GetMessageA(&msg, hWnd, 0, 0) == 1) {
      if (msg.message == WM_TIMER && msg.wParam == 99) break;
      if (msg.message == WM_DEVICECHANGE) {
        got = msg.wParam;
        break;
      }
    }
    KillTimer(hWnd, 99);
    return got;
  }

  FakeUdev udev;
  cvplatform::IUdevSource* previous = nullptr;
  std::string table;
  HWND cdrom = nullptr;
  HWND volume = nullptr;
};

TEST_F(DeviceNotify, CdromEventsReachTheWindowsOfTheCdromClassOnly) {
  HDEVNOTIFY a = Register(cdrom, GUID_DEVINTERFACE_CDROM);
  HDEVNOTIFY b = Register(volume, GUID_DEVINTERFACE_VOLUME);
  ASSERT_TRUE(a && b);
  udev.Inject("add", false);    // a disk, not a CD-ROM
  udev.Inject("change", true);  // a medium change is no arrival
  udev.Inject("add", true);
  EXPECT_EQ(Next(cdrom), DBT_DEVICEARRIVAL);
  udev.Inject("remove", true);
  EXPECT_EQ(Next(cdrom), DBT_DEVICEREMOVECOMPLETE);
  EXPECT_EQ(Next(volume), 0u);
  EXPECT_TRUE(UnregisterDeviceNotification(a));
  EXPECT_FALSE(UnregisterDeviceNotification(a));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_TRUE(UnregisterDeviceNotification(b));
}

TEST_F(DeviceNotify, MountPointsThatComeAndGoAreVolumeArrivalsAndRemovals) {
  HDEVNOTIFY b = Register(volume, GUID_DEVINTERFACE_VOLUME);
  ASSERT_NE(b, nullptr);
  WriteTable({"/ ext4", "/run/user/9 tmpfs"});  // not a volume
  WriteTable({"/ ext4", "/run/user/9 tmpfs", "/media/TOKEN vfat"});
  EXPECT_EQ(Next(volume), DBT_DEVICEARRIVAL);
  EXPECT_EQ(Next(volume), 0u);
  WriteTable({"/ ext4"});
  EXPECT_EQ(Next(volume), DBT_DEVICEREMOVECOMPLETE);
  EXPECT_TRUE(UnregisterDeviceNotification(b));
}

TEST_F(DeviceNotify, RegistrationsThatCannotBeServedAreRefused) {
  const GUID hid = {0x4D1E55B2, 0xF16F, 0x11CF, {0x88, 0xCB, 0x00, 0x11, 0x11, 0x00, 0x00, 0x30}};
  EXPECT_EQ(Register(cdrom, hid), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
  EXPECT_EQ(Register(cdrom, GUID_DEVINTERFACE_CDROM, 1), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
  EXPECT_EQ(RegisterDeviceNotificationA(cdrom, nullptr, 0), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  HWND gone = CreateWindowA("notified", "", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
  DestroyWindow(gone);
  EXPECT_EQ(Register(gone, GUID_DEVINTERFACE_CDROM), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
}

}  // namespace

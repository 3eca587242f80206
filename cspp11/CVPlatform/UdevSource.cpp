// The libudev monitor of block devices behind the CD-ROM notifications.
#include <libudev.h>

#include <cstring>

#include "CVPlatform/DeviceSources.h"

namespace cvplatform {
namespace {

class CLibUdevSource : public IUdevSource {
 public:
  int Open() override {
    m_udev = udev_new();
    if (!m_udev) return -1;
    m_monitor = udev_monitor_new_from_netlink(m_udev, "udev");
    if (!m_monitor || udev_monitor_filter_add_match_subsystem_devtype(m_monitor, "block", nullptr) < 0 ||
        udev_monitor_enable_receiving(m_monitor) < 0) {
      Close();
      return -1;
    }
    return udev_monitor_get_fd(m_monitor);
  }

  bool Receive(UdevEvent& event) override {
    if (!m_monitor) return false;
    udev_device* device = udev_monitor_receive_device(m_monitor);
    if (!device) return false;
    const char* action = udev_device_get_action(device);
    const char* node = udev_device_get_devnode(device);
    const char* cdrom = udev_device_get_property_value(device, "ID_CDROM");
    event.action = action ? action : "";
    event.devnode = node ? node : "";
    event.bCdrom = cdrom != nullptr && std::strcmp(cdrom, "1") == 0;
    udev_device_unref(device);
    return true;
  }

  void Close() override {
    if (m_monitor) udev_monitor_unref(m_monitor);
    if (m_udev) udev_unref(m_udev);
    m_monitor = nullptr;
    m_udev = nullptr;
  }

 private:
  udev* m_udev = nullptr;
  udev_monitor* m_monitor = nullptr;
};

// Made when this library is loaded, before any module that uses it attaches, and so destroyed
// after their detach has stopped the device watcher, whichever way the process ends. (A static
// made on first use, by the watcher's first registration, would be destroyed at exit before the
// detach of a module that was loaded earlier, while the watcher still uses it.)
CLibUdevSource g_systemSource;

}  // namespace

IUdevSource* SystemUdevSource() { return &g_systemSource; }

}  // namespace cvplatform

// Device-interface notifications for windows (see Dbt.h): one watcher thread per process, running
// while at least one window is registered.
#include <fcntl.h>
#include <libudev.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "CVPlatform/Dbt.h"
#include "CVPlatform/WinBase.h"
#include "CVPlatform/WinUser.h"

namespace cvplatform {
namespace {

constexpr const char* kProcMountTable = "/proc/self/mountinfo";
constexpr int kMountPollMs = 2000;
constexpr size_t kMaxMountTable = 4u << 20;

enum class Interface { Cdrom, Volume };

// A bytewise comparison works because GUID has no padding: 4 + 2 + 2 + 8 = 16 bytes.
bool SameGuid(const GUID& a, const GUID& b) { return std::memcmp(&a, &b, sizeof(GUID)) == 0; }

// ---- libudev ---------------------------------------------------------------------------------------

class CLibUdevSource : public IUdevSource {
 public:
  int Open() override {
    m_udev = udev_new();
    if (!m_udev) return -1;
    // The "udev" group delivers events after the udev rules have run, so properties such as
    // ID_CDROM are already set; the "kernel" group would deliver them too early.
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
    // The strings belong to the device object, so they are copied before the unref; libudev may
    // return null for each of them.
    event.action = action ? action : "";
    event.devnode = node ? node : "";
    event.bCdrom = cdrom != nullptr && std::strcmp(cdrom, "1") == 0;
    udev_device_unref(device);
    return true;
  }

  // Also serves a half-finished Open, so each pointer is tested, then cleared to make a second
  // call do nothing.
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

CLibUdevSource g_libUdev;
std::atomic<IUdevSource*> g_udevSource{&g_libUdev};

std::mutex g_mountPathLock;
std::string g_mountPath = kProcMountTable;

std::string MountPath() {
  std::lock_guard<std::mutex> guard(g_mountPathLock);
  return g_mountPath;
}

// ---- The mount table ---------------------------------------------------------------------------------

bool IsPseudoFileSystem(const std::string& type) {
  static const std::set<std::string> kPseudo = {
      "proc",      "sysfs",       "devpts",     "devtmpfs", "tmpfs", "cgroup",     "cgroup2",  "mqueue",
      "debugfs",   "tracefs",     "securityfs", "pstore",   "bpf",   "autofs",     "configfs", "fusectl",
      "hugetlbfs", "binfmt_misc", "nsfs",       "overlay",  "ramfs", "rpc_pipefs", "efivarfs", "selinuxfs"};
  return kPseudo.count(type) != 0;
}

// The mount points of a mountinfo text: the fifth field of each line, with the file-system type
// after the " - " separator.
std::set<std::string> ParseMounts(const std::string& text) {
  std::set<std::string> mounts;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string id, parent, devno, root, point;
    if (!(fields >> id >> parent >> devno >> root >> point)) continue;
    const size_t sep = line.find(" - ");
    if (sep == std::string::npos) continue;
    std::istringstream tail(line.substr(sep + 3));
    std::string type;
    if (!(tail >> type) || IsPseudoFileSystem(type)) continue;
    mounts.insert(point);
  }
  return mounts;
}

// Reads a whole file from its start through an open descriptor (bounded).
bool ReadAll(int fd, std::string& text) {
  text.clear();
  // The watcher reads the same descriptor again after each change, so every read must rewind
  // first.
  if (lseek(fd, 0, SEEK_SET) < 0) return false;
  char buf[8192];
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    text.append(buf, static_cast<size_t>(n));
    if (text.size() > kMaxMountTable) return false;
  }
}

// With fd >= 0 the descriptor stays the caller's and path is not used; otherwise the file is
// opened and closed here. On failure mounts keeps its old content, which lets the caller go on
// with its last good table.
bool ReadMounts(const std::string& path, int fd, std::set<std::string>& mounts) {
  std::string text;
  bool ok;
  if (fd >= 0) {
    ok = ReadAll(fd, text);
  } else {
    const int own = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (own < 0) return false;
    ok = ReadAll(own, text);
    close(own);
  }
  if (ok) mounts = ParseMounts(text);
  return ok;
}

// ---- Registrations and the watcher -----------------------------------------------------------------

struct Registration {
  HWND hwnd;
  Interface iface;
};

// Lock order is lifeLock first, then lock. The table changes only with both held (apart from the
// fork child), so a thread that holds lifeLock may read regs without lock. The thread and wake
// descriptor exist exactly while regs has entries, once a register or unregister call has
// finished.
struct Watcher {
  std::mutex lifeLock;  // registering and unregistering, start and stop of the thread
  std::mutex lock;      // the table; the watcher thread takes it only to post
  std::map<uintptr_t, Registration> regs;
  uintptr_t next = 0x20010;
  std::thread thread;
  int wake = -1;
};

void WatcherChild();

Watcher& W() {
  static Watcher* watcher = [] {  // kept until the process ends
    auto* made = new Watcher();
    pthread_atfork(nullptr, nullptr, WatcherChild);
    return made;
  }();
  return *watcher;
}

// The child of a fork has no watcher thread and no window of another thread: it starts empty.
void WatcherChild() {
  Watcher& w = W();
  // Another thread of the parent may have held these mutexes at the fork and cannot release them
  // here, so new ones are built in place.
  new (&w.lifeLock) std::mutex();
  new (&w.lock) std::mutex();
  w.regs.clear();
  // Assigning to or destroying a joinable std::thread would call std::terminate, so the old object
  // is overwritten without being destroyed.
  new (&w.thread) std::thread();  // the parent's thread does not exist here
  // This closes only the child's copy of the descriptor; the parent's watcher is not woken.
  if (w.wake >= 0) close(w.wake);
  w.wake = -1;
}

// Copies the matching windows under the lock and posts after releasing it, so PostMessageA never
// runs with the table locked.
void PostTo(Interface iface, WPARAM event) {
  std::vector<HWND> targets;
  {
    Watcher& w = W();
    std::lock_guard<std::mutex> guard(w.lock);
    for (const auto& entry : w.regs)
      if (entry.second.iface == iface) targets.push_back(entry.second.hwnd);
  }
  for (HWND hwnd : targets) PostMessageA(hwnd, WM_DEVICECHANGE, event, 0);
}

// Posts one message per mount point that differs, arrivals first. From {/a, /b} to {/b, /c},
// volume windows get one arrival for /c and then one removal for /a; a different file system on an
// unchanged point posts nothing.
void PostMountChanges(const std::set<std::string>& before, const std::set<std::string>& after) {
  for (const std::string& point : after)
    if (before.count(point) == 0) PostTo(Interface::Volume, DBT_DEVICEARRIVAL);
  for (const std::string& point : before)
    if (after.count(point) == 0) PostTo(Interface::Volume, DBT_DEVICEREMOVECOMPLETE);
}

// What the watcher thread watches; opened before the first registration returns, so that no
// change after it is missed.
struct Watched {
  IUdevSource* udev = nullptr;
  int udevFd = -1;
  std::string path;
  int mountFd = -1;
  int notifyFd = -1;
  std::set<std::string> mounts;
};

void OpenWatched(Watched& w) {
  w.udev = g_udevSource.load();
  // A result of -1 is not an error for the caller: the watcher then runs without udev and reports
  // volumes only.
  w.udevFd = w.udev->Open();
  w.path = MountPath();
  if (w.path.compare(0, 6, "/proc/") == 0) {
    w.mountFd = open(w.path.c_str(), O_RDONLY | O_CLOEXEC);
  } else {
    w.notifyFd = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    // The folder is watched, not the file, so that a table replaced by a rename or created later
    // is still noticed. "/tmp/t/mounts" gives "/tmp/t", "/mounts" gives "/", and a bare "mounts"
    // gives ".".
    const size_t slash = w.path.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : (slash == 0 ? "/" : w.path.substr(0, slash));
    if (w.notifyFd >= 0 && inotify_add_watch(w.notifyFd, folder.c_str(),
                                             IN_CLOSE_WRITE | IN_MOVED_TO | IN_CREATE | IN_DELETE | IN_MODIFY) < 0) {
      close(w.notifyFd);
      w.notifyFd = -1;
    }
  }
  // The starting table is read after the descriptors are open; in the other order, a change
  // between the two steps would go unseen.
  ReadMounts(w.path, w.mountFd, w.mounts);
}

// The watcher thread's body. It owns the descriptors in w and closes them, and the udev source, on
// the way out; wake stays with StopWatcher.
void Watch(int wake, Watched w) {
  IUdevSource* udev = w.udev;
  const int udevFd = w.udevFd;
  const std::string path = w.path;
  const int mountFd = w.mountFd;
  const int notifyFd = w.notifyFd;
  std::set<std::string> mounts;
  mounts.swap(w.mounts);
  // Without a descriptor that signals table changes, poll times out every 2000 ms and the table is
  // read again; otherwise it waits without limit.
  const int timeout = (mountFd < 0 && notifyFd < 0) ? kMountPollMs : -1;
  for (;;) {
    pollfd fds[3];
    nfds_t n = 0;
    fds[n++] = {wake, POLLIN, 0};
    // Slot 0 is always the wake descriptor, so index 0 can mean "not watched". With udev present
    // the mount descriptor sits in slot 2, without it in slot 1.
    const nfds_t udevAt = udevFd >= 0 ? n : 0;
    if (udevFd >= 0) fds[n++] = {udevFd, POLLIN, 0};
    const nfds_t mountAt = (mountFd >= 0 || notifyFd >= 0) ? n : 0;
    if (mountFd >= 0)
      fds[n++] = {mountFd, POLLPRI, 0};
    else if (notifyFd >= 0)
      fds[n++] = {notifyFd, POLLIN, 0};
    const int ready = poll(fds, n, timeout);
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // The counter is not read back: one signal ends the thread, and it is tested first so that a
    // stop goes before pending events.
    if (fds[0].revents != 0) break;
    if (udevAt && fds[udevAt].revents != 0) {
      UdevEvent event;
      // Takes every waiting event, since one wake-up may stand for several. Actions other than
      // "add" and "remove", such as "change", post nothing.
      while (udev->Receive(event)) {
        if (!event.bCdrom) continue;
        if (event.action == "add")
          PostTo(Interface::Cdrom, DBT_DEVICEARRIVAL);
        else if (event.action == "remove")
          PostTo(Interface::Cdrom, DBT_DEVICEREMOVECOMPLETE);
      }
    }
    const bool mountEvent = mountAt && fds[mountAt].revents != 0;
    if (mountEvent && notifyFd >= 0) {
      char buf[4096];
      // Empties the inotify queue, or poll would return at once again. IN_NONBLOCK makes the last
      // read fail instead of blocking. The events' content is ignored: a change to another file in
      // the folder only causes a comparison that finds no difference.
      while (read(notifyFd, buf, sizeof(buf)) > 0) {
      }
    }
    if (mountEvent || ready == 0) {
      std::set<std::string> now;
      // When the table cannot be read, the old set stays as the basis, so a passing failure does
      // not post a removal for each volume.
      if (ReadMounts(path, mountFd, now)) {
        PostMountChanges(mounts, now);
        mounts.swap(now);
      }
    }
  }
  if (mountFd >= 0) close(mountFd);
  if (notifyFd >= 0) close(notifyFd);
  udev->Close();
}

// Needs lifeLock held. On success the thread owns the opened descriptors, because it gets a copy
// of watched; if std::thread throws, they are still this function's and are closed in the handler.
bool StartWatcher(Watcher& w) {
  w.wake = eventfd(0, EFD_CLOEXEC);
  if (w.wake < 0) return false;
  Watched watched;
  OpenWatched(watched);
  try {
    w.thread = std::thread(Watch, w.wake, watched);
  } catch (...) {
    if (watched.mountFd >= 0) close(watched.mountFd);
    if (watched.notifyFd >= 0) close(watched.notifyFd);
    watched.udev->Close();
    close(w.wake);
    w.wake = -1;
    return false;
  }
  return true;
}

// Needs lifeLock held but not lock: the thread may be waiting for lock in PostTo, and the join
// would then never end. wake is closed only after the join, while no poll can still be using it.
void StopWatcher(Watcher& w) {
  const uint64_t one = 1;
  if (write(w.wake, &one, sizeof(one)) < 0) {
  }
  if (w.thread.joinable()) w.thread.join();
  close(w.wake);
  w.wake = -1;
}

}  // namespace

// The source is not owned here, so it must outlive any watcher using it. OpenWatched loads the
// pointer once, so a new source takes effect at the next watcher start.
IUdevSource* SetUdevSource(IUdevSource* pSource) { return g_udevSource.exchange(pSource ? pSource : &g_libUdev); }

void SetMountTablePath(const char* szPath) {
  std::lock_guard<std::mutex> guard(g_mountPathLock);
  g_mountPath = szPath ? szPath : kProcMountTable;
}

}  // namespace cvplatform

using namespace cvplatform;

extern "C" {

HDEVNOTIFY RegisterDeviceNotificationA(HWND hRecipient, LPVOID NotificationFilter, DWORD Flags) {
  if (Flags != DEVICE_NOTIFY_WINDOW_HANDLE) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return nullptr;
  }
  const auto* filter = static_cast<const DEV_BROADCAST_DEVICEINTERFACE_A*>(NotificationFilter);
  // A larger dbcc_size is accepted, because the structure ends in a name of variable length.
  if (!filter || filter->dbcc_size < sizeof(DEV_BROADCAST_DEVICEINTERFACE_A) ||
      filter->dbcc_devicetype != DBT_DEVTYP_DEVICEINTERFACE) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  Interface iface;
  if (SameGuid(filter->dbcc_classguid, GUID_DEVINTERFACE_CDROM)) {
    iface = Interface::Cdrom;
  } else if (SameGuid(filter->dbcc_classguid, GUID_DEVINTERFACE_VOLUME)) {
    iface = Interface::Volume;
  } else {
    SetLastError(ERROR_NOT_SUPPORTED);
    return nullptr;
  }
  if (!IsWindow(hRecipient)) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return nullptr;
  }
  Watcher& w = W();
  std::lock_guard<std::mutex> life(w.lifeLock);
  // The first registration starts the thread before its entry is added. Any start failure, also of
  // eventfd, is reported as out of memory.
  if (w.regs.empty() && !StartWatcher(w)) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  try {
    std::lock_guard<std::mutex> guard(w.lock);
    // Handles are plain numbers and not addresses: 0x20010, then 0x20014 and so on. They are not
    // reused after unregistering.
    const uintptr_t value = w.next;
    w.next += 4;
    w.regs.emplace(value, Registration{hRecipient, iface});
    return reinterpret_cast<HDEVNOTIFY>(value);
  } catch (const std::bad_alloc&) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  }
  // Reached only when adding the entry failed; if no other window is registered, the thread just
  // started must stop again.
  if (w.regs.empty()) StopWatcher(w);
  return nullptr;
}

BOOL UnregisterDeviceNotification(HDEVNOTIFY Handle) {
  Watcher& w = W();
  std::lock_guard<std::mutex> life(w.lifeLock);
  bool last;
  {
    std::lock_guard<std::mutex> guard(w.lock);
    // A null handle or one already unregistered is not in the table and ends here.
    if (w.regs.erase(reinterpret_cast<uintptr_t>(Handle)) == 0) {
      SetLastError(ERROR_INVALID_HANDLE);
      return FALSE;
    }
    last = w.regs.empty();
  }
  // Done outside the inner block, so that lock is free while StopWatcher joins.
  if (last) StopWatcher(w);
  return TRUE;
}

}  // extern "C"

// Registered messages posted to HWND_BROADCAST reach the top-level windows of the user's other
// processes: every process with a top-level window binds a datagram socket "w<pid>.sock" in the
// user's message folder and posts what arrives there to its own top-level windows. A datagram is
// taken only when the kernel's credentials of its sender name the same user, and only for a
// registered message; the folder itself admits the user alone.
#include <dirent.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <thread>

#include "CVPlatform/MsgLoopInternal.h"
#include "CVPlatform/WinBase.h"
#include "CVPlatform/WinUser.h"

namespace cvplatform {
namespace {

constexpr uint32_t kMagic = 0x4D425643;  // "CVBM"

#pragma pack(push, 1)
struct Datagram {
  uint32_t magic;
  uint32_t message;
  uint64_t wParam;
  int64_t lParam;
};
#pragma pack(pop)
static_assert(sizeof(Datagram) == 24, "broadcast datagram layout");

// "<prefix>w<digits>.sock": a socket of a process of this name prefix.
bool IsPeerSocketName(const char* name, const std::string& prefix) {
  if (std::strncmp(name, prefix.c_str(), prefix.size()) != 0) return false;
  const char* p = name + prefix.size();
  if (*p++ != 'w') return false;
  const char* digits = p;
  while (*p >= '0' && *p <= '9') ++p;
  return p > digits && std::strcmp(p, ".sock") == 0;
}

bool SocketAddress(const std::string& path, sockaddr_un* addr) {
  std::memset(addr, 0, sizeof(*addr));
  addr->sun_family = AF_UNIX;
  if (path.size() >= sizeof(addr->sun_path)) return false;
  std::memcpy(addr->sun_path, path.c_str(), path.size() + 1);
  return true;
}

struct Receiver {
  std::mutex lock;  // guards the fields; never held by the receiving thread
  bool running = false;
  int sock = -1;
  int wake = -1;
  pid_t pid = 0;
  std::string path;
  std::thread thread;
};

void ReceiverChild();

Receiver& Recv() {
  static Receiver* receiver = [] {  // kept until the process ends
    auto* made = new Receiver();
    pthread_atfork(nullptr, nullptr, ReceiverChild);
    return made;
  }();
  return *receiver;
}

// The child of a fork has no receiving thread: it forgets the parent's socket (without removing
// its file, which the parent still uses) and binds its own with its next top-level window.
void ReceiverChild() {
  Receiver& r = Recv();
  new (&r.lock) std::mutex();
  if (r.sock >= 0) close(r.sock);
  if (r.wake >= 0) close(r.wake);
  r.sock = r.wake = -1;
  r.running = false;
  r.path.clear();
  new (&r.thread) std::thread();  // the parent's thread does not exist here
}

void Receive(int sock, int wake) {
  const uid_t self = geteuid();
  for (;;) {
    pollfd fds[2] = {{sock, POLLIN, 0}, {wake, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    if ((fds[0].revents & POLLIN) == 0) {
      if (fds[0].revents != 0) return;
      continue;
    }
    Datagram d{};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
    iovec iov{&d, sizeof(d)};
    msghdr mh{};
    mh.msg_iov = &iov;
    mh.msg_iovlen = 1;
    mh.msg_control = control;
    mh.msg_controllen = sizeof(control);
    const ssize_t n = recvmsg(sock, &mh, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
    if (n < 0) continue;
    if (n != static_cast<ssize_t>(sizeof(d)) || (mh.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) != 0) continue;
    bool fromUser = false;
    for (cmsghdr* c = CMSG_FIRSTHDR(&mh); c; c = CMSG_NXTHDR(&mh, c)) {
      if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS && c->cmsg_len >= CMSG_LEN(sizeof(ucred))) {
        ucred cred;
        std::memcpy(&cred, CMSG_DATA(c), sizeof(cred));
        fromUser = cred.uid == self;
      }
    }
    if (!fromUser || d.magic != kMagic || d.message < CV_FIRST_REGISTERED_MESSAGE ||
        d.message > CV_LAST_REGISTERED_MESSAGE)
      continue;
    PostToTopLevelWindows(d.message, static_cast<WPARAM>(d.wParam), static_cast<LPARAM>(d.lParam));
  }
}

bool Start(Receiver& r) {
  std::string folder;
  if (!MessageFolder(folder)) return false;
  const std::string path = folder + "/" + SocketNamePrefix() + "w" + std::to_string(getpid()) + ".sock";
  sockaddr_un addr;
  if (!SocketAddress(path, &addr)) return false;
  const int sock = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (sock < 0) return false;
  const int on = 1;
  setsockopt(sock, SOL_SOCKET, SO_PASSCRED, &on, sizeof(on));
  unlink(path.c_str());  // a file of an ended process that had this id
  if (bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || chmod(path.c_str(), 0600) != 0) {
    close(sock);
    return false;
  }
  const int wake = eventfd(0, EFD_CLOEXEC);
  if (wake < 0) {
    unlink(path.c_str());
    close(sock);
    return false;
  }
  try {
    r.thread = std::thread(Receive, sock, wake);
  } catch (...) {
    unlink(path.c_str());
    close(sock);
    close(wake);
    return false;
  }
  r.sock = sock;
  r.wake = wake;
  r.path = path;
  r.pid = getpid();
  r.running = true;
  return true;
}

void Stop(Receiver& r) {
  const uint64_t one = 1;
  if (write(r.wake, &one, sizeof(one)) < 0) {
  }
  if (r.thread.joinable()) r.thread.join();
  unlink(r.path.c_str());
  close(r.sock);
  close(r.wake);
  r.sock = r.wake = -1;
  r.path.clear();
  r.running = false;
}

// Removes this process's socket file when the process ends with a window still open.
struct SocketFileRemover {
  ~SocketFileRemover() {
    Receiver& r = Recv();
    std::lock_guard<std::mutex> guard(r.lock);
    if (r.running && r.pid == getpid() && !r.path.empty()) unlink(r.path.c_str());
  }
} g_socketFileRemover;

}  // namespace

void SyncBroadcastReceiver() {
  Receiver& r = Recv();
  std::lock_guard<std::mutex> guard(r.lock);
  const bool want = TopLevelWindowCount() > 0;
  if (want && !r.running)
    Start(r);  // without a receiver the windows still get this process's own broadcasts
  else if (!want && r.running)
    Stop(r);
}

void BroadcastToOtherProcesses(UINT uMsg, WPARAM wParam, LPARAM lParam) {
  std::string folder;
  if (!MessageFolder(folder)) return;
  DIR* dir = opendir(folder.c_str());
  if (!dir) return;
  const int sock = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (sock < 0) {
    closedir(dir);
    return;
  }
  const Datagram d{kMagic, uMsg, static_cast<uint64_t>(wParam), static_cast<int64_t>(lParam)};
  const std::string prefix = SocketNamePrefix();
  const std::string own = prefix + "w" + std::to_string(getpid()) + ".sock";
  while (dirent* e = readdir(dir)) {
    if (!IsPeerSocketName(e->d_name, prefix) || own == e->d_name) continue;
    const char* name = e->d_name;
    const std::string path = folder + "/" + name;
    sockaddr_un addr;
    if (!SocketAddress(path, &addr)) continue;
    if (sendto(sock, &d, sizeof(d), MSG_DONTWAIT | MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) <
            0 &&
        errno == ECONNREFUSED) {
      // Nobody receives there any more: the process ended without removing its socket.
      struct stat st;
      if (lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) unlink(path.c_str());
    }
  }
  close(sock);
  closedir(dir);
}

}  // namespace cvplatform

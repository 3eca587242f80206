#include "CVPlatform/CSharedSection.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <set>

#include "CVPlatform/ForkSafeLock.h"

namespace cvplatform {

void ReopenSectionsInChild();

namespace {

struct SectionTable {
  std::mutex lock;
  std::set<CSharedSection*> live;
};

void AfterForkInChild() { ReopenSectionsInChild(); }

SectionTable& Sections() {
  static SectionTable* table = [] {
    auto* made = new SectionTable();
    ProtectAcrossFork(&made->lock);
    pthread_atfork(nullptr, nullptr, AfterForkInChild);
    return made;
  }();
  return *table;
}

int Flock(int fd, int operation) {
  while (flock(fd, operation) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

}  // namespace

// A forked child shares its parent's open files, and with them their locks: it opens each object
// again, so that its own share is told apart from the parent's.
void ReopenSectionsInChild() {
  SectionTable& t = Sections();  // the child has one thread; the table was consistent at fork
  for (CSharedSection* s : t.live) {
    if (s->m_objectName.empty()) continue;
    std::string self = "/proc/self/fd/" + std::to_string(s->m_fd);
    int fd = open(self.c_str(), (s->m_writable ? O_RDWR : O_RDONLY) | O_CLOEXEC);
    if (fd < 0 || Flock(fd, LOCK_SH) != 0 || dup3(fd, s->m_fd, O_CLOEXEC) < 0) {
      s->m_mayRemove = false;  // cannot tell: leave the name to the other processes
    }
    if (fd >= 0) close(fd);
  }
}

bool CSharedSection::Share(int fd, bool& removed, int& err) {
  removed = false;
  err = Flock(fd, LOCK_SH);
  if (err != 0) return false;
  struct stat st;
  if (fstat(fd, &st) != 0) {
    err = errno;
    return false;
  }
  removed = st.st_nlink == 0;
  return !removed;
}

int CSharedSection::ShareNew(int fd) { return Flock(fd, LOCK_SH); }

bool CSharedSection::RemoveIfUnused(int fd, const std::string& objectName) {
  if (Flock(fd, LOCK_EX | LOCK_NB) != 0) return false;  // held by some process
  bool removed = false;
  // Remove the name only while it still names this object, not a newer one.
  int current = shm_open(objectName.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC, 0);
  if (current >= 0) {
    struct stat mine, named;
    if (fstat(fd, &mine) == 0 && fstat(current, &named) == 0 && mine.st_dev == named.st_dev &&
        mine.st_ino == named.st_ino)
      removed = shm_unlink(objectName.c_str()) == 0;
    close(current);
  }
  Flock(fd, LOCK_UN);
  return removed;
}

CSharedSection::CSharedSection(int fd, std::string objectName, bool writable)
    : m_fd(fd), m_objectName(std::move(objectName)), m_writable(writable) {
  SectionTable& t = Sections();
  std::lock_guard<std::mutex> guard(t.lock);
  t.live.insert(this);
}

CSharedSection::~CSharedSection() {
  {
    SectionTable& t = Sections();
    std::lock_guard<std::mutex> guard(t.lock);
    t.live.erase(this);
  }
  // Nobody else holding a share, the name goes with this last one.
  if (!m_objectName.empty() && m_mayRemove) RemoveIfUnused(m_fd, m_objectName);
  close(m_fd);
}

}  // namespace cvplatform

#pragma once
// The life of a named file mapping across processes, when the setting "SharedMappingLifetime" is
// nonzero (otherwise a mapping stays until its name is removed). As on the system, a mapping
// exists while any process holds a handle or a view of it; the next process to create it after
// that is its creator and sees zeros. Every handle of every process holds a shared flock on the
// object through its own open file; the last one to go finds that it can take the lock
// exclusively and removes the name. An opener that took its shared lock on an object removed
// meanwhile (no link left) starts again. A process that dies loses its locks with its files, so a
// crash ends its share too; the name it leaves behind is removed by the next process that finds
// it unheld. A creator shares a new object before it sizes it, so an unheld object without a size
// is one being made: an opener joins it and waits for the size, and takes its creator for dead
// only when the wait ends in vain. (Objects made by this library share and size before their name
// appears; the unsized state is met in objects of the older protocol.)
// Internal to the platform library.
#include <string>

namespace cvplatform {

class CSharedSection {
 public:
  // Takes over fd (open on the object of objectName, or on an unnamed memfd when objectName is
  // empty), which the shared lock is already held through for a named object.
  CSharedSection(int fd, std::string objectName, bool writable);
  ~CSharedSection();
  CSharedSection(const CSharedSection&) = delete;
  CSharedSection& operator=(const CSharedSection&) = delete;

  int Fd() const { return m_fd; }
  bool Writable() const { return m_writable; }

  // Takes the shared lock on fd; false (fd still open) when the object lost its name meanwhile, or
  // on a lock error (err set).
  static bool Share(int fd, bool& removed, int& err);

  // Takes the shared lock on a new object before its name appears: 0 or the errno.
  static int ShareNew(int fd);

  // Removes the name of an object (fd open on it, without a share) that no process holds: one left
  // behind by a process that died with the last handle. True when it was removed.
  static bool RemoveIfUnused(int fd, const std::string& objectName);

 private:
  friend void ReopenSectionsInChild();

  int m_fd;
  std::string m_objectName;
  bool m_writable;
  bool m_mayRemove = true;  // false once this process cannot tell its share from its parent's
};

}  // namespace cvplatform

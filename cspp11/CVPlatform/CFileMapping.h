#pragma once
// A file mapping of shared memory: a POSIX shared-memory object when named, a memfd when unnamed.
// Internal to the platform library; reached through CreateFileMappingA, OpenFileMappingA,
// MapViewOfFile, UnmapViewOfFile and CloseHandle. Views stay valid after their handle is closed.
#include <cstdint>
#include <memory>

#include "CVPlatform/CHandleObject.h"

namespace cvplatform {

class CFileMapping : public CHandleObject {
 public:
  CFileMapping(int fd, bool writable) : m_fd(fd), m_writable(writable) {}
  ~CFileMapping() override;
  CFileMapping(const CFileMapping&) = delete;
  CFileMapping& operator=(const CFileMapping&) = delete;

  Kind GetKind() const override { return Kind::Mapping; }
  DWORD Wait(DWORD) override;
  int GetBackingFd() const override { return m_fd; }

  // A view of [offset, offset + bytes) (bytes 0: to the end), or null with the last error set.
  void* MapView(DWORD dwDesiredAccess, uint64_t offset, size_t bytes);

  // Creates (or opens, when it exists) the mapping of a name with the size of a new one.
  static std::shared_ptr<CFileMapping> Create(const char* name, bool writable, uint64_t size, bool& created);
  static std::shared_ptr<CFileMapping> Open(const char* name, bool writable);

 private:
  int m_fd;
  bool m_writable;
};

// Removes a view made by MapView; false when the address is not the start of a view.
bool UnmapView(const void* address);

}  // namespace cvplatform

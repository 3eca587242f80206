#pragma once
// A file mapping of shared memory: a POSIX shared-memory object when named, a memfd when unnamed.
// Internal to the platform library; reached through CreateFileMappingA, OpenFileMappingA,
// MapViewOfFile, UnmapViewOfFile and CloseHandle. Views stay valid after their handle is closed,
// and keep the mapping alive (CSharedSection).
#include <cstdint>
#include <memory>

#include "CVPlatform/CHandleObject.h"
#include "CVPlatform/CSharedSection.h"

namespace cvplatform {

class CFileMapping : public CHandleObject {
 public:
  explicit CFileMapping(std::shared_ptr<CSharedSection> section) : m_section(std::move(section)) {}

  Kind GetKind() const override { return Kind::Mapping; }
  DWORD Wait(DWORD) override;
  int GetBackingFd() const override { return m_section->Fd(); }

  // A view of [offset, offset + bytes) (bytes 0: to the end), or null with the last error set.
  void* MapView(DWORD dwDesiredAccess, uint64_t offset, size_t bytes);

  // Creates (or opens, when it exists) the mapping of a name with the size of a new one.
  static std::shared_ptr<CFileMapping> Create(const char* name, bool writable, uint64_t size, bool& created);
  static std::shared_ptr<CFileMapping> Open(const char* name, bool writable);

 private:
  std::shared_ptr<CSharedSection> m_section;
};

// Removes a view made by MapView; false when the address is not the start of a view.
bool UnmapView(const void* address);

}  // namespace cvplatform

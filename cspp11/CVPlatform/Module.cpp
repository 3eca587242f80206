// Module paths and dynamic loading over the dynamic linker. A module handle is the dynamic linker's
// handle of the object (its link map); every handle given in is checked against the list of
// loaded objects before it is used.
#include <dlfcn.h>
#include <limits.h>
#include <link.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "CVPlatform/WinBase.h"

namespace {

// The link map of a loaded object whose handle is h, or null.
struct link_map* FindLoaded(HMODULE h) {
  if (!h) return nullptr;
  void* self = dlopen(nullptr, RTLD_LAZY | RTLD_NOLOAD);
  struct link_map* map = nullptr;
  if (!self || dlinfo(self, RTLD_DI_LINKMAP, &map) != 0) return nullptr;
  while (map && map->l_prev) map = map->l_prev;
  for (; map; map = map->l_next) {
    if (reinterpret_cast<void*>(map) == reinterpret_cast<void*>(h)) return map;
  }
  return nullptr;
}

std::string ProgramPath() {
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

std::string ObjectPath(const struct link_map* map) {
  if (!map->l_name || !*map->l_name) return ProgramPath();  // the program itself
  char resolved[PATH_MAX];
  if (realpath(map->l_name, resolved)) return resolved;
  return map->l_name;  // not a file (the vDSO)
}

bool EndsWithNoCase(const std::string& s, const char* suffix) {
  size_t n = std::strlen(suffix);
  return s.size() >= n && strncasecmp(s.c_str() + s.size() - n, suffix, n) == 0;
}

// "DIR\NAME.dll" or "DIR/NAME.dll" -> "DIR/libNAME.so"; a name without an extension is a ".dll";
// ".so" and other names are taken as they are (with '/' for '\').
std::string SharedObjectFor(const char* fileName) {
  std::string path(fileName);
  for (char& c : path) {
    if (c == '\\') c = '/';
  }
  size_t slash = path.rfind('/');
  std::string folder = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
  std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  if (base.find('.') == std::string::npos) base += ".dll";
  if (!EndsWithNoCase(base, ".dll")) return folder + base;
  return folder + "lib" + base.substr(0, base.size() - 4) + ".so";
}

}  // namespace

extern "C" {

DWORD GetModuleFileNameA(HMODULE hModule, LPSTR lpFilename, DWORD nSize) {
  std::string path;
  if (!hModule) {
    path = ProgramPath();
  } else {
    struct link_map* map = FindLoaded(hModule);
    if (!map) {
      SetLastError(ERROR_MOD_NOT_FOUND);
      return 0;
    }
    path = ObjectPath(map);
  }
  if (path.empty()) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return 0;
  }
  if (!lpFilename || nSize == 0) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  if (path.size() >= nSize) {
    // Cut to the buffer and terminated, as the system does; the full size is not reported.
    std::memcpy(lpFilename, path.data(), nSize - 1);
    lpFilename[nSize - 1] = '\0';
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return nSize;
  }
  std::memcpy(lpFilename, path.c_str(), path.size() + 1);
  SetLastError(ERROR_SUCCESS);
  return static_cast<DWORD>(path.size());
}

HMODULE CVGetModuleOfAddress(const void* address) {
  Dl_info info;
  struct link_map* map = nullptr;
  if (!address || !dladdr1(address, &info, reinterpret_cast<void**>(&map), RTLD_DL_LINKMAP) || !map) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  return reinterpret_cast<HMODULE>(map);
}

HMODULE LoadLibraryExA(LPCSTR lpLibFileName, HANDLE, DWORD) {
  if (!lpLibFileName || !*lpLibFileName) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  std::string path = SharedObjectFor(lpLibFileName);
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    // A file that is there but does not load is not a module; anything else was not found.
    bool present = path.find('/') != std::string::npos && access(path.c_str(), F_OK) == 0;
    SetLastError(present ? ERROR_BAD_EXE_FORMAT : ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  return reinterpret_cast<HMODULE>(handle);
}

HMODULE LoadLibraryA(LPCSTR lpLibFileName) { return LoadLibraryExA(lpLibFileName, nullptr, 0); }

FARPROC GetProcAddress(HMODULE hModule, LPCSTR lpProcName) {
  if (!FindLoaded(hModule)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  if (reinterpret_cast<uintptr_t>(lpProcName) < 0x10000) {  // an ordinal, or null: not offered here
    SetLastError(ERROR_PROC_NOT_FOUND);
    return nullptr;
  }
  dlerror();
  void* symbol = dlsym(reinterpret_cast<void*>(hModule), lpProcName);
  if (!symbol) {
    SetLastError(ERROR_PROC_NOT_FOUND);
    return nullptr;
  }
  return reinterpret_cast<FARPROC>(symbol);
}

BOOL FreeLibrary(HMODULE hLibModule) {
  if (!FindLoaded(hLibModule)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (dlclose(reinterpret_cast<void*>(hLibModule)) != 0) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  return TRUE;
}

}  // extern "C"

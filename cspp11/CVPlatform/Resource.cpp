// Resources registered by their modules: one table for the process, looked up by module, type and
// name as FindResourceA does on Windows.
#include "CVPlatform/Resource.h"

#include <dlfcn.h>
#include <link.h>
#include <strings.h>

#include <list>
#include <mutex>
#include <string>

#include "CVPlatform/ForkSafeLock.h"
#include "CVPlatform/WinBase.h"

struct CVResInfo_ {
  HMODULE module;
  bool typeIsId;
  uintptr_t typeId;
  std::string typeName;
  bool nameIsId;
  uintptr_t nameId;
  std::string nameText;
  const void* data;
  DWORD size;
};

namespace {

struct ResourceTable {
  std::mutex lock;
  std::list<CVResInfo_> entries;  // a list: handed-out HRSRC pointers stay valid while registered
};

ResourceTable& Table() {
  static ResourceTable* table = [] {  // lives until the last module's exit handlers
    auto* made = new ResourceTable();
    // A child forked while another thread looks a resource up gets the table's lock free.
    cvplatform::ProtectAcrossFork(&made->lock);
    return made;
  }();
  return *table;
}

bool SameKey(bool isId, uintptr_t id, const std::string& text, LPCSTR key) {
  if (IS_INTRESOURCE(key)) return isId && id == reinterpret_cast<uintptr_t>(key);
  return !isId && strcasecmp(text.c_str(), key) == 0;
}

HMODULE ProgramModule() {
  void* self = dlopen(nullptr, RTLD_LAZY | RTLD_NOLOAD);
  struct link_map* map = nullptr;
  if (!self || dlinfo(self, RTLD_DI_LINKMAP, &map) != 0) return nullptr;
  while (map && map->l_prev) map = map->l_prev;
  return reinterpret_cast<HMODULE>(map);
}

}  // namespace

BOOL CVRegisterResource(const void* addressInModule, LPCSTR lpType, LPCSTR lpName, const void* pData, DWORD cbData) {
  if (!lpType || !lpName || (!pData && cbData)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  HMODULE module = CVGetModuleOfAddress(addressInModule);
  if (!module) return FALSE;
  CVResInfo_ entry;
  entry.module = module;
  entry.typeIsId = IS_INTRESOURCE(lpType);
  entry.typeId = entry.typeIsId ? reinterpret_cast<uintptr_t>(lpType) : 0;
  if (!entry.typeIsId) entry.typeName = lpType;
  entry.nameIsId = IS_INTRESOURCE(lpName);
  entry.nameId = entry.nameIsId ? reinterpret_cast<uintptr_t>(lpName) : 0;
  if (!entry.nameIsId) entry.nameText = lpName;
  entry.data = pData;
  entry.size = cbData;
  ResourceTable& t = Table();
  std::lock_guard<std::mutex> guard(t.lock);
  for (auto it = t.entries.begin(); it != t.entries.end(); ++it) {
    if (it->module == module && SameKey(it->typeIsId, it->typeId, it->typeName, lpType) &&
        SameKey(it->nameIsId, it->nameId, it->nameText, lpName)) {
      it->data = pData;
      it->size = cbData;
      return TRUE;
    }
  }
  t.entries.push_back(std::move(entry));
  return TRUE;
}

void CVUnregisterResources(const void* addressInModule) {
  HMODULE module = CVGetModuleOfAddress(addressInModule);
  if (!module) return;
  ResourceTable& t = Table();
  std::lock_guard<std::mutex> guard(t.lock);
  t.entries.remove_if([module](const CVResInfo_& e) { return e.module == module; });
}

HRSRC FindResourceA(HMODULE hModule, LPCSTR lpName, LPCSTR lpType) {
  if (!lpName || !lpType) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  HMODULE module = hModule ? hModule : ProgramModule();
  ResourceTable& t = Table();
  std::lock_guard<std::mutex> guard(t.lock);
  bool typeSeen = false;
  for (CVResInfo_& e : t.entries) {
    if (e.module != module || !SameKey(e.typeIsId, e.typeId, e.typeName, lpType)) continue;
    typeSeen = true;
    if (SameKey(e.nameIsId, e.nameId, e.nameText, lpName)) return &e;
  }
  SetLastError(typeSeen ? ERROR_RESOURCE_NAME_NOT_FOUND : ERROR_RESOURCE_TYPE_NOT_FOUND);
  return nullptr;
}

namespace {

// The entry behind a handle, if it is still registered for the module.
const CVResInfo_* Registered(HMODULE hModule, HRSRC hResInfo) {
  if (!hResInfo) return nullptr;
  HMODULE module = hModule ? hModule : ProgramModule();
  ResourceTable& t = Table();
  std::lock_guard<std::mutex> guard(t.lock);
  for (const CVResInfo_& e : t.entries)
    if (&e == hResInfo && e.module == module) return &e;
  return nullptr;
}

}  // namespace

HGLOBAL LoadResource(HMODULE hModule, HRSRC hResInfo) {
  const CVResInfo_* e = Registered(hModule, hResInfo);
  if (!e) {
    SetLastError(ERROR_RESOURCE_DATA_NOT_FOUND);
    return nullptr;
  }
  // A resource of size 0 still loads; its data pointer may then be null, so hand out the entry.
  return const_cast<void*>(e->data ? e->data : static_cast<const void*>(e));
}

DWORD SizeofResource(HMODULE hModule, HRSRC hResInfo) {
  const CVResInfo_* e = Registered(hModule, hResInfo);
  if (!e) {
    SetLastError(ERROR_RESOURCE_DATA_NOT_FOUND);
    return 0;
  }
  return e->size;
}

LPVOID LockResource(HGLOBAL hResData) { return hResData; }

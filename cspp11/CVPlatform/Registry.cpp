// The registry calls over the hive files of CRegistryStore. Every call reads the current file, so
// that a value written by another process is seen at once; changes are made under the hive's lock.
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "CVPlatform/CRegistryStore.h"
#include "CVPlatform/ForkSafeLock.h"
#include "CVPlatform/WinBase.h"

namespace cvplatform {
namespace {

// Callers may ask for generic rights, but the calls below test only specific KEY_ bits, so
// EffectiveAccess has to translate these first.
constexpr REGSAM kGenericRead = 0x80000000u, kGenericWrite = 0x40000000u, kGenericAll = 0x10000000u;
constexpr REGSAM kMaximumAllowed = 0x02000000u;
// Key handles take values of their own, apart from the kernel-object handles, so that a key given
// to CloseHandle (or a kernel handle to RegCloseKey) is refused rather than closing something else.
constexpr uintptr_t kFirstKey = 0x40000000u;

// What a handle stands for: a hive name and a path from the hive's root, never a pointer into a
// loaded hive, because each call loads its own copy. A key can therefore vanish while handles to
// it stay open; FindKey reports that on the next use. The default access is what the predefined
// handles get.
struct OpenKey {
  const char* hive = nullptr;
  std::vector<std::string> path;
  REGSAM access = KEY_ALL_ACCESS;
};

// The lock guards both the map and the counter. It is held only for table work, not while a hive
// file is read or changed.
struct KeyTable {
  std::mutex lock;
  std::map<uintptr_t, OpenKey> keys;
  uintptr_t next = kFirstKey;
};

// Built once on first use and never deleted, so calls made while the process exits still find a
// live table and lock.
KeyTable& Keys() {
  static KeyTable* table = [] {
    auto* made = new KeyTable();
    ProtectAcrossFork(&made->lock);
    return made;
  }();
  return *table;
}

// Either of the first two bits grants everything. A generic read or write adds its KEY_ rights and
// leaves the generic bit set, which does no harm since no check looks at it. A request of 0 stays
// 0: the key opens, but querying or setting values through it is denied.
REGSAM EffectiveAccess(REGSAM sam) {
  if (sam & (kGenericAll | kMaximumAllowed)) return KEY_ALL_ACCESS;
  if (sam & kGenericRead) sam |= KEY_READ;
  if (sam & kGenericWrite) sam |= KEY_WRITE;
  return sam;
}

// Predefined handles are tried first and give an empty path, the hive's root, with full access.
// Other handles are copied out of the table, so the caller can work without the lock even if
// another thread closes the handle meanwhile.
DWORD Resolve(HKEY hKey, OpenKey& out) {
  if (const char* hive = CRegistryStore::HiveName(hKey)) {
    out = OpenKey();
    out.hive = hive;
    return ERROR_SUCCESS;
  }
  KeyTable& t = Keys();
  std::lock_guard<std::mutex> guard(t.lock);
  auto it = t.keys.find(reinterpret_cast<uintptr_t>(hKey));
  if (it == t.keys.end()) return ERROR_INVALID_HANDLE;
  out = it->second;
  return ERROR_SUCCESS;
}

// Values run 0x40000000, 0x40000004 and so on up to 0x7FFFFFFC, then start again. After a wrap the
// loop steps over values still open, so a long-lived handle is never given out twice.
HKEY Register(OpenKey key) {
  KeyTable& t = Keys();
  std::lock_guard<std::mutex> guard(t.lock);
  uintptr_t value;
  do {
    value = t.next;
    t.next += 4;
    if (t.next >= 0x80000000u) t.next = kFirstKey;  // stay below the predefined keys
  } while (t.keys.count(value) != 0);
  t.keys.emplace(value, std::move(key));
  return reinterpret_cast<HKEY>(value);
}

// The base key joined with a subkey path; ERROR_BAD_PATHNAME for a malformed path.
DWORD Join(const OpenKey& base, LPCSTR lpSubKey, OpenKey& out) {
  std::vector<std::string> more;
  // A null subkey leaves the list empty, so the result is the base key itself.
  if (lpSubKey && !CRegistryHive::SplitPath(lpSubKey, more)) return ERROR_BAD_PATHNAME;
  out = base;
  out.path.insert(out.path.end(), more.begin(), more.end());
  // The limit applies to the joined path, so a short subkey can still fail beneath a deep base.
  if (out.path.size() > CRegistryHive::kMaxDepth) return ERROR_BAD_PATHNAME;
  return ERROR_SUCCESS;
}

// The key a handle stands for in a loaded hive; ERROR_KEY_DELETED when it was deleted meanwhile.
DWORD FindKey(CRegistryHive& hive, const OpenKey& key, CRegistryKey*& out) {
  out = hive.Root().Find(key.path);
  return out ? ERROR_SUCCESS : ERROR_KEY_DELETED;
}

LSTATUS Status(DWORD err) { return static_cast<LSTATUS>(err); }

// An empty name passes: it is how the calls below address a key's unnamed value.
bool ValidValueName(const std::string& name) {
  if (name.size() > CRegistryHive::kMaxValueNameLength) return false;
  return name.find_first_of("\r\n") == std::string::npos;
}

}  // namespace
}  // namespace cvplatform

using cvplatform::CRegistryHive;
using cvplatform::CRegistryKey;
using cvplatform::CRegistryStore;
using cvplatform::CRegistryValue;
using cvplatform::OpenKey;

extern "C" {

// The handle is registered only after the key was found in a fresh load, and *phkResult is written
// only on success. The new handle's rights come from samDesired alone, not from those of the base
// handle.
LSTATUS RegOpenKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD, REGSAM samDesired, PHKEY phkResult) {
  if (!phkResult) return ERROR_INVALID_PARAMETER;
  try {
    OpenKey base, key;
    DWORD err = cvplatform::Resolve(hKey, base);
    if (err == ERROR_SUCCESS) err = cvplatform::Join(base, lpSubKey, key);
    if (err != ERROR_SUCCESS) return cvplatform::Status(err);
    CRegistryHive hive(key.hive);
    err = CRegistryStore::Load(key.hive, hive);
    if (err != ERROR_SUCCESS) return cvplatform::Status(err);
    if (!hive.Root().Find(key.path)) return ERROR_FILE_NOT_FOUND;
    key.access = cvplatform::EffectiveAccess(samDesired);
    *phkResult = cvplatform::Register(std::move(key));
    return ERROR_SUCCESS;
  } catch (const std::bad_alloc&) {
    return ERROR_NOT_ENOUGH_MEMORY;
  }
}

LSTATUS RegCreateKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD, LPSTR, DWORD, REGSAM samDesired, LPSECURITY_ATTRIBUTES,
                        PHKEY phkResult, LPDWORD lpdwDisposition) {
  if (!phkResult || !lpSubKey) return ERROR_INVALID_PARAMETER;
  try {
    OpenKey base, key;
    DWORD err = cvplatform::Resolve(hKey, base);
    if (err == ERROR_SUCCESS) err = cvplatform::Join(base, lpSubKey, key);
    if (err != ERROR_SUCCESS) return cvplatform::Status(err);
    bool created = false;
    // Lookup and creation share one Update, so no other process can add or delete the key between
    // them.
    err = CRegistryStore::Update(key.hive, [&](CRegistryHive& hive, bool& modified) -> DWORD {
      // The new path starts at the hive's root, so without this check a key would be requested
      // beneath a base that is already deleted.
      if (!hive.Root().Find(base.path)) return ERROR_KEY_DELETED;
      CRegistryKey* existing = hive.Root().Find(key.path);
      // Opening an existing key needs no create right and leaves modified false; created stays
      // false too, which yields REG_OPENED_EXISTING_KEY below.
      if (existing) return ERROR_SUCCESS;
      if (!(base.access & KEY_CREATE_SUB_KEY)) return ERROR_ACCESS_DENIED;
      hive.Root().Create(key.path, created);
      modified = true;
      return ERROR_SUCCESS;
    });
    if (err != ERROR_SUCCESS) return cvplatform::Status(err);
    key.access = cvplatform::EffectiveAccess(samDesired);
    *phkResult = cvplatform::Register(std::move(key));
    if (lpdwDisposition) *lpdwDisposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
    return ERROR_SUCCESS;
  } catch (const std::bad_alloc&) {
    return ERROR_NOT_ENOUGH_MEMORY;
  }
}

LSTATUS RegQueryValueExA(HKEY hKey, LPCSTR lpValueName, LPDWORD lpReserved, LPDWORD lpType, LPBYTE lpData,
                         LPDWORD lpcbData) {
  if (lpReserved || (lpData && !lpcbData)) return ERROR_INVALID_PARAMETER;
  try {
    OpenKey key;
    DWORD err = cvplatform::Resolve(hKey, key);
    if (err != ERROR_SUCCESS) return cvplatform::Status(err);
    if (!(key.access & KEY_QUERY_VALUE)) return ERROR_ACCESS_DENIED;
    CRegistryHive hive(key.hive);
    err = CRegistryStore::Load(key.hive, hive);
    CRegistryKey* found = nullptr;
    if (err == ERROR_SUCCESS) err = cvplatform::FindKey(hive, key, found);
    if (err != ERROR_SUCCESS) return cvplatform::Status(err);
    const CRegistryValue* value = found->FindValue(lpValueName ? lpValueName : "");
    if (!value) return ERROR_FILE_NOT_FOUND;
    DWORD size = static_cast<DWORD>(value->data.size());  // bounded by the hive's value limit
    if (lpType) *lpType = value->type;
    // Without a buffer this is a size query, and it succeeds even if lpcbData is null as well.
    if (!lpData) {
      if (lpcbData) *lpcbData = size;
      return ERROR_SUCCESS;
    }
    // For a 10-byte value and a 4-byte buffer, the caller gets 10 in *lpcbData and
    // ERROR_MORE_DATA; the type has already been written. The value may grow before the retry, so
    // callers should be ready to repeat it.
    if (*lpcbData < size) {
      *lpcbData = size;
      return ERROR_MORE_DATA;  // the caller's buffer is left as it was
    }
    if (size) std::memcpy(lpData, value->data.data(), size);
    *lpcbData = size;
    return ERROR_SUCCESS;
  } catch (const std::bad_alloc&) {
    return ERROR_NOT_ENOUGH_MEMORY;
  }
}

LSTATUS RegSetValueExA(HKEY hKey, LPCSTR lpValueName, DWORD, DWORD dwType, const BYTE* lpData, DWORD cbData) {
  if ((!lpData && cbData) || cbData > CRegistryHive::kMaxValueSize) return ERROR_INVALID_PARAMETER;
  try {
    std::string name = lpValueName ? lpValueName : "";
    if (!cvplatform::ValidValueName(name)) return ERROR_INVALID_PARAMETER;
    OpenKey key;
    DWORD err = cvplatform::Resolve(hKey, key);
    if (err != ERROR_SUCCESS) return cvplatform::Status(err);
    if (!(key.access & KEY_SET_VALUE)) return ERROR_ACCESS_DENIED;
    // Copied before Update, so running out of memory here leaves the hive untouched. A null lpData
    // with size 0 gives an empty value.
    std::vector<uint8_t> data(lpData, lpData + cbData);
    err = CRegistryStore::Update(key.hive, [&](CRegistryHive& hive, bool& modified) -> DWORD {
      CRegistryKey* found = nullptr;
      DWORD e = cvplatform::FindKey(hive, key, found);
      if (e != ERROR_SUCCESS) return e;
      // The data is moved out, so this callback can supply it only once.
      found->SetValue(name, dwType, std::move(data));
      modified = true;
      return ERROR_SUCCESS;
    });
    return cvplatform::Status(err);
  } catch (const std::bad_alloc&) {
    return ERROR_NOT_ENOUGH_MEMORY;
  }
}

LSTATUS RegDeleteValueA(HKEY hKey, LPCSTR lpValueName) {
  try {
    OpenKey key;
    DWORD err = cvplatform::Resolve(hKey, key);
    if (err != ERROR_SUCCESS) return cvplatform::Status(err);
    if (!(key.access & KEY_SET_VALUE)) return ERROR_ACCESS_DENIED;
    std::string name = lpValueName ? lpValueName : "";
    err = CRegistryStore::Update(key.hive, [&](CRegistryHive& hive, bool& modified) -> DWORD {
      CRegistryKey* found = nullptr;
      DWORD e = cvplatform::FindKey(hive, key, found);
      if (e != ERROR_SUCCESS) return e;
      // Returns with modified still false, as nothing was changed.
      if (!found->RemoveValue(name)) return ERROR_FILE_NOT_FOUND;
      modified = true;
      return ERROR_SUCCESS;
    });
    return cvplatform::Status(err);
  } catch (const std::bad_alloc&) {
    return ERROR_NOT_ENOUGH_MEMORY;
  }
}

LSTATUS RegDeleteKeyA(HKEY hKey, LPCSTR lpSubKey) {
  if (!lpSubKey) return ERROR_INVALID_PARAMETER;
  try {
    OpenKey base, key;
    DWORD err = cvplatform::Resolve(hKey, base);
    if (err == ERROR_SUCCESS) err = cvplatform::Join(base, lpSubKey, key);
    if (err != ERROR_SUCCESS) return cvplatform::Status(err);
    if (key.path.empty()) return ERROR_ACCESS_DENIED;  // a hive's root cannot be deleted
    err = CRegistryStore::Update(key.hive, [&](CRegistryHive& hive, bool& modified) -> DWORD {
      CRegistryKey* target = hive.Root().Find(key.path);
      // Tells a subkey that does not exist from a base key that was itself deleted after it was
      // opened.
      if (!target) return hive.Root().Find(base.path) ? ERROR_FILE_NOT_FOUND : ERROR_KEY_DELETED;
      if (target->HasSubkeys()) return ERROR_ACCESS_DENIED;  // only a key without subkeys is deleted
      // For the path A, B, C the parent is A, B and the subkey removed is C. The path is not
      // empty, as checked above, and the parent must exist because the target was just found
      // beneath it.
      std::vector<std::string> parentPath(key.path.begin(), key.path.end() - 1);
      hive.Root().Find(parentPath)->RemoveSubkey(key.path.back());
      modified = true;
      return ERROR_SUCCESS;
    });
    return cvplatform::Status(err);
  } catch (const std::bad_alloc&) {
    return ERROR_NOT_ENOUGH_MEMORY;
  }
}

// Predefined handles are not in the table, so closing one does nothing and it stays usable.
// Closing another handle twice gives ERROR_INVALID_HANDLE the second time, unless its value has
// been handed out again after a wrap.
LSTATUS RegCloseKey(HKEY hKey) {
  if (CRegistryStore::HiveName(hKey)) return ERROR_SUCCESS;
  cvplatform::KeyTable& t = cvplatform::Keys();
  std::lock_guard<std::mutex> guard(t.lock);
  return t.keys.erase(reinterpret_cast<uintptr_t>(hKey)) ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
}

}  // extern "C"

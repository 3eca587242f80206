#include "CVCommon/CVSecurity.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "CVCommon/CLogManager.h"
#include "CVPlatform/WinBase.h"

namespace {

constexpr size_t kMaxMutexName = 252;  // "Global\" + name fits 260 bytes
constexpr size_t kDaclCacheSize = 200;
constexpr size_t kAccountSidSize = 512;
constexpr BYTE kAclRevision = 2;
constexpr BYTE kAccessAllowedAceType = 0;
constexpr BYTE kSidRevision = 1;
constexpr BYTE kMaxSubAuthorities = 15;
constexpr uint32_t kUnixUserAuthority = 22;  // S-1-22-1-<uid>: a local user of this system
constexpr uint32_t kUnixUserKind = 1;
constexpr uint32_t kUnixGroupKind = 2;

// A binary security identifier: revision, count, big-endian 48-bit authority, 32-bit sub-authorities.
std::vector<BYTE> MakeSid(uint64_t authority, std::initializer_list<uint32_t> subAuthorities) {
  std::vector<BYTE> sid(8 + 4 * subAuthorities.size());
  sid[0] = kSidRevision;
  sid[1] = static_cast<BYTE>(subAuthorities.size());
  for (int i = 0; i < 6; ++i) sid[2 + i] = static_cast<BYTE>(authority >> (8 * (5 - i)));
  size_t at = 8;
  for (uint32_t sub : subAuthorities) {
    std::memcpy(&sid[at], &sub, sizeof sub);
    at += 4;
  }
  return sid;
}

// The effective user id of the process, from the kernel's status of the process.
bool CurrentUid(uint32_t* uid) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.compare(0, 4, "Uid:") != 0) continue;
    std::istringstream fields(line.substr(4));
    unsigned long realId = 0, effectiveId = 0;
    if (!(fields >> realId >> effectiveId)) return false;
    *uid = static_cast<uint32_t>(effectiveId);
    return true;
  }
  return false;
}

// The id of a local account in a "name:x:id:..." database file (users or groups).
bool LookupLocalId(const char* database, const std::string& name, uint32_t* id) {
  std::ifstream file(database);
  std::string line;
  while (std::getline(file, line)) {
    const size_t first = line.find(':');
    if (first == std::string::npos || line.compare(0, first, name) != 0 || first != name.size()) continue;
    const size_t second = line.find(':', first + 1);
    if (second == std::string::npos) return false;
    const size_t third = line.find(':', second + 1);
    const std::string number =
        line.substr(second + 1, third == std::string::npos ? std::string::npos : third - second - 1);
    char* end = nullptr;
    const unsigned long value = std::strtoul(number.c_str(), &end, 10);
    if (number.empty() || *end != '\0') return false;
    *id = static_cast<uint32_t>(value);
    return true;
  }
  return false;
}

bool EqualsNoCase(const char* a, const char* b) {
  for (; *a && *b; ++a, ++b) {
    char x = *a, y = *b;
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return *a == *b;
}

std::vector<BYTE> WellKnownSid(const char* name) {
  if (EqualsNoCase(name, "Everyone")) return MakeSid(1, {0});
  if (EqualsNoCase(name, "Administrators") || EqualsNoCase(name, "BUILTIN\\Administrators"))
    return MakeSid(5, {32, 544});
  if (EqualsNoCase(name, "SYSTEM") || EqualsNoCase(name, "NT AUTHORITY\\SYSTEM")) return MakeSid(5, {18});
  return {};
}

void* CopyToHeap(const std::vector<BYTE>& bytes, size_t size) {
  void* block = std::calloc(1, size);
  if (block) std::memcpy(block, bytes.data(), bytes.size() < size ? bytes.size() : size);
  return block;
}

alignas(4) BYTE g_daclCache[kDaclCacheSize];
bool g_daclCached = false;
std::mutex g_daclLock;  // the static copy is written once; racing callers wait for it

void LogError(const char* fmt, DWORD error) { GetLogManager()->GetLogger("")->Error(fmt, static_cast<int>(error)); }

}  // namespace

HANDLE CVCreateMutexAdv(LPSECURITY_ATTRIBUTES lpMutexAttributes, BOOL bInitialOwner, LPCSTR szName) {
  if (!szName) return CreateMutexA(lpMutexAttributes, bInitialOwner, nullptr);
  if (std::strlen(szName) > kMaxMutexName) {
    // The global form would not fit: a cut name would silently be another mutex.
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  char globalName[MAX_PATH];
  std::snprintf(globalName, sizeof globalName, "Global\\%s", szName);
  HANDLE hMutex = CreateMutexA(lpMutexAttributes, bInitialOwner, globalName);
  // Both spellings reach one object here: a refused object is refused under either.
  if (!hMutex && GetLastError() == ERROR_ACCESS_DENIED && !*CVGetObjectRefusal())
    hMutex = CreateMutexA(lpMutexAttributes, bInitialOwner, szName);
  if (!hMutex) {
    const DWORD error = GetLastError();
    if (*CVGetObjectRefusal())
      GetLogManager()->GetLogger("")->Error("Mutex %s refused: %s", szName, CVGetObjectRefusal());
    SetLastError(error);
    return nullptr;
  }
  const DWORD created = GetLastError();
  if (created != ERROR_ALREADY_EXISTS) SetObjectSecurity(hMutex, SE_KERNEL_OBJECT);
  SetLastError(created);  // callers tell a new mutex from an existing one by it
  return hMutex;
}

BOOL SetObjectSecurity(HANDLE hObject, SE_OBJECT_TYPE /*objectType*/) {
  if (!hObject) return 0;
  if (!LoadWindowsExtendFuncs()) {
    LogError("LoadWindowsExtendFuncs Failed. ErrorCode = %d", GetLastError());
    return 0;
  }
  // The full-access list stands for the mode and group of the sharing group on this platform (see
  // CVSetPermissiveSecurity); it is built for its callers, but the mode does not depend on it.
  GetEveryoneDacl();
  if (!CVSetPermissiveSecurity(hObject)) {
    LogError("SetSecurityInfo Failed. ErrorCode = %d", GetLastError());
    return 0;
  }
  // Where mandatory labels exist the low label follows; this system has none, so nothing remains.
  return 1;
}

PCV_ACL GetEveryoneDacl() {
  std::lock_guard<std::mutex> guard(g_daclLock);
  if (g_daclCached) return reinterpret_cast<PCV_ACL>(g_daclCache);
  PCV_SID pUser = nullptr;
  if (!GetCurrentUserSid(&pUser)) return nullptr;
  std::vector<BYTE> user(static_cast<BYTE*>(pUser), static_cast<BYTE*>(pUser) + GetSidLength(pUser));
  std::free(pUser);
  const std::vector<BYTE> sids[] = {MakeSid(1, {0}), MakeSid(5, {32, 544}), MakeSid(5, {18}), user};
  std::vector<BYTE> acl(sizeof(CV_ACL));
  for (const auto& sid : sids) {
    // An access-allowed entry: type, flags (no inheritance), size, mask, then the identifier.
    const WORD aceSize = static_cast<WORD>(8 + sid.size());
    const size_t at = acl.size();
    acl.resize(at + aceSize);
    acl[at] = kAccessAllowedAceType;
    acl[at + 1] = 0;
    std::memcpy(&acl[at + 2], &aceSize, sizeof aceSize);
    const DWORD mask = GENERIC_ALL;
    std::memcpy(&acl[at + 4], &mask, sizeof mask);
    std::memcpy(&acl[at + 8], sid.data(), sid.size());
  }
  if (acl.size() > sizeof g_daclCache) return nullptr;  // the cache holds at most its own size
  CV_ACL header{kAclRevision, 0, static_cast<WORD>(acl.size()), static_cast<WORD>(std::size(sids)), 0};
  std::memcpy(acl.data(), &header, sizeof header);
  std::memcpy(g_daclCache, acl.data(), acl.size());
  g_daclCached = true;
  return reinterpret_cast<PCV_ACL>(g_daclCache);
}

DWORD SetNamedObjectDacl(LPCSTR szName) {
  if (!szName) return 0xFFFFFFFF;
  namespace fs = std::filesystem;
  GetEveryoneDacl();
  std::error_code ec;
  const bool folder = fs::is_directory(szName, ec);
  if (ec) return 0;
  // Full access for everyone: read and write, and passage through a folder.
  const fs::perms all = folder ? fs::perms::all
                               : (fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                  fs::perms::group_write | fs::perms::others_read | fs::perms::others_write);
  fs::permissions(szName, all, fs::perm_options::replace, ec);
  return ec ? 0 : 1;
}

BOOL LoadWindowsExtendFuncs() {
  // The descriptor conversion and the well-known identifiers are part of this module.
  return 1;
}

BOOL GetCurrentUserSid(PCV_SID* ppSid) {
  if (!ppSid) return 0;
  *ppSid = nullptr;
  uint32_t uid = 0;
  if (!CurrentUid(&uid)) return 0;
  const std::vector<BYTE> sid = MakeSid(kUnixUserAuthority, {kUnixUserKind, uid});
  *ppSid = CopyToHeap(sid, sid.size());
  return *ppSid ? 1 : 0;
}

PCV_SID GetAccountSid(LPCSTR szAccountName) {
  if (!szAccountName) return nullptr;
  std::vector<BYTE> sid = WellKnownSid(szAccountName);
  uint32_t id = 0;
  if (sid.empty() && LookupLocalId("/etc/passwd", szAccountName, &id))
    sid = MakeSid(kUnixUserAuthority, {kUnixUserKind, id});
  if (sid.empty() && LookupLocalId("/etc/group", szAccountName, &id))
    sid = MakeSid(kUnixUserAuthority, {kUnixGroupKind, id});
  if (sid.empty()) return nullptr;
  return CopyToHeap(sid, kAccountSidSize);
}

DWORD GetSidLength(PCV_SID pSid) {
  if (!pSid) return 0;
  const BYTE count = static_cast<const BYTE*>(pSid)[1];
  if (count > kMaxSubAuthorities) return 0;
  return 8 + 4 * static_cast<DWORD>(count);
}

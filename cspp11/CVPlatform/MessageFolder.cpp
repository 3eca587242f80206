// The user's message folder and the table of registered window messages (see WinUser.h).
//
// The table is a named file mapping with a named mutex, so that it lives while any process of the
// user holds it (each process keeps its handle until it ends) and the name prefix separates test
// runs: entry i holds the name of the message 0xC000 + i.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <string>

#include "CVPlatform/MsgLoopInternal.h"
#include "CVPlatform/Settings.h"
#include "CVPlatform/SharedObjectName.h"
#include "CVPlatform/WinBase.h"
#include "CVPlatform/WinUser.h"

namespace cvplatform {
namespace {

constexpr size_t kMaxMessageName = 255;
constexpr DWORD kTableEntries = 4096;
constexpr DWORD kEntrySize = kMaxMessageName + 1;
constexpr uint32_t kTableMagic = 0x544D5743;  // "CWMT"
constexpr const char* kTableName = "CVPlatformRegisteredWindowMessages";
constexpr const char* kTableMutexName = "CVPlatformRegisteredWindowMessagesMutex";

#pragma pack(push, 1)
struct MessageTable {
  uint32_t magic;
  uint32_t count;
  char names[kTableEntries][kEntrySize];
};
#pragma pack(pop)

// A folder of the user's own that nobody else can enter: made with 0700 when missing; an
// existing one must be a real folder (not a link), owned by the user, with no access for others.
bool PrivateFolder(const std::string& path) {
  if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
    SetLastError(ErrorFromErrno(errno));
    return false;
  }
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) {
    SetLastError(ErrorFromErrno(errno));
    return false;
  }
  if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 077) != 0) {
    SetLastError(ERROR_ACCESS_DENIED);
    return false;
  }
  return true;
}

std::string BaseFolder() {
  const std::string uid = std::to_string(geteuid());
  const std::string run = "/run/user/" + uid;
  struct stat st;
  if (lstat(run.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 077) == 0)
    return run + "/cspp11";
  return "/tmp/cspp11-" + uid;
}

bool SameNameIgnoringCase(const char* a, size_t aLen, const char* b) {
  const size_t n = std::strlen(b);
  if (aLen != n) return false;
  for (size_t i = 0; i < n; ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// The process's view of the table, opened once and kept until the process ends.
struct TableView {
  std::mutex lock;
  HANDLE mapping = nullptr;
  HANDLE mutex = nullptr;
  MessageTable* table = nullptr;
};

TableView& View() {
  static TableView* view = new TableView();  // kept until the process ends
  return *view;
}

bool OpenTable(TableView& v) {
  if (v.table) return true;
  HANDLE mutex = CreateMutexA(nullptr, FALSE, kTableMutexName);
  if (!mutex) return false;
  HANDLE mapping =
      CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, sizeof(MessageTable), kTableName);
  if (!mapping) {
    CloseHandle(mutex);
    return false;
  }
  void* p = MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, sizeof(MessageTable));
  if (!p) {
    CloseHandle(mapping);
    CloseHandle(mutex);
    return false;
  }
  v.mutex = mutex;
  v.mapping = mapping;
  v.table = static_cast<MessageTable*>(p);
  return true;
}

// The index of the name in the table, entered when it is new; -1 with the last error.
long LookUpOrAdd(MessageTable* t, const char* name) {
  if (t->magic != kTableMagic) {  // a new, zero-filled table
    t->magic = kTableMagic;
    t->count = 0;
  }
  const DWORD count = t->count <= kTableEntries ? t->count : kTableEntries;
  for (DWORD i = 0; i < count; ++i)
    if (SameNameIgnoringCase(t->names[i], strnlen(t->names[i], kEntrySize), name)) return static_cast<long>(i);
  if (count >= kTableEntries) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return -1;
  }
  std::memset(t->names[count], 0, kEntrySize);
  std::memcpy(t->names[count], name, std::strlen(name));
  t->count = count + 1;
  return static_cast<long>(count);
}

}  // namespace

bool MessageFolder(std::string& folder) {
  try {
    const std::string base = BaseFolder();
    if (!PrivateFolder(base)) return false;
    folder = base;
    return true;
  } catch (const std::bad_alloc&) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return false;
  }
}

std::string SocketNamePrefix() {
  const std::string prefix = GetSetting("NamePrefix");
  std::string out;
  for (unsigned char c : prefix) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-') {
      out += static_cast<char>(c);
    } else {
      char hex[4];
      std::snprintf(hex, sizeof(hex), "%%%02X", c);
      out += hex;
    }
  }
  if (out.size() > 48) out.resize(48);
  if (!out.empty()) out += '.';
  return out;
}

}  // namespace cvplatform

extern "C" {

UINT RegisterWindowMessageA(LPCSTR lpString) {
  if (!lpString || !*lpString || std::strlen(lpString) > cvplatform::kMaxMessageName ||
      std::strpbrk(lpString, "\r\n") != nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  cvplatform::TableView& v = cvplatform::View();
  std::lock_guard<std::mutex> guard(v.lock);
  if (!cvplatform::OpenTable(v)) return 0;
  const DWORD wait = WaitForSingleObject(v.mutex, INFINITE);
  if (wait != WAIT_OBJECT_0 && wait != WAIT_ABANDONED) return 0;
  const long index = cvplatform::LookUpOrAdd(v.table, lpString);
  ReleaseMutex(v.mutex);
  if (index < 0) return 0;
  return CV_FIRST_REGISTERED_MESSAGE + static_cast<UINT>(index);
}

BOOL CVGetMessageFolder(char* szFolder, DWORD cchFolder) {
  std::string folder;
  if (!cvplatform::MessageFolder(folder)) return FALSE;
  if (!szFolder || folder.size() >= cchFolder) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  std::memcpy(szFolder, folder.c_str(), folder.size() + 1);
  return TRUE;
}

}  // extern "C"

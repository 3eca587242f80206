#pragma once
// Creation rule and security of the system's named kernel objects, and the security helpers.
//
// Processes of different users share the system's named mutexes and file mappings, so a mutex is
// made in the "Global\" namespace first (the plain name when that is denied) and every newly made
// mutex or mapping is given the permissive security of SetObjectSecurity. On this platform an
// object's security is its access mode, and the system's "everyone, the administrators, the local
// system and the current user have full access" is narrowed to the processes of one user or one
// group (mode 0660 and the group of the setting "SharedObjectGroup"): open to every local user, any
// of them could crash, hang or lock out the processes of all the others. There are no mandatory
// integrity labels here: a label that is applied is a successful no-op and an object's integrity
// reads as 0 (no label). The access-control list and the security identifiers keep their binary
// layout; the user of the process is the identifier S-1-22-1-<uid> (a local Unix user).
#include <cstdint>

#include "CVPlatform/WinTypes.h"

#ifndef CV_SE_OBJECT_TYPE_DEFINED
#define CV_SE_OBJECT_TYPE_DEFINED
enum SE_OBJECT_TYPE : uint32_t {
  SE_UNKNOWN_OBJECT_TYPE = 0,
  SE_FILE_OBJECT = 1,
  SE_SERVICE = 2,
  SE_PRINTER = 3,
  SE_REGISTRY_KEY = 4,
  SE_LMSHARE = 5,
  SE_KERNEL_OBJECT = 6,
  SE_WINDOW_OBJECT = 7,
};
#endif

#pragma pack(push, 1)
// Header of an access-control list; AclSize bytes in all, the entries follow the header.
struct CV_ACL {
  BYTE AclRevision;
  BYTE Sbz1;
  WORD AclSize;
  WORD AceCount;
  WORD Sbz2;
};
#pragma pack(pop)
static_assert(sizeof(CV_ACL) == 8, "ACL header layout");
typedef CV_ACL* PCV_ACL;
typedef void* PCV_SID;  // a security identifier in its binary form

// The low mandatory label with the no-write-up policy.
constexpr const char* CV_LOW_INTEGRITY_SDDL = "S:(ML;;NW;;;LW)";

// Makes or opens a named mutex: "Global\<name>" first, the plain name when that fails with
// ERROR_ACCESS_DENIED. A newly made mutex gets SetObjectSecurity; an existing one keeps its own.
// Names have at most 252 characters. Null on failure (GetLastError tells why).
HANDLE CVCreateMutexAdv(LPSECURITY_ATTRIBUTES lpMutexAttributes, BOOL bInitialOwner, LPCSTR szName);

// Gives a mutex or file mapping the permissive security (and the low label where labels exist).
// 1 on success, 0 on failure (logged at ERR).
BOOL SetObjectSecurity(HANDLE hObject, SE_OBJECT_TYPE objectType);

// The list of four full-access entries (everyone, administrators, local system, the current user),
// built once and cached; null when it cannot be built (the next call tries again).
PCV_ACL GetEveryoneDacl();

// Gives a file object the access of GetEveryoneDacl: 1 on success, 0 on failure, all bits set for
// a null name.
DWORD SetNamedObjectDacl(LPCSTR szName);

// Applies the low integrity label to a file object by name.
BOOL SetLowIntegrityLabel(LPCSTR szName);

// The integrity RID of an object's mandatory label; 0 when it has none or it cannot be read.
DWORD GetNamedObjectIntegrity(LPCSTR szName);
DWORD GetHandleIntegrity(HANDLE hObject, SE_OBJECT_TYPE objectType);

// Nonzero when the functions behind the descriptor conversion and the well-known identifiers are
// available.
BOOL LoadWindowsExtendFuncs();

// The identifier of the process's user in a heap block (free it with std::free): 1, else 0.
BOOL GetCurrentUserSid(PCV_SID* ppSid);

// The identifier of a local account in a zeroed 512-byte block (free it with std::free), or null.
PCV_SID GetAccountSid(LPCSTR szAccountName);

// Bytes of a binary security identifier (8 + 4 per sub-authority); 0 for null.
DWORD GetSidLength(PCV_SID pSid);

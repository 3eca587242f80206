#pragma once
// Who may share the POSIX shared-memory objects behind named mutexes and file mappings. Internal to
// the platform library.
//
// A new object is made whole before its name appears: an unnamed file in the shared-memory folder
// gets its group (the setting "SharedObjectGroup"; empty: the group of the process), the mode 0660,
// its size and its first content, and is then linked under its name, failing when the name exists.
// So processes of one user, or of one group with the setting, share it, and no other user can open
// it at any moment. An existing object is used only when nobody else can write it and its owner is
// this user, root, or of the setting's group (the object carries that group, which only a member
// can give it); anything else is refused with ERROR_ACCESS_DENIED and a refusal text that names the
// object, its owner, group and mode (see CVGetObjectRefusal).
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>

#include "CVPlatform/WinTypes.h"

namespace cvplatform {

constexpr mode_t kSharedObjectMode = 0660;

// The group objects are made with and shared within: ERROR_SUCCESS, or ERROR_BAD_CONFIGURATION
// (with a refusal text) when the setting names no group.
DWORD SharedObjectGroup(gid_t& gid);

// Makes the object of objectName with size bytes; prepare(fd) runs before the name appears and
// may fail with an error of its own. ERROR_SUCCESS with fd open read-write on the new object;
// ERROR_ALREADY_EXISTS when the name exists (nothing made); another error on failure.
DWORD CreateSharedObject(const std::string& objectName, uint64_t size, const std::function<DWORD(int fd)>& prepare,
                         int& fd);

// Opens the existing object of objectName, without blocking whatever it is, and checks it (see
// CheckSharedObject). ERROR_FILE_NOT_FOUND when there is none; ERROR_ACCESS_DENIED with the
// refusal text for an object this process may not open and for a link or folder under the name.
DWORD OpenSharedObject(const std::string& objectName, bool writable, int& fd);

// ERROR_SUCCESS when the object open on fd may be used, else ERROR_ACCESS_DENIED with the refusal
// text set (fd stays open).
DWORD CheckSharedObject(int fd, const std::string& objectName);

// Gives an object of this process the mode and group of a new one.
DWORD ApplySharedObjectAccess(int fd);

// The refusal text of this thread: set by a refusal, cleared by ClearObjectRefusal.
void SetObjectRefusal(const std::string& text);
void ClearObjectRefusal();

}  // namespace cvplatform

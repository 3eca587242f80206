/*
 * Answers questions about drive letters by parsing the DriveTable setting anew on each call, so no
 * table is cached or shared between calls. The calls that take a root or path go through
 * FindDrive, which checks the form of the root and looks up its letter; the folder found is then
 * examined with stat, statvfs or sysfs. Path translation starts from that folder and resolves one
 * name at a time against the real directory entries.
 */
#include "CVPlatform/DriveTable.h"

#include <dirent.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>

#include <cctype>
#include <cstring>
#include <fstream>
#include <map>
#include <string>

#include "CVPlatform/DeviceErrors.h"
#include "CVPlatform/Settings.h"
#include "CVPlatform/WinBase.h"

namespace {

enum class Removable { FromSysfs, Yes, No };

struct Drive {
  std::string folder;
  Removable removable = Removable::FromSysfs;
};

std::string Trim(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return s.substr(b, e - b);
}

// The table of the setting, by upper-case letter. Entries that do not read "X=folder[,flag]" are
// left out.
std::map<char, Drive> ReadTable() {
  std::map<char, Drive> table;
  const std::string text = cvplatform::GetSetting("DriveTable");
  size_t start = 0;
  // An end without ';' sets start to size + 1, which ends the loop; an empty text makes one pass
  // with an empty entry, which is skipped.
  while (start <= text.size()) {
    size_t end = text.find(';', start);
    if (end == std::string::npos) end = text.size();
    const std::string entry = Trim(text.substr(start, end - start));
    start = end + 1;
    const size_t eq = entry.find('=');
    if (eq == std::string::npos) continue;
    const std::string letter = Trim(entry.substr(0, eq));
    if (letter.size() != 1 || !std::isalpha(static_cast<unsigned char>(letter[0]))) continue;
    std::string folder = Trim(entry.substr(eq + 1));
    Drive drive;
    // Only the text after the last comma can be a flag. If it is neither word, it stays part of
    // the folder, so "/mnt/a,b" is kept whole.
    const size_t comma = folder.rfind(',');
    if (comma != std::string::npos) {
      const std::string flag = Trim(folder.substr(comma + 1));
      if (strcasecmp(flag.c_str(), "removable") == 0) {
        drive.removable = Removable::Yes;
        folder = Trim(folder.substr(0, comma));
      } else if (strcasecmp(flag.c_str(), "fixed") == 0) {
        drive.removable = Removable::No;
        folder = Trim(folder.substr(0, comma));
      }
    }
    // Relative folders are refused, as their meaning would depend on the current directory.
    if (folder.empty() || folder[0] != '/') continue;
    drive.folder = folder;
    table[static_cast<char>(std::toupper(static_cast<unsigned char>(letter[0])))] = drive;
  }
  return table;
}

// The drive of a root "X:" or "X:\" (also "X:/").
bool FindDrive(LPCSTR lpRoot, Drive* pDrive) {
  // The tests run left to right and stop at the first mismatch, so no character past the
  // terminating NUL is read.
  if (lpRoot == nullptr || !std::isalpha(static_cast<unsigned char>(lpRoot[0])) || lpRoot[1] != ':') return false;
  if (lpRoot[2] != '\0' && !((lpRoot[2] == '\\' || lpRoot[2] == '/') && lpRoot[3] == '\0')) return false;
  const std::map<char, Drive> table = ReadTable();
  const auto it = table.find(static_cast<char>(std::toupper(static_cast<unsigned char>(lpRoot[0]))));
  if (it == table.end()) return false;
  *pDrive = it->second;
  return true;
}

// Leaves *pValue unchanged when the file is missing or does not start with a number.
bool ReadFlag(const std::string& path, bool* pValue) {
  std::ifstream in(path);
  int v = 0;
  if (!(in >> v)) return false;
  *pValue = v != 0;
  return true;
}

// The "removable" attribute of the block device behind a folder: the device's own, else that of
// the disk the partition belongs to.
bool SysfsRemovable(const std::string& folder) {
  struct stat st {};
  if (stat(folder.c_str(), &st) != 0) return false;
  std::string root = cvplatform::GetSetting("DeviceSysfsRoot");
  if (root.empty()) root = "/sys";
  const std::string dev =
      root + "/dev/block/" + std::to_string(major(st.st_dev)) + ":" + std::to_string(minor(st.st_dev));
  bool removable = false;
  if (ReadFlag(dev + "/removable", &removable)) return removable;
  // /sys/dev/block/8:1 is a symbolic link to the partition's directory, and ".." is applied after
  // following it, so this reads the attribute of the whole disk.
  if (ReadFlag(dev + "/../removable", &removable)) return removable;
  return false;
}

// The entry of a folder named `name`: the exact name, else the first one that matches it without
// regard to letter case. Empty when there is none.
std::string MatchName(const std::string& folder, const std::string& name) {
  struct stat st {};
  // lstat does not follow links, so a dangling symbolic link also counts as an exact match.
  if (lstat((folder + "/" + name).c_str(), &st) == 0) return name;
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) return std::string();
  std::string found;
  while (const dirent* entry = readdir(dir)) {
    if (strcasecmp(entry->d_name, name.c_str()) == 0) {
      found = entry->d_name;
      break;
    }
  }
  closedir(dir);
  return found;
}

}  // namespace

DWORD CVGetLogicalDriveStringsA(DWORD nBufferLength, LPSTR lpBuffer) {
  const std::map<char, Drive> table = ReadTable();
  std::string list;
  for (const auto& entry : table) {
    list.push_back(entry.first);
    list += ":\\";
    list.push_back('\0');
  }
  // Drives E and F make 2 * 4 = 8 bytes, so needed is 9 and the successful return value is 8. An
  // empty table needs 1 byte and returns 0.
  const DWORD needed = static_cast<DWORD>(list.size()) + 1;
  if (lpBuffer == nullptr || nBufferLength < needed) return needed;
  std::memcpy(lpBuffer, list.data(), list.size());
  lpBuffer[list.size()] = '\0';
  SetLastError(ERROR_SUCCESS);
  return needed - 1;
}

DWORD CVGetDriveTypeA(LPCSTR lpRootPathName) {
  Drive drive;
  if (!FindDrive(lpRootPathName, &drive)) return DRIVE_NO_ROOT_DIR;
  struct stat st {};
  if (stat(drive.folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return DRIVE_NO_ROOT_DIR;
  switch (drive.removable) {
    case Removable::Yes:
      return DRIVE_REMOVABLE;
    case Removable::No:
      return DRIVE_FIXED;
    default:
      return SysfsRemovable(drive.folder) ? DRIVE_REMOVABLE : DRIVE_FIXED;
  }
}

BOOL CVGetDriveTotalBytes(LPCSTR lpRootPathName, uint64_t* pTotalBytes) {
  Drive drive;
  if (pTotalBytes == nullptr || !FindDrive(lpRootPathName, &drive)) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return FALSE;
  }
  struct statvfs vfs {};
  if (statvfs(drive.folder.c_str(), &vfs) != 0) {
    SetLastError(CVErrnoToSystemError(errno));
    return FALSE;
  }
  *pTotalBytes = static_cast<uint64_t>(vfs.f_blocks) * vfs.f_frsize;
  return TRUE;
}

BOOL CVTranslateDrivePath(LPCSTR lpPath, LPSTR lpLocal, DWORD cchLocal) {
  if (lpPath == nullptr || lpLocal == nullptr || std::strlen(lpPath) < 2) {
    SetLastError(ERROR_INVALID_NAME);
    return FALSE;
  }
  // The length test above guarantees these two characters; only they are checked as the root, and
  // the rest is handled as names.
  const char root[3] = {lpPath[0], lpPath[1], '\0'};
  Drive drive;
  if (!FindDrive(root, &drive)) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return FALSE;
  }
  // With E=/media/token and an existing folder "Docs", "E:\docs\new.txt" becomes
  // "/media/token/Docs/new.txt". Each name is matched inside the path built so far, so the order
  // of the steps matters.
  std::string local = drive.folder;
  const char* p = lpPath + 2;
  while (*p != '\0') {
    while (*p == '\\' || *p == '/') ++p;
    const char* start = p;
    while (*p != '\0' && *p != '\\' && *p != '/') ++p;
    const std::string name(start, static_cast<size_t>(p - start));
    // A separator at the end of the path leaves an empty name, which adds nothing; repeated
    // separators were skipped above.
    if (name.empty()) continue;
    // ".." would climb out of the drive's folder, so both dot names are refused.
    if (name == "." || name == "..") {
      SetLastError(ERROR_INVALID_NAME);
      return FALSE;
    }
    const std::string matched = MatchName(local, name);
    // A name without a match is kept as given, so a path to a file that does not exist yet can
    // still be formed.
    local += "/" + (matched.empty() ? name : matched);
  }
  // The terminating NUL counts: a path of 12 characters needs cchLocal of at least 13. lpLocal is
  // written only after this test.
  if (local.size() + 1 > cchLocal) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  std::memcpy(lpLocal, local.c_str(), local.size() + 1);
  return TRUE;
}

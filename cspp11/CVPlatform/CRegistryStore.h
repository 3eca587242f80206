#pragma once
// The hive files of the registry: "<RegistryRoot>/<HIVE NAME>.reg" in the REGEDIT4 format. A change
// reads the file, applies itself and writes a new file that replaces the old one by rename, all
// under an exclusive flock on "<HIVE NAME>.lock", so that processes serialise their changes and a
// reader always sees a whole file. Internal to the platform library.
#include <functional>
#include <string>

#include "CVPlatform/CRegistryHive.h"

namespace cvplatform {

class CRegistryStore {
 public:
  // The hive's name for a predefined key (HKEY_LOCAL_MACHINE...), or null for any other value.
  static const char* HiveName(HKEY predefined);

  // Reads a hive: ERROR_SUCCESS (a missing file, or an empty RegistryRoot setting, is an empty
  // hive), ERROR_BADDB for a malformed
  // or oversized file, ERROR_BAD_CONFIGURATION while the settings have an error, or the error of
  // the file system.
  static DWORD Load(const char* hiveName, CRegistryHive& hive);

  // Reads the hive under the lock, lets change edit it and, when change returns ERROR_SUCCESS with
  // modified set, writes it back. A malformed file is never overwritten (ERROR_BADDB); a change
  // after which the file would be one that Load refuses (too large, too many entries) is not
  // written (ERROR_NOT_ENOUGH_QUOTA); with an empty RegistryRoot setting nothing is written
  // (ERROR_PATH_NOT_FOUND). New files left by writers that were killed are removed under the lock.
  // Anything but a regular file in the place of the hive or its lock file is refused, never waited
  // on; a lock that another process keeps longer than the setting "RegistryLockWaitMs" ends the
  // write with ERROR_TIMEOUT.
  static DWORD Update(const char* hiveName, const std::function<DWORD(CRegistryHive&, bool& modified)>& change);
};

}  // namespace cvplatform

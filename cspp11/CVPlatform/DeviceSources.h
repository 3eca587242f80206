#pragma once
// The two sources of the device notifications: libudev's block-device monitor and the mount
// table. Internal to the platform library.
#include <set>
#include <string>

#include "CVPlatform/Dbt.h"

namespace cvplatform {

// The libudev monitor of block devices (one per process).
IUdevSource* SystemUdevSource();

// The mount points of a mountinfo text (the fifth field of each line) whose file-system type (after
// the " - " separator) can be a volume: pseudo file systems are left out.
std::set<std::string> ParseMountTable(const std::string& text);

// Reads the mount table through an open descriptor from its start (fd >= 0), or from the file;
// false when it cannot be read or is larger than 4 MiB.
bool ReadMountTable(const std::string& path, int fd, std::set<std::string>& mounts);

}  // namespace cvplatform

/*
 * Sends single SCSI commands to an open device through the SG_IO ioctl, and finds disks and
 * CD-ROMs by reading sysfs. Enumeration builds a text name for each device with the block name as
 * its last field but one, and ScsiNodeOfName later cuts that field out to get the node path. A
 * caller enumerates, turns a name into a node, opens it itself and passes the descriptor to
 * ScsiPassThrough. No state is kept between calls, so the name alone carries the link to the
 * device.
 */
#include "CVPlatform/ScsiPassThrough.h"

#include <dirent.h>
#include <scsi/sg.h>
#include <sys/ioctl.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>

#include "CVPlatform/DeviceErrors.h"
#include "CVPlatform/Settings.h"

namespace cvplatform {
namespace {

constexpr BYTE kMaxCdb = 16;
constexpr const char kDiskClass[] = "{53f56307-b6bf-11d0-94f2-00a0c91efb8b}";
constexpr const char kCdromClass[] = "{53f56308-b6bf-11d0-94f2-00a0c91efb8b}";
// SCSI peripheral device types of the sysfs "type" attribute.
constexpr int kTypeDisk = 0;
constexpr int kTypeCdrom = 5;

// The setting is looked up on every call, so a change takes effect at once; an empty value counts
// as unset.
std::string Root(const char* setting, const char* def) {
  std::string root = GetSetting(setting);
  return root.empty() ? std::string(def) : root;
}

// A sysfs text attribute, trimmed, with spaces inside turned into '_'.
std::string ReadAttribute(const std::string& path) {
  // A missing or unreadable file gives an empty string, so the device is still listed, with that
  // part of its name blank.
  std::ifstream in(path);
  std::string text;
  std::getline(in, text);
  size_t b = 0, e = text.size();
  while (b < e && std::isspace(static_cast<unsigned char>(text[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(text[e - 1]))) --e;
  std::string out = text.substr(b, e - b);
  for (char& c : out) {
    // '#' separates the fields of a device name and '\' belongs to its prefix, so neither may come
    // from an attribute. "Flash Disk  " becomes "Flash_Disk".
    if (c == ' ' || c == '#' || c == '\\') c = '_';
  }
  return out;
}

// A name of the block folder's own: letters, digits, no separators.
bool PlainName(const char* name) {
  if (*name == '\0' || *name == '.') return false;
  // Refusing '/' and '.' keeps a name taken from a caller's text inside the device folder; names
  // such as "dm-0" are refused too.
  for (const char* p = name; *p; ++p) {
    if (!std::isalnum(static_cast<unsigned char>(*p))) return false;
  }
  return true;
}

}  // namespace

DWORD ScsiPassThrough(int fd, const CV_SCSI_REQUEST* pRequest, CV_SCSI_RESULT* pResult) {
  if (pRequest == nullptr || pResult == nullptr || pRequest->pbCdb == nullptr) return ERROR_INVALID_PARAMETER;
  if (pRequest->cbCdb == 0 || pRequest->cbCdb > kMaxCdb) return ERROR_INVALID_PARAMETER;
  // Cleared before the ioctl, so a failed call leaves zeros; after an invalid argument the result
  // is untouched.
  std::memset(pResult, 0, sizeof(*pResult));
  BYTE cdb[kMaxCdb] = {};
  // The SG_IO header wants a writable command pointer, hence the copy; cmd_len still sends only
  // the caller's cbCdb bytes, not the zero padding.
  std::memcpy(cdb, pRequest->pbCdb, pRequest->cbCdb);
  sg_io_hdr_t hdr{};
  hdr.interface_id = 'S';
  hdr.dxfer_direction = pRequest->direction == CV_SCSI_DATA_IN    ? SG_DXFER_FROM_DEV
                        : pRequest->direction == CV_SCSI_DATA_OUT ? SG_DXFER_TO_DEV
                                                                  : SG_DXFER_NONE;
  hdr.cmd_len = pRequest->cbCdb;
  hdr.cmdp = cdb;
  hdr.dxferp = pRequest->pvData;
  hdr.dxfer_len = pRequest->pvData != nullptr ? pRequest->cbData : 0;
  hdr.sbp = pRequest->pbSense;
  hdr.mx_sb_len = pRequest->pbSense != nullptr ? pRequest->cbSense : 0;
  hdr.timeout = pRequest->dwTimeoutMs;
  if (ioctl(fd, SG_IO, &hdr) < 0) {
    if (errno == ENOTTY || errno == EINVAL) return ERROR_NOT_SUPPORTED;
    return CVErrnoToSystemError(errno);
  }
  pResult->status = hdr.status;
  pResult->hostStatus = hdr.host_status;
  // The driver's sense flag (DRIVER_SENSE) only says that sense data came back.
  pResult->driverStatus = static_cast<WORD>(hdr.driver_status & ~0x08);
  pResult->cbSenseWritten = hdr.sb_len_wr;
  // A negative residue means the device had more data than was asked for, so the whole buffer
  // counts as moved. With 512 bytes asked and a residue of 476, cbTransferred is 36.
  const int resid = hdr.resid < 0 ? 0 : hdr.resid;
  pResult->cbTransferred = hdr.dxfer_len > static_cast<unsigned>(resid) ? hdr.dxfer_len - resid : 0;
  return ERROR_SUCCESS;
}

DWORD ScsiEnumerate(DWORD dwKind, std::vector<std::string>* pNames) {
  if (pNames == nullptr || (dwKind != CV_SCSI_KIND_DISK && dwKind != CV_SCSI_KIND_CDROM)) {
    return ERROR_INVALID_PARAMETER;
  }
  pNames->clear();
  const std::string folder = Root("DeviceSysfsRoot", "/sys") + "/class/block";
  DIR* dir = opendir(folder.c_str());
  // A system without the block folder simply has no devices: the list is empty and the call
  // succeeds.
  if (dir == nullptr) return errno == ENOENT ? ERROR_SUCCESS : CVErrnoToSystemError(errno);
  // readdir gives no fixed order, so the map sorts by block name, as text: sda, sdaa, sdb.
  std::map<std::string, std::string> byName;
  while (const dirent* entry = readdir(dir)) {
    if (!PlainName(entry->d_name)) continue;
    const std::string device = folder + "/" + entry->d_name + "/device";
    std::ifstream typeIn(device + "/type");
    int type = -1;
    if (!(typeIn >> type)) continue;  // a partition, or no SCSI device behind it
    if ((dwKind == CV_SCSI_KIND_DISK && type != kTypeDisk) || (dwKind == CV_SCSI_KIND_CDROM && type != kTypeCdrom)) {
      continue;
    }
    // Only a device on the USB bus is a USB mass-storage device; any other disk or CD-ROM is named
    // as a plain SCSI one, as the storage driver names it.
    const char* bus = "scsi";
    // The resolved link shows the buses the device hangs on, such as ".../usb1/...". If it cannot
    // be resolved, the name stays a "scsi" one.
    if (char* real = realpath(device.c_str(), nullptr)) {
      for (const char* p = std::strstr(real, "/usb"); p != nullptr; p = std::strstr(p + 1, "/usb")) {
        if (std::isdigit(static_cast<unsigned char>(p[4]))) bus = "usbstor";  // a USB bus, "usbN"
      }
      std::free(real);
    }
    const std::string vendor = ReadAttribute(device + "/vendor");
    const std::string model = ReadAttribute(device + "/model");
    const std::string rev = ReadAttribute(device + "/rev");
    const std::string name = std::string("\\\\?\\") + bus + "#" + (dwKind == CV_SCSI_KIND_DISK ? "disk" : "cdrom") +
                             "&ven_" + vendor + "&prod_" + model + "&rev_" + rev + "#" + entry->d_name + "#" +
                             (dwKind == CV_SCSI_KIND_DISK ? kDiskClass : kCdromClass);
    // An overlong name is dropped, not cut, since cutting would lose the last fields that
    // ScsiNodeOfName needs.
    if (name.size() < 260) byName[entry->d_name] = name;
  }
  closedir(dir);
  for (const auto& entry : byName) pNames->push_back(entry.second);
  return ERROR_SUCCESS;
}

// Works on the text alone and does not check that the device exists: "...&rev_R#sdb#{...}" gives
// "/dev/sdb" with the default root.
bool ScsiNodeOfName(const char* szName, std::string* pNode) {
  if (szName == nullptr || pNode == nullptr) return false;
  // The node is the part between the last two '#'.
  const char* last = std::strrchr(szName, '#');
  // A '#' at the very start has nothing before it, and stepping back from it would leave the
  // string.
  if (last == nullptr || last == szName) return false;
  const char* p = last - 1;
  while (p > szName && *p != '#') --p;
  if (*p != '#') return false;
  const std::string node(p + 1, static_cast<size_t>(last - p - 1));
  // Also refuses the empty node of a text like "a##b"; *pNode is written only after this check.
  if (!PlainName(node.c_str())) return false;
  *pNode = Root("DeviceNodeRoot", "/dev") + "/" + node;
  return true;
}

}  // namespace cvplatform

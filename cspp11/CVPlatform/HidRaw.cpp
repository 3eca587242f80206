/*
 * Finds HID devices through sysfs and exchanges reports with them over hidraw descriptors. A name
 * from HidEnumerate goes to HidOpen, which turns it back into a device node; the descriptor it
 * returns serves the other calls until HidClose. Reads and writes first wait in poll, then make
 * one non-blocking call. HidGetCaps gets its lengths by parsing the report descriptor the kernel
 * hands over. No state is kept here between calls.
 */
#include "CVPlatform/HidRaw.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/hidraw.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

#include "CVPlatform/DeviceErrors.h"
#include "CVPlatform/Settings.h"

namespace cvplatform {
namespace {

constexpr const char kInterfaceClass[] = "{4d1e55b2-f16f-11cf-88cb-001111000030}";

std::string Root(const char* setting, const char* def) {
  std::string root = GetSetting(setting);
  return root.empty() ? std::string(def) : root;
}

DWORD DeviceError(int err) {
  // A stalled request (EPIPE) is a failure of that request; the device itself is still there.
  if (err == ENODEV || err == ENXIO || err == ESHUTDOWN) return ERROR_DEVICE_NOT_CONNECTED;
  return CVErrnoToSystemError(err);
}

// Waits for the descriptor to be ready for `events`; 0, or the error (time-out, device gone).
DWORD Wait(int fd, short events, DWORD dwTimeoutMs) {
  pollfd p{fd, events, 0};
  // poll takes a signed int, so anything above 0x7FFFFFFF, such as 0xFFFFFFFF, becomes -1 and
  // waits without limit.
  const int timeout = dwTimeoutMs > 0x7FFFFFFF ? -1 : static_cast<int>(dwTimeoutMs);
  for (;;) {
    const int n = poll(&p, 1, timeout);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return DeviceError(errno);
    if (n == 0) return ERROR_SEM_TIMEOUT;
    if (p.revents & (POLLHUP | POLLERR | POLLNVAL)) return ERROR_DEVICE_NOT_CONNECTED;
    return ERROR_SUCCESS;
  }
}

}  // namespace

DWORD HidEnumerate(std::vector<std::string>* pNames) {
  if (pNames == nullptr) return ERROR_INVALID_PARAMETER;
  pNames->clear();
  const std::string folder = Root("DeviceSysfsRoot", "/sys") + "/class/hidraw";
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) return errno == ENOENT ? ERROR_SUCCESS : CVErrnoToSystemError(errno);
  // Keyed by number because readdir promises no order: hidraw2 comes before hidraw10, which a text
  // sort would reverse.
  std::map<unsigned long, std::string> byNode;
  while (const dirent* entry = readdir(dir)) {
    unsigned long node = 0;
    char tail = 0;
    // The extra %c catches trailing text: hidraw3 converts one field, while hidraw3x converts two
    // and is skipped.
    if (std::sscanf(entry->d_name, "hidraw%lu%c", &node, &tail) != 1) continue;
    char target[512];
    const ssize_t n = readlink((folder + "/" + entry->d_name + "/device").c_str(), target, sizeof(target) - 1);
    if (n <= 0) continue;
    target[n] = '\0';
    const char* base = std::strrchr(target, '/');
    base = base != nullptr ? base + 1 : target;
    unsigned bus = 0, vendor = 0, product = 0, instance = 0;
    if (std::sscanf(base, "%x:%x:%x.%x", &bus, &vendor, &product, &instance) != 4) continue;
    char name[260];
    // A name that does not fit the record is no device of ours.
    const int len = std::snprintf(name, sizeof(name), "\\\\?\\hid#vid_%04x&pid_%04x#%s#%s", vendor & 0xFFFF,
                                  product & 0xFFFF, entry->d_name, kInterfaceClass);
    if (len < 0 || static_cast<size_t>(len) >= sizeof(name)) continue;
    byNode[node] = name;
  }
  closedir(dir);
  for (const auto& entry : byNode) pNames->push_back(entry.second);
  return ERROR_SUCCESS;
}

bool HidNodeOfName(const char* szName, std::string* pNode) {
  if (szName == nullptr || pNode == nullptr) return false;
  const char* p = std::strstr(szName, "#hidraw");
  if (p == nullptr) return false;
  p += 1;
  size_t len = std::strlen("hidraw");
  while (p[len] >= '0' && p[len] <= '9') ++len;
  // At least one digit, then # or the end: "#hidraw12#" passes, "#hidraw#" and "#hidraw1x" fail.
  // Nothing but "hidraw" and digits reaches the path, so a name cannot add folders to it.
  if (len == std::strlen("hidraw") || (p[len] != '#' && p[len] != '\0')) return false;
  *pNode = Root("DeviceNodeRoot", "/dev") + "/" + std::string(p, len);
  return true;
}

// Walks the descriptor item by item, adding the bits of each input, output or feature item to its
// report ID's total, then converts the largest total of each kind to bytes. pCaps is written only
// on success; an empty descriptor succeeds with three zeros.
bool HidParseReportLengths(const BYTE* pbDesc, size_t cbDesc, CVHID_CAPS* pCaps) {
  if ((pbDesc == nullptr && cbDesc != 0) || pCaps == nullptr) return false;
  struct Globals {
    uint32_t reportSize = 0, reportCount = 0, reportId = 0;
  };
  Globals g;
  std::vector<Globals> stack;
  // Bits per report ID for the three kinds.
  std::map<uint32_t, uint64_t> bits[3];
  size_t pos = 0;
  while (pos < cbDesc) {
    const BYTE prefix = pbDesc[pos++];
    if (prefix == 0xFE) {  // long item: size, tag, data
      if (cbDesc - pos < 2) return false;
      const size_t size = pbDesc[pos];
      pos += 2;
      if (cbDesc - pos < size) return false;
      pos += size;
      continue;
    }
    // The two low bits code the data size: 0, 1 and 2 are literal, 3 means 4 bytes.
    const size_t size = (prefix & 3) == 3 ? 4 : (prefix & 3);
    if (cbDesc - pos < size) return false;
    uint32_t value = 0;
    for (size_t i = 0; i < size; ++i) value |= static_cast<uint32_t>(pbDesc[pos + i]) << (8 * i);
    pos += size;
    const BYTE type = (prefix >> 2) & 3;
    const BYTE tag = prefix >> 4;
    // Global values stay in force for later main items until changed; push and pop save and
    // restore all three together.
    if (type == 1) {  // global
      if (tag == 7) g.reportSize = value;
      if (tag == 8) g.reportId = value;
      if (tag == 9) g.reportCount = value;
      if (tag == 10) stack.push_back(g);
      if (tag == 11) {
        if (stack.empty()) return false;
        g = stack.back();
        stack.pop_back();
      }
    } else if (type == 0) {  // main
      const int kind = tag == 8 ? 0 : tag == 9 ? 1 : tag == 11 ? 2 : -1;
      // One report may be built from several items: 3 fields of 1 bit and 1 field of 5 bits under
      // the same ID total 8 bits. The cast keeps the 32-bit product from wrapping.
      if (kind >= 0) bits[kind][g.reportId] += static_cast<uint64_t>(g.reportSize) * g.reportCount;
    }
  }
  WORD lengths[3] = {0, 0, 0};
  for (int kind = 0; kind < 3; ++kind) {
    uint64_t longest = 0;
    for (const auto& entry : bits[kind]) longest = std::max(longest, (entry.second + 7) / 8);
    // Size 8 and count 64 total 512 bits, or 64 bytes, and the ID byte makes 65; 12 bits round up
    // to 2 bytes and give 3. A kind declared with no bits still gets 1, and longer results stop at
    // 0xFFFF.
    if (!bits[kind].empty()) lengths[kind] = static_cast<WORD>(std::min<uint64_t>(longest + 1, 0xFFFF));
  }
  pCaps->InputReportByteLength = lengths[0];
  pCaps->OutputReportByteLength = lengths[1];
  pCaps->FeatureReportByteLength = lengths[2];
  return true;
}

DWORD HidOpen(const char* szName, int* pfd) {
  if (pfd == nullptr) return ERROR_INVALID_PARAMETER;
  *pfd = -1;
  std::string node;
  if (!HidNodeOfName(szName, &node)) return ERROR_FILE_NOT_FOUND;
  // O_NONBLOCK is what ends HidFlushInput on an empty queue and keeps a read after poll from
  // blocking.
  const int fd = open(node.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd == -1) return CVErrnoToSystemError(errno);
  *pfd = fd;
  return ERROR_SUCCESS;
}

void HidClose(int fd) {
  if (fd >= 0) close(fd);
}

DWORD HidGetCaps(int fd, CVHID_CAPS* pCaps) {
  if (pCaps == nullptr) return ERROR_INVALID_PARAMETER;
  int size = 0;
  if (ioctl(fd, HIDIOCGRDESCSIZE, &size) < 0) return DeviceError(errno);
  hidraw_report_descriptor desc{};
  if (size < 0 || size > HID_MAX_DESCRIPTOR_SIZE) return ERROR_INVALID_DATA;
  // The kernel reads this field to know how many bytes to copy into desc.value, so it must be set
  // before the request.
  desc.size = static_cast<__u32>(size);
  if (ioctl(fd, HIDIOCGRDESC, &desc) < 0) return DeviceError(errno);
  return HidParseReportLengths(desc.value, desc.size, pCaps) ? ERROR_SUCCESS : ERROR_INVALID_DATA;
}

DWORD HidWrite(int fd, const BYTE* pbReport, DWORD cbReport, DWORD dwTimeoutMs) {
  if (pbReport == nullptr || cbReport == 0) return ERROR_INVALID_PARAMETER;
  const DWORD rv = Wait(fd, POLLOUT, dwTimeoutMs);
  if (rv != ERROR_SUCCESS) return rv;
  // The write is complete when it returns: no I/O stays pending on the caller's buffer.
  const ssize_t n = write(fd, pbReport, cbReport);
  if (n < 0) return errno == EAGAIN ? ERROR_SEM_TIMEOUT : DeviceError(errno);
  return static_cast<DWORD>(n) == cbReport ? ERROR_SUCCESS : ERROR_GEN_FAILURE;
}

DWORD HidRead(int fd, BYTE* pbReport, DWORD cbReport, DWORD dwTimeoutMs, DWORD* pcbRead) {
  if (pbReport == nullptr || pcbRead == nullptr) return ERROR_INVALID_PARAMETER;
  *pcbRead = 0;
  // hidraw hands reports over without the ID byte when the device has no report IDs.
  const DWORD rv = Wait(fd, POLLIN, dwTimeoutMs);
  if (rv != ERROR_SUCCESS) return rv;
  // Room for the ID byte and at least one data byte. The wait comes first, so a short buffer with
  // no report pending gives the time-out instead.
  if (cbReport < 2) return ERROR_INSUFFICIENT_BUFFER;
  pbReport[0] = 0;
  // Data starts behind the zero byte: a 64-byte report needs a 65-byte buffer and sets *pcbRead to
  // 65.
  const ssize_t n = read(fd, pbReport + 1, cbReport - 1);
  if (n < 0) return errno == EAGAIN ? ERROR_SEM_TIMEOUT : DeviceError(errno);
  *pcbRead = n == 0 ? 0 : static_cast<DWORD>(n) + 1;
  return ERROR_SUCCESS;
}

DWORD HidFlushInput(int fd) {
  BYTE scratch[4096];
  for (;;) {
    const ssize_t n = read(fd, scratch, sizeof(scratch));
    if (n > 0) continue;
    if (n == 0 || errno == EAGAIN) return ERROR_SUCCESS;
    if (errno == EINTR) continue;
    return DeviceError(errno);
  }
}

DWORD HidSetFeature(int fd, const BYTE* pbReport, DWORD cbReport) {
  if (pbReport == nullptr || cbReport == 0) return ERROR_INVALID_PARAMETER;
  // The request number itself carries the buffer length, which tells the kernel how many bytes to
  // copy.
  if (ioctl(fd, HIDIOCSFEATURE(cbReport), pbReport) < 0)
    return errno == ETIMEDOUT ? ERROR_SEM_TIMEOUT : DeviceError(errno);
  return ERROR_SUCCESS;
}

DWORD HidGetFeature(int fd, BYTE* pbReport, DWORD cbReport) {
  if (pbReport == nullptr || cbReport == 0) return ERROR_INVALID_PARAMETER;
  if (ioctl(fd, HIDIOCGFEATURE(cbReport), pbReport) < 0)
    return errno == ETIMEDOUT ? ERROR_SEM_TIMEOUT : DeviceError(errno);
  return ERROR_SUCCESS;
}

DWORD HidGetConfiguration(int fd, BYTE* pbConfig, DWORD cbConfig) {
  if (pbConfig == nullptr) return ERROR_INVALID_PARAMETER;
  hidraw_devinfo info{};
  if (ioctl(fd, HIDIOCGRAWINFO, &info) < 0) return DeviceError(errno);
  std::memset(pbConfig, 0, cbConfig);
  // hidraw_devinfo has 8 bytes: a 16-byte buffer gets 8 of identity and 8 zeros, a 4-byte one just
  // the bus.
  std::memcpy(pbConfig, &info, std::min<size_t>(cbConfig, sizeof(info)));
  return ERROR_SUCCESS;
}

}  // namespace cvplatform

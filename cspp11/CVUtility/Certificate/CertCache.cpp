#include "CVUtility/Certificate/CertCache.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "CVCommon/CVLog.h"
#include "CVPlatform/CLockedFile.h"
#include "CVPlatform/WinBase.h"
#include "CVUtility/Certificate/CertCacheFile.h"
#include "CVUtility/Certificate/CertStoreUtil.h"

namespace {

const char kCacheFolderName[] = "CVCertCache";
const char kCachePrefix[] = "CLVN7E3C86A3";
const char kCacheExtension[] = "certc";

// The temporary folder without its trailing separator, and the folder name: fixed for the process.
const std::string& CacheDirPath() {
  static const std::string path = [] {
    char temp[MAX_PATH] = {};
    DWORD n = GetTempPathA(MAX_PATH, temp);
    if (n == 0 || n >= MAX_PATH) return std::string("/tmp/") + kCacheFolderName;
    std::string dir(temp, n);
    if (!dir.empty() && dir.back() == '/') dir.pop_back();
    return dir + "/" + kCacheFolderName;
  }();
  return path;
}

bool IsValidSize(uint64_t size) { return size % CV_CERT_CACHE_RECORD == 0 && size <= CV_CERT_CACHE_MAX_SIZE; }

// The certificate length a record's DER header gives: 0x30 0x82 hi lo or 0x30 0x81 len, bounded
// by the record; 0 for any other header (an empty record among them).
DWORD RecordCertLength(const BYTE* rec) {
  DWORD len;
  if (rec[0] != 0x30) return 0;
  if (rec[1] == 0x82)
    len = 4 + 256u * rec[2] + rec[3];
  else if (rec[1] == 0x81)
    len = 3 + rec[2];
  else
    return 0;
  return len < CV_CERT_CACHE_RECORD ? len : CV_CERT_CACHE_RECORD;
}

// Unregisters the certificate of every whole record of an open, locked cache file. Appends stop
// at the first size that is not valid, so no file of this system holds more than one record past
// the limit; the rest of a larger file is not looked at.
void UnregisterRecords(const cvplatform::CLockedFile& file, uint64_t size) {
  const uint64_t most = CV_CERT_CACHE_MAX_SIZE / CV_CERT_CACHE_RECORD + 1;
  const uint64_t count = std::min<uint64_t>(size / CV_CERT_CACHE_RECORD, most);
  BYTE rec[CV_CERT_CACHE_RECORD];
  for (uint64_t i = 0; i < count; ++i) {
    DWORD read = 0;
    if (file.ReadAt(i * CV_CERT_CACHE_RECORD, rec, sizeof rec, &read) != ERROR_SUCCESS || read != sizeof rec) {
      CVLOG_ERR("  UnRegisterAndClearCertCacheByFileName failed.:Index:%d. dwReadLen = %d", static_cast<int>(i),
                static_cast<int>(read));
      continue;
    }
    const DWORD len = RecordCertLength(rec);
    if (len == 0) continue;
    if (DeleteCertFromStore(rec, len, 1, FALSE) != CVR_OK)
      CVLOG_ERR("  UnRegisterAndClearCertCacheByFileName %d failed.:", static_cast<int>(i));
  }
}

// A file found not valid: its whole records are unregistered, then it is deleted.
void ClearInvalidFile(cvplatform::CLockedFile& file, uint64_t size) {
  UnregisterRecords(file, size);
  file.Unlink();
}

}  // namespace

void GetCertCacheDir(char szOut[260]) {
  const std::string& dir = CacheDirPath();
  // Made when missing; an existing folder is used only when it is this user's own.
  DWORD err = cvplatform::CVMakePrivateFolder(dir.c_str());
  if (err != ERROR_SUCCESS) CVLOG_ERR("Certificate cache folder %s not usable. LastError:0x%08x", dir.c_str(), err);
  std::snprintf(szOut, 260, "%s", dir.c_str());
}

void GetCertCacheFileName(char szOut[260], const char* szSerial) {
  szOut[0] = '\0';
  if (!szSerial || !*szSerial) return;
  for (const char* p = szSerial; *p; ++p) {
    // The serial is the file name's middle part: it may not lead out of the folder.
    if (*p == '/' || static_cast<unsigned char>(*p) < 0x20 || *p == 0x7F) return;
  }
  char dir[260];
  GetCertCacheDir(dir);
  int n = std::snprintf(szOut, 260, "%s/%s-%s.%s", dir, kCachePrefix, szSerial, kCacheExtension);
  if (n < 0 || n >= 260) szOut[0] = '\0';  // a cut name would be another file's
}

CVRV AppendToCertCache(const char* szSerial, const BYTE* pbCert, DWORD dwLength, bool bLog) {
  if (!szSerial || !*szSerial || !pbCert || dwLength == 0) return CVR_INVALID_PARAMETER;
  char name[260];
  GetCertCacheFileName(name, szSerial);
  if (!name[0]) return CVR_INVALID_PARAMETER;
  cvplatform::CLockedFile file;
  DWORD err = file.OpenLocked(name);
  if (err != ERROR_SUCCESS) {
    if (bLog) CVLOG_ERR("AddToCache. CreateFile:%s failed. LastError:0x%08x", name, err);
    return CVR_GENERAL_FAILURE;
  }
  // The size check and the append are under one lock, so that two appenders never take one offset.
  uint64_t size = 0;
  err = file.GetSize(&size);
  if (err != ERROR_SUCCESS) return CVR_GENERAL_FAILURE;
  if (!IsValidSize(size)) {
    if (bLog) CVLOG_ERR("AddToCache. Size is Full.");
    ClearInvalidFile(file, size);
    return CVR_GENERAL_FAILURE;
  }
  BYTE rec[CV_CERT_CACHE_RECORD] = {};
  std::memcpy(rec, pbCert, dwLength < sizeof rec ? dwLength : sizeof rec);
  err = file.WriteAt(size, rec, sizeof rec);
  if (err != ERROR_SUCCESS) {
    if (bLog) CVLOG_ERR("AddToCache. WriteFile:%s failed. LastError:0x%08x", name, err);
    return CVR_GENERAL_FAILURE;
  }
  return CVR_OK;
}

CVRV AddToCache(const char* szSerial, const BYTE* pbCert, const DWORD* pdwLength) {
  if (!pdwLength) return CVR_INVALID_PARAMETER;
  return AppendToCertCache(szSerial, pbCert, *pdwLength, true);
}

CVRV UnRegisterAndClearCertCacheByFileName(const char* szFileName) {
  if (!szFileName || !*szFileName) return CVR_INVALID_PARAMETER;
  cvplatform::CLockedFile file;
  // A missing file is made, found empty and deleted: nothing to unregister.
  if (file.OpenLocked(szFileName) != ERROR_SUCCESS) return CVR_GENERAL_FAILURE;
  uint64_t size = 0;
  if (file.GetSize(&size) != ERROR_SUCCESS) return CVR_GENERAL_FAILURE;
  // The whole clear is under the file's lock: no append lands in a file that is being deleted.
  const bool valid = IsValidSize(size);
  UnregisterRecords(file, size);
  file.Unlink();
  return valid ? CVR_OK : CVR_GENERAL_FAILURE;
}

CVRV ClearCertCache(const char* szSerial) {
  if (!szSerial || !*szSerial) return CVR_INVALID_PARAMETER;
  char name[260];
  GetCertCacheFileName(name, szSerial);
  if (!name[0]) return CVR_INVALID_PARAMETER;
  return UnRegisterAndClearCertCacheByFileName(name);
}

CVRV ClearStaleCertCaches(const char (*pSerials)[33], DWORD dwCount) {
  if (!pSerials && dwCount != 0) return CVR_INVALID_PARAMETER;
  std::set<std::string> keep;
  for (DWORD i = 0; i < dwCount; ++i) {
    char name[260];
    std::string serial(pSerials[i], strnlen(pSerials[i], sizeof pSerials[i]));
    GetCertCacheFileName(name, serial.c_str());
    if (name[0]) keep.insert(name);
  }
  char dir[260];
  GetCertCacheDir(dir);
  std::vector<cvplatform::CVFolderEntry> entries;
  const std::string pattern = std::string(kCachePrefix) + "-*." + kCacheExtension;
  if (cvplatform::CVListFolder(dir, pattern.c_str(), entries) != ERROR_SUCCESS) return CVR_OK;
  for (const cvplatform::CVFolderEntry& e : entries) {
    if (e.isFolder || e.readOnly) continue;
    const std::string full = std::string(dir) + "/" + e.name;
    if (keep.count(full) == 0) UnRegisterAndClearCertCacheByFileName(full.c_str());
  }
  return CVR_OK;
}

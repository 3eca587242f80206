/*
 * Computes the file ids of certificate files and reads and writes their length-prefixed contents
 * through IDevice. Reading takes two steps, the prefix and then as many bytes as it states, so a
 * caller can ask for the size first. Writing builds prefix and certificate in one buffer and
 * replaces a file already in the way. A failed write deletes the file again.
 */
#include "ZUZudaRudiri/ContainerBase/CertFile.h"

#include <cstring>
#include <new>
#include <vector>

#include "CVCommon/CVLog.h"
#include "CVKeyMgr/Device/CardLayout.h"
#include "CVKeyMgr/Device/DeviceDefs.h"
#include "CVKeyMgr/Device/IDevice.h"
#include "ZUZudaRudiri/ContainerBase/ContainerRecord.h"

namespace {
constexpr CVRV kFileExists = CVR_CARD_STATUS(0x6A, 0x89);
}  // namespace

// Two ids per record: record 2 with k = 1 gives 0xEF31 + 4 + 1 = 0xEF36.
WORD CertFileFID(DWORD dwIndex, DWORD k) { return static_cast<WORD>(FID_CERT_BASE + 2 * dwIndex + k); }

WORD RootCertFileFID(DWORD dwIndex) { return static_cast<WORD>(FID_CONTDATA_BASE + dwIndex); }

bool IsCertFileFID(WORD wFID) { return wFID >= FID_CERT_BASE && wFID < FID_CERT_BASE + 2 * CV_CONTAINER_RECORD_COUNT; }

bool IsRootCertFileFID(WORD wFID) {
  return wFID >= FID_CONTDATA_BASE && wFID < FID_CONTDATA_BASE + CV_CONTAINER_RECORD_COUNT;
}

CVRV ReadLengthPrefixedFile(IDevice* pDevice, WORD wFID, BYTE* pbOut, DWORD* pdwLen, DWORD dwExtra) {
  if (pDevice == nullptr) return CVR_NO_DEVICE;
  if (pdwLen == nullptr) return CVR_INVALID_PARAMETER;
  BYTE prefix[CV_CERT_FILE_PREFIX_LEN];
  DWORD got = CV_CERT_FILE_PREFIX_LEN;
  CVRV rv = pDevice->ReadFile(wFID, 0, prefix, &got, CV_FILE_MODE_PLAIN);
  if (rv != CVR_OK) return rv;
  if (got != CV_CERT_FILE_PREFIX_LEN) return CVR_CERT_INVALID;
  // Big-endian: prefix bytes 05 DC give 256 * 5 + 220 = 1500.
  const DWORD stored = 256u * prefix[0] + prefix[1];
  if (pbOut == nullptr) {
    *pdwLen = stored + dwExtra;
    return CVR_OK;
  }
  // dwExtra is room the caller wants beyond the stored bytes. It counts in the size check, but a
  // successful read reports just the stored length.
  if (*pdwLen < stored + dwExtra) {
    *pdwLen = stored + dwExtra;
    return CVR_BUFFER_TOO_SMALL;
  }
  got = stored;
  rv = pDevice->ReadFile(wFID, CV_CERT_FILE_PREFIX_LEN, pbOut, &got, CV_FILE_MODE_PLAIN);
  if (rv != CVR_OK) return rv;
  // A length larger than the file: the bytes that were not there are not reported.
  if (got != stored) {
    *pdwLen = 0;
    return CVR_CERT_INVALID;
  }
  *pdwLen = stored;
  return CVR_OK;
}

CVRV WriteCertFile(IDevice* pDevice, WORD wFID, const BYTE* pbDer, DWORD n) {
  if (pDevice == nullptr) return CVR_NO_DEVICE;
  if (pbDer == nullptr || n == 0) return CVR_INVALID_PARAMETER;
  // The slack is taken off the limit rather than added to n, so a huge n cannot wrap past the
  // test.
  if (n > CV_MAX_FILE_SIZE - CV_CERT_FILE_SLACK) return CVR_DATA_LEN_INVALID;
  std::vector<BYTE> file;
  try {
    file.resize(CV_CERT_FILE_PREFIX_LEN + n);
  } catch (const std::bad_alloc&) {
    return CVR_NO_MEMORY;
  }
  file[0] = static_cast<BYTE>(n >> 8);
  file[1] = static_cast<BYTE>(n);
  std::memcpy(file.data() + CV_CERT_FILE_PREFIX_LEN, pbDer, n);

  CVRV rv = pDevice->CreateBinaryFile(wFID, n + CV_CERT_FILE_SLACK);
  if (rv == kFileExists) {
    CVLOG_WRN("CreateCert return failed. rv = 0x%08x", rv);
    // If this delete fails, the second create is skipped and the delete's code is returned.
    rv = pDevice->DeleteEF(wFID);
    if (rv == CVR_OK) rv = pDevice->CreateBinaryFile(wFID, n + CV_CERT_FILE_SLACK);
  }
  if (rv != CVR_OK) {
    CVLOG_ERR("CreateCert return failed. rv = 0x%08x", rv);
    // A file made but not zeroed would block the next store.
    if (rv != kFileExists) pDevice->DeleteEF(wFID);
    return rv;
  }
  rv = pDevice->WriteFile(wFID, 0, file.data(), static_cast<DWORD>(file.size()), CV_FILE_MODE_PLAIN);
  if (rv != CVR_OK) {
    CVLOG_ERR("WriteCert CertFile(0x%08x) failed. rv = 0x%08x", wFID, rv);
    // The caller still gets the write's error; the result of this deletion is dropped.
    pDevice->DeleteEF(wFID);
  }
  return rv;
}

/*
 * Answers SCSI requests from memory and keeps a record of them. A request is recorded first, then
 * meets the scripted errors and outcomes, and only after those reaches the firmware or the disk.
 * FA 3A leaves its answer frame in m_pending for a later FA 08 to fetch, so the two must come in
 * that order.
 */
#include "FakeScsi.h"

#include <cstring>

namespace transporttest {

DWORD FakeScsi::Enumerate(DWORD dwKind, std::vector<std::string>* pNames) {
  *pNames = dwKind == CV_SCSI_KIND_DISK ? disks : cdroms;
  return ERROR_SUCCESS;
}

DWORD FakeScsi::Open(const char*, int* pfd) {
  if (openError != 0) return openError;
  *pfd = 9;
  ++openHandles;
  return ERROR_SUCCESS;
}

void FakeScsi::Close(int) { --openHandles; }

DWORD FakeScsi::PassThrough(int fd, const CV_SCSI_REQUEST* r, CV_SCSI_RESULT* pResult) {
  ScsiCall call{Bytes(r->pbCdb, r->pbCdb + r->cbCdb), r->direction, r->cbData, r->cbSense, r->dwTimeoutMs, {}};
  if (r->direction == CV_SCSI_DATA_OUT && r->pvData != nullptr) {
    const BYTE* p = static_cast<const BYTE*>(r->pvData);
    call.dataOut.assign(p, p + r->cbData);
  }
  // Recorded before the handle check, so tests also see requests that are refused or fail.
  calls.push_back(call);
  if (fd < 0) return ERROR_INVALID_HANDLE;
  if (!callErrors.empty()) {
    const DWORD err = callErrors.front();
    callErrors.pop_front();
    if (err != 0) return err;
  }
  std::memset(pResult, 0, sizeof(*pResult));
  if (!outcomes.empty()) {
    const Outcome o = outcomes.front();
    outcomes.pop_front();
    pResult->status = o.status;
    pResult->cbSenseWritten = o.sense;
    pResult->hostStatus = o.host;
    // An outcome of zeros is used up and lets the command run; another one still returns
    // ERROR_SUCCESS, because the call worked and only the command failed.
    if (o.status != CV_SCSI_STATUS_GOOD || o.sense != 0 || o.host != 0) return ERROR_SUCCESS;
  }
  BYTE* data = static_cast<BYTE*>(r->pvData);
  const BYTE op = r->pbCdb[0];
  if (op == 0xFA && r->pbCdb[1] == 0x3A) {
    m_pending = m_firmware.Process(data, r->cbData, 512);
    if (tamper) tamper(m_pending);
    pResult->cbTransferred = r->cbData;
  } else if (op == 0xFA && r->pbCdb[1] == 0x08) {
    std::memcpy(data, m_pending.data(), std::min<size_t>(r->cbData, m_pending.size()));
    pResult->cbTransferred = r->cbData;
  } else if (op == 0x25) {
    // The last sector's number, not the count: 64 sectors give 63.
    const DWORD last = static_cast<DWORD>(disk.size() / 512 - 1);
    const BYTE cap[8] = {BYTE(last >> 24), BYTE(last >> 16), BYTE(last >> 8), BYTE(last), 0, 0, 2, 0};
    std::memcpy(data, cap, std::min<DWORD>(8, r->cbData));
    pResult->cbTransferred = std::min<DWORD>(8, r->cbData) - std::min<DWORD>(shortBy, 8);
  } else if (op == 0x28 || op == 0x2A) {
    const uint64_t lba = (uint64_t(r->pbCdb[2]) << 24) | (r->pbCdb[3] << 16) | (r->pbCdb[4] << 8) | r->pbCdb[5];
    const uint64_t count = (r->pbCdb[7] << 8) | r->pbCdb[8];
    // Sectors 60 to 67 of a 64-sector disk are refused, as is a data length that differs from the
    // block's sector count.
    if ((lba + count) * 512 > disk.size() || count * 512 != r->cbData) {
      pResult->status = CV_SCSI_STATUS_CHECK_CONDITION;
      pResult->cbSenseWritten = 18;
      return ERROR_SUCCESS;
    }
    if (op == 0x28)
      std::memcpy(data, disk.data() + lba * 512, r->cbData);
    else
      std::memcpy(disk.data() + lba * 512, data, r->cbData);
    pResult->cbTransferred = r->cbData - shortBy;
  } else {
    pResult->status = CV_SCSI_STATUS_CHECK_CONDITION;
    pResult->cbSenseWritten = 18;
  }
  return ERROR_SUCCESS;
}

}  // namespace transporttest

#pragma once
// A USB mass-storage token and a small disk of the tests, in place of the system's SG_IO: the vendor
// commands FA 3A and FA 08 carry the frames byte for byte to the token simulator's firmware; READ
// CAPACITY(10), READ(10) and WRITE(10) work on an in-memory disk. Every request is recorded, and
// sense data, failed calls and hostile frames can be put on it.
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "CVKeyMgr/DeviceUDK/IScsiPort.h"
#include "CVPlatform/DeviceErrors.h"
#include "TransportTestSupport.h"
#include "framing/ReportFirmware.h"

namespace transporttest {

struct ScsiCall {
  Bytes cdb;
  int direction;
  DWORD dataLen;
  BYTE senseLen;
  DWORD timeoutMs;
  Bytes dataOut;
};

class FakeScsi : public IScsiPort {
 public:
  explicit FakeScsi(tokensim::CardEngine& card) : m_firmware(card, tokensim::ReportFirmware::Kind::MassStorage) {
    m_pOld = CVSetScsiPort(this);
  }
  ~FakeScsi() override { CVSetScsiPort(m_pOld); }

  DWORD Enumerate(DWORD dwKind, std::vector<std::string>* pNames) override;
  DWORD Open(const char* szName, int* pfd) override;
  void Close(int fd) override;
  DWORD PassThrough(int fd, const CV_SCSI_REQUEST* pRequest, CV_SCSI_RESULT* pResult) override;

  std::vector<std::string> disks, cdroms;
  DWORD openError = 0;
  // Per call, in order: the call fails with this error (a value of the CV_SCSI_ results below
  // otherwise); 0 lets it through.
  std::deque<DWORD> callErrors;
  // Per call, in order: the result status and sense length to answer instead.
  struct Outcome {
    BYTE status = CV_SCSI_STATUS_GOOD;
    BYTE sense = 0;
    WORD host = 0;
  };
  std::deque<Outcome> outcomes;
  std::function<void(std::vector<uint8_t>& frame)> tamper;
  Bytes disk = Bytes(64 * 512, 0);
  DWORD shortBy = 0;  // the disk moves this many bytes less than asked

  std::vector<ScsiCall> calls;
  int openHandles = 0;

 private:
  IScsiPort* m_pOld;
  tokensim::ReportFirmware m_firmware;
  Bytes m_pending;  // the answer frame of the last FA 3A
};

}  // namespace transporttest

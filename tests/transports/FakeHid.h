#pragma once
// A HID token of the tests, in place of the system's hidraw: its reports carry the frames byte for
// byte, with the token simulator's firmware behind them. Interrupt mode queues the answer report
// for the next read; feature mode keeps it for the next feature read, after some not-ready polls.
// Errors, late answers and hostile frames can be put on it.
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "CVKeyMgr/DeviceHID/IHidPort.h"
#include "CVPlatform/DeviceErrors.h"
#include "TransportTestSupport.h"
#include "framing/ReportFirmware.h"

namespace transporttest {

class FakeHid : public IHidPort {
 public:
  explicit FakeHid(tokensim::CardEngine& card) : m_firmware(card, tokensim::ReportFirmware::Kind::Hid) {
    m_pOld = CVSetHidPort(this);
  }
  ~FakeHid() override { CVSetHidPort(m_pOld); }

  DWORD Enumerate(std::vector<std::string>* pNames) override;
  DWORD Open(const char* szName, int* pfd) override;
  void Close(int fd) override;
  DWORD GetCaps(int fd, CVHID_CAPS* pCaps) override;
  DWORD Write(int fd, const BYTE* pbReport, DWORD cbReport, DWORD dwTimeoutMs) override;
  DWORD Read(int fd, BYTE* pbReport, DWORD cbReport, DWORD dwTimeoutMs, DWORD* pcbRead) override;
  void CancelIo(int fd) override;
  DWORD FlushInput(int fd) override;
  DWORD SetFeature(int fd, const BYTE* pbReport, DWORD cbReport) override;
  DWORD GetFeature(int fd, BYTE* pbReport, DWORD cbReport) override;
  DWORD GetConfiguration(int fd, BYTE* pbConfig, DWORD cbConfig) override;

  // The device.
  std::vector<std::string> names;
  CVHID_CAPS caps{300, 300, 0};
  DWORD openError = 0;
  DWORD capsError = 0;
  // Errors of the next calls, in order (0 lets a call through).
  std::deque<DWORD> writeErrors, setFeatureErrors, getFeatureErrors;
  // Feature mode: a set that fails with the semaphore time-out was taken by the device all the same.
  bool timedOutSetTaken = false;
  // Interrupt mode: the answer is lost (the read times out) and arrives right after the time-out.
  bool answerLate = false;
  // Feature mode: polls answered "not ready" (a report without 'R') before the answer.
  uint32_t notReadyPolls = 0;
  // Changes each answer report (after the ID byte: the frame) before the host sees it.
  std::function<void(std::vector<uint8_t>& frame)> tamper;

  // What the host did.
  std::vector<Bytes> reportsWritten;  // interrupt writes and feature sets
  std::vector<DWORD> readTimeouts;
  uint32_t cancels = 0, flushes = 0, configurations = 0, featureGets = 0, openHandles = 0;

 private:
  std::vector<uint8_t> Answer(const BYTE* pbReport, DWORD cbReport);

  IHidPort* m_pOld;
  tokensim::ReportFirmware m_firmware;
  std::deque<std::vector<uint8_t>> m_input;  // queued input reports
  std::vector<uint8_t> m_feature;            // the answer of the last feature set
};

}  // namespace transporttest

/*
 * Plays a HID token in memory by passing each report the host writes to the firmware and keeping
 * the answer for a later read. Write queues answers in m_input for Read, while SetFeature keeps
 * just the latest in m_feature for GetFeature. Both get them from Answer. The error queues give up
 * one entry per call, and a 0 entry lets that call through.
 */
#include "FakeHid.h"

#include <gtest/gtest.h>

#include <cstring>

#include "CVPlatform/WinBase.h"

namespace transporttest {

DWORD FakeHid::Enumerate(std::vector<std::string>* pNames) {
  *pNames = names;
  return ERROR_SUCCESS;
}

DWORD FakeHid::Open(const char*, int* pfd) {
  // A failed open leaves the handle count alone, so openHandles returns to 0 once successful opens
  // and closes balance.
  if (openError != 0) return openError;
  *pfd = 7;
  ++openHandles;
  return ERROR_SUCCESS;
}

void FakeHid::Close(int) { --openHandles; }

DWORD FakeHid::GetCaps(int, CVHID_CAPS* pCaps) {
  if (capsError != 0) return capsError;
  *pCaps = caps;
  return ERROR_SUCCESS;
}

// Byte 0 of a report lies outside the frame, so a 65-byte report carries 64 frame bytes. The
// answer is zero-padded or cut to the same size, which also covers a tamper that resizes the
// frame.
std::vector<uint8_t> FakeHid::Answer(const BYTE* pbReport, DWORD cbReport) {
  std::vector<uint8_t> frame = m_firmware.Process(pbReport + 1, cbReport - 1, cbReport - 1);
  if (tamper) tamper(frame);
  std::vector<uint8_t> report(cbReport, 0);
  std::copy(frame.begin(), frame.begin() + std::min<size_t>(frame.size(), cbReport - 1), report.begin() + 1);
  return report;
}

DWORD FakeHid::Write(int, const BYTE* pbReport, DWORD cbReport, DWORD dwTimeoutMs) {
  EXPECT_EQ(dwTimeoutMs, 2000u);
  reportsWritten.emplace_back(pbReport, pbReport + cbReport);
  if (!writeErrors.empty()) {
    const DWORD err = writeErrors.front();
    writeErrors.pop_front();
    // The report is already recorded, but the firmware has not run, so no answer is queued for it.
    if (err != 0) return err;
  }
  EXPECT_EQ(cbReport, caps.InputReportByteLength) << "the host writes reports of the input length";
  m_input.push_back(Answer(pbReport, cbReport));
  return ERROR_SUCCESS;
}

DWORD FakeHid::Read(int, BYTE* pbReport, DWORD cbReport, DWORD dwTimeoutMs, DWORD* pcbRead) {
  readTimeouts.push_back(dwTimeoutMs);
  *pcbRead = 0;
  // The timeout is reported at once, without waiting. A late answer stays queued, so the next Read
  // gets it unless FlushInput drops it first.
  if (answerLate || m_input.empty()) {
    answerLate = false;
    return ERROR_SEM_TIMEOUT;
  }
  const std::vector<uint8_t> report = m_input.front();
  m_input.pop_front();
  std::memcpy(pbReport, report.data(), std::min<size_t>(cbReport, report.size()));
  *pcbRead = static_cast<DWORD>(std::min<size_t>(cbReport, report.size()));
  return ERROR_SUCCESS;
}

void FakeHid::CancelIo(int) { ++cancels; }

DWORD FakeHid::FlushInput(int) {
  ++flushes;
  m_input.clear();
  return ERROR_SUCCESS;
}

DWORD FakeHid::SetFeature(int, const BYTE* pbReport, DWORD cbReport) {
  reportsWritten.emplace_back(pbReport, pbReport + cbReport);
  if (!setFeatureErrors.empty()) {
    const DWORD err = setFeatureErrors.front();
    setFeatureErrors.pop_front();
    // Models a set that timed out on the host although the token took it: the error is returned,
    // yet the answer is there to be polled. Other failures leave the previous answer in place.
    if (err == ERROR_SEM_TIMEOUT && timedOutSetTaken) m_feature = Answer(pbReport, cbReport);
    if (err != 0) return err;
  }
  EXPECT_EQ(cbReport, caps.FeatureReportByteLength);
  m_feature = Answer(pbReport, cbReport);
  return ERROR_SUCCESS;
}

DWORD FakeHid::GetFeature(int, BYTE* pbReport, DWORD cbReport) {
  ++featureGets;
  if (!getFeatureErrors.empty()) {
    const DWORD err = getFeatureErrors.front();
    getFeatureErrors.pop_front();
    if (err != 0) return err;
  }
  // With notReadyPolls = 2, two polls return zeros and the third the answer. An injected error
  // returns earlier and uses up none of them. The answer is not removed, so polling again gives it
  // again.
  if (notReadyPolls > 0 || m_feature.empty()) {
    if (notReadyPolls > 0) --notReadyPolls;
    std::memset(pbReport, 0, cbReport);
    // A not-ready poll succeeds, with the error of some earlier call still on the thread.
    SetLastError(ERROR_SEM_TIMEOUT);
    return ERROR_SUCCESS;
  }
  std::memcpy(pbReport, m_feature.data(), std::min<size_t>(cbReport, m_feature.size()));
  return ERROR_SUCCESS;
}

DWORD FakeHid::GetConfiguration(int, BYTE* pbConfig, DWORD cbConfig) {
  ++configurations;
  std::memset(pbConfig, 0, cbConfig);
  return ERROR_SUCCESS;
}

}  // namespace transporttest

/*
 * Exchanges one framed APDU for one framed answer with a HID token, through the port that
 * CVHidPort answers. Connect opens the device, reads its report lengths and fixes from them the
 * report mode and size that later exchanges use. __SendAPDU then builds the command frame, drops
 * stale input, runs Send and Recv in that mode and passes the answer to the shared unpack and
 * deliver helpers. Connect must have succeeded first; m_fd is -1 while no device is open.
 */
#include "CVKeyMgr/DeviceHID/CDevHID.h"

#include <cstring>
#include <string>
#include <vector>

#include "CVCommon/CVLog.h"
#include "CVKeyMgr/Device/AnswerFrame.h"
#include "CVKeyMgr/Device/DeviceTransports.h"
#include "CVKeyMgr/DeviceHID/IHidPort.h"
#include "CVPlatform/DeviceErrors.h"
#include "CVPlatform/Sleeper.h"
#include "CVPlatform/WinBase.h"

namespace {

// Milliseconds to wait after each unsuccessful poll. The ten entries add up to 2450; later polls
// repeat the last one, 800.
const DWORD kPollDelays[] = {0, 10, 10, 10, 20, 100, 500, 500, 500, 800};
constexpr DWORD kMaxReport = 0xFFFF;
// Position of L within the frame, right after the marker. In the whole report it is one higher
// because of the ID byte.
constexpr DWORD kLengthPos = 1;

// The key-generation command waits longer for its answer.
bool IsKeyGeneration(const BYTE* pbAPDU, DWORD dwAPDULen) {
  // The length test comes first because byte 5, the first one after the five-byte header, is read
  // below.
  return dwAPDULen > 5 && pbAPDU[0] == 0x80 && pbAPDU[1] == 0xCE && (pbAPDU[5] == 0x00 || pbAPDU[5] == 0x01);
}

// An answer frame with SW 90 00 inside the frame of a report.
bool IsAcceptedAnswer(const BYTE* pbFrame, DWORD dwFrameLen) {
  CV_ANSWER_FRAME answer{};
  return dwFrameLen > 0 && pbFrame[0] == 'R' &&
         CVUnpackAnswerFrame(pbFrame, dwFrameLen, kLengthPos, true, &answer) == CVR_OK && answer.bSW1 == 0x90 &&
         answer.bSW2 == 0x00;
}

}  // namespace

CDevHID::CDevHID() : m_wReportSize(0), m_dwReportMode(MODE_FEATURE), m_fd(-1) {}

CDevHID::~CDevHID() { Disconnect(); }

CVRV CDevHID::GetDevType(DWORD* pdwType) {
  if (pdwType == nullptr) return CVR_INVALID_PARAMETER;
  *pdwType = CV_DEV_TYPE_HID;
  return CVR_OK;
}

DWORD CDevHID::PollDelay(DWORD dwPoll) {
  const DWORD n = sizeof(kPollDelays) / sizeof(kPollDelays[0]);
  return dwPoll < n ? kPollDelays[dwPoll] : kPollDelays[n - 1];
}

CVRV CDevHID::EnumHIDDevices(char (*pNames)[CV_MAX_DEV_NAME], DWORD* pdwCount) {
  if (pNames == nullptr || pdwCount == nullptr) return CVR_INVALID_PARAMETER;
  std::vector<std::string> names;
  const DWORD err = CVHidPort()->Enumerate(&names);
  // A failed enumeration is handed on as an empty list, so names gathered before the failure are
  // not offered.
  CVKeepSupportedNames(err == ERROR_SUCCESS ? names : std::vector<std::string>(), CV_DEV_TYPE_HID, pNames, pdwCount);
  return err == ERROR_SUCCESS ? CVR_OK : CVR_NOT_SUPPORTED;
}

CVRV CDevHID::Connect(const char* szPath) {
  if (szPath == nullptr) return CVR_INVALID_PARAMETER;
  // Closes the earlier handle before m_fd can be overwritten. A Connect that fails after this
  // point leaves the object without a device.
  Disconnect();
  int fd = -1;
  if (CVHidPort()->Open(szPath, &fd) != ERROR_SUCCESS) return CVR_DEVICE_UNREACHABLE;
  CVHID_CAPS caps{};
  if (!_GetCaps(fd, &caps)) {
    CVHidPort()->Close(fd);
    return CVR_DEVICE_UNREACHABLE;
  }
  // A device with neither an input nor a feature report cannot carry a frame.
  if (caps.InputReportByteLength == 0 && caps.FeatureReportByteLength == 0) {
    CVLOG_ERR("CDevHID::Connect %s has no input and no feature report.", szPath);
    CVHidPort()->Close(fd);
    return CVR_DEVICE_UNREACHABLE;
  }
  // The input report wins when the device has both kinds.
  if (caps.InputReportByteLength != 0) {
    m_dwReportMode = MODE_INTERRUPT;
    m_wReportSize = caps.InputReportByteLength;
  } else {
    m_dwReportMode = MODE_FEATURE;
    m_wReportSize = caps.FeatureReportByteLength;
  }
  // Stored last, once the capabilities are accepted; the failure paths above close the local
  // handle themselves.
  m_fd = fd;
  return CVR_OK;
}

bool CDevHID::_GetCaps(int fd, CVHID_CAPS* pCaps) {
  return pCaps != nullptr && CVHidPort()->GetCaps(fd, pCaps) == ERROR_SUCCESS;
}

void CDevHID::Disconnect() {
  // The test makes repeated calls harmless, which matters because both Connect and the destructor
  // come through here.
  if (m_fd >= 0) CVHidPort()->Close(m_fd);
  m_fd = -1;
}

DWORD CDevHID::Send(DWORD dwMode, BYTE* pbFrame, DWORD dwFrameLen) {
  if (m_fd < 0) return CVR_NO_DEVICE;
  // One byte of the report is the ID: a 65-byte report takes a frame of at most 64 bytes, hence an
  // APDU of at most 61.
  if (pbFrame == nullptr || m_wReportSize < 2 || dwFrameLen > static_cast<DWORD>(m_wReportSize) - 1) {
    return CVR_INVALID_PARAMETER;
  }
  std::vector<BYTE> report(m_wReportSize, 0);
  std::memcpy(report.data() + 1, pbFrame, dwFrameLen);
  if (dwMode == MODE_INTERRUPT) {
    const DWORD err = CVHidPort()->Write(m_fd, report.data(), m_wReportSize, SEND_WAIT_MS);
    if (err != ERROR_SUCCESS) {
      // A write that is given up must not run on after the report buffer is gone.
      CVHidPort()->CancelIo(m_fd);
      // The report holds a copy of the command, so it is wiped on both the failure and the success
      // path.
      explicit_bzero(report.data(), report.size());
      return CVR_SEND_FAILED;
    }
    explicit_bzero(report.data(), report.size());
    return 0;
  }
  DWORD lastError = ERROR_GEN_FAILURE;
  for (DWORD attempt = 0; attempt < FEATURE_ATTEMPTS; ++attempt) {
    lastError = CVHidPort()->SetFeature(m_fd, report.data(), m_wReportSize);
    if (lastError == ERROR_SUCCESS) break;
    // Retrying cannot help once the device is gone; other errors use up the remaining attempts.
    if (lastError == ERROR_DEVICE_NOT_CONNECTED) break;
    if (lastError == ERROR_SEM_TIMEOUT) {
      // The device may have taken the command before it timed out: a poll tells.
      CVGetSleeper()->SleepMs(SEM_TIMEOUT_SET_WAIT_MS);
      std::vector<BYTE> poll(m_wReportSize, 0);
      if (CVHidPort()->GetFeature(m_fd, poll.data(), m_wReportSize) == ERROR_SUCCESS &&
          IsAcceptedAnswer(poll.data() + 1, m_wReportSize - 1u)) {
        lastError = ERROR_SUCCESS;
        break;
      }
    }
  }
  explicit_bzero(report.data(), report.size());
  // In feature mode this is a system error, while the interrupt path answers a CVR value. Callers
  // can rely only on 0 meaning success.
  return lastError;
}

DWORD CDevHID::Recv(DWORD dwMode, BYTE* pbFrame, DWORD* pdwFrameLen, DWORD dwTimeoutS) {
  if (m_fd < 0) return CVR_NO_DEVICE;
  // A report holds at least the ID byte, the marker and L.
  if (pbFrame == nullptr || pdwFrameLen == nullptr || m_wReportSize < 4) return CVR_INVALID_PARAMETER;
  const DWORD frameSize = m_wReportSize - 1u;
  std::vector<BYTE> report(m_wReportSize, 0);
  if (dwMode == MODE_INTERRUPT) {
    DWORD got = 0;
    const DWORD err = CVHidPort()->Read(m_fd, report.data(), m_wReportSize, dwTimeoutS * 1000, &got);
    if (err != ERROR_SUCCESS) {
      CVHidPort()->CancelIo(m_fd);
      return CVR_RECEIVE_FAILED;
    }
    // The buffer started as zeros, so a read too short to reach the marker fails here too.
    if (got == 0 || report[1] != 'R') return CVR_RECEIVE_FAILED;
  } else {
    const DWORD timeoutMs = dwTimeoutS * 1000;
    DWORD waited = 0;
    for (DWORD poll = 0;; ++poll) {
      // The error of an earlier call must not decide for this poll.
      SetLastError(ERROR_SUCCESS);
      std::memset(report.data(), 0, report.size());
      const DWORD err = CVHidPort()->GetFeature(m_fd, report.data(), m_wReportSize);
      // A successful call without the marker means the answer is not ready yet, and polling goes
      // on.
      if (err == ERROR_SUCCESS && report[1] == 'R') break;
      if (err == ERROR_DEVICE_NOT_CONNECTED) return err;
      DWORD delay = PollDelay(poll);
      if (err == ERROR_SEM_TIMEOUT) {
        BYTE config[CONFIG_LEN];
        CVHidPort()->GetConfiguration(m_fd, config, sizeof(config));
        delay = SEM_TIMEOUT_POLL_WAIT_MS;
      }
      // Counts the planned delays, not the time spent inside the calls. With the 20 s limit and
      // table delays alone, 31 polls sleep 19250 ms in all and the 32nd unsuccessful one reaches
      // 20050 and gives up.
      waited += delay;
      if (waited >= timeoutMs) {
        CVLOG_ERR("CDevHID::Recv failed, TimeOut.");
        return CVR_RECEIVE_FAILED;
      }
      CVGetSleeper()->SleepMs(delay);
    }
  }
  // Copies the full frame whatever L says, so pbFrame needs report size - 1 bytes. A report 00 'R'
  // 00 02 90 00 gives L = 2 and a frame length of 5.
  std::memcpy(pbFrame, report.data() + 1, frameSize);
  *pdwFrameLen = ((static_cast<DWORD>(report[2]) << 8) | report[3]) + 3;
  explicit_bzero(report.data(), report.size());
  return 0;
}

CVRV CDevHID::__SendAPDU(const BYTE* pbAPDU, DWORD dwAPDULen, BYTE* pbAnswer, DWORD* pdwAnswerLen) {
  if (pbAPDU == nullptr || dwAPDULen < 4 || pdwAnswerLen == nullptr) return CVR_INVALID_PARAMETER;
  const DWORD timeout = IsKeyGeneration(pbAPDU, dwAPDULen) ? RECV_TIMEOUT_KEYGEN_S : RECV_TIMEOUT_S;
  // The frame must fit one report with its ID byte.
  if (m_fd >= 0 && (m_wReportSize < 2 || dwAPDULen + 3 > static_cast<DWORD>(m_wReportSize) - 1)) {
    CVLOG_ERR("CDevHID::__SendAPDU: an APDU of %u bytes does not fit a report of %u bytes.", dwAPDULen,
              static_cast<DWORD>(m_wReportSize));
    return CVR_INVALID_PARAMETER;
  }
  // An open device has passed the size check above; the cap applies only when none is open, and
  // Send then refuses the frame.
  std::vector<BYTE> frame(dwAPDULen + 3 > kMaxReport ? kMaxReport : dwAPDULen + 3, 0);
  // A five-byte APDU gives the header 'C' 00 05 and a frame of eight bytes.
  frame[0] = 'C';
  frame[1] = static_cast<BYTE>(dwAPDULen >> 8);
  frame[2] = static_cast<BYTE>(dwAPDULen);
  std::memcpy(frame.data() + 3, pbAPDU, frame.size() - 3);

  // An answer left over from an exchange that timed out must not answer this command.
  if (m_fd >= 0) CVHidPort()->FlushInput(m_fd);
  DWORD rv = Send(m_dwReportMode, frame.data(), static_cast<DWORD>(frame.size()));
  explicit_bzero(frame.data(), frame.size());
  if (rv != 0) {
    CVLOG_ERR("CDevHID::__SendAPDU Send failed, rv = 0x%08x", rv);
    return CVR_SEND_FAILED;
  }
  std::vector<BYTE> answerFrame(m_wReportSize - 1u, 0);
  DWORD frameLen = 0;
  rv = Recv(m_dwReportMode, answerFrame.data(), &frameLen, timeout);
  if (rv != 0) {
    CVLOG_ERR("CDevHID::__SendAPDU Recv failed, rv = 0x%08x. dwRecvTimeOut = %d", rv, static_cast<int>(timeout));
    return CVR_RECEIVE_FAILED;
  }
  // L comes from the device: L + 3 must lie within the frame of the report.
  CV_ANSWER_FRAME answer{};
  CVRV result =
      CVUnpackAnswerFrame(answerFrame.data(), static_cast<DWORD>(answerFrame.size()), kLengthPos, true, &answer);
  if (result != CVR_OK) {
    CVLOG_ERR("CDevHID::__SendAPDU: an answer of %u bytes does not fit a report of %u bytes.", frameLen,
              static_cast<DWORD>(m_wReportSize));
  } else {
    // The reset command's answer is taken without a status check.
    result = CVDeliverAnswer(answer, pbAnswer, pdwAnswerLen, !CVIsResetCommand(pbAPDU, dwAPDULen));
  }
  explicit_bzero(answerFrame.data(), answerFrame.size());
  return result;
}

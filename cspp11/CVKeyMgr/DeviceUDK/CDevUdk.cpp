/*
 * Carries each APDU to a USB mass-storage token as two SCSI commands, one that sends the framed
 * command and one that fetches the answer. Connect gets the descriptor from CVScsiPort(),
 * __SendAPDU builds the frame and runs __Transfer once for each direction, and the answer helpers
 * unpack and deliver the reply. m_fd is -1 while nothing is connected, and __SendAPDU then refuses
 * to run. GetDevType judges by m_szName alone, which Connect clears on a reconnect but does not
 * fill.
 */
#include "CVKeyMgr/DeviceUDK/CDevUdk.h"

#include <cstring>
#include <string>
#include <vector>

#include "CVCommon/CVLog.h"
#include "CVKeyMgr/Device/AnswerFrame.h"
#include "CVKeyMgr/Device/DeviceTransports.h"
#include "CVKeyMgr/DeviceUDK/IScsiPort.h"

namespace {

// The ten bytes not listed in each block are zero.
const BYTE kSendCdb[CDevUdk::CDB_LEN] = {0xFA, 0x3A};
const BYTE kRecvCdb[CDevUdk::CDB_LEN] = {0xFA, 0x08};
// L starts right after the one-byte marker of the answer frame.
constexpr DWORD kLengthPos = 1;

}  // namespace

CDevUdk::CDevUdk() : m_fd(-1) {}

CDevUdk::~CDevUdk() { Disconnect(); }

CVRV CDevUdk::GetDevType(DWORD* pdwType) {
  if (pdwType == nullptr) return CVR_INVALID_PARAMETER;
  if (std::strstr(m_szName, "USBSTOR#DISK") != nullptr) {
    *pdwType = CV_DEV_TYPE_UDISK;
  } else if (std::strstr(m_szName, "USBSTOR#CDROM") != nullptr) {
    *pdwType = CV_DEV_TYPE_UCDROM;
  } else {
    *pdwType = 0;
  }
  return CVR_OK;
}

CVRV CDevUdk::EnumUdkDevices(char (*pNames)[CV_MAX_DEV_NAME], DWORD* pdwCount, DWORD dwKind) {
  if (pNames == nullptr || pdwCount == nullptr) return CVR_INVALID_PARAMETER;
  std::vector<std::string> names;
  const DWORD err = CVScsiPort()->Enumerate(dwKind, &names);
  const DWORD type = dwKind == CV_SCSI_KIND_DISK ? CV_DEV_TYPE_UDISK : CV_DEV_TYPE_UCDROM;
  // A failed enumeration passes an empty list, so names from a partial scan never reach the
  // caller.
  CVKeepSupportedNames(err == 0 ? names : std::vector<std::string>(), type, pNames, pdwCount);
  return err == 0 ? CVR_OK : CVR_NOT_SUPPORTED;
}

CVRV CDevUdk::Connect(const char* szPath) {
  if (szPath == nullptr) return CVR_INVALID_PARAMETER;
  // The old descriptor would leak if it were overwritten, and the old name would still describe
  // the previous device.
  if (m_fd >= 0) {
    Disconnect();
    std::memset(m_szName, 0, sizeof(m_szName));
  }
  const DWORD err = CVScsiPort()->Open(szPath, &m_fd);
  if (err != 0) {
    m_fd = -1;
    CVLOG_ERR("CreateFile %s failed, LastError:0x%08x", szPath, err);
    return CVR_DEVICE_UNREACHABLE;
  }
  return CVR_OK;
}

void CDevUdk::Disconnect() {
  if (m_fd >= 0) CVScsiPort()->Close(m_fd);
  m_fd = -1;
}

CVRV CDevUdk::__Transfer(const BYTE* pbCdb, BYTE* pbData, DWORD dwLen, bool bDataIn, CVRV rvSense) {
  BYTE sense[SENSE_LEN] = {};
  const CV_SCSI_REQUEST request{
      pbCdb, CDB_LEN, bDataIn ? CV_SCSI_DATA_IN : CV_SCSI_DATA_OUT, pbData, dwLen, sense, SENSE_LEN, TIMEOUT_MS};
  CV_SCSI_RESULT result{};
  if (CVScsiPort()->PassThrough(m_fd, &request, &result) != 0) return CVR_DEVICE_UNREACHABLE;
  // Host and driver errors are tested before the sense data, so a transport failure is reported as
  // an unreachable device. rvSense is for a command the device itself rejected, and tells the
  // caller which of the two commands that was.
  if (result.hostStatus != 0 || result.driverStatus != 0) return CVR_DEVICE_UNREACHABLE;
  if (result.cbSenseWritten != 0 || result.status == CV_SCSI_STATUS_CHECK_CONDITION) return rvSense;
  if (result.status != CV_SCSI_STATUS_GOOD) return CVR_DEVICE_UNREACHABLE;
  return CVR_OK;
}

CVRV CDevUdk::__SendAPDU(const BYTE* pbAPDU, DWORD dwAPDULen, BYTE* pbAnswer, DWORD* pdwAnswerLen) {
  if (m_fd < 0 || pbAPDU == nullptr || dwAPDULen < 5 || pbAnswer == nullptr || pdwAnswerLen == nullptr) {
    return CVR_INVALID_PARAMETER;
  }
  // The command frame is one 512-byte block at most.
  if (dwAPDULen > MAX_APDU) return CVR_INVALID_PARAMETER;
  BYTE frame[FRAME] = {};
  // A 300-byte APDU (0x012C) gets the head 43 01 2C and a transfer of 303 bytes; the largest, 509
  // bytes, fills the frame.
  frame[0] = 'C';
  frame[1] = static_cast<BYTE>(dwAPDULen >> 8);
  frame[2] = static_cast<BYTE>(dwAPDULen);
  std::memcpy(frame + 3, pbAPDU, dwAPDULen);
  CVRV rv = __Transfer(kSendCdb, frame, dwAPDULen + 3, false, CVR_SCSI_COMMAND_FAILED);
  if (rv == CVR_OK) {
    // The buffer is reused for the answer, so clearing it keeps command bytes from being parsed as
    // a reply if the device returns less than a full frame.
    explicit_bzero(frame, sizeof(frame));
    rv = __Transfer(kRecvCdb, frame, FRAME, true, CVR_SCSI_RESPONSE_FAILED);
  }
  if (rv == CVR_OK) {
    // L comes from the device: it counts the data and the status word, within the frame.
    CV_ANSWER_FRAME answer{};
    rv = CVUnpackAnswerFrame(frame, FRAME, kLengthPos, true, &answer);
    if (rv == CVR_OK) {
      // Unpacking leaves the status word out of dwDataLen. With L = 18 an ordinary answer has 16
      // data bytes, while a reset gets the 2 back and delivers all 18.
      const bool bReset = CVIsResetCommand(pbAPDU, dwAPDULen);
      // The reset command's answer is the whole of L: the ATR alone.
      if (bReset) answer.dwDataLen += 2;
      rv = CVDeliverAnswer(answer, pbAnswer, pdwAnswerLen, !bReset);
    }
  }
  // Failed transfers and rejected answers come through here too, so APDU data does not stay on the
  // stack.
  explicit_bzero(frame, sizeof(frame));
  return rv;
}

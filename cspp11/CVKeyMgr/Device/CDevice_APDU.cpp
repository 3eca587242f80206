// The exchange of one command: the device mutex, the transport's raw exchange and the two T=0
// answer conventions (wrong length 6C xx, more data 61 xx). Every command of the device layer
// passes through SendAPDU.
#include <cstring>

#include "CVCommon/CVLog.h"
#include "CVKeyMgr/Device/CApdu.h"
#include "CVKeyMgr/Device/CDevice.h"
#include "CVPlatform/WinBase.h"
#include "CVUtility/CVUtil.h"

namespace {

bool IsStatus(CVRV rv, BYTE sw1) { return (rv & 0xFFFFFF00u) == CVR_CARD_STATUS(sw1, 0x00); }

// Releases the device mutex when the exchange ends.
class CMutexRelease {
 public:
  explicit CMutexRelease(HANDLE hMutex) : m_hMutex(hMutex) {}
  ~CMutexRelease() { ReleaseMutex(m_hMutex); }
  CMutexRelease(const CMutexRelease&) = delete;
  CMutexRelease& operator=(const CMutexRelease&) = delete;

 private:
  HANDLE m_hMutex;
};

}  // namespace

CVRV CDevice::SendAPDU(const BYTE* pbAPDU, DWORD dwAPDULen, BYTE* pbAnswer, DWORD* pdwAnswerLen) {
  if (pbAPDU == nullptr || dwAPDULen < 4 || pdwAnswerLen == nullptr || (pbAnswer == nullptr && *pdwAnswerLen != 0)) {
    return CVR_INVALID_PARAMETER;
  }
  // Without the mutex another process could interleave its commands with this one's follow-ups.
  const CVRV rvLock = __AcquireMutex(CV_DEVICE_APDU_WAIT);
  if (rvLock != CVR_OK) return rvLock;
  CMutexRelease release(m_hMutex);

  const DWORD capacity = *pdwAnswerLen;
  DWORD got = capacity;
  CVRV rv = __SendAPDU(pbAPDU, dwAPDULen, pbAnswer, &got);
  if (IsStatus(rv, 0x6C)) {
    // Wrong length: the same header again with the length the card asked for.
    const BYTE retry[5] = {pbAPDU[0], pbAPDU[1], pbAPDU[2], pbAPDU[3], static_cast<BYTE>(rv & 0xFF)};
    got = capacity;
    rv = __SendAPDU(retry, sizeof(retry), pbAnswer, &got);
  }
  if (rv == CVR_OK && got > capacity) rv = CVR_BUFFER_TOO_SMALL;

  DWORD total = got;
  if (IsStatus(rv, 0x61)) {
    // More data: collect it with GET RESPONSE; the data that came with 61 xx is not part of it.
    total = 0;
    DWORD rounds = 0;
    while (IsStatus(rv, 0x61)) {
      if (++rounds > CV_MAX_GET_RESPONSE_ROUNDS) {
        CVLOG_ERR("SendAPDU: the card answered 61 xx more than %u times.", CV_MAX_GET_RESPONSE_ROUNDS);
        rv = CVR_GENERAL_FAILURE;
        break;
      }
      const BYTE getResponse[5] = {0x00, 0xC0, 0x00, 0x00, static_cast<BYTE>(rv & 0xFF)};
      DWORD part = capacity - total;
      rv = __SendAPDU(getResponse, sizeof(getResponse), pbAnswer != nullptr ? pbAnswer + total : nullptr, &part);
      if (rv != CVR_OK && !IsStatus(rv, 0x61)) break;
      if (part > capacity - total) {
        rv = CVR_BUFFER_TOO_SMALL;
        break;
      }
      total += part;
    }
  }
  if (rv == CVR_OK) *pdwAnswerLen = total;
  return rv;
}

CVRV CDevice::_Exchange(const CApdu& apdu, BYTE* pbAnswer, DWORD* pdwLen) {
  if (!apdu.IsValid()) return CVR_INVALID_PARAMETER;
  return SendAPDU(apdu.Bytes(), apdu.Size(), pbAnswer, pdwLen);
}

CVRV CDevice::_Exchange(const CApdu& apdu) {
  BYTE answer[CV_APDU_ANSWER_MAX];
  DWORD len = sizeof(answer);
  return _Exchange(apdu, answer, &len);
}

CVRV CDevice::GetATR(char* szATR) {
  if (szATR == nullptr) return CVR_INVALID_PARAMETER;
  BYTE answer[CV_APDU_ANSWER_MAX];
  DWORD len = sizeof(answer);
  const CVRV rv = _Exchange(CApdu(0x00, 0x00, 0x00, 0x00, 0x00), answer, &len);
  if (rv != CVR_OK) return rv;
  // The text buffer holds the longest answer to reset.
  if (len > CV_ATR_MAX_LEN) return CVR_DATA_INVALID;
  BytesToHex(answer, len, szATR);
  return CVR_OK;
}

/*
 * Takes apart a device's answer in two steps: CVUnpackAnswerFrame finds the data and status word
 * inside the frame, and CVDeliverAnswer copies the data out and turns the status into a result.
 * The unpacked answer points into the frame, so the frame must outlive it.
 */
#include "CVKeyMgr/Device/AnswerFrame.h"

#include <cstring>

CVRV CVUnpackAnswerFrame(const BYTE* pbFrame, DWORD dwFrameLen, DWORD dwLenPos, bool bLenCountsSW,
                         CV_ANSWER_FRAME* pAnswer) {
  // The test for at least 2 bytes comes before the subtraction, which would otherwise wrap around.
  if (pbFrame == nullptr || pAnswer == nullptr || dwFrameLen < 2 || dwLenPos > dwFrameLen - 2) {
    return CVR_RECEIVE_FAILED;
  }
  const DWORD len = (static_cast<DWORD>(pbFrame[dwLenPos]) << 8) | pbFrame[dwLenPos + 1];
  const DWORD body = dwLenPos + 2;
  const DWORD total = bLenCountsSW ? len : len + 2;  // data and status word
  // With a 10-byte frame and dwLenPos = 3, body is 5 and total may be at most 5.
  if (total < 2 || total > dwFrameLen - body) return CVR_RECEIVE_FAILED;
  pAnswer->pbData = pbFrame + body;
  pAnswer->dwDataLen = total - 2;
  pAnswer->bSW1 = pbFrame[body + total - 2];
  pAnswer->bSW2 = pbFrame[body + total - 1];
  return CVR_OK;
}

CVRV CVDeliverAnswer(const CV_ANSWER_FRAME& answer, BYTE* pbAnswer, DWORD* pdwAnswerLen, bool bCheckStatus) {
  if (pdwAnswerLen == nullptr) return CVR_INVALID_PARAMETER;
  if (answer.dwDataLen > *pdwAnswerLen || (answer.dwDataLen != 0 && pbAnswer == nullptr)) return CVR_BUFFER_TOO_SMALL;
  if (answer.dwDataLen != 0) std::memcpy(pbAnswer, answer.pbData, answer.dwDataLen);
  *pdwAnswerLen = answer.dwDataLen;
  // The data and length are already delivered here, so the caller has them even when a card status
  // is returned.
  if (!bCheckStatus || (answer.bSW1 == 0x90 && answer.bSW2 == 0x00)) return CVR_OK;
  return CVR_CARD_STATUS(answer.bSW1, answer.bSW2);
}

bool CVIsResetCommand(const BYTE* pbAPDU, DWORD dwAPDULen) {
  return pbAPDU != nullptr && dwAPDULen >= 4 && pbAPDU[0] == 0 && pbAPDU[1] == 0 && pbAPDU[2] == 0 && pbAPDU[3] == 0;
}

#pragma once
// The answer frames of the HID, mailbox and USB mass-storage transports, unpacked and bounded in
// one place: a big-endian length L read from the device, then the answer data and SW1 SW2. L comes
// from the device and is bounded by the frame it arrived in before anything is copied.
#include "CVCommon/CVRV.h"
#include "CVPlatform/WinTypes.h"

struct CV_ANSWER_FRAME {
  const BYTE* pbData;  // inside the frame
  DWORD dwDataLen;
  BYTE bSW1;
  BYTE bSW2;
};

// The frame holds L at dwLenPos (two bytes, big-endian) and the answer right after it. With
// bLenCountsSW, L counts the data and the status word (at least 2); otherwise the data only, the
// status word following it. CVR_RECEIVE_FAILED when the answer does not fit the frame.
CVRV CVUnpackAnswerFrame(const BYTE* pbFrame, DWORD dwFrameLen, DWORD dwLenPos, bool bLenCountsSW,
                         CV_ANSWER_FRAME* pAnswer);

// Hands an unpacked answer to the caller by the raw-exchange contract: CVR_BUFFER_TOO_SMALL when the
// data exceed the capacity (nothing copied), else the data copied, their length written back, and 0
// for 90 00 or the card status. Without bCheckStatus (the reset command) the result is 0 whatever
// the status word.
CVRV CVDeliverAnswer(const CV_ANSWER_FRAME& answer, BYTE* pbAnswer, DWORD* pdwAnswerLen, bool bCheckStatus);

// The reset command of the device layer: an APDU whose first four bytes are zero.
bool CVIsResetCommand(const BYTE* pbAPDU, DWORD dwAPDULen);

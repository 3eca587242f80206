#pragma once
// Small rules shared by the key, cipher and external-key commands: the card's "not usable" status,
// its session-key codes and the caller-buffer protocol.
#include <cstring>

#include "CVCommon/CVRV.h"
#include "CVCrypto/AlgID.h"
#include "CVPlatform/WinTypes.h"

namespace cvdevice {

// The card's "conditions of use not satisfied" (69 85): the key or file cannot serve the command.
constexpr CVRV kSwNotUsable = CVR_CARD_STATUS(0x69, 0x85);

// The card's 69 85 as the code the command gives it; any other result unchanged.
inline CVRV MapNotUsable(CVRV rv, CVRV rvMapped) { return rv == kSwNotUsable ? rvMapped : rv; }

// The card's code of a session-key algorithm; false for an identifier outside the table.
inline bool SessionKeyCode(DWORD dwAlgID, BYTE* pbCode) {
  switch (dwAlgID) {
    case CV_ALGID_DES:
      *pbCode = 0x00;
      return true;
    case CV_ALGID_3DES_112:
      *pbCode = 0x01;
      return true;
    case CV_ALGID_3DES:
      *pbCode = 0x02;
      return true;
    case CV_ALGID_TOKEN_CIPHER5:
      *pbCode = 0x05;
      return true;
    case CV_ALGID_SM4:
      *pbCode = 0x06;
      return true;
    case CV_ALGID_TOKEN_CIPHER3:
      *pbCode = 0x03;
      return true;
    case CV_ALGID_TOKEN_CIPHER4:
      *pbCode = 0x04;
      return true;
    default:
      return false;
  }
}

// A null output asks for the length; a short one (capacity in *pdwOutLen) gets the length and
// CVR_BUFFER_TOO_SMALL with the output untouched; otherwise the bytes are copied.
inline CVRV CopyToCaller(const BYTE* pbData, DWORD dwLen, BYTE* pbOut, DWORD* pdwOutLen) {
  if (pbOut == nullptr) {
    *pdwOutLen = dwLen;
    return CVR_OK;
  }
  if (*pdwOutLen < dwLen) {
    *pdwOutLen = dwLen;
    return CVR_BUFFER_TOO_SMALL;
  }
  if (dwLen) std::memcpy(pbOut, pbData, dwLen);
  *pdwOutLen = dwLen;
  return CVR_OK;
}

}  // namespace cvdevice

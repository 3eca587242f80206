// File commands: select, file information, reading and writing transparent EFs in pieces of 128
// bytes, deleting files, the serial number and the token-information file.
#include <cstring>
#include <new>

#include "CVKeyMgr/Device/CApdu.h"
#include "CVKeyMgr/Device/CDevice.h"
#include "CVKeyMgr/Device/CDeviceLayer.h"
#include "CVUtility/CVUtil.h"

namespace {

// Selects, reads, writes and deletes card files, and builds the serial-number and
// token-information access on top. Public calls select the file, then loop over pieces at rising
// offsets; a mode value chooses plain or SM commands for each piece. Sizes come from the card's
// file information, and writes are checked against them before the first piece is sent. Much of
// the code depends on the currently selected file, so a select must come directly before the calls
// that take no fid. The cached login is tied to the serial number and is dropped when a DF is
// selected through the public call.
constexpr DWORD kSelectAnswer = 128;
constexpr DWORD kCurrentDFAnswer = 32;
constexpr DWORD kSNAnswer = 1024;
constexpr BYTE kFCITemplate = 0x6F;
constexpr BYTE kSNTag = 0x03;
constexpr CVRV kOffsetOutsideFile = CVR_CARD_STATUS(0x6B, 0x00);

bool IsKnownMode(DWORD dwMode) { return dwMode == CV_FILE_MODE_PLAIN || dwMode == CV_FILE_MODE_SM; }

}  // namespace

// ---- Select ---------------------------------------------------------------------------------------

CVRV CDevice::__Select(WORD wFID, BYTE* pbFCI, DWORD* pdwFCILen) {
  CApdu apdu(0x00, 0xA4, 0x00, 0x00);
  apdu.AppendWord(wFID);
  return _Exchange(apdu, pbFCI, pdwFCILen);
}

// The internal select: it discards the answer and leaves the cached login alone, so the file steps
// in this class can use it without ending a login. SelectFile is the variant that also looks at
// the answer.
CVRV CDevice::_SelectFile(WORD wFID) {
  BYTE fci[kSelectAnswer];
  DWORD len = sizeof(fci);
  return __Select(wFID, fci, &len);
}

CVRV CDevice::SelectFile(WORD wFID) {
  BYTE fci[kSelectAnswer];
  DWORD len = sizeof(fci);
  const CVRV rv = __Select(wFID, fci, &len);
  // A DF answers with an FCI template: selecting a DF ends the card's security state, so the
  // token's cached login goes too.
  if (rv == CVR_OK && len >= 3 && fci[0] == kFCITemplate) {
    char serial[CV_SN_BUFFER];
    // If the serial number cannot be read the record stays, and the caller still gets the result
    // of the select, which did succeed.
    if (GetSN(serial) == CVR_OK) CDeviceLayer::DeleteLoginRecord(serial);
  }
  return rv;
}

CVRV CDevice::GetCurrentDF(WORD* pwFID) {
  if (pwFID == nullptr) return CVR_INVALID_PARAMETER;
  BYTE answer[kCurrentDFAnswer];
  DWORD len = sizeof(answer);
  const CVRV rv = _Exchange(CApdu(0x80, 0xA6, 0x00, 0x00, 0x02), answer, &len);
  if (rv != CVR_OK) return rv;
  if (len < 2) return CVR_DATA_INVALID;
  *pwFID = static_cast<WORD>((answer[0] << 8) | answer[1]);
  return CVR_OK;
}

// ---- File information -----------------------------------------------------------------------------

CVRV CDevice::GetFileInfo(CV_FILEINFO* pFileInfo, DWORD dwSelector) {
  if (pFileInfo == nullptr) return CVR_INVALID_PARAMETER;
  // Selectors 1 and 2 are passed on as P1; another value silently becomes 0 and is not refused.
  const BYTE p1 = (dwSelector == 1 || dwSelector == 2) ? static_cast<BYTE>(dwSelector) : 0;
  BYTE answer[CV_APDU_ANSWER_MAX];
  DWORD len = sizeof(answer);
  const CVRV rv = _Exchange(CApdu(0x80, 0x34, p1, 0x00, 0x0A), answer, &len);
  if (rv != CVR_OK) return rv;
  // Only the first ten bytes count; bytes the answer lacks are 0.
  BYTE info[10] = {};
  std::memcpy(info, answer, len < sizeof(info) ? len : sizeof(info));
  pFileInfo->wValue1 = static_cast<WORD>((info[0] << 8) | info[1]);
  // The size is in the third and fourth byte, high byte first, so 04 00 means 1024. Being 16 bits
  // wide, it cannot exceed 65535.
  pFileInfo->wSize = static_cast<WORD>((info[2] << 8) | info[3]);
  pFileInfo->wValue3 = static_cast<WORD>((info[4] << 8) | info[5]);
  std::memcpy(pFileInfo->bRest, info + 6, sizeof(pFileInfo->bRest));
  return CVR_OK;
}

CVRV CDevice::_GetFileInfoRaw(BYTE bSelector, BYTE** ppbInfo, DWORD* pdwLen) {
  if (ppbInfo == nullptr || pdwLen == nullptr) return CVR_INVALID_PARAMETER;
  BYTE p1 = bSelector;
  BYTE p2 = 0;
  // A selector with both of these bits set is split over P1 and P2: 0x35 becomes P1 30 and P2 05.
  // Otherwise 0, 1 and 2 are valid and go into P1 unchanged.
  if ((bSelector & 0x30) == 0x30) {
    p1 = bSelector & 0xF0;
    p2 = bSelector & 0x0F;
  } else if (bSelector > 2) {
    return CVR_INVALID_PARAMETER;
  }
  BYTE answer[CV_APDU_ANSWER_MAX];
  DWORD len = sizeof(answer);
  const CVRV rv = _Exchange(CApdu(0x80, 0x34, p1, p2, 0x0A), answer, &len);
  if (rv != CVR_OK) return rv;
  // The caller owns this buffer. At least one byte is allocated, so an empty answer also yields a
  // valid pointer with length 0.
  BYTE* pbInfo = new (std::nothrow) BYTE[len ? len : 1];
  if (pbInfo == nullptr) return CVR_NO_MEMORY;
  std::memcpy(pbInfo, answer, len);
  *ppbInfo = pbInfo;
  *pdwLen = len;
  return CVR_OK;
}

CVRV CDevice::__SelectAndSize(WORD wFID, DWORD* pdwSize) {
  *pdwSize = 0;
  // The size stays 0 unless both steps succeed; WriteFileData relies on that in place of the
  // status.
  CVRV rv = _SelectFile(wFID);
  if (rv != CVR_OK) return rv;
  CV_FILEINFO info;
  rv = GetFileInfo(&info, 1);
  if (rv == CVR_OK) *pdwSize = info.wSize;
  return rv;
}

// ---- Reading --------------------------------------------------------------------------------------

CVRV CDevice::__ReadBinaryPlain(WORD wOffset, BYTE* pbBuffer, DWORD* pdwLe) {
  // Le is a single byte, so 256 is sent as 00. A request for 0 must be refused for the same
  // reason: it would ask for 256 bytes.
  if (*pdwLe == 0 || *pdwLe > 256) return CVR_INVALID_PARAMETER;
  // The offset is split into P1 and P2: 0x0180 gives 01 and 80.
  CApdu apdu(0x00, 0xB0, static_cast<BYTE>(wOffset >> 8), static_cast<BYTE>(wOffset & 0xFF),
             static_cast<BYTE>(*pdwLe & 0xFF));
  // The card's answer is bounded by Le: a longer one does not reach the caller's buffer.
  return _Exchange(apdu, pbBuffer, pdwLe);
}

CVRV CDevice::_ReadBinary(DWORD dwMode, WORD wOffset, BYTE* pbBuffer, DWORD* pdwLe) {
  if (pbBuffer == nullptr || pdwLe == nullptr) return CVR_INVALID_PARAMETER;
  if (dwMode == CV_FILE_MODE_PLAIN) return __ReadBinaryPlain(wOffset, pbBuffer, pdwLe);
  if (dwMode == CV_FILE_MODE_SM) return _ReadBinarySM(wOffset, pbBuffer, pdwLe);
  return CVR_GENERAL_FAILURE;
}

CVRV CDevice::ReadFile(WORD wFID, WORD wOffset, BYTE* pbBuffer, DWORD* pdwLen, DWORD dwMode) {
  if (pdwLen == nullptr || (pbBuffer == nullptr && *pdwLen != 0)) return CVR_INVALID_PARAMETER;
  if (!IsKnownMode(dwMode)) return CVR_GENERAL_FAILURE;
  DWORD size = 0;
  // Needed for the select, not for the size: the read is not clipped to the file, and the card
  // decides where it ends. A failure is carried in status and skips the loop.
  CVRV status = __SelectAndSize(wFID, &size);

  // *pdwLen is the requested length on entry and the number of bytes read on return, also after an
  // error. It is saved first because it is then counted up from 0.
  const DWORD requested = *pdwLen;
  *pdwLen = 0;
  DWORD offset = wOffset;
  // A request for 300 bytes gives two pieces of 128 and a rest of 44.
  const DWORD fullPieces = requested / CV_FILE_PIECE;
  // Each piece goes right after the bytes read so far: after a short piece the next one continues
  // at the file offset it reached, and the caller's bytes stay contiguous with the length reported.
  for (DWORD k = 0; k < fullPieces && status == CVR_OK; ++k) {
    DWORD got = CV_FILE_PIECE;
    status = _ReadBinary(dwMode, static_cast<WORD>(offset), pbBuffer + *pdwLen, &got);
    if (status == CVR_OK) {
      offset += got;
      *pdwLen += got;
    }
  }
  // An offset outside the file ends a read of whole pieces with what was read so far.
  if (status == kOffsetOutsideFile) return CVR_OK;
  const DWORD rest = requested % CV_FILE_PIECE;
  if (rest == 0 || status != CVR_OK) return status;
  DWORD got = rest;
  // An offset outside the file is returned as an error for this last part; *pdwLen still tells how
  // much the whole pieces delivered.
  status = _ReadBinary(dwMode, static_cast<WORD>(offset), pbBuffer + *pdwLen, &got);
  if (status == CVR_OK) *pdwLen += got;
  return status;
}

CVRV CDevice::_ReadWholeFile(BYTE** ppbBuffer, DWORD* pdwLen) {
  if (ppbBuffer == nullptr || pdwLen == nullptr) return CVR_INVALID_PARAMETER;
  CV_FILEINFO info;
  // Works on the file that is already selected, so the caller must select it first.
  CVRV rv = GetFileInfo(&info, 1);
  if (rv != CVR_OK) return rv;
  const DWORD size = info.wSize;
  BYTE* pbBuffer = new (std::nothrow) BYTE[size ? size : 1]();
  if (pbBuffer == nullptr) return CVR_NO_MEMORY;
  DWORD total = 0;
  while (total < size) {
    DWORD got = size - total < CV_FILE_PIECE ? size - total : CV_FILE_PIECE;
    rv = __ReadBinaryPlain(static_cast<WORD>(total), pbBuffer + total, &got);
    if (rv != CVR_OK) break;
    // An empty but successful answer would not move total forward, and the loop would never end.
    if (got == 0) {
      rv = CVR_DATA_INVALID;
      break;
    }
    total += got;
  }
  if (rv != CVR_OK) {
    // The outputs are set on success alone, so after an error the caller has nothing to release.
    delete[] pbBuffer;
    return rv;
  }
  *ppbBuffer = pbBuffer;
  *pdwLen = total;
  return CVR_OK;
}

// ---- Writing --------------------------------------------------------------------------------------

CVRV CDevice::__UpdateBinaryPlain(WORD wOffset, const BYTE* pbData, DWORD dwLen) {
  if (dwLen > CApdu::MAX_DATA_LEN) return CVR_INVALID_PARAMETER;
  if (pbData == nullptr && dwLen != 0) return CVR_INVALID_PARAMETER;
  CApdu apdu(0x00, 0xD6, static_cast<BYTE>(wOffset >> 8), static_cast<BYTE>(wOffset & 0xFF));
  apdu.Append(pbData, dwLen);
  return _Exchange(apdu);
}

CVRV CDevice::_UpdateBinary(DWORD dwMode, WORD wOffset, const BYTE* pbData, DWORD dwLen) {
  if (dwMode == CV_FILE_MODE_PLAIN) return __UpdateBinaryPlain(wOffset, pbData, dwLen);
  if (dwMode == CV_FILE_MODE_SM) return _UpdateBinarySM(wOffset, pbData, dwLen);
  return CVR_GENERAL_FAILURE;
}

CVRV CDevice::__WritePieces(DWORD dwMode, WORD wOffset, const BYTE* pbData, DWORD dwLen) {
  // Source for null data: _ZeroBinary passes no buffer, and each piece then takes its bytes from
  // here. A piece is never longer than this array.
  static const BYTE kZeros[CV_FILE_PIECE] = {};
  for (DWORD done = 0; done < dwLen;) {
    const DWORD piece = dwLen - done < CV_FILE_PIECE ? dwLen - done : CV_FILE_PIECE;
    // A failure ends the loop at once, and the pieces written before it stay on the card.
    const CVRV rv =
        _UpdateBinary(dwMode, static_cast<WORD>(wOffset + done), pbData != nullptr ? pbData + done : kZeros, piece);
    if (rv != CVR_OK) return rv;
    done += piece;
  }
  return CVR_OK;
}

CVRV CDevice::WriteFile(WORD wFID, WORD wOffset, const BYTE* pbData, DWORD dwLen, DWORD dwMode) {
  return WriteFileData(wFID, wOffset, pbData, dwLen, dwMode);
}

CVRV CDevice::WriteFileData(WORD wFID, WORD wOffset, const BYTE* pbData, DWORD dwLen, DWORD dwMode) {
  if (pbData == nullptr && dwLen != 0) return CVR_INVALID_PARAMETER;
  if (!IsKnownMode(dwMode)) return CVR_GENERAL_FAILURE;
  DWORD size = 0;
  __SelectAndSize(wFID, &size);
  // A file that cannot be selected has size 0 here, so any write to it is too long.
  if (static_cast<uint64_t>(wOffset) + dwLen > size) return CVR_DATA_LEN_INVALID;
  return __WritePieces(dwMode, wOffset, pbData, dwLen);
}

CVRV CDevice::_ZeroBinary(WORD wFID, DWORD dwLen) {
  DWORD size = 0;
  const CVRV rv = __SelectAndSize(wFID, &size);
  if (rv != CVR_OK) return rv;
  // A shorter length than the file is allowed and clears just its beginning.
  if (dwLen > size) return CVR_DATA_LEN_INVALID;
  return __WritePieces(CV_FILE_MODE_PLAIN, 0, nullptr, dwLen);
}

// ---- Deleting -------------------------------------------------------------------------------------

CVRV CDevice::DeleteEF(WORD wFID) {
  // P2 01 marks the deletion of an EF; the same instruction with P2 00 is used for a DF.
  CApdu apdu(0x80, 0xEE, 0x00, 0x01);
  apdu.AppendWord(wFID);
  return _Exchange(apdu);
}

CVRV CDevice::DeleteFile(WORD wFID) { return DeleteEF(wFID); }

// ---- Serial number, token information, cached login ---------------------------------------------

CVRV CDevice::_GetSNInfo(char* szSN) {
  if (szSN == nullptr) return CVR_INVALID_PARAMETER;
  BYTE answer[kSNAnswer];
  DWORD len = sizeof(answer);
  const CVRV rv = _ReadDevInfoItem(0x00, 0x31, 1, answer, &len);
  if (rv != CVR_OK) return rv;
  // A list of tag, length, value; each value must lie inside the answer.
  for (DWORD pos = 0; pos + 2 <= len;) {
    const BYTE tag = answer[pos];
    const DWORD valueLen = answer[pos + 1];
    const DWORD value = pos + 2;
    // The loop condition guarantees that value is not beyond len, so the subtraction cannot wrap.
    if (valueLen > len - value) return CVR_DATA_INVALID;
    if (tag == kSNTag) {
      if (valueLen != 8 && valueLen != 16) return CVR_DATA_INVALID;
      // 8 or 16 bytes become 16 or 32 hex digits, and szSN must have room for the longer form.
      BytesToHex(answer + value, valueLen, szSN);
      return CVR_OK;
    }
    pos = value + valueLen;
  }
  return CVR_DATA_INVALID;
}

CVRV CDevice::GetSN(char* szSN) {
  if (szSN == nullptr) return CVR_INVALID_PARAMETER;
  return _GetSNInfo(szSN);
}

CVRV CDevice::SetTokenInfo(const BYTE* pbTokenInfo, DWORD dwWrite) {
  if (pbTokenInfo == nullptr) return CVR_INVALID_PARAMETER;
  // The card is written first, so if that fails the copy in memory keeps its old content. With
  // dwWrite 0 just the memory copy changes.
  if (dwWrite) {
    const CVRV rv = WriteFile(FID_TOKENINFO, 0, pbTokenInfo, CV_TOKEN_INFO_LEN, CV_FILE_MODE_PLAIN);
    if (rv != CVR_OK) return rv;
  }
  std::memcpy(m_TokenInfo, pbTokenInfo, CV_TOKEN_INFO_LEN);
  return CVR_OK;
}

CVRV CDevice::GetTokenInfo(BYTE* pbTokenInfo, DWORD dwRefresh) {
  if (pbTokenInfo == nullptr) return CVR_INVALID_PARAMETER;
  if (dwRefresh) {
    // Starts out as zeros, so a short read leaves zeros behind the bytes received. m_TokenInfo is
    // replaced after a successful read, not before.
    BYTE info[CV_TOKEN_INFO_LEN] = {};
    DWORD len = sizeof(info);
    if (ReadFile(FID_TOKENINFO, 0, info, &len, CV_FILE_MODE_PLAIN) != CVR_OK) return CVR_TOKENINFO_READ_FAILED;
    std::memcpy(m_TokenInfo, info, sizeof(m_TokenInfo));
  }
  std::memcpy(pbTokenInfo, m_TokenInfo, CV_TOKEN_INFO_LEN);
  return CVR_OK;
}

CVRV CDevice::_ClearCachedLogin() {
  char serial[CV_SN_BUFFER];
  // The record is found by serial number. Unlike in SelectFile, a failure to read it is returned,
  // because the record then was not deleted.
  const CVRV rv = GetSN(serial);
  if (rv != CVR_OK) return rv;
  CDeviceLayer::DeleteLoginRecord(serial);
  return CVR_OK;
}

/*
 * Keeps the key, IV, lengths, mode and padding for the cipher engines derived from it.
 * CV_SYMM_NONE in a length field means the value is not set, and GetKey and GetIV test for it
 * before copying. The base SetKey stores nothing, so an engine overrides it and fills the key
 * fields itself.
 */
#include "CVCrypto/CSymmBase.h"

#include <cstring>

#include "CVCrypto/HashBytes.h"

CSymmBase::CSymmBase()
    : m_algID(CV_SYMM_NONE),
      m_wTokenKeyIndex(CV_SYMM_NONE),
      m_abKey(),
      m_ulKeyLen(CV_SYMM_NONE),
      m_ulBlockLen(CV_SYMM_NONE),
      m_ulPadding(CV_PADDING_NONE),
      m_ulMode(CV_MODE_ECB),
      m_ulIVLen(CV_SYMM_NONE),
      m_abIV() {}

CSymmBase::~CSymmBase() {
  cvhash::WipeBytes(m_abKey, sizeof m_abKey);
  cvhash::WipeBytes(m_abIV, sizeof m_abIV);
}

void CSymmBase::Release() { delete this; }

// Writes the three lengths only on success; the IV length is the block length.
bool CSymmBase::_Lengths(stdAlgID algID, uint32_t* pulKey, uint32_t* pulBlock, uint32_t* pulIV) {
  const uint32_t key = StdAlgKeyLen(algID), block = StdAlgBlockLen(algID);
  const bool bRuns = (algID >= CV_ALGID_DES && algID <= CV_ALGID_3DES) ||
                     (algID >= CV_ALGID_TOKEN_CIPHER5 && algID <= CV_ALGID_TOKEN_CIPHER3);
  if (!bRuns || key == 0 || block == 0) return false;
  *pulKey = key;
  *pulBlock = block;
  *pulIV = block;
  return true;
}

// Wipes the IV along with the key, so both must be set again.
void CSymmBase::_ForgetKey() {
  cvhash::WipeBytes(m_abKey, sizeof m_abKey);
  cvhash::WipeBytes(m_abIV, sizeof m_abIV);
  m_algID = CV_SYMM_NONE;
  m_ulKeyLen = CV_SYMM_NONE;
  m_ulBlockLen = CV_SYMM_NONE;
  m_ulIVLen = CV_SYMM_NONE;
  m_ulMode = CV_MODE_ECB;
  m_ulPadding = CV_PADDING_NONE;
}

CVRV CSymmBase::GetKey(BYTE* pbOut, uint32_t* pulLen) {
  // Without this test the marker would be reported below as the needed size.
  if (m_ulKeyLen == CV_SYMM_NONE) return CVR_KEY_OPERATION_NOT_INITIALIZED;
  if (!pbOut || !pulLen) return CVR_INVALID_PARAMETER;
  // A short buffer gets no key bytes, only the needed size: with a 16-byte key and *pulLen = 8,
  // *pulLen becomes 16 and the caller can retry.
  if (*pulLen < m_ulKeyLen) {
    *pulLen = m_ulKeyLen;
    return CVR_BUFFER_TOO_SMALL;
  }
  std::memcpy(pbOut, m_abKey, m_ulKeyLen);
  *pulLen = m_ulKeyLen;
  return CVR_OK;
}

CVRV CSymmBase::GetIV(BYTE* pbOut, uint32_t* pulLen) {
  if (!pbOut || !pulLen) return CVR_INVALID_PARAMETER;
  if (m_ulIVLen == CV_SYMM_NONE) return CVR_KEY_OPERATION_NOT_INITIALIZED;
  if (*pulLen < m_ulIVLen) {
    *pulLen = m_ulIVLen;
    return CVR_BUFFER_TOO_SMALL;
  }
  std::memcpy(pbOut, m_abIV, m_ulIVLen);
  *pulLen = m_ulIVLen;
  return CVR_OK;
}

CVRV CSymmBase::SetIDeviceAndSessionKeyCache(IDevice*, ICache*) { return CVR_OK; }

CVRV CSymmBase::SetKey(stdAlgID, const BYTE* pbKey) { return pbKey ? CVR_ALG_NOT_SUPPORTED : CVR_INVALID_PARAMETER; }

CVRV CSymmBase::SetIV(const BYTE* pbIV, uint32_t ulIVLen) {
  // The upper bound keeps the copy inside m_abIV.
  if (!pbIV || ulIVLen > CV_SYMM_IV_MAX) return CVR_INVALID_PARAMETER;
  // Cleared first so that a shorter IV leaves no bytes of the previous one behind it.
  std::memset(m_abIV, 0, sizeof m_abIV);
  std::memcpy(m_abIV, pbIV, ulIVLen);
  m_ulIVLen = ulIVLen;
  return CVR_OK;
}

CVRV CSymmBase::SetPaddingType(uint32_t ulPadding) {
  if (ulPadding > CV_PADDING_ZERO) return CVR_INVALID_PARAMETER;
  m_ulPadding = ulPadding;
  return CVR_OK;
}

CVRV CSymmBase::SetMode(uint32_t ulMode) {
  // Checks only the range; an engine may refuse more, as CSoftSymmBase does with OFB.
  if (ulMode < CV_MODE_CBC || ulMode > CV_MODE_OFB) return CVR_INVALID_PARAMETER;
  m_ulMode = ulMode;
  return CVR_OK;
}

/*
 * Gives the key objects their shared construction, their release, a length-query helper for 32-bit
 * values and a refusing default for each operation. A derived key class overrides what it can do;
 * a call it leaves alone ends here with CVR_NOT_SUPPORTED and its arguments unread.
 */
#include "ZUZudaRudiri/KeySession/CKey.h"

#include <cstring>

CKey::CKey(IDevice* pDevice, stdAlgID algID, WORD wKeyIndex, uint32_t dwKeySpec)
    : m_pDevice(pDevice), m_algID(algID), m_wKeyIndex(wKeyIndex), m_dwKeySpec(dwKeySpec), m_bExportable(0) {}

// There is no reference count: one call ends the object, so it must have come from new, and no
// pointer to it may be used afterwards.
void CKey::Release() { delete this; }

// A null pbOut asks for the length and gets 4. A buffer of 3 bytes gets CVR_BUFFER_TOO_SMALL with
// the needed 4 in *pulLen and is left unwritten.
CVRV CKey::_CopyU32(uint32_t dwValue, BYTE* pbOut, uint32_t* pulLen) {
  if (!pulLen) return CVR_INVALID_PARAMETER;
  if (!pbOut) {
    *pulLen = sizeof dwValue;
    return CVR_OK;
  }
  if (*pulLen < sizeof dwValue) {
    *pulLen = sizeof dwValue;
    return CVR_BUFFER_TOO_SMALL;
  }
  // memcpy puts no alignment demand on the caller's byte buffer; the value goes out in the host's
  // byte order.
  std::memcpy(pbOut, &dwValue, sizeof dwValue);
  *pulLen = sizeof dwValue;
  return CVR_OK;
}

CVRV CKey::Duplicate(IKey**) { return CVR_NOT_SUPPORTED; }
CVRV CKey::SetParam(const uint32_t*, const BYTE*) { return CVR_NOT_SUPPORTED; }
CVRV CKey::GetParam(const uint32_t*, BYTE*, uint32_t*) { return CVR_NOT_SUPPORTED; }
CVRV CKey::GenKey(const uint32_t*) { return CVR_NOT_SUPPORTED; }
CVRV CKey::Import(const uint32_t*, const BYTE*, const uint32_t*, const uint32_t*) { return CVR_NOT_SUPPORTED; }
CVRV CKey::Export(const uint32_t*, BYTE*, uint32_t*) { return CVR_NOT_SUPPORTED; }
CVRV CKey::GetOperationState(uint32_t, uint32_t*) { return CVR_NOT_SUPPORTED; }
CVRV CKey::EncryptInit(uint32_t) { return CVR_NOT_SUPPORTED; }
CVRV CKey::EncryptUpdate(const BYTE*, const uint32_t*, BYTE*, uint32_t*, uint32_t) { return CVR_NOT_SUPPORTED; }
CVRV CKey::EncryptFinal(const BYTE*, const uint32_t*, BYTE*, uint32_t*, uint32_t) { return CVR_NOT_SUPPORTED; }
CVRV CKey::DecryptInit() { return CVR_NOT_SUPPORTED; }
CVRV CKey::DecryptUpdate(const BYTE*, const uint32_t*, BYTE*, uint32_t*, uint32_t) { return CVR_NOT_SUPPORTED; }
CVRV CKey::DecryptFinal(const BYTE*, const uint32_t*, BYTE*, uint32_t*, uint32_t) { return CVR_NOT_SUPPORTED; }
CVRV CKey::Sign(const BYTE*, const uint32_t*, BYTE*, uint32_t*) { return CVR_NOT_SUPPORTED; }
CVRV CKey::Verify(const BYTE*, const uint32_t*, const BYTE*, const uint32_t*) { return CVR_NOT_SUPPORTED; }
CVRV CKey::Encrypt(const BYTE*, const uint32_t*, BYTE*, uint32_t*, uint32_t) { return CVR_NOT_SUPPORTED; }
CVRV CKey::Decrypt(const BYTE*, const uint32_t*, BYTE*, uint32_t*, uint32_t) { return CVR_NOT_SUPPORTED; }

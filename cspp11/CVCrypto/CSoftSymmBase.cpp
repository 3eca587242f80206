/*
 * Runs DES and triple DES on a key schedule built by _Start from the stored key, mode and
 * direction. SetKey only stores the key and clears the old schedule, so _Cipher fails until _Start
 * has run.
 */
#include "CVCrypto/CSoftSymmBase.h"

#include <cstring>

CVRV CSoftSymmBase::DestroyKey() {
  _Reset();
  m_schedule.Clear();
  _ForgetKey();
  return CVR_OK;
}

CVRV CSoftSymmBase::SetKey(stdAlgID algID, const BYTE* pbKey) {
  if (!pbKey) return CVR_INVALID_PARAMETER;
  uint32_t key = 0, block = 0, iv = 0;
  // _Lengths also accepts the token ciphers, hence the narrower range here; a refused call leaves
  // the old key in place.
  if (algID < CV_ALGID_DES || algID > CV_ALGID_3DES || !_Lengths(algID, &key, &block, &iv))
    return CVR_ALG_NOT_SUPPORTED;
  _Reset();
  m_schedule.Clear();
  std::memset(m_abKey, 0, sizeof m_abKey);
  std::memcpy(m_abKey, pbKey, key);
  m_algID = algID;
  m_ulKeyLen = key;
  m_ulBlockLen = block;
  m_ulIVLen = iv;
  return CVR_OK;
}

CVRV CSoftSymmBase::SetMode(uint32_t ulMode) {
  if (ulMode == CV_MODE_OFB) return CVR_NOT_SUPPORTED;
  return CSymmBase::SetMode(ulMode);
}

CVRV CSoftSymmBase::_Start(bool bEncrypt) {
  if (m_ulMode != CV_MODE_CBC && m_ulMode != CV_MODE_ECB) return CVR_NOT_SUPPORTED;
  return m_schedule.Setup(m_algID, m_abKey, m_ulKeyLen, bEncrypt);
}

CVRV CSoftSymmBase::_Cipher(bool bEncrypt, const BYTE* pbIn, uint32_t ulLen, BYTE* pbOut) {
  if (!m_schedule.Ready() || m_schedule.Encrypting() != bEncrypt || ulLen % m_ulBlockLen != 0)
    return CVR_KEY_OPERATION_NOT_INITIALIZED;
  // CBC hands over the running chain, ECB a null pointer.
  m_schedule.Run(pbIn, pbOut, ulLen, m_ulMode == CV_MODE_CBC ? m_abChain : nullptr);
  return CVR_OK;
}

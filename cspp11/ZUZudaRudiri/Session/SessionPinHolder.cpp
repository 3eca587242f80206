/*
 * Keeps one PIN enciphered in memory between SavePin and GetPin. SetDevice must come first,
 * because the card supplies the random key and both calls refuse to work without a device. SavePin
 * pads, enciphers and then stores key and lengths; GetPin deciphers into a wiped buffer and checks
 * the padding before anything reaches the caller.
 */
#include "ZUZudaRudiri/Session/SessionPinHolder.h"

#include <cstring>

#include "CVCrypto/AlgID.h"
#include "CVCrypto/SymmCipher.h"
#include "CVKeyMgr/Device/DeviceCrypto.h"
#include "CVKeyMgr/Device/IDevice.h"

namespace {
constexpr DWORD kBlockSize = 8;

CVRV Des3Ecb(bool bEncrypt, const BYTE* pbKey, const BYTE* pbIn, DWORD dwLen, BYTE* pbOut) {
  const stdAlgID alg = CV_ALGID_3DES_112;
  const uint32_t keyLen = CV_PINHOLDER_KEY_LEN;
  const uint32_t len = dwLen;
  return bEncrypt ? SymmEncrypt(&alg, pbKey, &keyLen, pbIn, &len, pbOut, nullptr)
                  : SymmDecrypt(&alg, pbKey, &keyLen, pbIn, &len, pbOut, nullptr);
}
}  // namespace

SessionPinHolder::SessionPinHolder() : m_dwPinLen(0), m_dwPaddedLen(0), m_dwBlockSize(kBlockSize), m_pDevice(nullptr) {
  // The two arrays are not in the initialiser list, so this call is what zeroes them.
  __Wipe();
}

SessionPinHolder::~SessionPinHolder() { Clear(); }

void SessionPinHolder::__Wipe() {
  explicit_bzero(m_pbKey, sizeof(m_pbKey));
  explicit_bzero(m_pbCipher, sizeof(m_pbCipher));
  m_dwPinLen = 0;
  m_dwPaddedLen = 0;
  m_dwBlockSize = kBlockSize;
}

void SessionPinHolder::Init() { __Wipe(); }

void SessionPinHolder::Clear() {
  __Wipe();
  m_pDevice = nullptr;
}

CVRV SessionPinHolder::SavePin(const BYTE* pbPin, DWORD dwLen) {
  // Arguments refused here leave a PIN that is already held in place, since the wipe comes later.
  if (m_pDevice == nullptr || dwLen > CV_PINHOLDER_MAX_PIN || (pbPin == nullptr && dwLen != 0)) return CVR_DATA_INVALID;
  // What was held goes first: a failure leaves the holder empty, never with an older PIN.
  __Wipe();
  // Rounds up to the next multiple of 8 above the length: 6 bytes give 8 with two pad bytes of 2,
  // and 8 give 16 with eight of 8. The longest PIN, 16, gives 24 and fits the 32-byte buffer.
  const DWORD dwPadded = (m_dwBlockSize + dwLen) / m_dwBlockSize * m_dwBlockSize;
  const BYTE bPad = static_cast<BYTE>(dwPadded - dwLen);
  CWipedBytes<CV_PINHOLDER_CIPHER_LEN> work;
  if (dwLen) std::memcpy(work.get(), pbPin, dwLen);
  std::memset(work.get() + dwLen, bPad, bPad);
  CWipedBytes<CV_PINHOLDER_KEY_LEN> key;
  CVRV rv = m_pDevice->GetChallenge(key.get(), static_cast<BYTE>(CV_PINHOLDER_KEY_LEN));
  if (rv != CVR_OK) return rv;
  rv = Des3Ecb(true, key.get(), work.get(), dwPadded, m_pbCipher);
  if (rv != CVR_OK) {
    __Wipe();
    return rv;
  }
  // Key and lengths are stored only once the cipher has succeeded, so a nonzero PIN length implies
  // a matching key and ciphertext.
  std::memcpy(m_pbKey, key.get(), sizeof(m_pbKey));
  m_dwPaddedLen = dwPadded;
  m_dwPinLen = dwLen;
  return CVR_OK;
}

CVRV SessionPinHolder::GetPin(BYTE* pbOut, DWORD* pdwLen) {
  if (m_pDevice == nullptr || m_dwPinLen == 0) return CVR_DATA_INVALID;
  if (pdwLen == nullptr) return CVR_INVALID_PARAMETER;
  if (pbOut == nullptr) {
    *pdwLen = m_dwPinLen;
    return CVR_OK;
  }
  if (*pdwLen < m_dwPinLen) {
    *pdwLen = m_dwPinLen;
    return CVR_BUFFER_TOO_SMALL;
  }
  // Bounds the decryption to the buffer and guarantees at least one pad byte for the index below.
  if (m_dwPaddedLen > sizeof(m_pbCipher) || m_dwPaddedLen <= m_dwPinLen) return CVR_GENERAL_FAILURE;
  CWipedBytes<CV_PINHOLDER_CIPHER_LEN> plain;
  const CVRV rv = Des3Ecb(false, m_pbKey, m_pbCipher, m_dwPaddedLen, plain.get());
  if (rv != CVR_OK) return rv;
  const BYTE bPad = plain[m_dwPaddedLen - 1];
  if (bPad != m_dwPaddedLen - m_dwPinLen) return CVR_GENERAL_FAILURE;
  for (DWORD i = m_dwPinLen; i < m_dwPaddedLen; ++i)
    if (plain[i] != bPad) return CVR_GENERAL_FAILURE;
  std::memcpy(pbOut, plain.get(), m_dwPinLen);
  *pdwLen = m_dwPinLen;
  return CVR_OK;
}

/*
 * Runs one software hash at a time through the states idle, initialised and absorbing. SetDevice
 * has to come before Init, which picks the hash and its digest length; Update feeds it and Final
 * returns the engine to idle. Digest joins Update and Final in one call, and CopyFrom clones a
 * running hash.
 */
#include "CVCrypto/CDigestBase.h"

#include <new>

namespace {
constexpr uint32_t kIdle = CDigestBase::kIdle;
constexpr uint32_t kInitialised = CDigestBase::kInitialised;
constexpr uint32_t kAbsorbing = CDigestBase::kAbsorbing;
}  // namespace

IDigesBase* IDigesBase::CreateIDigesBase() { return new (std::nothrow) CDigestBase(); }

CDigestBase::CDigestBase()
    : m_pDevice(nullptr),
      m_bSoftware(0),
      m_pSoftHash(nullptr),
      m_algID(CV_DIGEST_NO_ALG),
      m_ulState(kIdle),
      m_ulDigestLen(0) {}

CDigestBase::~CDigestBase() { __ReleaseSoftHash(); }

void CDigestBase::__ReleaseSoftHash() {
  if (m_pSoftHash) m_pSoftHash->Release();
  m_pSoftHash = nullptr;
}

void CDigestBase::SetDevice(IDevice* pDevice) { m_pDevice = pDevice; }

void CDigestBase::Release() { delete this; }

CVRV CDigestBase::Init(stdAlgID algID) {
  if (!m_pDevice) return CVR_HASH_FINISHED;
  // The range test keeps other identifiers away from StdAlgDigestLen and gives them length 0,
  // refused below.
  m_ulDigestLen = (algID >= CV_ALGID_MD5 && algID <= CV_ALGID_SHA256) ? StdAlgDigestLen(algID) : 0;
  if (m_ulDigestLen == 0) {
    // No digest of length 0 may be written: the engine is idle until a good Init.
    m_ulState = kIdle;
    return CVR_INVALID_PARAMETER;
  }
  m_bSoftware = 1;
  // A hash of the same identifier is restarted in place; another one is replaced.
  if (!m_pSoftHash || m_algID != algID) {
    __ReleaseSoftHash();
    CVRV rv = ISoftHash::CreateISoftHash(&algID, &m_pSoftHash);
    if (rv != CVR_OK) {
      m_algID = CV_DIGEST_NO_ALG;
      m_ulState = kIdle;
      return rv;
    }
  }
  // Needed for a reused object too, since MD5 and SHA-1 wipe their context in Final.
  m_pSoftHash->Init();
  m_algID = algID;
  m_ulState = kInitialised;
  return CVR_OK;
}

CVRV CDigestBase::Digest(const BYTE* pbData, const uint32_t* pulLen, BYTE* pbOut, uint32_t* pulOutLen) {
  if (!pulOutLen) return CVR_INVALID_PARAMETER;
  const bool bAllowed = m_ulState == kInitialised || (m_ulState == kAbsorbing && m_algID == CV_ALGID_SM3);
  if (!bAllowed) return CVR_WRONG_STATE;
  if (!pbOut) {
    *pulOutLen = m_ulDigestLen;
    return CVR_OK;
  }
  // Capacity is tested before Update, so a retry with a larger buffer does not hash the data
  // twice.
  if (*pulOutLen < m_ulDigestLen) {
    *pulOutLen = m_ulDigestLen;
    return CVR_BUFFER_TOO_SMALL;
  }
  CVRV rv = Update(pbData, pulLen);
  if (rv == CVR_OK) rv = Final(pbOut, pulOutLen);
  // A failed Update or Final ends the operation too, so a new Init is needed.
  m_ulState = kIdle;
  return rv;
}

CVRV CDigestBase::CopyFrom(const CDigestBase& other) {
  ISoftHash* pCopy = nullptr;
  if (other.m_pSoftHash) {
    // Cloning comes before the release: on a null clone this engine still has its own hash.
    pCopy = other.m_pSoftHash->Clone();
    if (!pCopy) return CVR_NO_MEMORY;
  }
  __ReleaseSoftHash();
  m_pDevice = other.m_pDevice;
  m_bSoftware = other.m_bSoftware;
  m_pSoftHash = pCopy;
  m_algID = other.m_algID;
  m_ulState = other.m_ulState;
  m_ulDigestLen = other.m_ulDigestLen;
  return CVR_OK;
}

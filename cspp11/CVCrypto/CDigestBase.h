#pragma once
// The digest engine over the software hashes. A hash object holds one by value; CopyFrom makes
// a real copy, running state included.
#include "CVCrypto/IDigesBase.h"
#include "CVCrypto/ISoftHash.h"

class CDigestBase final : public IDigesBase {
 public:
  static constexpr uint32_t kIdle = 0;
  static constexpr uint32_t kInitialised = 1;
  static constexpr uint32_t kAbsorbing = 2;

  CDigestBase();
  ~CDigestBase();
  CDigestBase(const CDigestBase&) = delete;
  CDigestBase& operator=(const CDigestBase&) = delete;

  void SetDevice(IDevice* pDevice) override;
  void Release() override;
  stdAlgID GetAlgID() override { return m_algID; }
  uint32_t GetHashLen() override { return m_ulDigestLen; }
  CVRV Init(stdAlgID algID) override;
  CVRV Update(const BYTE* pbData, const uint32_t* pulLen) override;
  CVRV Final(BYTE* pbOut, uint32_t* pulLen) override;
  CVRV Digest(const BYTE* pbData, const uint32_t* pulLen, BYTE* pbOut, uint32_t* pulOutLen) override;

  // Takes the other engine's device, identifier, state and a copy of its hash state. 0, or
  // CVR_NO_MEMORY with this engine unchanged.
  CVRV CopyFrom(const CDigestBase& other);
  uint32_t GetState() const { return m_ulState; }

 private:
  void __ReleaseSoftHash();

  IDevice* m_pDevice;
  uint32_t m_bSoftware;
  ISoftHash* m_pSoftHash;
  stdAlgID m_algID;
  uint32_t m_ulState;
  uint32_t m_ulDigestLen;
};

// The per-call steps are inline, so that a hash object holding the engine adds no call per step.
inline CVRV CDigestBase::Update(const BYTE* pbData, const uint32_t* pulLen) {
  if (!pbData || !pulLen) return CVR_INVALID_PARAMETER;
  if (!m_pDevice) return CVR_HASH_FINISHED;
  if ((m_ulState != kInitialised && m_ulState != kAbsorbing) || !m_pSoftHash) return CVR_WRONG_STATE;
  m_pSoftHash->Update(pbData, *pulLen);
  m_ulState = kAbsorbing;
  return CVR_OK;
}

inline CVRV CDigestBase::Final(BYTE* pbOut, uint32_t* pulLen) {
  if (!pulLen) return CVR_INVALID_PARAMETER;
  if (!m_pDevice) return CVR_HASH_FINISHED;
  if ((m_ulState != kInitialised && m_ulState != kAbsorbing) || !m_pSoftHash) return CVR_WRONG_STATE;
  if (!pbOut) {
    *pulLen = m_ulDigestLen;
    return CVR_OK;
  }
  if (*pulLen < m_ulDigestLen) {
    *pulLen = m_ulDigestLen;
    return CVR_BUFFER_TOO_SMALL;
  }
  m_pSoftHash->Final(pbOut);
  *pulLen = m_ulDigestLen;
  m_ulState = kIdle;
  return CVR_OK;
}

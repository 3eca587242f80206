#pragma once
// The digest engine over the software hashes. A hash object holds one by value; CopyFrom makes
// a real copy, running state included.
#include "CVCrypto/IDigesBase.h"
#include "CVCrypto/ISoftHash.h"

class CDigestBase final : public IDigesBase {
 public:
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

#pragma once
// The hash object over a digest engine held by value.
#include "CVCrypto/CDigestBase.h"
#include "CVCrypto/IHash.h"

constexpr uint32_t CV_HASH_VALUE_MAX = 128;

class CHash : public IHash {
 public:
  // Binds the engine to the device; the engine gets its identifier from Init.
  CHash(IDevice* pDevice, stdAlgID algID);
  ~CHash() override = default;
  CHash(const CHash&) = delete;
  CHash& operator=(const CHash&) = delete;

  void Release() override;
  CVRV Duplicate(IHash** ppHash) override;
  CVRV GetHashParam(const uint32_t* pdwParam, BYTE* pbOut, uint32_t* pulLen) override;
  CVRV SetHashParam(const uint32_t* pdwParam, const BYTE* pbData) override;
  CVRV Init(const stdAlgID* pAlgID) override;
  CVRV HashData(const BYTE* pbData, const uint32_t* pulLen) override;
  CVRV Final(BYTE* pbOut, uint32_t* pulLen) override;

 private:
  IDevice* m_pDevice;
  CDigestBase m_digest;
  uint32_t m_bFinished;
  BYTE m_abValue[CV_HASH_VALUE_MAX];
  uint32_t m_ulValueLen;
};

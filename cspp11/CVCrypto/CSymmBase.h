#pragma once
// The state every cipher engine shares: algorithm, token key index, key, lengths, padding, mode
// and initial vector, and the accessors of ISymmBase over them.
#include "CVCrypto/ISymmBase.h"

class CSymmBase : public ISymmBase {
 public:
  CSymmBase();
  ~CSymmBase() override;
  CSymmBase(const CSymmBase&) = delete;
  CSymmBase& operator=(const CSymmBase&) = delete;

  void Release() override;
  uint32_t GetBlockLen() override { return m_ulBlockLen; }
  uint32_t GetKeyLen() override { return m_ulKeyLen; }
  CVRV GetKey(BYTE* pbOut, uint32_t* pulLen) override;
  uint32_t GetIVLen() override { return m_ulIVLen; }
  CVRV GetIV(BYTE* pbOut, uint32_t* pulLen) override;
  uint32_t GetMode() override { return m_ulMode; }
  uint32_t GetPaddingType() override { return m_ulPadding; }
  CVRV SetIDeviceAndSessionKeyCache(IDevice* pDevice, ICache* pCache) override;
  CVRV SetKey(stdAlgID algID, const BYTE* pbKey) override;
  CVRV SetIV(const BYTE* pbIV, uint32_t ulIVLen) override;
  CVRV SetPaddingType(uint32_t ulPadding) override;
  CVRV SetMode(uint32_t ulMode) override;

 protected:
  // Key, block and IV lengths of an identifier the engine runs (false for another one).
  static bool _Lengths(stdAlgID algID, uint32_t* pulKey, uint32_t* pulBlock, uint32_t* pulIV);
  // Back to "no key": algorithm and lengths 0xFFFF, the key wiped, mode ECB, no padding.
  void _ForgetKey();

  stdAlgID m_algID;
  uint16_t m_wTokenKeyIndex;
  BYTE m_abKey[CV_SYMM_KEY_MAX];
  uint32_t m_ulKeyLen;
  uint32_t m_ulBlockLen;
  uint32_t m_ulPadding;
  uint32_t m_ulMode;
  uint32_t m_ulIVLen;
  BYTE m_abIV[CV_SYMM_IV_MAX];
};

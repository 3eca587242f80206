#pragma once
// A symmetric session key: its key lives in a cipher engine (software, or on the token), made
// from the token's random numbers or imported, exported when allowed, with the CryptoAPI key
// parameters and multi-part encryption and decryption under two rule sets: the provider's
// (bUsingForCSP 1) and the PKCS#11 sessions' (0). A session key is usable only once its engine is
// bound to the token's session-key record; otherwise every operation gives
// CVR_KEY_OPERATION_NOT_INITIALIZED.
#include "CVCrypto/ISymmBase.h"
#include "ZUZudaRudiri/KeySession/CKey.h"

class CKeySession : public CKey {
 public:
  CKeySession(IDevice* pDevice, stdAlgID algID);
  ~CKeySession() override;

  CVRV Duplicate(IKey** ppKey) override;
  CVRV SetParam(const uint32_t* pdwParam, const BYTE* pbData) override;
  CVRV GetParam(const uint32_t* pdwParam, BYTE* pbOut, uint32_t* pulLen) override;
  CVRV GenKey(const uint32_t* pdwFlags) override;
  CVRV Import(const uint32_t* pdwType, const BYTE* pbData, const uint32_t* pulLen, const uint32_t* pdwFlags) override;
  CVRV Export(const uint32_t* pdwType, BYTE* pbOut, uint32_t* pulLen) override;
  CVRV GetOperationState(uint32_t dwSelector, uint32_t* pdwState) override;
  CVRV EncryptInit(uint32_t bUsingForCSP) override;
  CVRV EncryptUpdate(const BYTE* pbIn, const uint32_t* pulInLen, BYTE* pbOut, uint32_t* pulOutLen,
                     uint32_t bUsingForCSP) override;
  CVRV EncryptFinal(const BYTE* pbIn, const uint32_t* pulInLen, BYTE* pbOut, uint32_t* pulOutLen,
                    uint32_t bUsingForCSP) override;
  CVRV DecryptInit() override;
  CVRV DecryptUpdate(const BYTE* pbIn, const uint32_t* pulInLen, BYTE* pbOut, uint32_t* pulOutLen,
                     uint32_t bUsingForCSP) override;
  CVRV DecryptFinal(const BYTE* pbIn, const uint32_t* pulInLen, BYTE* pbOut, uint32_t* pulOutLen,
                    uint32_t bUsingForCSP) override;

  BOOL IsInit() const { return m_bInit; }
  ISymmBase* Engine() const { return m_pISymmBase; }

 private:
  // Binds the engine to the token's record of the session-key cache, making the record (and
  // clearing the card's session keys) when the token has none. 1 when bound.
  uint32_t __BindCache();
  CVRV __DecryptUpdateForCSP(const BYTE* pbIn, const uint32_t* pulInLen, BYTE* pbOut, uint32_t* pulOutLen);
  CVRV __DecryptUpdateForP11(const BYTE* pbIn, const uint32_t* pulInLen, BYTE* pbOut, uint32_t* pulOutLen);
  CVRV __DecryptFinalForCSP(const BYTE* pbIn, const uint32_t* pulInLen, BYTE* pbOut, uint32_t* pulOutLen);
  CVRV __DecryptFinalForP11(const BYTE* pbIn, const uint32_t* pulInLen, BYTE* pbOut, uint32_t* pulOutLen);
  bool __Stream() const { return m_pISymmBase->GetMode() == CV_MODE_OFB; }

  uint32_t m_dwImportPadding;
  uint32_t m_dwPermissions;
  uint32_t m_bInitEncrypt;
  uint32_t m_bInitDecrypt;
  ISymmBase* m_pISymmBase;
  uint32_t m_bInit;
};

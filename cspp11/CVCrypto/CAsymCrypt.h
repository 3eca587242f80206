#pragma once
// The software RSA object over the toolkit's key records.
#include "CVCrypto/ISoftAsymCrypt.h"

class CAsymCrypt : public ISoftAsymCrypt {
 public:
  // Both records zeroed, their bits 1024 (0x201) or 2048 (0x202), no key parts loaded.
  explicit CAsymCrypt(stdAlgID algID);
  ~CAsymCrypt() override;
  CAsymCrypt(const CAsymCrypt&) = delete;
  CAsymCrypt& operator=(const CAsymCrypt&) = delete;

  void Release() override;
  CVRV ImportKey(const BYTE* pbKey, const uint32_t* pulKeyLen) override;
  CVRV GenKeyPair(const uint16_t* pusBits) override;
  CVRV PrivateEncrypt(const BYTE* pbIn, const uint32_t* pulInLen, BYTE* pbOut) override;
  CVRV VerifyRaw(const BYTE* pbExpected, const uint32_t* pulExpectedLen, const BYTE* pbSignature,
                 const uint32_t* pulSignatureLen) override;
  CVRV PublicEncrypt(const BYTE* pbIn, const uint32_t* pulInLen, BYTE* pbOut) override;
  CVRV PrivateDecrypt(const BYTE* pbIn, const uint32_t* pulInLen, BYTE* pbOut) override;

  const R_RSA_PUBLIC_KEY& PublicKey() const { return m_pubKey; }
  const R_RSA_PRIVATE_KEY& PrivateKey() const { return m_privKey; }

 private:
  void ClearKeys(uint32_t bits);
  CVRV PrivateBlock(const BYTE* pbIn, const uint32_t* pulInLen, BYTE* pbOut);

  uint32_t m_ulPartsLoaded;  // items imported, plus 10 after a generation; 0: no key
  stdAlgID m_algID;
  uint16_t m_usBits;
  R_RSA_PRIVATE_KEY m_privKey;
  R_RSA_PUBLIC_KEY m_pubKey;
};

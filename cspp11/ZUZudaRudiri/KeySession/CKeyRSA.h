#pragma once
// The RSA key pair of a key container: 1024 (0x201) or 2048 bits (0x202). The private key lives in
// a card file and never leaves it (signing and decryption run on the card); the public key is read
// from the card once and kept (verification and encryption run in software). A key made with key
// index 0xFFFF has no key files: it holds a public key given through Import.
#include "ZUZudaRudiri/KeySession/CKey.h"

constexpr uint32_t CV_RSA_PUBKEY_MAX = 1024;

class CKeyRSA : public CKey {
 public:
  CKeyRSA(IDevice* pDevice, stdAlgID algID, WORD wKeyIndex, WORD wSignFlag, uint32_t dwKeySpec);
  ~CKeyRSA() override;

  CVRV Duplicate(IKey** ppKey) override;
  CVRV SetParam(const uint32_t* pdwParam, const BYTE* pbData) override;
  CVRV GetParam(const uint32_t* pdwParam, BYTE* pbOut, uint32_t* pulLen) override;
  CVRV GenKey(const uint32_t* pdwFlags) override;
  CVRV Import(const uint32_t* pdwType, const BYTE* pbData, const uint32_t* pulLen, const uint32_t* pdwFlags) override;
  CVRV Export(const uint32_t* pdwType, BYTE* pbOut, uint32_t* pulLen) override;
  CVRV EncryptInit(uint32_t bUsingForCSP) override;
  CVRV DecryptInit() override;
  CVRV Sign(const BYTE* pbData, const uint32_t* pulLen, BYTE* pbOut, uint32_t* pulOutLen) override;
  CVRV Verify(const BYTE* pbData, const uint32_t* pulLen, const BYTE* pbSig, const uint32_t* pulSigLen) override;
  CVRV Encrypt(const BYTE* pbData, const uint32_t* pulLen, BYTE* pbOut, uint32_t* pulOutLen,
               uint32_t dwPadding) override;
  CVRV Decrypt(const BYTE* pbData, const uint32_t* pulLen, BYTE* pbOut, uint32_t* pulOutLen,
               uint32_t dwPadding) override;

  BOOL IsSoftwareOnly() const { return m_bSoftOnly; }
  uint32_t ModulusLen() const { return m_algID == CV_ALGID_RSA2048 ? 256 : 128; }

 private:
  WORD __PublicFID() const { return static_cast<WORD>(0xEF21 + 2 * m_wKeyIndex + m_wSignFlag); }
  WORD __PrivateFID() const { return static_cast<WORD>(0xEF11 + 2 * m_wKeyIndex + m_wSignFlag); }
  // KeySpec and key files for an operation on the card.
  CVRV __CardKeyUsable() const;
  // Loads the public key when it is not there yet (reads the card for a key with files).
  CVRV __LoadPublicKey();
  // The raw public operation on one block through the software RSA.
  CVRV __PublicOp(const BYTE* pbBlock, BYTE* pbOut, const BYTE* pbExpected);

  BYTE m_abPubKey[CV_RSA_PUBKEY_MAX];
  WORD m_wSignFlag;
  uint32_t m_ulPubKeyLen;
  uint32_t m_bSoftOnly;
  uint32_t m_bEncrypting;
  uint32_t m_bDecrypting;
};

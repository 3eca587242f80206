/*
 * Declares the layer between the key interface and the concrete key classes. The RSA and session
 * key classes pass their identity to the constructor and then work on the protected fields
 * directly, so a change in the meaning of a field reaches both of them.
 */
#pragma once
// The common base of the key objects: device, algorithm, key index, KeySpec and the exportable
// flag; every operation a key class does not implement answers CVR_NOT_SUPPORTED.
#include "ZUZudaRudiri/KeySession/IKey.h"

class CKey : public IKey {
 public:
  CKey(IDevice* pDevice, stdAlgID algID, WORD wKeyIndex, uint32_t dwKeySpec);
  ~CKey() override = default;
  // A member-wise copy would share what a derived class owns, such as the session key's cipher
  // engine, and release it twice. Duplicate is the way to a second object.
  CKey(const CKey&) = delete;
  CKey& operator=(const CKey&) = delete;

  CVRV Duplicate(IKey** ppKey) override;
  void Release() override;
  stdAlgID GetAlgID() override { return m_algID; }
  WORD GetKeyIndex() override { return m_wKeyIndex; }
  uint32_t GetKeySpec() override { return m_dwKeySpec; }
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
  CVRV Sign(const BYTE* pbData, const uint32_t* pulLen, BYTE* pbOut, uint32_t* pulOutLen) override;
  CVRV Verify(const BYTE* pbData, const uint32_t* pulLen, const BYTE* pbSig, const uint32_t* pulSigLen) override;
  CVRV Encrypt(const BYTE* pbData, const uint32_t* pulLen, BYTE* pbOut, uint32_t* pulOutLen,
               uint32_t dwPadding) override;
  CVRV Decrypt(const BYTE* pbData, const uint32_t* pulLen, BYTE* pbOut, uint32_t* pulOutLen,
               uint32_t dwPadding) override;

 protected:
  // The caller-buffer protocol for a u32 value.
  static CVRV _CopyU32(uint32_t dwValue, BYTE* pbOut, uint32_t* pulLen);

  // Borrowed: this class never frees it, so the device must outlive the key's use of it. It can be
  // null, which the derived classes test before they turn to the card.
  IDevice* m_pDevice;
  // Not constant over the life of the object: CKeySession::SetParam replaces it together with the
  // engine.
  stdAlgID m_algID;
  // CV_KEY_NO_INDEX marks a key without key files, as each session key is.
  WORD m_wKeyIndex;
  uint32_t m_dwKeySpec;
  // Starts at 0, so a session key stays unexportable until GenKey or Import is given the
  // exportable flag. The RSA class does not consult it.
  uint32_t m_bExportable;
};

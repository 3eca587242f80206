#pragma once
// The key objects that containers and PKCS#11 objects hand out: an RSA key pair of a container
// (CKeyRSA) or a symmetric session key (CKeySession). Slot N is the N-th declared operation.
// Inputs come by pointer, lengths as capacity in and length out; a null output asks for the length.
#include <cstdint>

#include "CVCommon/CVRV.h"
#include "CVCrypto/AlgID.h"
#include "CVPlatform/WinTypes.h"

class IDevice;

// Key specs.
constexpr uint32_t CV_KEYSPEC_EXCHANGE = 1;
constexpr uint32_t CV_KEYSPEC_SIGNATURE = 2;
constexpr uint32_t CV_KEYSPEC_SESSION = 4;
// Key parameters (the CryptoAPI numbers).
constexpr uint32_t CV_KP_IV = 1;
constexpr uint32_t CV_KP_SALT = 2;
constexpr uint32_t CV_KP_PADDING = 3;
constexpr uint32_t CV_KP_MODE = 4;
constexpr uint32_t CV_KP_MODE_BITS = 5;
constexpr uint32_t CV_KP_PERMISSIONS = 6;
constexpr uint32_t CV_KP_ALGID = 7;
constexpr uint32_t CV_KP_BLOCKLEN = 8;
constexpr uint32_t CV_KP_KEYLEN = 9;
constexpr uint32_t CV_KP_SALT_EX = 10;
// Flags of GenKey and Import.
constexpr uint32_t CV_CRYPT_EXPORTABLE = 1;
// Key types of Import and Export.
constexpr uint32_t STD_KEY_TYPE_PRI = 1;
constexpr uint32_t STD_KEY_TYPE_PUB = 2;
// The key index of a key without key files.
constexpr WORD CV_KEY_NO_INDEX = 0xFFFF;

class IKey {
 public:
  /* 0 */ virtual ~IKey() = default;
  /* 1 */ virtual CVRV Duplicate(IKey** ppKey) = 0;
  /* 2 */ virtual void Release() = 0;
  /* 3 */ virtual stdAlgID GetAlgID() = 0;
  /* 4 */ virtual WORD GetKeyIndex() = 0;
  /* 5 */ virtual uint32_t GetKeySpec() = 0;
  /* 6 */ virtual CVRV SetParam(const uint32_t* pdwParam, const BYTE* pbData) = 0;
  /* 7 */ virtual CVRV GetParam(const uint32_t* pdwParam, BYTE* pbOut, uint32_t* pulLen) = 0;
  /* 8 */ virtual CVRV GenKey(const uint32_t* pdwFlags) = 0;
  /* 9 */ virtual CVRV Import(const uint32_t* pdwType, const BYTE* pbData, const uint32_t* pulLen,
                              const uint32_t* pdwFlags) = 0;
  /* 10 */ virtual CVRV Export(const uint32_t* pdwType, BYTE* pbOut, uint32_t* pulLen) = 0;
  // Selector 0: a decryption is in progress; any other: an encryption is.
  /* 11 */ virtual CVRV GetOperationState(uint32_t dwSelector, uint32_t* pdwState) = 0;
  // bUsingForCSP: the provider's rules (1) or the PKCS#11 sessions' (0).
  /* 12 */ virtual CVRV EncryptInit(uint32_t bUsingForCSP) = 0;
  /* 13 */ virtual CVRV EncryptUpdate(const BYTE* pbIn, const uint32_t* pulInLen, BYTE* pbOut, uint32_t* pulOutLen,
                                      uint32_t bUsingForCSP) = 0;
  /* 14 */ virtual CVRV EncryptFinal(const BYTE* pbIn, const uint32_t* pulInLen, BYTE* pbOut, uint32_t* pulOutLen,
                                     uint32_t bUsingForCSP) = 0;
  /* 15 */ virtual CVRV DecryptInit() = 0;
  /* 16 */ virtual CVRV DecryptUpdate(const BYTE* pbIn, const uint32_t* pulInLen, BYTE* pbOut, uint32_t* pulOutLen,
                                      uint32_t bUsingForCSP) = 0;
  /* 17 */ virtual CVRV DecryptFinal(const BYTE* pbIn, const uint32_t* pulInLen, BYTE* pbOut, uint32_t* pulOutLen,
                                     uint32_t bUsingForCSP) = 0;
  /* 18 */ virtual CVRV Sign(const BYTE* pbData, const uint32_t* pulLen, BYTE* pbOut, uint32_t* pulOutLen) = 0;
  /* 19 */ virtual CVRV Verify(const BYTE* pbData, const uint32_t* pulLen, const BYTE* pbSig,
                               const uint32_t* pulSigLen) = 0;
  /* 20 */ virtual CVRV Encrypt(const BYTE* pbData, const uint32_t* pulLen, BYTE* pbOut, uint32_t* pulOutLen,
                                uint32_t dwPadding) = 0;
  /* 21 */ virtual CVRV Decrypt(const BYTE* pbData, const uint32_t* pulLen, BYTE* pbOut, uint32_t* pulOutLen,
                                uint32_t dwPadding) = 0;

  // 0x201/0x202: an RSA key of the container's key files (key index 0xFFFF: a key without files);
  // 0x101 to 0x103 and 0x109 to 0x10B: a session key of the device (index, flag and KeySpec unused).
  // The output is cleared first; another algorithm CVR_ALG_NOT_SUPPORTED, no memory CVR_NO_MEMORY.
  static CVRV CreateIKey(IDevice* pDevice, stdAlgID algID, WORD wKeyIndex, WORD wSignFlag, uint32_t dwKeySpec,
                         IKey** ppKey);
};

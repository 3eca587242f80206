#pragma once
// A symmetric cipher engine: the key, the initial vector, the chaining mode and the padding rule,
// with one-call Encrypt/Decrypt and Init/Update/Final steps that buffer the bytes not yet filling
// a block. Output lengths carry the capacity in and the produced length out; a null output asks
// for the length and changes nothing. A too-small output (CVR_BUFFER_TOO_SMALL, the needed length
// written back) leaves the operation as it was, so that the caller can retry with that size.
//
// Engine states: 0 idle, 1 encryption initialised, 2 encrypting, 3 decryption initialised,
// 4 decrypting. Any other failure ends the operation (state 0).
#include <cstdint>

#include "CVCommon/CVRV.h"
#include "CVCrypto/AlgID.h"
#include "CVPlatform/WinTypes.h"

class IDevice;
class ICache;

// Padding types: none, PKCS#5, and the CryptoAPI numbers of random and zero padding (accepted and
// counted as padding for the length rules, but no bytes are added or removed for them).
constexpr uint32_t CV_PADDING_NONE = 0;
constexpr uint32_t CV_PADDING_PKCS5 = 1;
constexpr uint32_t CV_PADDING_RANDOM = 2;
constexpr uint32_t CV_PADDING_ZERO = 3;
// Chaining modes.
constexpr uint32_t CV_MODE_CBC = 1;
constexpr uint32_t CV_MODE_ECB = 2;
constexpr uint32_t CV_MODE_OFB = 3;
// The "none" value of the key, block and IV lengths, the algorithm and the token key index.
constexpr uint32_t CV_SYMM_NONE = 0xFFFF;
constexpr uint32_t CV_SYMM_KEY_MAX = 32;
constexpr uint32_t CV_SYMM_IV_MAX = 32;
// Bytes handed to the cipher per call.
constexpr uint32_t CV_SYMM_PIECE = 128;

class ISymmBase {
 public:
  /* 0 */ virtual ~ISymmBase() = default;
  /* 1 */ virtual void Release() = 0;
  // Forgets the key (on the token: deletes it from the card and frees its slot).
  /* 2 */ virtual CVRV DestroyKey() = 0;
  /* 3 */ virtual BOOL IsKeySet() = 0;
  /* 4 */ virtual uint32_t GetBlockLen() = 0;
  // Bytes held in the work buffer (waiting for a whole block, or a kept-back block).
  /* 5 */ virtual uint32_t GetReservedDataSize() = 0;
  /* 6 */ virtual uint32_t GetKeyLen() = 0;
  // The plain key. No key: CVR_KEY_OPERATION_NOT_INITIALIZED; null output: CVR_INVALID_PARAMETER.
  /* 7 */ virtual CVRV GetKey(BYTE* pbOut, uint32_t* pulLen) = 0;
  /* 8 */ virtual uint32_t GetIVLen() = 0;
  /* 9 */ virtual CVRV GetIV(BYTE* pbOut, uint32_t* pulLen) = 0;
  /* 10 */ virtual uint32_t GetMode() = 0;
  /* 11 */ virtual uint32_t GetPaddingType() = 0;
  // The token's device and session-key cache (token engines; the software engine ignores them).
  /* 12 */ virtual CVRV SetIDeviceAndSessionKeyCache(IDevice* pDevice, ICache* pCache) = 0;
  /* 13 */ virtual CVRV SetKey(stdAlgID algID, const BYTE* pbKey) = 0;
  /* 14 */ virtual CVRV SetIV(const BYTE* pbIV, uint32_t ulIVLen) = 0;
  /* 15 */ virtual CVRV SetPaddingType(uint32_t ulPadding) = 0;
  /* 16 */ virtual CVRV SetMode(uint32_t ulMode) = 0;
  /* 17 */ virtual CVRV EncryptInit() = 0;
  /* 18 */ virtual CVRV EncryptUpdate(const BYTE* pbIn, uint32_t ulInLen, BYTE* pbOut, uint32_t* pulOutLen) = 0;
  /* 19 */ virtual CVRV EncryptFinal(BYTE* pbOut, uint32_t* pulOutLen) = 0;
  /* 20 */ virtual CVRV Encrypt(const BYTE* pbIn, uint32_t ulInLen, BYTE* pbOut, uint32_t* pulOutLen) = 0;
  /* 21 */ virtual CVRV DecryptInit() = 0;
  // With bKeepBack (the multi-part PKCS#11 path) the last block is held until the final step, so
  // that its padding can be removed there.
  /* 22 */ virtual CVRV DecryptUpdate(const BYTE* pbIn, uint32_t ulInLen, BYTE* pbOut, uint32_t* pulOutLen,
                                      uint32_t bKeepBack) = 0;
  // With bKeepBack the data are the held bytes; without it, the *pulOutLen bytes the caller placed
  // in the output are deciphered in place.
  /* 23 */ virtual CVRV DecryptFinal(BYTE* pbOut, uint32_t* pulOutLen, uint32_t bKeepBack) = 0;
  /* 24 */ virtual CVRV Decrypt(const BYTE* pbIn, uint32_t ulInLen, BYTE* pbOut, uint32_t* pulOutLen) = 0;

  // 0x101 to 0x103: a software engine; 0x109 to 0x10B: the token engine made by the maker the
  // token layer registered; null for another identifier, no maker, or no memory. No key yet.
  static ISymmBase* CreateISymmBase(stdAlgID algID);

  typedef ISymmBase* (*TokenEngineMaker)(stdAlgID algID);
  // The token layer sits above this one and registers how its engines are made.
  static void SetTokenEngineMaker(TokenEngineMaker pfnMaker);
};

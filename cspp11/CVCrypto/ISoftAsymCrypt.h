#pragma once
// The software RSA object: public-key operations on a card key's public part, and a raw private
// operation and key-pair generation on keys held in memory. Made per operation, one owner, no lock.
#include <cstdint>

#include "CVCommon/CVRV.h"
#include "CVCrypto/AlgID.h"
#include "CVCrypto/RSARef.h"
#include "CVPlatform/WinTypes.h"

class ISoftAsymCrypt {
 public:
  virtual ~ISoftAsymCrypt() {}
  // Deletes the object.
  virtual void Release() = 0;
  // Loads key parts from ExportPubBLOB-form items ('n', 'e', 'p', 'q', 'P', 'Q', 'I'; other tags
  // are counted and ignored). Every item is bounded by its field and by the input's end, and 'n'
  // must be 128 or 256 bytes, else CVR_DATA_INVALID with nothing loaded.
  virtual CVRV ImportKey(const BYTE* pbKey, const uint32_t* pulKeyLen) = 0;
  // A new key pair of 1024 or 2048 bits with public exponent 65537.
  virtual CVRV GenKeyPair(const uint16_t* pusBits) = 0;
  // The raw private operation on one modulus-length block.
  virtual CVRV PrivateEncrypt(const BYTE* pbIn, const uint32_t* pulInLen, BYTE* pbOut) = 0;
  // The raw public operation on the signature, compared with the expected modulus-length block:
  // 0 when equal, CVR_SIGNATURE_INVALID otherwise.
  virtual CVRV VerifyRaw(const BYTE* pbExpected, const uint32_t* pulExpectedLen, const BYTE* pbSignature,
                         const uint32_t* pulSignatureLen) = 0;
  // The raw public operation; the output is one modulus-length block.
  virtual CVRV PublicEncrypt(const BYTE* pbIn, const uint32_t* pulInLen, BYTE* pbOut) = 0;
  // The raw private operation on one modulus-length block.
  virtual CVRV PrivateDecrypt(const BYTE* pbIn, const uint32_t* pulInLen, BYTE* pbOut) = 0;
};

// 0x201 (1024 bits) or 0x202 (2048 bits), else CVR_INVALID_PARAMETER; CVR_NO_MEMORY when the
// object cannot be made. The caller frees it with Release.
CVRV CreateAsymCrypt(const stdAlgID* pAlgID, ISoftAsymCrypt** ppAsym);

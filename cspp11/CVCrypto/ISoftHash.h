#pragma once
// The software message digests of the system behind one small interface, made by stdAlgID.
#include <cstdint>

#include "CVCommon/CVRV.h"
#include "CVCrypto/AlgID.h"
#include "CVPlatform/WinTypes.h"

class ISoftHash {
 public:
  virtual ~ISoftHash() {}
  // Deletes the object.
  virtual void Release() = 0;
  // Resets the chaining state, the length and the block buffer.
  virtual void Init() = 0;
  // Absorbs data; length 0 does nothing.
  virtual void Update(const BYTE* pbData, uint32_t ulDataLen) = 0;
  // Pads and writes the digest (StdAlgDigestLen of the identifier). Init before the next use.
  virtual void Final(BYTE* pbDigest) = 0;
  // A new object with this one's running state (chaining values, length, buffered bytes); null
  // when memory runs out.
  virtual ISoftHash* Clone() const = 0;

  // 0x403 MD5, 0x404 SSL3 SHA-MD5, 0x405 SM3, 0x406 SHA-1, 0x407 SHA-256; the object is already
  // initialised. Other identifiers: CVR_ALG_NOT_SUPPORTED; null pointers: CVR_INVALID_PARAMETER.
  static CVRV CreateISoftHash(const stdAlgID* pAlgID, ISoftHash** ppHash);
};

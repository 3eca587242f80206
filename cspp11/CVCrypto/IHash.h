#pragma once
// A CryptoAPI hash handle: a digest engine bound to the token's device, the hash parameters, and
// a final value that is computed once and then served from a cache ("finished"). A caller may set
// the value instead of hashing. Slot order: destructor, Release, Duplicate, GetHashParam,
// SetHashParam, Init, HashData, Final.
#include <cstdint>

#include "CVCommon/CVRV.h"
#include "CVCrypto/AlgID.h"
#include "CVPlatform/WinTypes.h"

class IDevice;

// Hash parameters.
constexpr uint32_t CV_HP_ALGID = 1;
constexpr uint32_t CV_HP_HASHVAL = 2;
constexpr uint32_t CV_HP_HASHSIZE = 4;

class IHash {
 public:
  virtual ~IHash() = default;
  // Deletes the object.
  virtual void Release() = 0;
  // A new hash object with this one's identifier, running state, finished flag and cached value.
  virtual CVRV Duplicate(IHash** ppHash) = 0;
  // HP_ALGID (the ALG_ID, 4 bytes), HP_HASHVAL (computes and caches the value on first read, even
  // for a null output or a short capacity, and finishes the object) or HP_HASHSIZE (4 bytes).
  virtual CVRV GetHashParam(const uint32_t* pdwParam, BYTE* pbOut, uint32_t* pulLen) = 0;
  // HP_HASHVAL only: takes digest-length bytes as the value and finishes the object.
  virtual CVRV SetHashParam(const uint32_t* pdwParam, const BYTE* pbData) = 0;
  // (Re)starts the engine with the identifier; the object is open again.
  virtual CVRV Init(const stdAlgID* pAlgID) = 0;
  virtual CVRV HashData(const BYTE* pbData, const uint32_t* pulLen) = 0;
  // The engine's final step into the caller's buffer; nothing is cached and the object stays open.
  virtual CVRV Final(BYTE* pbOut, uint32_t* pulLen) = 0;

  // A hash object of the device for 0x403 to 0x407, initialised. The output is cleared first; a
  // null device or output: CVR_INVALID_PARAMETER; another identifier: CVR_ALG_NOT_SUPPORTED; no
  // memory: CVR_NO_MEMORY.
  static CVRV CreateIHash(IDevice* pDevice, const stdAlgID* pAlgID, IHash** ppHash);
};

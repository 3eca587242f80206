#pragma once
// A digest engine: the state machine around one software hash that a hash object drives. The table
// has eight operations and no virtual destructor; an engine is destroyed through Release.
//
// States: 0 idle, 1 initialised, 2 data absorbed. Init is allowed in any state and restarts.
#include <cstdint>

#include "CVCommon/CVRV.h"
#include "CVCrypto/AlgID.h"
#include "CVPlatform/WinTypes.h"

class IDevice;

constexpr stdAlgID CV_DIGEST_NO_ALG = 0xFFFFFFFF;

class IDigesBase {
 public:
  // The token's device; Init and every later step refuse to run without one. Not owned.
  virtual void SetDevice(IDevice* pDevice) = 0;
  // Frees the engine and what it owns.
  virtual void Release() = 0;
  // The identifier of the last Init, CV_DIGEST_NO_ALG before the first.
  virtual stdAlgID GetAlgID() = 0;
  // The digest length of the last Init, 0 before the first.
  virtual uint32_t GetHashLen() = 0;
  // 0x403 to 0x407: a fresh software hash, state 1. No device: CVR_HASH_FINISHED; another
  // identifier: length 0 and CVR_INVALID_PARAMETER.
  virtual CVRV Init(stdAlgID algID) = 0;
  // Absorbs data (state 1 or 2, else CVR_WRONG_STATE); the state becomes 2.
  virtual CVRV Update(const BYTE* pbData, const uint32_t* pulLen) = 0;
  // The digest: a null output asks for its length and changes nothing; a short capacity gives
  // CVR_BUFFER_TOO_SMALL with the length; otherwise the digest and state 0.
  virtual CVRV Final(BYTE* pbOut, uint32_t* pulLen) = 0;
  // Update and Final in one call; state 1 only (SM3 also in state 2). State 0 afterwards.
  virtual CVRV Digest(const BYTE* pbData, const uint32_t* pulLen, BYTE* pbOut, uint32_t* pulOutLen) = 0;

  // A new engine without a device; null when memory runs out.
  static IDigesBase* CreateIDigesBase();

 protected:
  IDigesBase() = default;
  ~IDigesBase() = default;
};

#pragma once
// Keys that are never stored but derived where they are needed, the same in every process: from a
// secret, a selector that names the purpose, and the built-in derivation constants.
//
//   D = SM3(secret || selector as 4 bytes little-endian || T), T the selector's 16-byte constant
//   K[i] = secret[i mod secret length] XOR T[i], i = 0..15
//   B = SM4-CBC(K, IV = the eighth constant, D), 32 bytes
//   the key is the last outLen bytes of B
//
// Selectors: 0x10, 0x20, 0x30, 0x40 (cache records, card-application keys), 0x50 (enciphered key
// writes), 0x60 (external authentication), 0x70 (PIN copies, secure messaging, session-key import).
#include <cstdint>

#include "CVCommon/CVRV.h"

// secret of 8 to 32 bytes, out of 8 to 32 bytes, a known selector; the reserved arguments (0, 0 and
// 1 by every caller) have no effect. 0, or 0xE0320002 for an invalid argument with nothing written,
// or 0xE2000002 when a built-in constant is missing from the settings.
CVRV DeriveKeyFromSecret(const uint8_t* pbSecret, int32_t nSecretLen, uint32_t reserved1, uint32_t reserved2,
                         uint32_t ulSelector, uint8_t* pbOut, uint32_t ulOutLen, uint32_t reserved3);

// The same with the built-in 16-character key string as the 16-byte secret.
CVRV DeriveKeyFromDefaultSecret(uint32_t ulSelector, uint8_t* pbOut, uint32_t ulOutLen);

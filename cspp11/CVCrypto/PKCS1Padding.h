#pragma once
// PKCS#1 v1.5 encryption blocks (RFC 8017): type 1 (00 01 FF..FF 00 data) for signatures and type 2
// (00 02, random non-zero filler, 00 data) for encryption, of k bytes. The filler has at least
// 8 bytes, so data may have at most k - 11 bytes.
#include <cstdint>

#include "CVCommon/CVRV.h"
#include "CVPlatform/WinTypes.h"

constexpr uint32_t CV_PKCS1_OVERHEAD = 11;

// The block of *pulK bytes around the data. Block type other than 1 and 2, a null output or k
// below 11: CVR_INVALID_PARAMETER; data longer than k - 11: CVR_DATA_INVALID; no random filler:
// CVR_GENERAL_FAILURE.
CVRV PKCS1Pad(const BYTE* pbData, const uint32_t* pulLen, const uint32_t* pdwBlockType, const uint32_t* pulK,
              BYTE* pbOut);

// The data inside a block of *pulK bytes; *pulOutLen is the output capacity in and the data
// length out. A block type other than 1 and 2, a null argument or a block length other than k:
// CVR_INVALID_PARAMETER. Every malformed block (first byte, type byte, a type-1 filler byte other
// than FF, no 00 after the filler, a filler shorter than 8 bytes) gives the one code
// CVR_DATA_INVALID, decided after the whole block was scanned; a short output CVR_BUFFER_TOO_SMALL
// with the data length.
CVRV PKCS1Unpad(const BYTE* pbBlock, const uint32_t* pulLen, const uint32_t* pdwBlockType, const uint32_t* pulK,
                BYTE* pbOut, uint32_t* pulOutLen);

#pragma once
// Software block ciphers by identifier over a whole buffer: DES (0x101), triple DES (0x102 and
// 0x103) and SM4 (0x10A). Without a vector the buffer is enciphered in ECB mode; with one in CBC
// mode, and the vector buffer is overwritten with the last ciphertext block (the last output block
// when encrypting, the last input block when decrypting), so that a caller who passes the same
// buffer again continues the chain. The output has the input's length (no padding) and may be the
// input buffer.
//
// Keys: DES uses the first 8 bytes, SM4 the first 16; triple DES takes at most 24 bytes into a zeroed
// 24-byte K1 K2 K3, and a 16-byte key means K1 K2 K1.
//
// Results: 0; 0xE2000008 for an identifier that is not a software cipher here; 0xE2000005 for an input
// length that is not a multiple of the block, a key shorter than the cipher's (DES, SM4) or longer
// than 24 bytes (triple DES), or a null pointer. On an error nothing is written and the vector is
// kept.
#include <cstdint>

#include "CVCommon/CVRV.h"
#include "CVCrypto/AlgID.h"

CVRV SymmEncrypt(const stdAlgID* pAlgID, const uint8_t* pbKey, const uint32_t* pulKeyLen, const uint8_t* pbIn,
                 const uint32_t* pulInLen, uint8_t* pbOut, uint8_t* pbIV);

CVRV SymmDecrypt(const stdAlgID* pAlgID, const uint8_t* pbKey, const uint32_t* pulKeyLen, const uint8_t* pbIn,
                 const uint32_t* pulInLen, uint8_t* pbOut, uint8_t* pbIV);

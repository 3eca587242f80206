#pragma once
// RSA key formats of the system and their conversions to and from CryptoAPI key blobs.
//
// Item lists: a one-byte ASCII tag, a length and the big-endian value, without sign byte.
//  - StdPubBLOB / StdPrivBLOB, the content of the card's public- and private-key files: one-byte
//    length, 0 standing for 256. StdPubBLOB = 'n' (bits/8), 'e' (4). StdPrivBLOB = 'p', 'q', 'P'
//    (d mod p-1), 'Q' (d mod q-1), 'I' (q^-1 mod p), each bits/16, then 'n' (bits/8), 'e' (4).
//  - ExportPubBLOB, a public key as the device layer returns it and a key object exports it:
//    two-byte big-endian length. Items 'n' then 'e' (4); the software RSA import also takes 'p',
//    'q', 'P', 'Q' and 'I' in this form.
// CryptoAPI blobs are little-endian: BLOBHEADER, RSAPUBKEY, then the numbers.
#include <cstdint>

#include "CVCommon/CVRV.h"
#include "CVCrypto/AlgID.h"
#include "CVPlatform/WinTypes.h"

constexpr BYTE TLV_TAG_MODULUS = 'n';
constexpr BYTE TLV_TAG_PUBEXP = 'e';
constexpr BYTE TLV_TAG_PRIME1 = 'p';
constexpr BYTE TLV_TAG_PRIME2 = 'q';
constexpr BYTE TLV_TAG_EXPONENT1 = 'P';
constexpr BYTE TLV_TAG_EXPONENT2 = 'Q';
constexpr BYTE TLV_TAG_COEFFICIENT = 'I';

// Sizes of the item lists for a modulus of `bits` bits.
constexpr uint32_t StdPubBLOBSize(uint32_t bits) { return 2 + bits / 8 + 2 + 4; }
constexpr uint32_t StdPrivBLOBSize(uint32_t bits) { return 5 * (2 + bits / 16) + 2 + bits / 8 + 2 + 4; }
constexpr uint32_t ExportPubBLOBSize(uint32_t bits) { return 3 + bits / 8 + 3 + 4; }
static_assert(StdPubBLOBSize(1024) == 136 && StdPubBLOBSize(2048) == 264, "StdPubBLOB sizes");
static_assert(StdPrivBLOBSize(1024) == 466 && StdPrivBLOBSize(2048) == 914, "StdPrivBLOB sizes");
static_assert(ExportPubBLOBSize(2048) == 266, "ExportPubBLOB size");

// Writes one StdPubBLOB / StdPrivBLOB item from big-endian bytes: the tag, the length as one byte
// (256 written as 0) and the value. The caller provides len + 2 bytes; the end of the item out.
BYTE* PutStdItem(BYTE* pbOut, BYTE tag, const BYTE* pbBigEndian, uint32_t len);

// The DER DigestInfo prefixes of PKCS#1 put before a hash value.
constexpr uint32_t DIGESTINFO_MAX_PREFIX = 19;
// The prefix for MD5 (18 bytes), SHA-1 (15) or SHA-256 (19); no prefix (length 0) for any other.
const BYTE* DigestInfoPrefix(stdAlgID hashAlg, uint32_t* pulPrefixLen);

// Output = prefix, then the hash; *pulOutLen = prefix + hash length. The caller provides room for
// DIGESTINFO_MAX_PREFIX + hash length bytes. Null pointers: CVR_INVALID_PARAMETER.
CVRV AddDigestInfo(const stdAlgID* pHashAlg, const BYTE* pbHash, const uint32_t* pulHashLen, BYTE* pbOut,
                   uint32_t* pulOutLen);

// PUBLICKEYBLOB to ExportPubBLOB, PRIVATEKEYBLOB to StdPrivBLOB (the private exponent is not read).
// *pulOutLen is the output capacity in and the length out; a short capacity gives
// CVR_BUFFER_TOO_SMALL with the needed length. A wrong bType or magic, a bit length other than
// 1024 or 2048, or a blob shorter than its bit length needs: CVR_DATA_INVALID.
CVRV CapiKeyBlobToTLV(const BYTE* pbBlob, const uint32_t* pulBlobLen, BYTE* pbOut, uint32_t* pulOutLen);

// The StdPubBLOB of a PRIVATEKEYBLOB's public part; the same checks and capacity rule as above.
CVRV PrivateBlobToPublicTLV(const BYTE* pbBlob, const uint32_t* pulBlobLen, BYTE* pbOut, uint32_t* pulOutLen);

// Blob type 6: PUBLICKEYBLOB from an ExportPubBLOB ('n' first, then 'e'; the exponent is the one
// of the 'e' item). Type 1: SIMPLEBLOB around data (wrapping algorithm CALG_RSA_KEYX). Type 8:
// PLAINTEXTKEYBLOB around a key. A null output asks for the size (result 0); *pulOutLen is the
// capacity in and the length out; a short capacity gives CVR_BUFFER_TOO_SMALL with the size.
// Malformed items: CVR_DATA_INVALID; another type: CVR_NOT_SUPPORTED.
CVRV TLVToCapiBlob(const uint32_t* pulBlobType, const BYTE* pbData, const uint32_t* pulDataLen, const ALG_ID* pAiKeyAlg,
                   BYTE* pbOut, uint32_t* pulOutLen);

// One entry of an in-memory item list: tag, length and an allocated copy of the value.
struct TLV_ITEM {
  BYTE tag;
  WORD len;
  BYTE* value;
};

// Splits ExportPubBLOB-form bytes into a newly allocated entry array (freed with FreeTLV). An item
// that runs past the input: CVR_DATA_INVALID, nothing allocated.
CVRV ParseTLV(const BYTE* pbData, const uint32_t* pulDataLen, TLV_ITEM** ppItems, uint32_t* pulCount);
// Serialises the entries; a null output asks for the size; a short capacity gives
// CVR_BUFFER_TOO_SMALL with the size.
CVRV BuildTLV(const TLV_ITEM* pItems, const uint32_t* pulCount, BYTE* pbOut, uint32_t* pulOutLen);
// Wipes and frees every value and the array.
CVRV FreeTLV(TLV_ITEM* pItems, const uint32_t* pulCount);

// The modulus and public exponent of an ExportPubBLOB ('n' first, then 'e'), as pointers into the
// data: the modulus as given (not empty), the exponent without its leading zero bytes (1 to 4
// bytes, not zero). Items that run past the data, another order or such values: CVR_DATA_INVALID.
CVRV ReadExportPubBLOB(const BYTE* pbData, uint32_t dataLen, const BYTE** ppbModulus, uint32_t* pulModulusLen,
                       const BYTE** ppbExponent, uint32_t* pulExponentLen);

/*
 * Converts RSA keys between little-endian CryptoAPI blobs and tagged big-endian item lists, and
 * splits, builds and frees such lists. The blob readers pass through one header check, then test
 * the blob's length and the output's capacity before the first output byte is written. The list
 * readers share one bounded item reader that moves a position forward. Nothing is kept between
 * calls; lengths travel through the caller's pointers, and an entry array from ParseTLV belongs to
 * the caller until FreeTLV.
 */
#include "CVCrypto/KeyBlob.h"

#include <cstring>
#include <new>

#include "CVCrypto/HashBytes.h"
#include "CVUtility/CVUtil.h"

namespace {

const BYTE kPrefixMD5[18] = {0x30, 0x20, 0x30, 0x0C, 0x06, 0x08, 0x2A, 0x86, 0x48,
                             0x86, 0xF7, 0x0D, 0x02, 0x05, 0x05, 0x00, 0x04, 0x10};
const BYTE kPrefixSHA1[15] = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2B, 0x0E, 0x03, 0x02, 0x1A, 0x05, 0x00, 0x04, 0x14};
const BYTE kPrefixSHA256[19] = {0x30, 0x31, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};

constexpr uint32_t kCapiHeaderLen = sizeof(BLOBHEADER) + sizeof(RSAPUBKEY);  // 20

// The BLOBHEADER and RSAPUBKEY of an RSA key blob whose bType and magic must be the given ones,
// and whose bit length is 1024 or 2048. On success *pBits holds the bit length.
CVRV ReadRsaHeader(const BYTE* pbBlob, uint32_t blobLen, BYTE bType, DWORD magic, uint32_t* pBits, DWORD* pPubExp) {
  // This comes before the copies below, which read 20 bytes whatever the blob holds.
  if (blobLen < kCapiHeaderLen) return CVR_DATA_INVALID;
  BLOBHEADER header;
  RSAPUBKEY rsa;
  // The headers are copied into locals because the blob is a plain byte pointer with no promised
  // alignment for DWORD fields.
  std::memcpy(&header, pbBlob, sizeof(header));
  std::memcpy(&rsa, pbBlob + sizeof(header), sizeof(rsa));
  if (header.bType != bType || rsa.magic != magic) return CVR_DATA_INVALID;
  // Callers size their offsets from this value, so limiting it to two lengths also keeps their
  // arithmetic small and free of overflow.
  if (rsa.bitlen != 1024 && rsa.bitlen != 2048) return CVR_DATA_INVALID;
  *pBits = rsa.bitlen;
  *pPubExp = rsa.pubexp;
  return CVR_OK;
}

// Writes a StdPubBLOB / StdPrivBLOB item (one-byte length, 256 written as 0) with the value taken
// from little-endian bytes.
BYTE* PutStdItemReversed(BYTE* out, BYTE tag, const BYTE* littleEndian, uint32_t len) {
  *out++ = tag;
  *out++ = static_cast<BYTE>(len & 0xFF);
  ReverseCopy(littleEndian, len, out);
  return out + len;
}

// The exponent takes a fixed four bytes, leading zeros included: 65537 becomes 'e', 4, 00 01 00
// 01. The fixed width is what lets the size functions depend on the bit length alone.
BYTE* PutStdExponent(BYTE* out, DWORD pubexp) {
  *out++ = TLV_TAG_PUBEXP;
  *out++ = 4;
  cvhash::Store32BE(out, pubexp);
  return out + 4;
}

// Callers pass a local copy of the capacity, since they have already zeroed the caller's length.
// On a shortfall the copy turns into the needed size, which they then pass back; on success it is
// left alone.
CVRV CheckCapacity(uint32_t needed, uint32_t* pulOutLen) {
  if (*pulOutLen < needed) {
    *pulOutLen = needed;
    return CVR_BUFFER_TOO_SMALL;
  }
  return CVR_OK;
}

// The next ExportPubBLOB item of data[*pos..len): tag, two-byte length, value, bounded by the end.
bool NextExportItem(const BYTE* data, uint32_t len, uint32_t* pos, BYTE* tag, uint32_t* itemLen, const BYTE** value) {
  // *pos never exceeds len, so the subtraction cannot wrap, and comparing what remains avoids a
  // sum that could overflow. Three bytes are the tag and the length.
  if (len - *pos < 3) return false;
  const BYTE* p = data + *pos;
  // The length is big-endian: bytes 01 00 give 256, and such an item moves *pos by 259. A failed
  // call changes neither *pos nor the outputs.
  uint32_t l = (static_cast<uint32_t>(p[1]) << 8) | p[2];
  if (len - *pos - 3 < l) return false;
  *tag = p[0];
  *itemLen = l;
  *value = p + 3;
  *pos += 3 + l;
  return true;
}

}  // namespace

// A length of 0 and one of 256 both produce the length byte 0, so a reader of the result takes an
// empty item for one of 256 bytes. With len 0 the source is not touched and may be null.
BYTE* PutStdItem(BYTE* pbOut, BYTE tag, const BYTE* pbBigEndian, uint32_t len) {
  *pbOut++ = tag;
  *pbOut++ = static_cast<BYTE>(len & 0xFF);
  if (len > 0) std::memcpy(pbOut, pbBigEndian, len);
  return pbOut + len;
}

// The returned pointer refers to a constant table and must not be freed. For an identifier without
// a prefix it is null, so callers test the length before they copy.
const BYTE* DigestInfoPrefix(stdAlgID hashAlg, uint32_t* pulPrefixLen) {
  switch (hashAlg) {
    case CV_ALGID_MD5:
      *pulPrefixLen = sizeof(kPrefixMD5);
      return kPrefixMD5;
    case CV_ALGID_SHA1:
      *pulPrefixLen = sizeof(kPrefixSHA1);
      return kPrefixSHA1;
    case CV_ALGID_SHA256:
      *pulPrefixLen = sizeof(kPrefixSHA256);
      return kPrefixSHA256;
    default:
      *pulPrefixLen = 0;
      return nullptr;
  }
}

// Here *pulOutLen is output only and carries no capacity, unlike in the converters below. The hash
// length is taken as given: 32 bytes with SHA-256 give 19 + 32 = 51, and an identifier without a
// prefix gives the hash alone.
CVRV AddDigestInfo(const stdAlgID* pHashAlg, const BYTE* pbHash, const uint32_t* pulHashLen, BYTE* pbOut,
                   uint32_t* pulOutLen) {
  if (pulOutLen == nullptr) return CVR_INVALID_PARAMETER;
  *pulOutLen = 0;
  if (pHashAlg == nullptr || pbHash == nullptr || pulHashLen == nullptr || pbOut == nullptr)
    return CVR_INVALID_PARAMETER;
  uint32_t prefixLen = 0;
  const BYTE* prefix = DigestInfoPrefix(*pHashAlg, &prefixLen);
  if (prefixLen != 0) std::memcpy(pbOut, prefix, prefixLen);
  std::memmove(pbOut + prefixLen, pbHash, *pulHashLen);
  *pulOutLen = prefixLen + *pulHashLen;
  return CVR_OK;
}

// The capacity is saved before the length is zeroed, so failures report length 0, except a short
// buffer, which reports the size needed. A null output is refused rather than treated as a size
// query; a caller can ask with capacity 0 and a non-null pointer.
CVRV CapiKeyBlobToTLV(const BYTE* pbBlob, const uint32_t* pulBlobLen, BYTE* pbOut, uint32_t* pulOutLen) {
  if (pulOutLen == nullptr) return CVR_INVALID_PARAMETER;
  const uint32_t capacity = *pulOutLen;
  *pulOutLen = 0;
  if (pbBlob == nullptr || pulBlobLen == nullptr || pbOut == nullptr) return CVR_INVALID_PARAMETER;
  const uint32_t blobLen = *pulBlobLen;
  if (blobLen < kCapiHeaderLen) return CVR_DATA_INVALID;

  uint32_t bits = 0;
  DWORD pubexp = 0;
  uint32_t outLen = capacity;
  // The first byte of a BLOBHEADER is bType, and it selects both the expected magic and the output
  // format.
  if (pbBlob[0] == PUBLICKEYBLOB) {
    CVRV rv = ReadRsaHeader(pbBlob, blobLen, PUBLICKEYBLOB, RSA1_MAGIC, &bits, &pubexp);
    if (rv != CVR_OK) return rv;
    const uint32_t b = bits / 8;
    // A 1024-bit key needs 128 + 20 = 148 bytes.
    if (blobLen < b + kCapiHeaderLen) return CVR_DATA_INVALID;
    rv = CheckCapacity(ExportPubBLOBSize(bits), &outLen);
    if (rv != CVR_OK) {
      *pulOutLen = outLen;
      return rv;
    }
    // The items are written by hand because this format has two-byte lengths, while
    // PutStdItemReversed writes one. For 2048 bits the length bytes are 01 00.
    BYTE* out = pbOut;
    *out++ = TLV_TAG_MODULUS;
    *out++ = static_cast<BYTE>(b >> 8);
    *out++ = static_cast<BYTE>(b);
    ReverseCopy(pbBlob + kCapiHeaderLen, b, out);
    out += b;
    *out++ = TLV_TAG_PUBEXP;
    *out++ = 0;
    *out++ = 4;
    cvhash::Store32BE(out, pubexp);
    *pulOutLen = ExportPubBLOBSize(bits);
    return CVR_OK;
  }
  if (pbBlob[0] == PRIVATEKEYBLOB) {
    CVRV rv = ReadRsaHeader(pbBlob, blobLen, PRIVATEKEYBLOB, RSA2_MAGIC, &bits, &pubexp);
    if (rv != CVR_OK) return rv;
    const uint32_t h = bits / 16, b = bits / 8;
    // The modulus takes 2h bytes and the five private parts h each, hence 7h: 468 bytes with the
    // header for 1024 bits. The private exponent behind them is not required to be present.
    if (blobLen < 7 * h + kCapiHeaderLen) return CVR_DATA_INVALID;
    rv = CheckCapacity(StdPrivBLOBSize(bits), &outLen);
    if (rv != CVR_OK) {
      *pulOutLen = outLen;
      return rv;
    }
    const BYTE* modulus = pbBlob + kCapiHeaderLen;
    // For 1024 bits h is 64, so the parts start at blob offsets 148, 212, 276, 340 and 404.
    const BYTE* parts = modulus + b;  // prime1, prime2, exponent1, exponent2, coefficient
    const BYTE tags[5] = {TLV_TAG_PRIME1, TLV_TAG_PRIME2, TLV_TAG_EXPONENT1, TLV_TAG_EXPONENT2, TLV_TAG_COEFFICIENT};
    BYTE* out = pbOut;
    // The tags must stay in the blob's order of parts, since the index picks both the tag and the
    // offset.
    for (int i = 0; i < 5; ++i) out = PutStdItemReversed(out, tags[i], parts + i * h, h);
    // The modulus comes first in the blob but after the private parts in the output.
    out = PutStdItemReversed(out, TLV_TAG_MODULUS, modulus, b);
    PutStdExponent(out, pubexp);
    *pulOutLen = StdPrivBLOBSize(bits);
    return CVR_OK;
  }
  return CVR_DATA_INVALID;
}

// Only the modulus and the exponent are copied out, in the one-byte-length form, not the two-byte
// form that CapiKeyBlobToTLV gives for a public blob. A 1024-bit key yields 136 bytes.
CVRV PrivateBlobToPublicTLV(const BYTE* pbBlob, const uint32_t* pulBlobLen, BYTE* pbOut, uint32_t* pulOutLen) {
  if (pulOutLen == nullptr) return CVR_INVALID_PARAMETER;
  const uint32_t capacity = *pulOutLen;
  *pulOutLen = 0;
  if (pbBlob == nullptr || pulBlobLen == nullptr || pbOut == nullptr) return CVR_INVALID_PARAMETER;
  uint32_t bits = 0;
  DWORD pubexp = 0;
  CVRV rv = ReadRsaHeader(pbBlob, *pulBlobLen, PRIVATEKEYBLOB, RSA2_MAGIC, &bits, &pubexp);
  if (rv != CVR_OK) return rv;
  // The private parts must be there too, although they are not used, so a truncated private blob
  // is refused.
  if (*pulBlobLen < 7 * (bits / 16) + kCapiHeaderLen) return CVR_DATA_INVALID;
  uint32_t outLen = capacity;
  rv = CheckCapacity(StdPubBLOBSize(bits), &outLen);
  if (rv != CVR_OK) {
    *pulOutLen = outLen;
    return rv;
  }
  BYTE* out = PutStdItemReversed(pbOut, TLV_TAG_MODULUS, pbBlob + kCapiHeaderLen, bits / 8);
  PutStdExponent(out, pubexp);
  *pulOutLen = StdPubBLOBSize(bits);
  return CVR_OK;
}

// The size is stored before the output pointer and the capacity are looked at, so a query and a
// short buffer both learn it. Earlier failures leave length 0.
CVRV TLVToCapiBlob(const uint32_t* pulBlobType, const BYTE* pbData, const uint32_t* pulDataLen, const ALG_ID* pAiKeyAlg,
                   BYTE* pbOut, uint32_t* pulOutLen) {
  if (pulOutLen == nullptr) return CVR_INVALID_PARAMETER;
  const uint32_t capacity = *pulOutLen;
  *pulOutLen = 0;
  if (pbData == nullptr || pulBlobType == nullptr || pulDataLen == nullptr || pAiKeyAlg == nullptr)
    return CVR_INVALID_PARAMETER;
  const uint32_t dataLen = *pulDataLen;
  BLOBHEADER header;
  // The cast keeps the low byte, but the switch tests the full value, so 0x106 is refused instead
  // of passing as 6.
  header.bType = static_cast<BYTE>(*pulBlobType);
  header.bVersion = CUR_BLOB_VERSION;
  header.reserved = 0;
  header.aiKeyAlg = *pAiKeyAlg;

  switch (*pulBlobType) {
    case PUBLICKEYBLOB: {
      uint32_t nLen = 0, eLen = 0;
      const BYTE* n = nullptr;
      const BYTE* e = nullptr;
      const CVRV rvItems = ReadExportPubBLOB(pbData, dataLen, &n, &nLen, &e, &eLen);
      if (rvItems != CVR_OK) return rvItems;
      DWORD pubexp = 0;
      // Folds one to four big-endian bytes into a number: 01 00 01 gives 65537. ReadExportPubBLOB
      // has limited eLen to 4, so no bits are shifted out.
      for (uint32_t i = 0; i < eLen; ++i) pubexp = (pubexp << 8) | e[i];

      // An item length fits 16 bits, so neither this sum nor 8 * nLen below can overflow. A
      // 128-byte modulus gives 148 bytes and a bitlen of 1024.
      const uint32_t size = nLen + kCapiHeaderLen;
      *pulOutLen = size;
      if (pbOut == nullptr) return CVR_OK;
      if (capacity < size) return CVR_BUFFER_TOO_SMALL;
      RSAPUBKEY rsa;
      rsa.magic = RSA1_MAGIC;
      rsa.bitlen = 8 * nLen;
      rsa.pubexp = pubexp;
      std::memcpy(pbOut, &header, sizeof(header));
      std::memcpy(pbOut + sizeof(header), &rsa, sizeof(rsa));
      ReverseCopy(n, nLen, pbOut + kCapiHeaderLen);
      return CVR_OK;
    }
    case SIMPLEBLOB:
    case PLAINTEXTKEYBLOB: {
      // SIMPLEBLOB: the wrapping key's algorithm; PLAINTEXTKEYBLOB: the key length.
      constexpr uint32_t kLead = sizeof(BLOBHEADER) + sizeof(DWORD);
      // Keeps the sum below from wrapping to a small size that would pass the capacity test. A
      // 16-byte key gives 28 bytes.
      if (dataLen > UINT32_MAX - kLead) return CVR_INVALID_PARAMETER;
      const uint32_t size = dataLen + kLead;
      *pulOutLen = size;
      if (pbOut == nullptr) return CVR_OK;
      if (capacity < size) return CVR_BUFFER_TOO_SMALL;
      DWORD lead = *pulBlobType == SIMPLEBLOB ? static_cast<DWORD>(CALG_RSA_KEYX) : dataLen;
      std::memcpy(pbOut, &header, sizeof(header));
      std::memcpy(pbOut + sizeof(header), &lead, sizeof(lead));
      std::memmove(pbOut + kLead, pbData, dataLen);
      return CVR_OK;
    }
    default:
      return CVR_NOT_SUPPORTED;
  }
}

// Works in two passes over the same bytes: the first checks and counts, the second copies. The
// outputs are written at the very end, so a failure leaves them as they were.
CVRV ParseTLV(const BYTE* pbData, const uint32_t* pulDataLen, TLV_ITEM** ppItems, uint32_t* pulCount) {
  if (pbData == nullptr || pulDataLen == nullptr || ppItems == nullptr || pulCount == nullptr || *pulDataLen == 0)
    return CVR_INVALID_PARAMETER;
  const uint32_t len = *pulDataLen;
  // Count first, refusing an item that runs past the input.
  uint32_t count = 0, pos = 0, itemLen = 0;
  BYTE tag = 0;
  const BYTE* value = nullptr;
  while (pos < len) {
    if (!NextExportItem(pbData, len, &pos, &tag, &itemLen, &value)) return CVR_DATA_INVALID;
    ++count;
  }
  TLV_ITEM* items = new (std::nothrow) TLV_ITEM[count]();
  if (items == nullptr) return CVR_NO_MEMORY;
  pos = 0;
  for (uint32_t i = 0; i < count; ++i) {
    // The result needs no test, because the first pass accepted the same items from the same
    // start.
    NextExportItem(pbData, len, &pos, &tag, &itemLen, &value);
    items[i].tag = tag;
    items[i].len = static_cast<WORD>(itemLen);
    // An empty item still gets one byte, so a returned entry has a non-null value.
    items[i].value = new (std::nothrow) BYTE[itemLen == 0 ? 1 : itemLen];
    if (items[i].value == nullptr) {
      // Here i is the number of entries already filled, so the earlier values and the array are
      // freed. FreeTLV refuses a count of 0 and frees nothing, which is why the array is deleted
      // here when the first value fails.
      FreeTLV(items, &i);
      if (i == 0) delete[] items;
      return CVR_NO_MEMORY;
    }
    std::memcpy(items[i].value, value, itemLen);
  }
  *ppItems = items;
  *pulCount = count;
  return CVR_OK;
}

CVRV BuildTLV(const TLV_ITEM* pItems, const uint32_t* pulCount, BYTE* pbOut, uint32_t* pulOutLen) {
  if (pItems == nullptr || pulCount == nullptr || *pulCount == 0 || pulOutLen == nullptr) return CVR_INVALID_PARAMETER;
  // The sum is kept in 64 bits so that many entries cannot wrap it before the limit test. Values
  // of 256 and 4 bytes give 259 + 7 = 266.
  uint64_t size = 0;
  for (uint32_t i = 0; i < *pulCount; ++i) {
    if (pItems[i].len != 0 && pItems[i].value == nullptr) return CVR_INVALID_PARAMETER;
    size += 3u + pItems[i].len;
  }
  if (size > UINT32_MAX) return CVR_INVALID_PARAMETER;
  const uint32_t capacity = *pulOutLen;
  *pulOutLen = static_cast<uint32_t>(size);
  if (pbOut == nullptr) return CVR_OK;
  if (capacity < size) return CVR_BUFFER_TOO_SMALL;
  BYTE* out = pbOut;
  for (uint32_t i = 0; i < *pulCount; ++i) {
    *out++ = pItems[i].tag;
    *out++ = static_cast<BYTE>(pItems[i].len >> 8);
    *out++ = static_cast<BYTE>(pItems[i].len);
    if (pItems[i].len != 0) std::memcpy(out, pItems[i].value, pItems[i].len);
    out += pItems[i].len;
  }
  return CVR_OK;
}

// The array and its values must come from new[], as ParseTLV makes them, and the count and each
// len must still be the original ones, since they bound the walk and the wiping. Null entries are
// skipped.
CVRV FreeTLV(TLV_ITEM* pItems, const uint32_t* pulCount) {
  if (pItems == nullptr || pulCount == nullptr || *pulCount == 0) return CVR_INVALID_PARAMETER;
  for (uint32_t i = 0; i < *pulCount; ++i) {
    if (pItems[i].value != nullptr) {
      cvhash::WipeBytes(pItems[i].value, pItems[i].len);
      delete[] pItems[i].value;
    }
  }
  delete[] pItems;
  return CVR_OK;
}

CVRV ReadExportPubBLOB(const BYTE* pbData, uint32_t dataLen, const BYTE** ppbModulus, uint32_t* pulModulusLen,
                       const BYTE** ppbExponent, uint32_t* pulExponentLen) {
  if (pbData == nullptr || ppbModulus == nullptr || pulModulusLen == nullptr || ppbExponent == nullptr ||
      pulExponentLen == nullptr)
    return CVR_INVALID_PARAMETER;
  // 'n' first, then 'e'; both bounded by the data's end.
  uint32_t pos = 0, nLen = 0, eLen = 0;
  BYTE tag = 0;
  const BYTE* n = nullptr;
  const BYTE* e = nullptr;
  // The order of the tests matters: tag and nLen are meaningful only once the item has been read.
  if (!NextExportItem(pbData, dataLen, &pos, &tag, &nLen, &n) || tag != TLV_TAG_MODULUS || nLen == 0)
    return CVR_DATA_INVALID;
  if (!NextExportItem(pbData, dataLen, &pos, &tag, &eLen, &e) || tag != TLV_TAG_PUBEXP) return CVR_DATA_INVALID;
  // Leading zeros are dropped before the length is judged, so 00 01 00 01 becomes three bytes,
  // while an exponent of only zeros ends at length 0 and is refused.
  while (eLen > 0 && e[0] == 0) {
    ++e;
    --eLen;
  }
  if (eLen == 0 || eLen > 4) return CVR_DATA_INVALID;
  *ppbModulus = n;
  *pulModulusLen = nLen;
  *ppbExponent = e;
  *pulExponentLen = eLen;
  return CVR_OK;
}

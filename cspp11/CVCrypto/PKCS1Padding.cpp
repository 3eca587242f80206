#include "CVCrypto/PKCS1Padding.h"

#include <cstring>

#include "CVPlatform/WinBase.h"

namespace {
constexpr uint32_t kMinFiller = 8;
}

CVRV PKCS1Pad(const BYTE* pbData, const uint32_t* pulLen, const uint32_t* pdwBlockType, const uint32_t* pulK,
              BYTE* pbOut) {
  if (!pulLen || !pdwBlockType || !pulK || !pbOut || (*pdwBlockType != 1 && *pdwBlockType != 2) ||
      *pulK < CV_PKCS1_OVERHEAD)
    return CVR_INVALID_PARAMETER;
  const uint32_t k = *pulK, len = *pulLen;
  if (len > k - CV_PKCS1_OVERHEAD) return CVR_DATA_INVALID;
  if (len && !pbData) return CVR_INVALID_PARAMETER;
  const uint32_t filler = k - len - 3;
  pbOut[0] = 0x00;
  pbOut[1] = static_cast<BYTE>(*pdwBlockType);
  if (*pdwBlockType == 1) {
    std::memset(pbOut + 2, 0xFF, filler);
  } else {
    BYTE* p = pbOut + 2;
    if (!CVGenRandom(p, filler)) return CVR_GENERAL_FAILURE;
    // Zero bytes are drawn again until none is left.
    for (uint32_t i = 0; i < filler; ++i) {
      while (p[i] == 0) {
        if (!CVGenRandom(p + i, 1)) return CVR_GENERAL_FAILURE;
      }
    }
  }
  pbOut[2 + filler] = 0x00;
  if (len) std::memmove(pbOut + 3 + filler, pbData, len);
  return CVR_OK;
}

CVRV PKCS1Unpad(const BYTE* pbBlock, const uint32_t* pulLen, const uint32_t* pdwBlockType, const uint32_t* pulK,
                BYTE* pbOut, uint32_t* pulOutLen) {
  if (!pulOutLen) return CVR_INVALID_PARAMETER;
  const uint32_t capacity = *pulOutLen;
  *pulOutLen = 0;
  if (!pbBlock || !pulLen || !pdwBlockType || !pulK || !pbOut || (*pdwBlockType != 1 && *pdwBlockType != 2) ||
      *pulLen != *pulK || *pulK < CV_PKCS1_OVERHEAD)
    return CVR_INVALID_PARAMETER;
  const uint32_t k = *pulK;
  const BYTE type = static_cast<BYTE>(*pdwBlockType);
  // One pass over the whole block without early exits: where the first 00 after the header is,
  // and whether anything is wrong, are only looked at once the scan has ended.
  uint32_t bad = (pbBlock[0] != 0x00) | (pbBlock[1] != type);
  uint32_t zeroAt = 0;  // index of the first 00 after position 2, 0 while none was seen
  for (uint32_t i = 2; i < k; ++i) {
    const uint32_t isZero = pbBlock[i] == 0x00;
    const uint32_t first = isZero & (zeroAt == 0);
    zeroAt |= first * i;
    // A type-1 filler byte before the separator must be FF.
    bad |= (type == 1) & (zeroAt == 0) & (pbBlock[i] != 0xFF);
  }
  bad |= zeroAt == 0;
  bad |= zeroAt < 2 + kMinFiller;
  if (bad) return CVR_DATA_INVALID;
  const uint32_t len = k - zeroAt - 1;
  if (capacity < len) {
    *pulOutLen = len;
    return CVR_BUFFER_TOO_SMALL;
  }
  if (len) std::memcpy(pbOut, pbBlock + zeroAt + 1, len);
  *pulOutLen = len;
  return CVR_OK;
}

/*
 * Converts between bytes, hex text and slot container names in buffers the caller supplies. No
 * function receives the capacity of its output, so the caller must provide enough room.
 */
#include <cstdio>
#include <cstring>

#include "CVUtility/CVUtil.h"

uint8_t* ReverseBytes(uint8_t* pbBuffer, uint32_t dwLength) {
  if (!pbBuffer || dwLength < 2) return pbBuffer;
  for (uint32_t i = 0, j = dwLength - 1; i < j; ++i, --j) {
    const uint8_t t = pbBuffer[i];
    pbBuffer[i] = pbBuffer[j];
    pbBuffer[j] = t;
  }
  return pbBuffer;
}

uint8_t* ReverseCopy(const uint8_t* pbSource, uint32_t dwLength, uint8_t* pbTarget) {
  if (!pbSource || !pbTarget) return pbTarget;
  // The buffers must not overlap: in place, 1 2 3 would become 3 2 3. ReverseBytes handles that
  // case.
  for (uint32_t i = 0; i < dwLength; ++i) pbTarget[i] = pbSource[dwLength - 1 - i];
  return pbTarget;
}

uint8_t* HexToBytes(const char* szHex, uint8_t* pbOut) {
  if (!szHex || !pbOut) return pbOut;
  const size_t length = std::strlen(szHex);
  for (size_t i = 0; i < length; i += 2) {
    // Each pair is read on its own, so that the reader never runs into the next digits.
    char pair[3] = {szHex[i], i + 1 < length ? szHex[i + 1] : '\0', '\0'};
    unsigned int value = 0;
    // An unreadable pair becomes 0 without an error; an odd last digit stands alone, so "ABC"
    // gives AB 0C.
    if (std::sscanf(pair, "%2x", &value) != 1) value = 0;
    pbOut[i / 2] = static_cast<uint8_t>(value);
  }
  return pbOut;
}

char* BytesToHex(const uint8_t* pbBytes, uint32_t dwLength, char* szOut) {
  static const char kDigits[] = "0123456789ABCDEF";
  if (!szOut) return szOut;
  if (!pbBytes) dwLength = 0;
  for (uint32_t i = 0; i < dwLength; ++i) {
    szOut[2 * i] = kDigits[pbBytes[i] >> 4];
    szOut[2 * i + 1] = kDigits[pbBytes[i] & 0x0F];
  }
  // The output needs 2 * dwLength + 1 characters.
  szOut[2 * static_cast<size_t>(dwLength)] = '\0';
  return szOut;
}

int FormatSlotContainerName(char* szOut, int32_t slotNumber, const char* szContainerName) {
  if (!szOut) return -1;
  // Slot 3 with "A" gives \\@3\A; a result of at least the buffer size means the name was cut.
  return std::snprintf(szOut, CV_SLOT_CONTAINER_NAME_SIZE, "\\\\@%d\\%s", static_cast<int>(slotNumber),
                       szContainerName ? szContainerName : "");
}

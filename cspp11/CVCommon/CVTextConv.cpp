/*
 * Converts zero-terminated text between UTF-8 and wide strings, one code point at a time. Decoding
 * takes the sequence length from the lead byte, gathers the continuation bytes and then checks the
 * value; encoding checks the value first and picks the byte count from its size. A null pointer
 * gives an empty string.
 */
#include "CVCommon/CVTextConv.h"

#include <cstdint>

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Length of a sequence from its lead byte; 0 for a byte that cannot start one.
int SequenceLength(unsigned char lead) {
  if (lead < 0x80) return 1;
  // 0xC0 and 0xC1 are left out because they could start only overlong forms of values below 0x80.
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

void AppendUtf8(std::string& out, char32_t c) {
  // The check precedes the choice of size, so a lone 0xD800 is written as EF BF BD.
  if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = kReplacement;
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

}  // namespace

std::wstring CVUtf8ToWide(const char* text) {
  std::wstring out;
  if (!text) return out;
  const auto* p = reinterpret_cast<const unsigned char*>(text);
  while (*p) {
    const int len = SequenceLength(*p);
    if (len == 0) {
      out += static_cast<wchar_t>(kReplacement);
      ++p;
      continue;
    }
    if (len == 1) {
      out += static_cast<wchar_t>(*p++);
      continue;
    }
    // Keeps the payload bits of the lead byte: for E2 82 AC the mask is 0x0F, and c goes 0x2,
    // 0x82, 0x20AC.
    char32_t c = *p & (0xFF >> (len + 1));
    int i = 1;
    for (; i < len; ++i) {
      // The terminating zero is no continuation byte either, so a sequence cut off by the end of
      // the text stops here and is not read past.
      if ((p[i] & 0xC0) != 0x80) break;
      c = (c << 6) | (p[i] & 0x3F);
    }
    // Truncated, overlong or out-of-range sequences are replaced; the next byte starts afresh.
    const bool overlong = (len == 3 && c < 0x800) || (len == 4 && c < 0x10000);
    if (i < len || overlong || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
      out += static_cast<wchar_t>(kReplacement);
      p += (i < len) ? i : len;
      continue;
    }
    out += static_cast<wchar_t>(c);
    p += len;
  }
  return out;
}

std::string CVWideToUtf8(const wchar_t* text) {
  std::string out;
  if (!text) return out;
  for (; *text; ++text) AppendUtf8(out, static_cast<char32_t>(static_cast<uint32_t>(*text)));
  return out;
}

/*
 * Checks an RSA PUBLICKEYBLOB, builds a DER structure from its modulus and exponent, and wraps
 * that in PEM text. The structure grows from the inside out: Der returns a complete element,
 * Concat joins elements, and the result becomes the contents of the next Der call. Lengths
 * therefore need no correcting afterwards.
 */
#include "PublicKeyPem.h"

#include <cstring>
#include <vector>

namespace {

using Bytes = std::vector<BYTE>;

// A DER element: the tag, the length in definite form, the contents.
Bytes Der(BYTE tag, const Bytes& contents) {
  Bytes out{tag};
  const size_t n = contents.size();
  if (n < 0x80) {
    out.push_back(static_cast<BYTE>(n));
  } else {
    Bytes len;
    // The length bytes go highest first, with no leading zeros, after a byte that counts them: 294
    // (0x126) becomes 82 01 26.
    for (size_t v = n; v; v >>= 8) len.insert(len.begin(), static_cast<BYTE>(v & 0xFF));
    out.push_back(static_cast<BYTE>(0x80 | len.size()));
    out.insert(out.end(), len.begin(), len.end());
  }
  out.insert(out.end(), contents.begin(), contents.end());
  return out;
}

// A positive INTEGER from big-endian bytes: leading zeros dropped, one zero put back when the
// first bit is set.
Bytes DerUnsigned(Bytes bigEndian) {
  // One byte is kept even if all are zero. The exponent 65537 arrives as 00 01 00 01 and leaves as
  // 02 03 01 00 01.
  size_t skip = 0;
  while (skip + 1 < bigEndian.size() && bigEndian[skip] == 0) ++skip;
  bigEndian.erase(bigEndian.begin(), bigEndian.begin() + static_cast<std::ptrdiff_t>(skip));
  if (bigEndian.empty()) bigEndian.push_back(0);
  if (bigEndian[0] & 0x80) bigEndian.insert(bigEndian.begin(), 0);
  return Der(0x02, bigEndian);
}

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

std::string Base64Lines(const Bytes& data) {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string text;
  for (size_t i = 0; i < data.size(); i += 3) {
    // A last group of one byte gives two characters and "==", and one of two bytes gives three and
    // "=".
    const size_t n = data.size() - i < 3 ? data.size() - i : 3;
    const unsigned v = (data[i] << 16) | (n > 1 ? data[i + 1] << 8 : 0) | (n > 2 ? data[i + 2] : 0);
    text += kAlphabet[(v >> 18) & 63];
    text += kAlphabet[(v >> 12) & 63];
    text += n > 1 ? kAlphabet[(v >> 6) & 63] : '=';
    text += n > 2 ? kAlphabet[v & 63] : '=';
  }
  std::string lines;
  for (size_t i = 0; i < text.size(); i += 64) lines += text.substr(i, 64) + "\n";
  return lines;
}

}  // namespace

bool PublicKeyBlobToPem(const BYTE* pbBlob, DWORD cbBlob, std::string* pPem) {
  const DWORD cbHead = sizeof(BLOBHEADER) + sizeof(RSAPUBKEY);
  if (!pbBlob || cbBlob < cbHead) return false;
  BLOBHEADER header;
  RSAPUBKEY rsa;
  std::memcpy(&header, pbBlob, sizeof header);
  std::memcpy(&rsa, pbBlob + sizeof header, sizeof rsa);
  // The size must match exactly: a 2048-bit key needs 20 + 256 = 276 bytes. On false *pPem is left
  // as it was.
  if (header.bType != PUBLICKEYBLOB || rsa.magic != RSA1_MAGIC || rsa.bitlen == 0 || rsa.bitlen % 8 != 0 ||
      rsa.bitlen > 16384 || cbBlob != cbHead + rsa.bitlen / 8 || rsa.pubexp == 0)
    return false;
  // The blob holds the modulus little-endian.
  Bytes modulus(pbBlob + cbHead, pbBlob + cbBlob);
  Bytes modulusBE(modulus.rbegin(), modulus.rend());
  Bytes exponentBE;
  for (int shift = 24; shift >= 0; shift -= 8) exponentBE.push_back(static_cast<BYTE>(rsa.pubexp >> shift));
  const Bytes rsaKey = Der(0x30, Concat({DerUnsigned(modulusBE), DerUnsigned(exponentBE)}));
  // rsaEncryption 1.2.840.113549.1.1.1 with NULL parameters.
  const Bytes algorithm =
      Der(0x30, Concat({Der(0x06, {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x01}), Der(0x05, {})}));
  // A BIT STRING starts with the number of unused bits in its last byte, here 0.
  Bytes bits{0x00};
  bits.insert(bits.end(), rsaKey.begin(), rsaKey.end());
  const Bytes spki = Der(0x30, Concat({algorithm, Der(0x03, bits)}));
  *pPem = "-----BEGIN PUBLIC KEY-----\n" + Base64Lines(spki) + "-----END PUBLIC KEY-----\n";
  return true;
}

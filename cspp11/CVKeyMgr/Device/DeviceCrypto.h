#pragma once
// The cryptography of the card protocol, shared by the PIN, secure-messaging, key-writing and
// session-key commands: PIN keys, two-key triple DES, the 4-byte MAC over a card challenge, the
// 80-padding and the line keys derived from the built-in key string. Secrets pass through
// CWipedBytes, which wipes them when it ends.
#include <cstdint>
#include <cstring>

#include "CVCommon/CVRV.h"
#include "CVPlatform/WinTypes.h"

constexpr DWORD CV_PIN_KEY_LEN = 16;     // the first 16 bytes of the PIN's SHA-1 digest
constexpr DWORD CV_PIN_DIGEST_LEN = 20;  // the whole digest (unblock)
constexpr DWORD CV_CHALLENGE_LEN = 8;
constexpr DWORD CV_MAC_LEN = 4;
constexpr DWORD CV_LINE_KEY_LEN = 16;

// Selectors of the line keys.
constexpr uint32_t CV_LINEKEY_APP = 0x40;       // key record 39 of the application
constexpr uint32_t CV_LINEKEY_WRITEKEY = 0x50;  // enciphered key writes
constexpr uint32_t CV_LINEKEY_EXTAUTH = 0x60;   // external authentication of the erase command
constexpr uint32_t CV_LINEKEY_SM = 0x70;        // secure messaging, session-key import, key record 36

// A fixed-size byte array that is wiped when it ends.
template <DWORD N>
class CWipedBytes {
 public:
  CWipedBytes() : m_b{} {}
  ~CWipedBytes() { explicit_bzero(m_b, N); }
  CWipedBytes(const CWipedBytes&) = delete;
  CWipedBytes& operator=(const CWipedBytes&) = delete;
  BYTE* get() { return m_b; }
  const BYTE* get() const { return m_b; }
  static constexpr DWORD size() { return N; }
  BYTE& operator[](DWORD i) { return m_b[i]; }

 private:
  BYTE m_b[N];
};

namespace cvdevcrypto {

// The first 16 bytes of SHA-1 over the PIN's bytes.
CVRV PinKey(const BYTE* pbPIN, DWORD dwLen, BYTE key[CV_PIN_KEY_LEN]);
// The whole 20-byte SHA-1 digest of the PIN's bytes.
CVRV PinDigest(const BYTE* pbPIN, DWORD dwLen, BYTE digest[CV_PIN_DIGEST_LEN]);

// Two-key triple DES in ECB mode under a 16-byte key; the length is a multiple of 8. The output may
// be the input.
CVRV Des3Ecb(bool bEncrypt, const BYTE key[16], const BYTE* pbIn, DWORD dwLen, BYTE* pbOut);

// The length after 80-padding to a multiple of 8: always at least one byte more.
inline DWORD PaddedLen(DWORD dwLen) { return (dwLen / 8 + 1) * 8; }
// The length of a block that gets 80-padding only when it is not already a multiple of 8.
inline DWORD PaddedLenIfNeeded(DWORD dwLen) { return dwLen % 8 == 0 ? dwLen : PaddedLen(dwLen); }

// MAC4 of data under a 16-byte key with the challenge as initial vector: 80-padding (always),
// triple DES CBC, the first 4 bytes of the last block.
CVRV Mac4(const BYTE key[16], const BYTE challenge[CV_CHALLENGE_LEN], const BYTE* pbData, DWORD dwLen,
          BYTE mac[CV_MAC_LEN]);

// The 16-byte line key of a selector, derived from the built-in key string.
CVRV LineKey(uint32_t ulSelector, BYTE key[CV_LINE_KEY_LEN]);

// Compares without an early exit (MAC checks).
bool EqualConstTime(const BYTE* a, const BYTE* b, DWORD dwLen);

}  // namespace cvdevcrypto

#pragma once
// The system's own algorithm identifiers (stdAlgID) and the maps to and from the CryptoAPI ALG_IDs
// and the card's algorithm byte. Identifiers are converted only at the edges of the system: the
// provider entry points, the container and object records, and the device layer.
#include <cstdint>

#include "CVPlatform/WinTypes.h"

typedef uint32_t stdAlgID;

// 0 never names an algorithm; the maps answer 0 for a value they do not know.
constexpr stdAlgID CV_ALGID_NONE = 0x000;
constexpr stdAlgID CV_ALGID_DES = 0x101;            // DES
constexpr stdAlgID CV_ALGID_3DES_112 = 0x102;       // two-key triple DES (EDE)
constexpr stdAlgID CV_ALGID_3DES = 0x103;           // three-key triple DES (EDE)
constexpr stdAlgID CV_ALGID_TOKEN_CIPHER5 = 0x109;  // token block cipher, card code 5
constexpr stdAlgID CV_ALGID_SM4 = 0x10A;            // SM4 (on the token; software SM4 for the dispatch)
constexpr stdAlgID CV_ALGID_TOKEN_CIPHER3 = 0x10B;  // token block cipher, card code 3
constexpr stdAlgID CV_ALGID_TOKEN_CIPHER4 = 0x10C;  // token block cipher known to session-key import only
constexpr stdAlgID CV_ALGID_RSA1024 = 0x201;
constexpr stdAlgID CV_ALGID_RSA2048 = 0x202;
constexpr stdAlgID CV_ALGID_SM2 = 0x203;
constexpr stdAlgID CV_ALGID_MD5 = 0x403;
constexpr stdAlgID CV_ALGID_SSL3_SHAMD5 = 0x404;  // MD5 then SHA-1, 36 bytes
constexpr stdAlgID CV_ALGID_SM3 = 0x405;
constexpr stdAlgID CV_ALGID_SHA1 = 0x406;
constexpr stdAlgID CV_ALGID_SHA256 = 0x407;

// CryptoAPI ALG_IDs of the table; 0x6681, 0x6684 and 0x8083 are the system's own values in the
// block-cipher and hash classes.
constexpr ALG_ID CV_CALG_DES = 0x6601;
constexpr ALG_ID CV_CALG_3DES_112 = 0x6609;
constexpr ALG_ID CV_CALG_3DES = 0x6603;
constexpr ALG_ID CV_CALG_TOKEN_CIPHER5 = 0x6681;
constexpr ALG_ID CV_CALG_SM4 = 0x6684;
constexpr ALG_ID CV_CALG_MD5 = 0x8003;
constexpr ALG_ID CV_CALG_SSL3_SHAMD5 = 0x8008;
constexpr ALG_ID CV_CALG_SM3 = 0x8083;
constexpr ALG_ID CV_CALG_SHA1 = 0x8004;
constexpr ALG_ID CV_CALG_SHA_256 = 0x800C;

// Key, block and digest lengths in bytes that go with an identifier; 0 where none applies. RSA
// keys report their modulus length as key and block length.
constexpr uint32_t StdAlgKeyLen(stdAlgID id) {
  switch (id) {
    case CV_ALGID_DES:
      return 8;
    case CV_ALGID_3DES_112:
      return 16;
    case CV_ALGID_3DES:
      return 24;
    case CV_ALGID_TOKEN_CIPHER5:
    case CV_ALGID_SM4:
    case CV_ALGID_TOKEN_CIPHER3:
    case CV_ALGID_TOKEN_CIPHER4:
      return 16;
    case CV_ALGID_RSA1024:
      return 128;
    case CV_ALGID_RSA2048:
      return 256;
    default:
      return 0;
  }
}

constexpr uint32_t StdAlgBlockLen(stdAlgID id) {
  switch (id) {
    case CV_ALGID_DES:
    case CV_ALGID_3DES_112:
    case CV_ALGID_3DES:
      return 8;
    case CV_ALGID_TOKEN_CIPHER5:
    case CV_ALGID_SM4:
    case CV_ALGID_TOKEN_CIPHER3:
      return 16;
    case CV_ALGID_RSA1024:
      return 128;
    case CV_ALGID_RSA2048:
      return 256;
    default:
      return 0;
  }
}

constexpr uint32_t StdAlgDigestLen(stdAlgID id) {
  switch (id) {
    case CV_ALGID_MD5:
      return 16;
    case CV_ALGID_SSL3_SHAMD5:
      return 36;
    case CV_ALGID_SM3:
      return 32;
    case CV_ALGID_SHA1:
      return 20;
    case CV_ALGID_SHA256:
      return 32;
    default:
      return 0;
  }
}

// The RSA key pairs of the card's key files.
constexpr bool StdAlgIsRsaPair(stdAlgID id) { return id == CV_ALGID_RSA1024 || id == CV_ALGID_RSA2048; }
// The symmetric algorithms a session key is made for: DES, both triple DES variants and the
// token's block ciphers 0x109 to 0x10B.
constexpr bool StdAlgIsSessionKey(stdAlgID id) {
  return (id >= CV_ALGID_DES && id <= CV_ALGID_3DES) || (id >= CV_ALGID_TOKEN_CIPHER5 && id <= CV_ALGID_TOKEN_CIPHER3);
}

// CryptoAPI ALG_ID to stdAlgID; 0 for an ALG_ID outside the table or a null pointer.
stdAlgID CalgToAlgId(const ALG_ID* pAlgId);

// stdAlgID to CryptoAPI ALG_ID; 0 when the identifier has none.
ALG_ID AlgIdToCalg(const stdAlgID* pAlgId);

// stdAlgID to the card's algorithm byte; 0 when it has none (0 is also the byte of DES: callers
// that must tell them apart test the identifier first). Both triple-DES variants give 0x02.
BYTE AlgIdToCardAlg(const stdAlgID* pAlgId);

// Card algorithm byte to stdAlgID; 0 when unknown. 0x02 gives three-key triple DES; 0x03 is not
// mapped back.
stdAlgID CardAlgToAlgId(const BYTE* pCardAlg);

#pragma once
// The input form of the attribute-template fuzz target, shared with the seed maker: the attribute
// types a type byte picks, the four-byte words a word shape picks, and the bounds of a template.
//
// A template: a count byte (modulo kMaxCount + 1), then per element a type byte (below 0xF0 an
// index into kTypes modulo its size, else a raw four-byte big-endian type follows), a shape byte
// (modulo 8) and what the shape asks for: 0 a one-byte length and the bytes, 1 a two-byte length
// (modulo kMaxValue) and the bytes, 2 a byte picking a word of kWords, 3 a flag byte (its low
// bit), 4 a raw four-byte word, 5 a NULL value with a four-byte length, 6 a NULL value with a
// length of 0, 7 a buffer with a length of 0. Words are put into values in the host's order.
#include <cstddef>
#include <cstdint>

#include "ZUZudaRudiri/Object/Pkcs11Types.h"

namespace fuzz {

inline constexpr CK_ULONG kMaxCount = 16;
inline constexpr size_t kMaxValue = 2048;  // a certificate of an RSA-4096 key fits

// The attribute types of the object model, and a few it does not know.
inline constexpr CK_ATTRIBUTE_TYPE kTypes[] = {
    CKA_CLASS,
    CKA_TOKEN,
    CKA_PRIVATE,
    CKA_LABEL,
    CKA_APPLICATION,
    CKA_VALUE,
    CKA_OBJECT_ID,
    CKA_CERTIFICATE_TYPE,
    CKA_ISSUER,
    CKA_SERIAL_NUMBER,
    CKA_AC_ISSUER,
    CKA_OWNER,
    CKA_ATTR_TYPES,
    CKA_TRUSTED,
    CKA_KEY_TYPE,
    CKA_SUBJECT,
    CKA_ID,
    CKA_SENSITIVE,
    CKA_ENCRYPT,
    CKA_DECRYPT,
    CKA_WRAP,
    CKA_UNWRAP,
    CKA_SIGN,
    CKA_SIGN_RECOVER,
    CKA_VERIFY,
    CKA_VERIFY_RECOVER,
    CKA_DERIVE,
    CKA_START_DATE,
    CKA_END_DATE,
    CKA_MODULUS,
    CKA_MODULUS_BITS,
    CKA_PUBLIC_EXPONENT,
    CKA_PRIVATE_EXPONENT,
    CKA_PRIME_1,
    CKA_PRIME_2,
    CKA_EXPONENT_1,
    CKA_EXPONENT_2,
    CKA_COEFFICIENT,
    CKA_VALUE_BITS,
    CKA_VALUE_LEN,
    CKA_EXTRACTABLE,
    CKA_LOCAL,
    CKA_NEVER_EXTRACTABLE,
    CKA_ALWAYS_SENSITIVE,
    CKA_KEY_GEN_MECHANISM,
    CKA_MODIFIABLE,
    CKA_CV_OBJECT_FID,
    CKA_CV_CARD_ALGID,
    0x13,
    0x200,
    0x40000211,
    0x40000600,
    0x80000003,
    0x7FFFFFFF,
};
inline constexpr size_t kTypeCount = sizeof(kTypes) / sizeof(kTypes[0]);

// Four-byte values worth hitting: the classes, certificate and key types, and lengths.
inline constexpr CK_ULONG kWords[] = {
    CKO_DATA,
    CKO_CERTIFICATE,
    CKO_PUBLIC_KEY,
    CKO_PRIVATE_KEY,
    CKO_SECRET_KEY,
    CKC_X_509_ATTR_CERT,
    CKK_DES,
    CKK_DES3,
    CKK_AES,
    CKK_RC4,
    CKK_GENERIC_SECRET,
    CKK_CV_TOKEN_CIPHER3,
    CKK_CV_TOKEN_CIPHER5,
    CKK_CV_SM4,
    CKK_CV_SM2,
    0x201,
    0x202,
    8,
    16,
    24,
    32,
    1024,
    2048,
    0xEF61,
    0x10000,
    0x7FFFFFFF,
    0xFFFFFFFF,
    CKO_INVALID,
};
inline constexpr size_t kWordCount = sizeof(kWords) / sizeof(kWords[0]);

// The index of a type or word in its table (the tables hold each at most once; 0 when absent).
inline uint8_t TypeIndex(CK_ATTRIBUTE_TYPE type) {
  for (size_t i = 0; i < kTypeCount; ++i)
    if (kTypes[i] == type) return static_cast<uint8_t>(i);
  return 0;
}
inline uint8_t WordIndex(CK_ULONG word) {
  for (size_t i = 0; i < kWordCount; ++i)
    if (kWords[i] == word) return static_cast<uint8_t>(i);
  return 0;
}

}  // namespace fuzz

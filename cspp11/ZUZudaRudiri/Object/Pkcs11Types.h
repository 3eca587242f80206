/*
 * Defines the vocabulary the session and object layer shares with its callers: integer types,
 * packed records, and the numbers for results, object classes, key types, attributes and flags.
 * Data moves in these records, usually as an array of CK_ATTRIBUTE with a count, and outcomes come
 * back as CK_RV. The static_asserts pin size and offsets, so a layout change stops the build
 * instead of shifting fields under a caller. The constants are part of the same contract: their
 * values must stay, while their order in the file has no effect.
 */
#pragma once
// The PKCS#11 records and values of the session and object layer, in the layout its callers use:
// CK_ULONG is 32 bits and every record is packed to one byte, so pointers sit at unaligned
// offsets. Never bind a pointer or a reference to a member of these records: copy values in and
// out (memcpy, or plain reads and assignments of the member).
#include <cstddef>
#include <cstdint>

typedef uint8_t CK_BYTE;
typedef uint8_t CK_CHAR;
typedef uint8_t CK_UTF8CHAR;
// One byte wide, so a flag in a template has ulValueLen 1. MatchTemplateByte insists on that: a
// four-byte 1 does not match a set flag.
typedef uint8_t CK_BBOOL;
// The PKCS#11 headers use unsigned long, which is 8 bytes on 64-bit Linux; a caller built with
// that width would disagree with every record here.
typedef uint32_t CK_ULONG;
// The names from here on are aliases of one integer type. The compiler will not notice a handle
// passed as a slot or a key type passed as an attribute type.
typedef CK_ULONG CK_FLAGS;
typedef CK_ULONG CK_RV;
typedef CK_ULONG CK_SLOT_ID;
typedef CK_ULONG CK_STATE;
typedef CK_ULONG CK_OBJECT_HANDLE;
typedef CK_ULONG CK_OBJECT_CLASS;
typedef CK_ULONG CK_ATTRIBUTE_TYPE;
typedef CK_ULONG CK_KEY_TYPE;
typedef CK_ULONG CK_CERTIFICATE_TYPE;
typedef CK_ULONG CK_MECHANISM_TYPE;

constexpr CK_BBOOL CK_FALSE = 0;
// Code that tests a flag should test for nonzero rather than compare with this, as the secret
// key's checks do.
constexpr CK_BBOOL CK_TRUE = 1;
// Stands in ulValueLen when no length can be given, for a short buffer or a withheld value. Check
// for it before using ulValueLen as a size, since read as a number it is 4294967295 bytes.
constexpr CK_ULONG CK_UNAVAILABLE_INFORMATION = 0xFFFFFFFF;

#pragma pack(push, 1)
struct CK_VERSION {
  CK_BYTE major;
  CK_BYTE minor;
};

// One element of a template. On a read ulValueLen goes in as the capacity of pValue and comes out
// as the value's length, and a null pValue asks for the length only. Packed, the fields sit at 0,
// 4 and 12 and the elements are 16 bytes apart, so the second element's pValue is at offset 20.
// With natural alignment an element would take 24 bytes.
struct CK_ATTRIBUTE {
  CK_ATTRIBUTE_TYPE type;
  void* pValue;
  CK_ULONG ulValueLen;
};

// The same shape as CK_ATTRIBUTE: a number, an untyped pointer and the byte length of what it
// points to. The mechanism number decides which record pParameter is read as.
struct CK_MECHANISM {
  CK_MECHANISM_TYPE mechanism;
  void* pParameter;
  CK_ULONG ulParameterLen;
};

// flags takes the mechanism flags at the end of the constants, not the session flags, though both
// have the type CK_FLAGS.
struct CK_MECHANISM_INFO {
  CK_ULONG ulMinKeySize;
  CK_ULONG ulMaxKeySize;
  CK_FLAGS flags;
};

// state holds one of the CKS_ values, while flags is a mask of CKF_RW_SESSION and
// CKF_SERIAL_SESSION.
struct CK_SESSION_INFO {
  CK_SLOT_ID slotID;
  CK_STATE state;
  CK_FLAGS flags;
  CK_ULONG ulDeviceError;
};

// The text fields have a fixed width and, as PKCS#11 has it, are padded with blanks and not
// terminated, so string functions must not run over them. Offsets: 32 + 32 + 16 + 16 = 96 bytes of
// text, eleven CK_ULONG up to 140, two versions up to 144 and 16 bytes of time make 160.
struct CK_TOKEN_INFO {
  CK_UTF8CHAR label[32];
  CK_UTF8CHAR manufacturerID[32];
  CK_UTF8CHAR model[16];
  CK_CHAR serialNumber[16];
  CK_FLAGS flags;
  CK_ULONG ulMaxSessionCount;
  CK_ULONG ulSessionCount;
  CK_ULONG ulMaxRwSessionCount;
  CK_ULONG ulRwSessionCount;
  CK_ULONG ulMaxPinLen;
  CK_ULONG ulMinPinLen;
  CK_ULONG ulTotalPublicMemory;
  CK_ULONG ulFreePublicMemory;
  CK_ULONG ulTotalPrivateMemory;
  CK_ULONG ulFreePrivateMemory;
  CK_VERSION hardwareVersion;
  CK_VERSION firmwareVersion;
  CK_CHAR utcTime[16];
};

// Two pointer and length pairs of 12 bytes each, 24 in all; natural alignment would make it 32.
struct CK_SSL3_RANDOM_DATA {
  CK_BYTE* pClientRandom;
  CK_ULONG ulClientRandomLen;
  CK_BYTE* pServerRandom;
  CK_ULONG ulServerRandomLen;
};

// RandomInfo is embedded by value, so its 24 bytes come first and pVersion follows at 24.
struct CK_SSL3_MASTER_KEY_DERIVE_PARAMS {
  CK_SSL3_RANDOM_DATA RandomInfo;
  CK_VERSION* pVersion;
};

// Four 4-byte handles take 16 bytes, then come the two IV pointers. The record has no length for
// the IV buffers; their size follows from ulIVSizeInBits in CK_SSL3_KEY_MAT_PARAMS.
struct CK_SSL3_KEY_MAT_OUT {
  CK_OBJECT_HANDLE hClientMacSecret;
  CK_OBJECT_HANDLE hServerMacSecret;
  CK_OBJECT_HANDLE hClientKey;
  CK_OBJECT_HANDLE hServerKey;
  CK_BYTE* pIVClient;
  CK_BYTE* pIVServer;
};

// The three sizes are in bits, so 128 means 16 bytes. The one-byte bIsExport moves everything
// after it to odd offsets: RandomInfo at 13, its pServerRandom at 13 + 12 = 25,
// pReturnedKeyMaterial at 37, and the total is 45.
struct CK_SSL3_KEY_MAT_PARAMS {
  CK_ULONG ulMacSizeInBits;
  CK_ULONG ulKeySizeInBits;
  CK_ULONG ulIVSizeInBits;
  CK_BBOOL bIsExport;
  CK_SSL3_RANDOM_DATA RandomInfo;
  CK_SSL3_KEY_MAT_OUT* pReturnedKeyMaterial;
};
#pragma pack(pop)

// A 32-bit build stops here: with 4-byte pointers the offsets asserted below would not hold.
static_assert(sizeof(void*) == 8, "the records hold 8-byte pointers");
static_assert(sizeof(CK_ULONG) == 4, "CK_ULONG is 32 bits");
static_assert(sizeof(CK_VERSION) == 2, "CK_VERSION layout");
// The size alone would not reveal two swapped fields, so the offsets are pinned as well.
static_assert(sizeof(CK_ATTRIBUTE) == 16 && offsetof(CK_ATTRIBUTE, pValue) == 4 &&
                  offsetof(CK_ATTRIBUTE, ulValueLen) == 12,
              "CK_ATTRIBUTE layout");
static_assert(sizeof(CK_MECHANISM) == 16 && offsetof(CK_MECHANISM, pParameter) == 4 &&
                  offsetof(CK_MECHANISM, ulParameterLen) == 12,
              "CK_MECHANISM layout");
static_assert(sizeof(CK_MECHANISM_INFO) == 12 && offsetof(CK_MECHANISM_INFO, flags) == 8, "CK_MECHANISM_INFO layout");
static_assert(sizeof(CK_SESSION_INFO) == 16 && offsetof(CK_SESSION_INFO, state) == 4 &&
                  offsetof(CK_SESSION_INFO, flags) == 8 && offsetof(CK_SESSION_INFO, ulDeviceError) == 12,
              "CK_SESSION_INFO layout");
static_assert(sizeof(CK_TOKEN_INFO) == 160, "CK_TOKEN_INFO layout");
static_assert(offsetof(CK_TOKEN_INFO, manufacturerID) == 32 && offsetof(CK_TOKEN_INFO, model) == 64 &&
                  offsetof(CK_TOKEN_INFO, serialNumber) == 80,
              "CK_TOKEN_INFO layout");
static_assert(offsetof(CK_TOKEN_INFO, flags) == 96 && offsetof(CK_TOKEN_INFO, ulSessionCount) == 104 &&
                  offsetof(CK_TOKEN_INFO, ulMaxPinLen) == 116 && offsetof(CK_TOKEN_INFO, ulFreePrivateMemory) == 136,
              "CK_TOKEN_INFO layout");
// 142 follows 140 directly because CK_VERSION has two one-byte members; utcTime then fills 144 to
// 160.
static_assert(offsetof(CK_TOKEN_INFO, hardwareVersion) == 140 && offsetof(CK_TOKEN_INFO, firmwareVersion) == 142 &&
                  offsetof(CK_TOKEN_INFO, utcTime) == 144,
              "CK_TOKEN_INFO layout");
static_assert(sizeof(CK_SSL3_RANDOM_DATA) == 24 && offsetof(CK_SSL3_RANDOM_DATA, ulClientRandomLen) == 8 &&
                  offsetof(CK_SSL3_RANDOM_DATA, pServerRandom) == 12 &&
                  offsetof(CK_SSL3_RANDOM_DATA, ulServerRandomLen) == 20,
              "CK_SSL3_RANDOM_DATA layout");
static_assert(sizeof(CK_SSL3_MASTER_KEY_DERIVE_PARAMS) == 32 &&
                  offsetof(CK_SSL3_MASTER_KEY_DERIVE_PARAMS, pVersion) == 24,
              "CK_SSL3_MASTER_KEY_DERIVE_PARAMS layout");
static_assert(sizeof(CK_SSL3_KEY_MAT_OUT) == 32 && offsetof(CK_SSL3_KEY_MAT_OUT, hServerKey) == 12 &&
                  offsetof(CK_SSL3_KEY_MAT_OUT, pIVClient) == 16 && offsetof(CK_SSL3_KEY_MAT_OUT, pIVServer) == 24,
              "CK_SSL3_KEY_MAT_OUT layout");
// An odd total can only come from one-byte packing; with natural alignment the size would be a
// multiple of 8.
static_assert(sizeof(CK_SSL3_KEY_MAT_PARAMS) == 45 && offsetof(CK_SSL3_KEY_MAT_PARAMS, bIsExport) == 12 &&
                  offsetof(CK_SSL3_KEY_MAT_PARAMS, RandomInfo) == 13 &&
                  offsetof(CK_SSL3_KEY_MAT_PARAMS, pReturnedKeyMaterial) == 37,
              "CK_SSL3_KEY_MAT_PARAMS layout");

// Result codes.
constexpr CK_RV CKR_OK = 0x0;
// Callers compare these numbers, so an existing value must not change. A CK_RV can also carry a
// CVR_ code, for example CVR_INVALID_PARAMETER from CopyDerElement, so a switch over the CKR_
// names needs a default.
constexpr CK_RV CKR_CANCEL = 0x1;
constexpr CK_RV CKR_HOST_MEMORY = 0x2;
constexpr CK_RV CKR_SLOT_ID_INVALID = 0x3;
constexpr CK_RV CKR_GENERAL_ERROR = 0x5;
constexpr CK_RV CKR_FUNCTION_FAILED = 0x6;
constexpr CK_RV CKR_ARGUMENTS_BAD = 0x7;
// For the secret key, the answer to a change that would make it less protected, and to setting its
// value or length outside the mode meant for it.
constexpr CK_RV CKR_ATTRIBUTE_READ_ONLY = 0x10;
// Goes with CK_UNAVAILABLE_INFORMATION in ulValueLen when a key value is withheld.
constexpr CK_RV CKR_ATTRIBUTE_SENSITIVE = 0x11;
constexpr CK_RV CKR_ATTRIBUTE_TYPE_INVALID = 0x12;
constexpr CK_RV CKR_ATTRIBUTE_VALUE_INVALID = 0x13;
constexpr CK_RV CKR_DATA_INVALID = 0x20;
constexpr CK_RV CKR_DATA_LEN_RANGE = 0x21;
constexpr CK_RV CKR_DEVICE_ERROR = 0x30;
constexpr CK_RV CKR_DEVICE_MEMORY = 0x31;
constexpr CK_RV CKR_DEVICE_REMOVED = 0x32;
constexpr CK_RV CKR_ENCRYPTED_DATA_INVALID = 0x40;
constexpr CK_RV CKR_ENCRYPTED_DATA_LEN_RANGE = 0x41;
constexpr CK_RV CKR_FUNCTION_CANCELED = 0x50;
constexpr CK_RV CKR_FUNCTION_NOT_PARALLEL = 0x51;
constexpr CK_RV CKR_FUNCTION_NOT_SUPPORTED = 0x54;
constexpr CK_RV CKR_KEY_HANDLE_INVALID = 0x60;
constexpr CK_RV CKR_KEY_SIZE_RANGE = 0x62;
constexpr CK_RV CKR_KEY_TYPE_INCONSISTENT = 0x63;
constexpr CK_RV CKR_KEY_NOT_NEEDED = 0x64;
constexpr CK_RV CKR_KEY_CHANGED = 0x65;
constexpr CK_RV CKR_KEY_NEEDED = 0x66;
constexpr CK_RV CKR_KEY_INDIGESTIBLE = 0x67;
constexpr CK_RV CKR_KEY_FUNCTION_NOT_PERMITTED = 0x68;
constexpr CK_RV CKR_KEY_NOT_WRAPPABLE = 0x69;
constexpr CK_RV CKR_KEY_UNEXTRACTABLE = 0x6A;
// Also the answer for a secret key type that has no internal algorithm, known or not.
constexpr CK_RV CKR_MECHANISM_INVALID = 0x70;
constexpr CK_RV CKR_MECHANISM_PARAM_INVALID = 0x71;
constexpr CK_RV CKR_OBJECT_HANDLE_INVALID = 0x82;
constexpr CK_RV CKR_OPERATION_ACTIVE = 0x90;
// What GetIKey returns while an object holds no key object.
constexpr CK_RV CKR_OPERATION_NOT_INITIALIZED = 0x91;
constexpr CK_RV CKR_PIN_INCORRECT = 0xA0;
constexpr CK_RV CKR_PIN_INVALID = 0xA1;
constexpr CK_RV CKR_PIN_LEN_RANGE = 0xA2;
constexpr CK_RV CKR_PIN_EXPIRED = 0xA3;
constexpr CK_RV CKR_PIN_LOCKED = 0xA4;
constexpr CK_RV CKR_SESSION_CLOSED = 0xB0;
constexpr CK_RV CKR_SESSION_COUNT = 0xB1;
constexpr CK_RV CKR_SESSION_HANDLE_INVALID = 0xB3;
constexpr CK_RV CKR_SESSION_PARALLEL_NOT_SUPPORTED = 0xB4;
constexpr CK_RV CKR_SESSION_READ_ONLY = 0xB5;
constexpr CK_RV CKR_SESSION_EXISTS = 0xB6;
constexpr CK_RV CKR_SESSION_READ_ONLY_EXISTS = 0xB7;
constexpr CK_RV CKR_SESSION_READ_WRITE_SO_EXISTS = 0xB8;
constexpr CK_RV CKR_SIGNATURE_INVALID = 0xC0;
constexpr CK_RV CKR_SIGNATURE_LEN_RANGE = 0xC1;
// SetAttrValue uses this when the class or key type is still unknown, and the next code when the
// given attributes contradict each other.
constexpr CK_RV CKR_TEMPLATE_INCOMPLETE = 0xD0;
constexpr CK_RV CKR_TEMPLATE_INCONSISTENT = 0xD1;
constexpr CK_RV CKR_TOKEN_NOT_PRESENT = 0xE0;
constexpr CK_RV CKR_TOKEN_NOT_RECOGNIZED = 0xE1;
constexpr CK_RV CKR_TOKEN_WRITE_PROTECTED = 0xE2;
constexpr CK_RV CKR_UNWRAPPING_KEY_HANDLE_INVALID = 0xF0;
constexpr CK_RV CKR_UNWRAPPING_KEY_SIZE_RANGE = 0xF1;
constexpr CK_RV CKR_UNWRAPPING_KEY_TYPE_INCONSISTENT = 0xF2;
constexpr CK_RV CKR_USER_ALREADY_LOGGED_IN = 0x100;
constexpr CK_RV CKR_USER_NOT_LOGGED_IN = 0x101;
constexpr CK_RV CKR_USER_PIN_NOT_INITIALIZED = 0x102;
constexpr CK_RV CKR_USER_TYPE_INVALID = 0x103;
constexpr CK_RV CKR_USER_ANOTHER_ALREADY_LOGGED_IN = 0x104;
constexpr CK_RV CKR_USER_TOO_MANY_TYPES = 0x105;
constexpr CK_RV CKR_WRAPPED_KEY_INVALID = 0x110;
constexpr CK_RV CKR_WRAPPED_KEY_LEN_RANGE = 0x112;
constexpr CK_RV CKR_WRAPPING_KEY_HANDLE_INVALID = 0x113;
constexpr CK_RV CKR_WRAPPING_KEY_SIZE_RANGE = 0x114;
constexpr CK_RV CKR_WRAPPING_KEY_TYPE_INCONSISTENT = 0x115;
constexpr CK_RV CKR_RANDOM_SEED_NOT_SUPPORTED = 0x120;
constexpr CK_RV CKR_RANDOM_NO_RNG = 0x121;
constexpr CK_RV CKR_DOMAIN_PARAMS_INVALID = 0x130;
// Comes with CK_UNAVAILABLE_INFORMATION from CopyAttrValue, so the needed size has to be asked for
// again with a null pValue.
constexpr CK_RV CKR_BUFFER_TOO_SMALL = 0x150;
constexpr CK_RV CKR_SAVED_STATE_INVALID = 0x160;
constexpr CK_RV CKR_INFORMATION_SENSITIVE = 0x170;
constexpr CK_RV CKR_STATE_UNSAVEABLE = 0x180;
constexpr CK_RV CKR_CRYPTOKI_NOT_INITIALIZED = 0x190;
constexpr CK_RV CKR_CRYPTOKI_ALREADY_INITIALIZED = 0x191;
constexpr CK_RV CKR_MUTEX_BAD = 0x1A0;
constexpr CK_RV CKR_MUTEX_NOT_LOCKED = 0x1A1;

// Users, session states and session flags.
typedef CK_ULONG CK_USER_TYPE;
constexpr CK_USER_TYPE CKU_SO = 0;
constexpr CK_USER_TYPE CKU_USER = 1;
// The order carries meaning: states below 2 are read-only, those from 2 up are read-write. The
// security officer has only a read-write state.
constexpr CK_STATE CKS_RO_PUBLIC_SESSION = 0;
constexpr CK_STATE CKS_RO_USER_FUNCTIONS = 1;
constexpr CK_STATE CKS_RW_PUBLIC_SESSION = 2;
constexpr CK_STATE CKS_RW_USER_FUNCTIONS = 3;
constexpr CK_STATE CKS_RW_SO_FUNCTIONS = 4;
// Single bits that combine: a serial read-write session has 0x2 | 0x4 = 0x6.
constexpr CK_FLAGS CKF_RW_SESSION = 0x2;
constexpr CK_FLAGS CKF_SERIAL_SESSION = 0x4;

// Object classes, certificate types.
constexpr CK_OBJECT_CLASS CKO_DATA = 0;
constexpr CK_OBJECT_CLASS CKO_CERTIFICATE = 1;
constexpr CK_OBJECT_CLASS CKO_PUBLIC_KEY = 2;
constexpr CK_OBJECT_CLASS CKO_PRIVATE_KEY = 3;
// The class under which CSecretKeyObj registers its maker.
constexpr CK_OBJECT_CLASS CKO_SECRET_KEY = 4;
constexpr CK_OBJECT_CLASS CKO_INVALID = 0xFFFFFFFF;  // an object whose class is not set yet
constexpr CK_CERTIFICATE_TYPE CKC_X_509 = 0;
constexpr CK_CERTIFICATE_TYPE CKC_X_509_ATTR_CERT = 1;

// Key types (the system's own from 0x80000000).
constexpr CK_KEY_TYPE CKK_RSA = 0x0;
// The values have gaps, so tables are searched by value, as FindSecretKeyType does, and not
// indexed.
constexpr CK_KEY_TYPE CKK_GENERIC_SECRET = 0x10;
constexpr CK_KEY_TYPE CKK_RC2 = 0x11;
constexpr CK_KEY_TYPE CKK_RC4 = 0x12;
constexpr CK_KEY_TYPE CKK_DES = 0x13;
constexpr CK_KEY_TYPE CKK_DES2 = 0x14;
constexpr CK_KEY_TYPE CKK_DES3 = 0x15;
constexpr CK_KEY_TYPE CKK_RC5 = 0x19;
// Not in the secret key table, so creating or generating such a key ends in CKR_MECHANISM_INVALID.
constexpr CK_KEY_TYPE CKK_CDMF = 0x1E;
constexpr CK_KEY_TYPE CKK_AES = 0x1F;
constexpr CK_KEY_TYPE CKK_CV_TOKEN_CIPHER3 = 0x80000001;  // token cipher, internal algorithm 0x10B
constexpr CK_KEY_TYPE CKK_CV_TOKEN_CIPHER5 = 0x80000006;  // token cipher, internal algorithm 0x109
// Maps to the same internal algorithm as CKK_CV_TOKEN_CIPHER5, but its table row accepts no
// explicit length.
constexpr CK_KEY_TYPE CKK_CV_TOKEN_CIPHER5B = 0x80000007;
constexpr CK_KEY_TYPE CKK_CV_SM4 = 0x80000011;
constexpr CK_KEY_TYPE CKK_CV_SM2 = 0x80000201;

// Attribute types.
constexpr CK_ATTRIBUTE_TYPE CKA_CLASS = 0x0;
constexpr CK_ATTRIBUTE_TYPE CKA_TOKEN = 0x1;
constexpr CK_ATTRIBUTE_TYPE CKA_PRIVATE = 0x2;
constexpr CK_ATTRIBUTE_TYPE CKA_LABEL = 0x3;
constexpr CK_ATTRIBUTE_TYPE CKA_APPLICATION = 0x10;
constexpr CK_ATTRIBUTE_TYPE CKA_VALUE = 0x11;
constexpr CK_ATTRIBUTE_TYPE CKA_OBJECT_ID = 0x12;
constexpr CK_ATTRIBUTE_TYPE CKA_CERTIFICATE_TYPE = 0x80;
constexpr CK_ATTRIBUTE_TYPE CKA_ISSUER = 0x81;
constexpr CK_ATTRIBUTE_TYPE CKA_SERIAL_NUMBER = 0x82;
constexpr CK_ATTRIBUTE_TYPE CKA_AC_ISSUER = 0x83;
constexpr CK_ATTRIBUTE_TYPE CKA_OWNER = 0x84;
constexpr CK_ATTRIBUTE_TYPE CKA_ATTR_TYPES = 0x85;
constexpr CK_ATTRIBUTE_TYPE CKA_TRUSTED = 0x86;
constexpr CK_ATTRIBUTE_TYPE CKA_KEY_TYPE = 0x100;
constexpr CK_ATTRIBUTE_TYPE CKA_SUBJECT = 0x101;
constexpr CK_ATTRIBUTE_TYPE CKA_ID = 0x102;
// Part of a one-way pair with CKA_EXTRACTABLE: on an existing secret key the first may only go to
// 1 and the second only to 0.
constexpr CK_ATTRIBUTE_TYPE CKA_SENSITIVE = 0x103;
constexpr CK_ATTRIBUTE_TYPE CKA_ENCRYPT = 0x104;
constexpr CK_ATTRIBUTE_TYPE CKA_DECRYPT = 0x105;
constexpr CK_ATTRIBUTE_TYPE CKA_WRAP = 0x106;
constexpr CK_ATTRIBUTE_TYPE CKA_UNWRAP = 0x107;
constexpr CK_ATTRIBUTE_TYPE CKA_SIGN = 0x108;
constexpr CK_ATTRIBUTE_TYPE CKA_VERIFY = 0x10A;
constexpr CK_ATTRIBUTE_TYPE CKA_DERIVE = 0x10C;
// Listed out of numeric order, after 0x10C; go by the value, not by the neighbours.
constexpr CK_ATTRIBUTE_TYPE CKA_SIGN_RECOVER = 0x109;
constexpr CK_ATTRIBUTE_TYPE CKA_VERIFY_RECOVER = 0x10B;
constexpr CK_ATTRIBUTE_TYPE CKA_START_DATE = 0x110;
constexpr CK_ATTRIBUTE_TYPE CKA_END_DATE = 0x111;
constexpr CK_ATTRIBUTE_TYPE CKA_MODULUS = 0x120;
constexpr CK_ATTRIBUTE_TYPE CKA_MODULUS_BITS = 0x121;
constexpr CK_ATTRIBUTE_TYPE CKA_PUBLIC_EXPONENT = 0x122;
constexpr CK_ATTRIBUTE_TYPE CKA_PRIVATE_EXPONENT = 0x123;
constexpr CK_ATTRIBUTE_TYPE CKA_PRIME_1 = 0x124;
constexpr CK_ATTRIBUTE_TYPE CKA_PRIME_2 = 0x125;
constexpr CK_ATTRIBUTE_TYPE CKA_EXPONENT_1 = 0x126;
constexpr CK_ATTRIBUTE_TYPE CKA_EXPONENT_2 = 0x127;
constexpr CK_ATTRIBUTE_TYPE CKA_COEFFICIENT = 0x128;
constexpr CK_ATTRIBUTE_TYPE CKA_VALUE_BITS = 0x160;
// The length in bytes as a CK_ULONG. For a secret key it is an input on generation and derived
// from CKA_VALUE on creation.
constexpr CK_ATTRIBUTE_TYPE CKA_VALUE_LEN = 0x161;
constexpr CK_ATTRIBUTE_TYPE CKA_EXTRACTABLE = 0x162;
constexpr CK_ATTRIBUTE_TYPE CKA_LOCAL = 0x163;
// Computed by the object together with CKA_ALWAYS_SENSITIVE, so a template cannot raise either
// one.
constexpr CK_ATTRIBUTE_TYPE CKA_NEVER_EXTRACTABLE = 0x164;
constexpr CK_ATTRIBUTE_TYPE CKA_ALWAYS_SENSITIVE = 0x165;
constexpr CK_ATTRIBUTE_TYPE CKA_KEY_GEN_MECHANISM = 0x166;
constexpr CK_ATTRIBUTE_TYPE CKA_MODIFIABLE = 0x170;
constexpr CK_ATTRIBUTE_TYPE CKA_SECONDARY_AUTH = 0x200;
constexpr CK_ATTRIBUTE_TYPE CKA_AUTH_PIN_FLAGS = 0x201;
// The card file of a token object (two bytes), and the card algorithm byte of a key (one byte):
// only the system's own templates (the object loader, key-pair generation) may give them.
constexpr CK_ATTRIBUTE_TYPE CKA_CV_OBJECT_FID = 0x80000001;
// The high bit marks the range PKCS#11 leaves to vendors. CKA_CV_OBJECT_FID has the same number as
// CKK_CV_TOKEN_CIPHER3; only the place where it is used tells an attribute type from a key type.
constexpr CK_ATTRIBUTE_TYPE CKA_CV_CARD_ALGID = 0x80000002;

// Mechanism information flags.
constexpr CK_FLAGS CKF_HW = 0x1;
// From here to CKF_UNWRAP each flag is the next single bit, 8 to 18, so a mechanism's abilities
// are ORed together: encrypt and decrypt give 0x300.
constexpr CK_FLAGS CKF_ENCRYPT = 0x100;
constexpr CK_FLAGS CKF_DECRYPT = 0x200;
constexpr CK_FLAGS CKF_DIGEST = 0x400;
constexpr CK_FLAGS CKF_SIGN = 0x800;
constexpr CK_FLAGS CKF_SIGN_RECOVER = 0x1000;
constexpr CK_FLAGS CKF_VERIFY = 0x2000;
constexpr CK_FLAGS CKF_VERIFY_RECOVER = 0x4000;
constexpr CK_FLAGS CKF_GENERATE = 0x8000;
constexpr CK_FLAGS CKF_GENERATE_KEY_PAIR = 0x10000;
constexpr CK_FLAGS CKF_WRAP = 0x20000;
constexpr CK_FLAGS CKF_UNWRAP = 0x40000;

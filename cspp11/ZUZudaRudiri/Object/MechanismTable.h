#pragma once
// The mechanisms the sessions accept and the rules that tie them to keys, parameters, hashes and
// cipher modes: constant data and pure functions of the mechanism and the key's attributes.
#include "CVCrypto/AlgID.h"
#include "ZUZudaRudiri/Object/Pkcs11Types.h"

class IObject;

// Mechanism types (the system's own from 0x80000000).
constexpr CK_MECHANISM_TYPE CKM_RSA_PKCS_KEY_PAIR_GEN = 0x0;
constexpr CK_MECHANISM_TYPE CKM_RSA_PKCS = 0x1;
constexpr CK_MECHANISM_TYPE CKM_RSA_X_509 = 0x3;
constexpr CK_MECHANISM_TYPE CKM_MD5_RSA_PKCS = 0x5;
constexpr CK_MECHANISM_TYPE CKM_SHA1_RSA_PKCS = 0x6;
constexpr CK_MECHANISM_TYPE CKM_SHA256_RSA_PKCS = 0x40;
constexpr CK_MECHANISM_TYPE CKM_DES_KEY_GEN = 0x120;
constexpr CK_MECHANISM_TYPE CKM_DES_ECB = 0x121;
constexpr CK_MECHANISM_TYPE CKM_DES_CBC = 0x122;
constexpr CK_MECHANISM_TYPE CKM_DES_CBC_PAD = 0x125;
constexpr CK_MECHANISM_TYPE CKM_DES2_KEY_GEN = 0x130;
constexpr CK_MECHANISM_TYPE CKM_DES3_KEY_GEN = 0x131;
constexpr CK_MECHANISM_TYPE CKM_DES3_ECB = 0x132;
constexpr CK_MECHANISM_TYPE CKM_DES3_CBC = 0x133;
constexpr CK_MECHANISM_TYPE CKM_DES3_CBC_PAD = 0x136;
constexpr CK_MECHANISM_TYPE CKM_CDMF_ECB = 0x141;
constexpr CK_MECHANISM_TYPE CKM_CDMF_CBC = 0x142;
constexpr CK_MECHANISM_TYPE CKM_CDMF_CBC_PAD = 0x145;
constexpr CK_MECHANISM_TYPE CKM_MD2 = 0x200;
constexpr CK_MECHANISM_TYPE CKM_MD2_HMAC = 0x201;
constexpr CK_MECHANISM_TYPE CKM_MD2_HMAC_GENERAL = 0x202;
constexpr CK_MECHANISM_TYPE CKM_MD5 = 0x210;
constexpr CK_MECHANISM_TYPE CKM_MD5_HMAC = 0x211;
constexpr CK_MECHANISM_TYPE CKM_MD5_HMAC_GENERAL = 0x212;
constexpr CK_MECHANISM_TYPE CKM_SHA_1 = 0x220;
constexpr CK_MECHANISM_TYPE CKM_SHA_1_HMAC = 0x221;
constexpr CK_MECHANISM_TYPE CKM_SHA_1_HMAC_GENERAL = 0x222;
constexpr CK_MECHANISM_TYPE CKM_SHA256 = 0x250;
constexpr CK_MECHANISM_TYPE CKM_SHA256_HMAC = 0x251;
constexpr CK_MECHANISM_TYPE CKM_SHA256_HMAC_GENERAL = 0x252;
constexpr CK_MECHANISM_TYPE CKM_SSL3_MD5_MAC = 0x380;
constexpr CK_MECHANISM_TYPE CKM_SSL3_SHA1_MAC = 0x381;
constexpr CK_MECHANISM_TYPE CKM_AES_ECB = 0x1081;
constexpr CK_MECHANISM_TYPE CKM_AES_CBC = 0x1082;
constexpr CK_MECHANISM_TYPE CKM_AES_CBC_PAD = 0x1085;
constexpr CK_MECHANISM_TYPE CKM_CV_SM3 = 0x80000301;
constexpr CK_MECHANISM_TYPE CKM_CV_SM3_MAC = 0x80000302;
constexpr CK_MECHANISM_TYPE CKM_CV_SM3_MAC_GENERAL = 0x80000303;

// One row of the mechanism table: key sizes in bits (RSA only) and CKF_ flags.
struct CV_MECHANISM_ROW {
  CK_MECHANISM_TYPE type;
  CK_ULONG ulMinKeySize;
  CK_ULONG ulMaxKeySize;
  CK_FLAGS flags;
};
constexpr CK_ULONG CV_MECHANISM_COUNT = 44;
extern const CV_MECHANISM_ROW MechanismTable[CV_MECHANISM_COUNT];

// 0 when the type is a row of the table; CKR_MECHANISM_PARAM_INVALID when not; CKR_ARGUMENTS_BAD
// for NULL.
CK_RV CheckMechanismSupported(const CK_MECHANISM* pMechanism);
// The mechanism's parameter rule (CKR_MECHANISM_PARAM_INVALID), then its key rule
// (CKR_KEY_TYPE_INCONSISTENT); a key whose class or key type cannot be read
// CKR_KEY_TYPE_INCONSISTENT; a mechanism without rules CKR_MECHANISM_INVALID.
CK_RV CheckMechanismForKey(IObject* pKey, const CK_MECHANISM* pMechanism);
// The internal hash of a mechanism (SHA-1 for any other).
stdAlgID MechanismToHashAlg(CK_MECHANISM_TYPE type);
// The chaining mode (1 CBC, 2 ECB, 3 OFB, 0 none), the KP_PADDING value and the pad flag of a
// cipher mechanism; CKR_MECHANISM_INVALID for others (the outputs are 0 then).
CK_RV MechanismToCipherMode(CK_MECHANISM_TYPE type, CK_ULONG* pulMode, CK_ULONG* pulPadding, CK_ULONG* pulPadFlag);
// The length of a MAC; for the general-length MACs the four-byte parameter. CKR_ARGUMENTS_BAD for
// other mechanisms and for a parameter that is not four bytes.
CK_RV GetMechanismOutputSize(const CK_MECHANISM* pMechanism, CK_ULONG* pulSize);

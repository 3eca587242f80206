/*
 * Answers questions about a mechanism from constant tables: whether it is listed, whether a key
 * and parameter suit it, and which hash, cipher mode or output size belongs to it. Each table is
 * searched from the front and the first row of the type decides. The tables are independent, so a
 * new mechanism needs a row in each one that concerns it: CKM_AES_CBC, for example, has a key rule
 * and a cipher mode but is not in MechanismTable, so CheckMechanismSupported refuses it. Nothing
 * here is changed at run time.
 */
#include "ZUZudaRudiri/Object/MechanismTable.h"

#include <cstring>

#include "ZUZudaRudiri/Object/IObject.h"

// The flag sets the table rows share; each includes CKF_HW, and kRsa extends kCipher, so a flag
// added to kCipher reaches the RSA rows too.
constexpr CK_FLAGS kGen = CKF_GENERATE | CKF_HW;                                                    // 0x8001
constexpr CK_FLAGS kCipher = CKF_ENCRYPT | CKF_DECRYPT | CKF_WRAP | CKF_UNWRAP | CKF_HW;            // 0x60301
constexpr CK_FLAGS kRsa = kCipher | CKF_SIGN | CKF_SIGN_RECOVER | CKF_VERIFY | CKF_VERIFY_RECOVER;  // 0x67B01
constexpr CK_FLAGS kSignVerify = CKF_SIGN | CKF_VERIFY | CKF_HW;                                    // 0x2801
constexpr CK_FLAGS kDigest = CKF_DIGEST | CKF_HW;                                                   // 0x401

// The declared count must agree with the rows: too small a count does not compile, and too large a
// one adds all-zero rows that a search would still visit.
const CV_MECHANISM_ROW MechanismTable[CV_MECHANISM_COUNT] = {
    {0x80000006, 0, 0, kGen},
    {0x80000008, 0, 0, kCipher},
    {0x80000007, 0, 0, kCipher},
    {0x80000009, 0, 0, kCipher},
    {0x8000000A, 0, 0, kCipher},
    {0x80000011, 0, 0, kGen},
    {0x80000013, 0, 0, kCipher},
    {0x80000012, 0, 0, kCipher},
    {0x80000014, 0, 0, kCipher},
    {0x80000015, 0, 0, kCipher},
    {0x80000016, 0, 0, kCipher},
    {0x80000001, 0, 0, kGen},
    {0x80000005, 0, 0, kCipher},
    {0x80000002, 0, 0, kCipher},
    {0x80000003, 0, 0, kCipher},
    {0x80000004, 0, 0, kCipher},
    {CKM_RSA_PKCS_KEY_PAIR_GEN, 1024, 2048, CKF_GENERATE_KEY_PAIR | CKF_HW},
    {CKM_DES_KEY_GEN, 0, 0, kGen},
    {CKM_DES2_KEY_GEN, 0, 0, kGen},
    {CKM_DES3_KEY_GEN, 0, 0, kGen},
    {CKM_RSA_PKCS, 1024, 2048, kRsa},
    {CKM_RSA_X_509, 1024, 2048, kRsa},
    {CKM_MD5_RSA_PKCS, 512, 2048, kSignVerify},
    {CKM_SHA1_RSA_PKCS, 512, 2048, kSignVerify},
    {CKM_SHA256_RSA_PKCS, 512, 2048, kSignVerify},
    {CKM_DES_ECB, 0, 0, kCipher},
    {CKM_DES_CBC, 0, 0, kCipher},
    {CKM_DES_CBC_PAD, 0, 0, kCipher},
    {CKM_DES3_ECB, 0, 0, kCipher},
    {CKM_DES3_CBC, 0, 0, kCipher},
    {CKM_DES3_CBC_PAD, 0, 0, kCipher},
    {CKM_SHA_1, 0, 0, kDigest},
    {CKM_SHA_1_HMAC, 0, 0, kSignVerify},
    {CKM_SHA_1_HMAC_GENERAL, 0, 0, kSignVerify},
    {CKM_SHA256, 0, 0, kDigest},
    {CKM_SHA256_HMAC, 0, 0, kSignVerify},
    {CKM_SHA256_HMAC_GENERAL, 0, 0, kSignVerify},
    {CKM_MD2, 0, 0, kDigest},
    {CKM_MD5, 0, 0, kDigest},
    {CKM_MD5_HMAC, 0, 0, kSignVerify},
    {CKM_MD5_HMAC_GENERAL, 0, 0, kSignVerify},
    {CKM_CV_SM3, 0, 0, kDigest},
    {CKM_CV_SM3_MAC, 0, 0, kSignVerify},
    {CKM_CV_SM3_MAC_GENERAL, 0, 0, kSignVerify},
};

namespace {

// kParamNone ignores the parameter altogether, while kParamLen with length 0 demands that its
// length be zero. The other two read a four-byte number and test its value.
enum ParamRule { kParamNone, kParamLen, kParamMaxValue, kParamRange };
// Says which property of the key is compared with ulKey: its type, or only its class.
enum KeyRule { kKeyType, kKeyClass };

struct KeyRuleRow {
  CK_MECHANISM_TYPE type;
  ParamRule param;
  CK_ULONG ulLen;  // the parameter length (kParamLen); the value bounds are below
  CK_ULONG ulMin;
  CK_ULONG ulMax;
  KeyRule key;
  CK_ULONG ulKey;  // the key type, or the object class
};

// Holds one row for each mechanism, since a second row of the same type would never be reached.
// The upper bounds of the general MAC rows are the full digest lengths: 16 for MD2 and MD5, 20 for
// SHA-1, 32 for SHA-256 and SM3.
constexpr KeyRuleRow kKeyRules[] = {
    {CKM_RSA_PKCS, kParamLen, 0, 0, 0, kKeyType, CKK_RSA},
    {CKM_RSA_X_509, kParamLen, 0, 0, 0, kKeyType, CKK_RSA},
    {0x4, kParamLen, 0, 0, 0, kKeyType, CKK_RSA},
    {CKM_MD5_RSA_PKCS, kParamLen, 0, 0, 0, kKeyType, CKK_RSA},
    {CKM_SHA1_RSA_PKCS, kParamLen, 0, 0, 0, kKeyType, CKK_RSA},
    {CKM_SHA256_RSA_PKCS, kParamLen, 0, 0, 0, kKeyType, CKK_RSA},
    {CKM_DES_ECB, kParamLen, 0, 0, 0, kKeyType, CKK_DES},
    {CKM_DES_CBC, kParamLen, 8, 0, 0, kKeyType, CKK_DES},
    {CKM_DES_CBC_PAD, kParamLen, 8, 0, 0, kKeyType, CKK_DES},
    {CKM_DES3_ECB, kParamLen, 0, 0, 0, kKeyType, CKK_DES3},
    {CKM_DES3_CBC, kParamLen, 8, 0, 0, kKeyType, CKK_DES3},
    {CKM_DES3_CBC_PAD, kParamLen, 8, 0, 0, kKeyType, CKK_DES3},
    {CKM_CDMF_ECB, kParamLen, 0, 0, 0, kKeyType, CKK_CDMF},
    {CKM_CDMF_CBC, kParamLen, 8, 0, 0, kKeyType, CKK_CDMF},
    {CKM_CDMF_CBC_PAD, kParamLen, 8, 0, 0, kKeyType, CKK_CDMF},
    {CKM_AES_ECB, kParamLen, 0, 0, 0, kKeyType, CKK_AES},
    {CKM_AES_CBC, kParamLen, 16, 0, 0, kKeyType, CKK_AES},
    {CKM_AES_CBC_PAD, kParamLen, 16, 0, 0, kKeyType, CKK_AES},
    {CKM_MD2_HMAC, kParamLen, 0, 0, 0, kKeyType, CKK_GENERIC_SECRET},
    {CKM_MD5_HMAC, kParamLen, 0, 0, 0, kKeyType, CKK_GENERIC_SECRET},
    {CKM_SHA_1_HMAC, kParamLen, 0, 0, 0, kKeyType, CKK_GENERIC_SECRET},
    {CKM_SHA256_HMAC, kParamLen, 0, 0, 0, kKeyType, CKK_GENERIC_SECRET},
    {CKM_CV_SM3_MAC, kParamLen, 0, 0, 0, kKeyType, CKK_GENERIC_SECRET},
    {CKM_MD2_HMAC_GENERAL, kParamMaxValue, 4, 0, 16, kKeyType, CKK_GENERIC_SECRET},
    {CKM_MD5_HMAC_GENERAL, kParamMaxValue, 4, 0, 16, kKeyType, CKK_GENERIC_SECRET},
    {CKM_SHA_1_HMAC_GENERAL, kParamMaxValue, 4, 0, 20, kKeyType, CKK_GENERIC_SECRET},
    {CKM_SHA256_HMAC_GENERAL, kParamMaxValue, 4, 0, 32, kKeyType, CKK_GENERIC_SECRET},
    {CKM_CV_SM3_MAC_GENERAL, kParamMaxValue, 4, 0, 32, kKeyType, CKK_GENERIC_SECRET},
    {CKM_SSL3_MD5_MAC, kParamRange, 4, 4, 8, kKeyClass, CKO_SECRET_KEY},
    {CKM_SSL3_SHA1_MAC, kParamRange, 4, 4, 8, kKeyClass, CKO_SECRET_KEY},
    {0x80000002, kParamNone, 0, 0, 0, kKeyType, CKK_CV_TOKEN_CIPHER3},
    {0x80000005, kParamNone, 0, 0, 0, kKeyType, CKK_CV_TOKEN_CIPHER3},
    {0x80000003, kParamLen, 16, 0, 0, kKeyType, CKK_CV_TOKEN_CIPHER3},
    {0x80000004, kParamLen, 16, 0, 0, kKeyType, CKK_CV_TOKEN_CIPHER3},
    {0x80000007, kParamNone, 0, 0, 0, kKeyType, CKK_CV_TOKEN_CIPHER5},
    {0x80000008, kParamNone, 0, 0, 0, kKeyType, CKK_CV_TOKEN_CIPHER5},
    {0x80000009, kParamLen, 16, 0, 0, kKeyType, CKK_CV_TOKEN_CIPHER5},
    {0x8000000A, kParamLen, 16, 0, 0, kKeyType, CKK_CV_TOKEN_CIPHER5},
    {0x80000012, kParamLen, 0, 0, 0, kKeyType, CKK_CV_SM4},
    {0x80000013, kParamLen, 0, 0, 0, kKeyType, CKK_CV_SM4},
    {0x80000014, kParamLen, 16, 0, 0, kKeyType, CKK_CV_SM4},
    {0x80000015, kParamLen, 16, 0, 0, kKeyType, CKK_CV_SM4},
    {0x80000016, kParamLen, 16, 0, 0, kKeyType, CKK_CV_SM4},
    {0x80000401, kParamLen, 0, 0, 0, kKeyType, CKK_CV_SM2},
    {0x80000403, kParamLen, 0, 0, 0, kKeyType, CKK_CV_SM2},
};

// The four-byte value of a parameter, read only when it is set and exactly four bytes long.
bool ReadParamU32(const CK_MECHANISM& mech, CK_ULONG* pulValue) {
  // On failure *pulValue is left untouched. The copy below avoids an unaligned read through the
  // caller's pointer.
  if (mech.pParameter == nullptr || mech.ulParameterLen != sizeof(CK_ULONG)) return false;
  std::memcpy(pulValue, mech.pParameter, sizeof(CK_ULONG));
  return true;
}

// Tests the parameter against one rule row. For CKM_SHA_1_HMAC_GENERAL a value of 20 passes and 21
// fails; for CKM_DES_CBC only a length of 8 with a pointer passes.
bool ParamPasses(const KeyRuleRow& row, const CK_MECHANISM& mech) {
  CK_ULONG ulValue = 0;
  switch (row.param) {
    case kParamNone:
      return true;
    case kParamLen:
      // A parameter of non-zero length must also be there to read.
      return mech.ulParameterLen == row.ulLen && (row.ulLen == 0 || mech.pParameter != nullptr);
    case kParamMaxValue:
      return ReadParamU32(mech, &ulValue) && ulValue <= row.ulMax;
    case kParamRange:
      // Both ends are included, so the two SSL3 MAC rows accept 4 to 8.
      return ReadParamU32(mech, &ulValue) && ulValue >= row.ulMin && ulValue <= row.ulMax;
  }
  // Reached only by a rule outside the enumeration, which is refused.
  return false;
}

struct OutputSizeRow {
  CK_MECHANISM_TYPE type;
  CK_ULONG ulSize;  // 0: the four-byte parameter
};

// The plain MACs produce their whole digest; in the general and SSL3 forms the caller chooses the
// length through the parameter. Zero can mark those rows because no row has a real size of 0.
constexpr OutputSizeRow kOutputSizes[] = {
    {CKM_MD2_HMAC, 16},           {CKM_MD5_HMAC, 16},        {CKM_SHA_1_HMAC, 20},      {CKM_SHA256_HMAC, 32},
    {CKM_CV_SM3_MAC, 32},         {CKM_MD2_HMAC_GENERAL, 0}, {CKM_MD5_HMAC_GENERAL, 0}, {CKM_SHA_1_HMAC_GENERAL, 0},
    {CKM_SHA256_HMAC_GENERAL, 0}, {CKM_SSL3_MD5_MAC, 0},     {CKM_SSL3_SHA1_MAC, 0},    {CKM_CV_SM3_MAC_GENERAL, 0},
};

struct CipherModeRow {
  CK_MECHANISM_TYPE type;
  CK_ULONG ulMode;
  CK_ULONG ulPadding;
  CK_ULONG ulPadFlag;
};

// Rows are grouped by their result: the ECB rows use mode 2 and the CBC rows mode 1. ulPadFlag is
// 1 exactly where ulPadding is not 0, and a new row should keep the two in step.
constexpr CipherModeRow kCipherModes[] = {
    {CKM_RSA_PKCS, 0, 5, 1},    {CKM_RSA_X_509, 0, 0, 0},

    {CKM_DES_ECB, 2, 0, 0},     {CKM_DES3_ECB, 2, 0, 0},     {CKM_CDMF_ECB, 2, 0, 0},     {CKM_AES_ECB, 2, 0, 0},
    {0x80000002, 2, 0, 0},      {0x80000007, 2, 0, 0},       {0x80000012, 2, 0, 0},

    {CKM_DES_CBC, 1, 0, 0},     {CKM_DES3_CBC, 1, 0, 0},     {CKM_CDMF_CBC, 1, 0, 0},     {CKM_AES_CBC, 1, 0, 0},
    {0x80000003, 1, 0, 0},      {0x80000009, 1, 0, 0},       {0x80000014, 1, 0, 0},

    {CKM_DES_CBC_PAD, 1, 1, 1}, {CKM_DES3_CBC_PAD, 1, 1, 1}, {CKM_CDMF_CBC_PAD, 1, 1, 1}, {CKM_AES_CBC_PAD, 1, 1, 1},
    {0x80000004, 1, 1, 1},      {0x8000000A, 1, 1, 1},       {0x80000015, 1, 1, 1},

    {0x80000005, 2, 1, 1},      {0x80000008, 2, 1, 1},       {0x80000013, 2, 1, 1},

    {0x80000016, 3, 0, 0},      {0x80000401, 0, 0, 0},
};

}  // namespace

// Looks at the type alone; the parameter and the key are left to CheckMechanismForKey.
CK_RV CheckMechanismSupported(const CK_MECHANISM* pMechanism) {
  if (pMechanism == nullptr) return CKR_ARGUMENTS_BAD;
  const CK_MECHANISM_TYPE type = pMechanism->mechanism;
  for (const CV_MECHANISM_ROW& row : MechanismTable)
    if (row.type == type) return CKR_OK;
  return CKR_MECHANISM_PARAM_INVALID;
}

// Asks the key for its class and type, then applies the mechanism's row. The parameter is judged
// before the key, so a call wrong in both gets CKR_MECHANISM_PARAM_INVALID.
CK_RV CheckMechanismForKey(IObject* pKey, const CK_MECHANISM* pMechanism) {
  if (pKey == nullptr || pMechanism == nullptr) return CKR_ARGUMENTS_BAD;
  CK_ULONG ulClass = 0, ulKeyType = 0;
  CK_ATTRIBUTE t[] = {{CKA_CLASS, &ulClass, sizeof(ulClass)}, {CKA_KEY_TYPE, &ulKeyType, sizeof(ulKeyType)}};
  const CK_ULONG ulCount = 2;
  // An object that cannot give both values, or gives one of another size, counts as an unsuitable
  // key. The length tests make sure both locals were wholly filled before they are compared.
  if (pKey->GetAttributeValue(t, &ulCount) != CKR_OK || t[0].ulValueLen != sizeof(CK_ULONG) ||
      t[1].ulValueLen != sizeof(CK_ULONG))
    return CKR_KEY_TYPE_INCONSISTENT;

  // Copies the structure only; pParameter still points to the caller's bytes, which must stay
  // valid during the call.
  const CK_MECHANISM mech = *pMechanism;
  for (const KeyRuleRow& row : kKeyRules) {
    if (row.type != mech.mechanism) continue;
    if (!ParamPasses(row, mech)) return CKR_MECHANISM_PARAM_INVALID;
    // A CKK_DES key with CKM_DES3_CBC and an 8-byte parameter passes the parameter test and fails
    // here, while CKM_SSL3_MD5_MAC takes a secret key of whatever type.
    const CK_ULONG ulHave = row.key == kKeyClass ? ulClass : ulKeyType;
    return ulHave == row.ulKey ? CKR_OK : CKR_KEY_TYPE_INCONSISTENT;
  }
  return CKR_MECHANISM_INVALID;
}

// There is no error result: a type without a case, even a cipher such as CKM_DES_CBC, gives SHA-1.
// The caller must therefore know beforehand that the mechanism involves a hash.
stdAlgID MechanismToHashAlg(CK_MECHANISM_TYPE type) {
  switch (type) {
    case CKM_MD5_RSA_PKCS:
    case CKM_MD5:
    case CKM_SSL3_MD5_MAC:
    case CKM_MD5_HMAC:
    case CKM_MD5_HMAC_GENERAL:
      return CV_ALGID_MD5;
    case CKM_SHA256_RSA_PKCS:
    case CKM_SHA256:
    case CKM_SHA256_HMAC:
    case CKM_SHA256_HMAC_GENERAL:
      return CV_ALGID_SHA256;
    case CKM_CV_SM3:
    case 0x80000401:
      return CV_ALGID_SM3;
    default:  // the SHA-1 mechanisms and every other
      return CV_ALGID_SHA1;
  }
}

// The outputs are cleared before the search, so an unknown type leaves three zeros. CKM_RSA_X_509
// gives the same zeros with CKR_OK, so only the return code tells them apart.
CK_RV MechanismToCipherMode(CK_MECHANISM_TYPE type, CK_ULONG* pulMode, CK_ULONG* pulPadding, CK_ULONG* pulPadFlag) {
  if (pulMode == nullptr || pulPadding == nullptr || pulPadFlag == nullptr) return CKR_ARGUMENTS_BAD;
  *pulMode = *pulPadding = *pulPadFlag = 0;
  for (const CipherModeRow& row : kCipherModes) {
    if (row.type != type) continue;
    *pulMode = row.ulMode;
    *pulPadding = row.ulPadding;
    *pulPadFlag = row.ulPadFlag;
    return CKR_OK;
  }
  return CKR_MECHANISM_INVALID;
}

// Gives the MAC length in bytes: CKM_SHA256_HMAC gives 32, and CKM_SHA256_HMAC_GENERAL with a
// parameter of 12 gives 12.
CK_RV GetMechanismOutputSize(const CK_MECHANISM* pMechanism, CK_ULONG* pulSize) {
  if (pMechanism == nullptr || pulSize == nullptr) return CKR_ARGUMENTS_BAD;
  const CK_MECHANISM mech = *pMechanism;
  for (const OutputSizeRow& row : kOutputSizes) {
    if (row.type != mech.mechanism) continue;
    if (row.ulSize != 0) {
      *pulSize = row.ulSize;
      return CKR_OK;
    }
    // The parameter's value is passed on as it is; its upper bound belongs to the key rules and is
    // tested in ParamPasses.
    return ReadParamU32(mech, pulSize) ? CKR_OK : CKR_ARGUMENTS_BAD;
  }
  // A mechanism without a row, such as CKM_RSA_PKCS, ends here with *pulSize unchanged.
  return CKR_ARGUMENTS_BAD;
}

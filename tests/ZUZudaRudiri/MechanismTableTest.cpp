// The mechanism table row by row, the presence check, the key and parameter rules, and the hash,
// cipher-mode and MAC-length maps.
#include <gtest/gtest.h>

#include <vector>

#include "ZUZudaRudiri/Object/CStorage.h"
#include "ZUZudaRudiri/Object/MechanismTable.h"
#include "ZUZudaRudiri/Object/ObjectHelpers.h"

namespace {

// A key as the checks see it: a class and, unless bNoKeyType, a key type on a level of its own.
class TestKey : public CStorage {
 public:
  // The class goes into the CStorage base through SetObjectClass, while the key type stays in this
  // level's own field. A class query is therefore answered by the base and a key type query by the
  // override below.
  TestKey(CK_OBJECT_CLASS ulClass, CK_KEY_TYPE ulKeyType, bool bNoKeyType = false)
      : CStorage(nullptr), m_ulKeyType(ulKeyType), m_bNoKeyType(bNoKeyType) {
    SetObjectClass(ulClass);
  }
  // Entries are handled one at a time so that the key type can come from here and the rest from
  // the base within a single template. A failing entry doesn't stop the loop: later entries are
  // still filled, and the first error is what the caller gets.
  CK_RV GetAttributeValue(CK_ATTRIBUTE* pTemplate, const CK_ULONG* pulCount) override {
    CK_RV rvFirst = CKR_OK;
    for (CK_ULONG i = 0; i < *pulCount; ++i) {
      CK_RV rv;
      if (pTemplate[i].type == CKA_KEY_TYPE && !m_bNoKeyType) {
        // The key type is handed over as a 4-byte value, the same width the parameter cases below
        // use for a CK_ULONG.
        const CK_ULONG ulLen = 4;
        rv = CopyAttrValue(&pTemplate[i], &m_ulKeyType, &ulLen);
      } else {
        // With m_bNoKeyType set, a key type request lands here too. The base has no key type to
        // give, which is how the noType cases get a key whose type cannot be read.
        rv = CStorage::GetAttributeValue(&pTemplate[i], CV_ONE_ATTRIBUTE());
      }
      // Once rvFirst holds an error it is not overwritten, so a later success cannot hide it.
      if (rvFirst == CKR_OK) rvFirst = rv;
    }
    return rvFirst;
  }

 private:
  CK_KEY_TYPE m_ulKeyType;
  bool m_bNoKeyType;
};

// Pins the order of the table as well as its contents, since row i is compared with
// MechanismTable[i]. When a row is added or moved, the same edit belongs in this list: a higher
// CV_MECHANISM_COUNT without a new entry leaves a zeroed row at the end, which then fails the
// comparison.
TEST(MechanismTable, EveryRow) {
  const CV_MECHANISM_ROW expected[CV_MECHANISM_COUNT] = {
      {0x80000006, 0, 0, 0x8001},  {0x80000008, 0, 0, 0x60301}, {0x80000007, 0, 0, 0x60301},
      {0x80000009, 0, 0, 0x60301}, {0x8000000A, 0, 0, 0x60301}, {0x80000011, 0, 0, 0x8001},
      {0x80000013, 0, 0, 0x60301}, {0x80000012, 0, 0, 0x60301}, {0x80000014, 0, 0, 0x60301},
      {0x80000015, 0, 0, 0x60301}, {0x80000016, 0, 0, 0x60301}, {0x80000001, 0, 0, 0x8001},
      {0x80000005, 0, 0, 0x60301}, {0x80000002, 0, 0, 0x60301}, {0x80000003, 0, 0, 0x60301},
      {0x80000004, 0, 0, 0x60301}, {0x0, 1024, 2048, 0x10001},  {0x120, 0, 0, 0x8001},
      {0x130, 0, 0, 0x8001},       {0x131, 0, 0, 0x8001},       {0x1, 1024, 2048, 0x67B01},
      {0x3, 1024, 2048, 0x67B01},  {0x5, 512, 2048, 0x2801},    {0x6, 512, 2048, 0x2801},
      {0x40, 512, 2048, 0x2801},   {0x121, 0, 0, 0x60301},      {0x122, 0, 0, 0x60301},
      {0x125, 0, 0, 0x60301},      {0x132, 0, 0, 0x60301},      {0x133, 0, 0, 0x60301},
      {0x136, 0, 0, 0x60301},      {0x220, 0, 0, 0x401},        {0x221, 0, 0, 0x2801},
      {0x222, 0, 0, 0x2801},       {0x250, 0, 0, 0x401},        {0x251, 0, 0, 0x2801},
      {0x252, 0, 0, 0x2801},       {0x200, 0, 0, 0x401},        {0x210, 0, 0, 0x401},
      {0x211, 0, 0, 0x2801},       {0x212, 0, 0, 0x2801},       {0x80000301, 0, 0, 0x401},
      {0x80000302, 0, 0, 0x2801},  {0x80000303, 0, 0, 0x2801},
  };
  for (CK_ULONG i = 0; i < CV_MECHANISM_COUNT; ++i) {
    EXPECT_EQ(expected[i].type, MechanismTable[i].type) << i;
    EXPECT_EQ(expected[i].ulMinKeySize, MechanismTable[i].ulMinKeySize) << i;
    EXPECT_EQ(expected[i].ulMaxKeySize, MechanismTable[i].ulMaxKeySize) << i;
    EXPECT_EQ(expected[i].flags, MechanismTable[i].flags) << i;
    // The presence check looks at the type alone. 0x136, triple DES CBC with padding, passes here
    // without a parameter, while CheckMechanismForKey refuses it for lack of an IV.
    const CK_MECHANISM mech = {expected[i].type, nullptr, 0};
    EXPECT_EQ(CKR_OK, CheckMechanismSupported(&mech)) << i;
  }
  // Absent types are refused with the parameter code, as the sessions answer.
  for (CK_MECHANISM_TYPE type : {0x2u, 0x4u, 0x141u, 0x1081u, 0x201u, 0x202u, 0x380u, 0x381u, 0x80000401u, 0x80000402u,
                                 0x80000403u, 0x80000000u, 0xFFFFFFFFu}) {
    // Absent from the table does not mean unknown to the other functions: 0x4 and 0x80000401 are
    // refused here, yet CheckMechanismForKey accepts both with a fitting key, and 0x1081 has a row
    // in the cipher-mode map. A caller that needs both conditions has to make both checks.
    const CK_MECHANISM mech = {type, nullptr, 0};
    EXPECT_EQ(CKR_MECHANISM_PARAM_INVALID, CheckMechanismSupported(&mech)) << std::hex << type;
  }
  // A null mechanism has its own code, distinct from the one for an absent type.
  EXPECT_EQ(CKR_ARGUMENTS_BAD, CheckMechanismSupported(nullptr));
}

// Each case pairs a mechanism and parameter with a key and gives the expected code. An unreadable
// key type is reported ahead of an unknown mechanism or a bad parameter, as the last three rows
// show. The system's ciphers differ in how strict they are: 0x80000007 accepts a stray 3-byte
// parameter, while 0x80000012 refuses one of 16 bytes.
TEST(MechanismTable, CheckMechanismForKey) {
  // One key per key type the rules tell apart, RSA and SM2 as private keys and the ciphers and
  // generic secret as secret keys. The class matters to the SSL3 MACs, which accept the DES key
  // and refuse the RSA one. The 0 given to noType is never reported, because its flag routes the
  // request to the base.
  TestKey rsa(CKO_PRIVATE_KEY, CKK_RSA), des(CKO_SECRET_KEY, CKK_DES), des3(CKO_SECRET_KEY, CKK_DES3),
      generic(CKO_SECRET_KEY, CKK_GENERIC_SECRET), aes(CKO_SECRET_KEY, CKK_AES), cdmf(CKO_SECRET_KEY, CKK_CDMF),
      tc3(CKO_SECRET_KEY, CKK_CV_TOKEN_CIPHER3), tc5(CKO_SECRET_KEY, CKK_CV_TOKEN_CIPHER5),
      sm4(CKO_SECRET_KEY, CKK_CV_SM4), sm2(CKO_PRIVATE_KEY, CKK_CV_SM2), noType(CKO_CERTIFICATE, 0, true);
  // One buffer serves both IV sizes; ulParamLen in the row decides how much of it counts, 8 bytes
  // for DES and 16 for AES.
  const CK_BYTE iv16[16] = {};
  // Named variables because the MAC parameters are passed by address. The values sit on both sides
  // of the limits: 20 passes and 21 fails for SHA-1, 16 and 17 do the same for the MD5 and MD2
  // MACs, and the SSL3 MACs take 4 and 8 but not 3 or 9.
  const CK_ULONG v4 = 4, v8 = 8, v9 = 9, v3 = 3, v16 = 16, v17 = 17, v20 = 20, v21 = 21, v32 = 32, v33 = 33;
  // Pointer and length are separate fields so that a row can hold a contradictory pair, such as a
  // null pointer with length 8.
  struct Case {
    CK_MECHANISM_TYPE type;
    const void* pParam;
    CK_ULONG ulParamLen;
    TestKey* pKey;
    CK_RV rv;
  } cases[] = {
      // RSA: no parameter, an RSA key.
      {CKM_RSA_PKCS, nullptr, 0, &rsa, CKR_OK},
      {CKM_RSA_X_509, nullptr, 0, &rsa, CKR_OK},
      {0x4, nullptr, 0, &rsa, CKR_OK},
      {CKM_SHA256_RSA_PKCS, iv16, 8, &rsa, CKR_MECHANISM_PARAM_INVALID},
      {CKM_SHA1_RSA_PKCS, nullptr, 0, &des, CKR_KEY_TYPE_INCONSISTENT},
      {CKM_MD5_RSA_PKCS, nullptr, 0, &rsa, CKR_OK},
      // DES and triple DES: the IV of CBC.
      {CKM_DES_ECB, nullptr, 0, &des, CKR_OK},
      {CKM_DES_CBC, iv16, 7, &des, CKR_MECHANISM_PARAM_INVALID},
      {CKM_DES_CBC, iv16, 8, &des3, CKR_KEY_TYPE_INCONSISTENT},
      {CKM_DES_CBC, iv16, 8, &des, CKR_OK},
      {CKM_DES_CBC_PAD, nullptr, 8, &des, CKR_MECHANISM_PARAM_INVALID},  // a length without an IV
      {CKM_DES3_CBC_PAD, nullptr, 0, &des3, CKR_MECHANISM_PARAM_INVALID},
      {CKM_DES3_CBC, iv16, 8, &des3, CKR_OK},
      {CKM_DES3_ECB, nullptr, 0, &des3, CKR_OK},
      {CKM_CDMF_CBC_PAD, iv16, 8, &cdmf, CKR_OK},
      {CKM_CDMF_ECB, nullptr, 0, &des, CKR_KEY_TYPE_INCONSISTENT},
      {CKM_AES_CBC, iv16, 16, &aes, CKR_OK},
      {CKM_AES_CBC_PAD, iv16, 8, &aes, CKR_MECHANISM_PARAM_INVALID},
      {CKM_AES_ECB, nullptr, 0, &aes, CKR_OK},
      // MACs.
      {CKM_SHA_1_HMAC, nullptr, 0, &generic, CKR_OK},
      {CKM_MD2_HMAC, nullptr, 0, &des, CKR_KEY_TYPE_INCONSISTENT},
      {CKM_CV_SM3_MAC, nullptr, 0, &generic, CKR_OK},
      {CKM_MD5_HMAC_GENERAL, &v16, 4, &generic, CKR_OK},
      {CKM_MD2_HMAC_GENERAL, &v17, 4, &generic, CKR_MECHANISM_PARAM_INVALID},
      {CKM_SHA_1_HMAC_GENERAL, &v21, 4, &generic, CKR_MECHANISM_PARAM_INVALID},
      {CKM_SHA_1_HMAC_GENERAL, &v20, 4, &des, CKR_KEY_TYPE_INCONSISTENT},
      {CKM_SHA_1_HMAC_GENERAL, &v20, 4, &generic, CKR_OK},
      {CKM_SHA_1_HMAC_GENERAL, nullptr, 4, &generic, CKR_MECHANISM_PARAM_INVALID},  // not read through NULL
      {CKM_SHA_1_HMAC_GENERAL, &v20, 2, &generic, CKR_MECHANISM_PARAM_INVALID},     // nor at a short length
      {CKM_SHA256_HMAC_GENERAL, &v32, 4, &generic, CKR_OK},
      {CKM_CV_SM3_MAC_GENERAL, &v33, 4, &generic, CKR_MECHANISM_PARAM_INVALID},
      {CKM_SSL3_SHA1_MAC, &v9, 4, &generic, CKR_MECHANISM_PARAM_INVALID},
      {CKM_SSL3_SHA1_MAC, &v8, 4, &generic, CKR_OK},
      {CKM_SSL3_MD5_MAC, &v3, 4, &generic, CKR_MECHANISM_PARAM_INVALID},
      {CKM_SSL3_MD5_MAC, &v4, 4, &des, CKR_OK},  // any secret key
      {CKM_SSL3_MD5_MAC, &v4, 4, &rsa, CKR_KEY_TYPE_INCONSISTENT},
      // The system's own ciphers.
      {0x80000002, iv16, 16, &tc3, CKR_OK},
      {0x80000005, nullptr, 0, &tc3, CKR_OK},
      {0x80000002, nullptr, 0, &tc5, CKR_KEY_TYPE_INCONSISTENT},
      {0x80000003, iv16, 16, &tc3, CKR_OK},
      {0x80000004, iv16, 8, &tc3, CKR_MECHANISM_PARAM_INVALID},
      {0x80000007, iv16, 3, &tc5, CKR_OK},
      {0x80000008, nullptr, 0, &tc5, CKR_OK},
      {0x8000000A, iv16, 16, &tc5, CKR_OK},
      {0x80000009, iv16, 16, &sm4, CKR_KEY_TYPE_INCONSISTENT},
      {0x80000012, nullptr, 0, &sm4, CKR_OK},
      {0x80000012, iv16, 16, &sm4, CKR_MECHANISM_PARAM_INVALID},
      {0x80000013, nullptr, 0, &sm4, CKR_OK},
      {0x80000016, iv16, 16, &sm4, CKR_OK},
      {0x80000015, iv16, 16, &tc3, CKR_KEY_TYPE_INCONSISTENT},
      {0x80000401, nullptr, 0, &sm2, CKR_OK},
      {0x80000403, nullptr, 0, &rsa, CKR_KEY_TYPE_INCONSISTENT},
      // Outside the rules.
      {CKM_SHA_1, nullptr, 0, &generic, CKR_MECHANISM_INVALID},
      {0x80000402, nullptr, 0, &sm2, CKR_MECHANISM_INVALID},
      // A key type that cannot be read fails whatever the mechanism.
      {CKM_RSA_PKCS, nullptr, 0, &noType, CKR_KEY_TYPE_INCONSISTENT},
      {CKM_SHA_1, nullptr, 0, &noType, CKR_KEY_TYPE_INCONSISTENT},
      {0x80000012, iv16, 16, &noType, CKR_KEY_TYPE_INCONSISTENT},
  };
  for (const Case& c : cases) {
    // CK_MECHANISM holds a non-const pointer, so the cast is needed to pass the const test values.
    const CK_MECHANISM mech = {c.type, const_cast<void*>(c.pParam), c.ulParamLen};
    // std::hex stays in force for the rest of the message, so the length is printed in hexadecimal
    // as well: a 16-byte parameter shows as len 10.
    EXPECT_EQ(c.rv, CheckMechanismForKey(c.pKey, &mech)) << std::hex << c.type << " len " << c.ulParamLen;
  }
  // The key is a good one here, so the code can come from the null mechanism alone.
  EXPECT_EQ(CKR_ARGUMENTS_BAD, CheckMechanismForKey(&rsa, nullptr));
}

// MechanismToHashAlg returns the id itself and has no separate error code, so a type that names no
// hash still yields a value: 0x1, plain RSA PKCS, is expected to give 0x406. A result from this
// map is therefore no proof that the mechanism involves a hash.
TEST(MechanismTable, HashMap) {
  struct Case {
    CK_MECHANISM_TYPE type;
    stdAlgID hash;
  } cases[] = {
      {0x5, 0x403},        {0x210, 0x403}, {0x380, 0x403},      {0x211, 0x403},      {0x212, 0x403},
      {0x6, 0x406},        {0x220, 0x406}, {0x381, 0x406},      {0x221, 0x406},      {0x222, 0x406},
      {0x40, 0x407},       {0x250, 0x407}, {0x251, 0x407},      {0x252, 0x407},      {0x80000301, 0x405},
      {0x80000401, 0x405}, {0x1, 0x406},   {0x80000302, 0x406}, {0x80000303, 0x406}, {0x200, 0x406},
  };
  for (const Case& c : cases) EXPECT_EQ(c.hash, MechanismToHashAlg(c.type)) << std::hex << c.type;
}

// Three outputs are checked per type. The ECB types give mode 2 and the CBC types mode 1; the
// padded forms add padding 1, so 0x122 gives 1, 0, 0 and 0x125 gives 1, 1, 1. RSA PKCS has padding
// 5 with mode 0. In each row padFlag is 1 exactly when padding is not 0.
TEST(MechanismTable, CipherModeMap) {
  struct Case {
    CK_MECHANISM_TYPE type;
    CK_ULONG mode, padding, padFlag;
  } cases[] = {
      {0x1, 0, 5, 1},        {0x3, 0, 0, 0},        {0x121, 2, 0, 0},      {0x132, 2, 0, 0},      {0x141, 2, 0, 0},
      {0x1081, 2, 0, 0},     {0x80000002, 2, 0, 0}, {0x80000007, 2, 0, 0}, {0x80000012, 2, 0, 0}, {0x122, 1, 0, 0},
      {0x133, 1, 0, 0},      {0x142, 1, 0, 0},      {0x1082, 1, 0, 0},     {0x80000003, 1, 0, 0}, {0x80000009, 1, 0, 0},
      {0x80000014, 1, 0, 0}, {0x125, 1, 1, 1},      {0x136, 1, 1, 1},      {0x145, 1, 1, 1},      {0x1085, 1, 1, 1},
      {0x80000004, 1, 1, 1}, {0x8000000A, 1, 1, 1}, {0x80000015, 1, 1, 1}, {0x80000005, 2, 1, 1}, {0x80000008, 2, 1, 1},
      {0x80000013, 2, 1, 1}, {0x80000016, 3, 0, 0}, {0x80000401, 0, 0, 0},
  };
  for (const Case& c : cases) {
    // 9 appears in no expected row, so an output the function forgets to write shows up as a
    // mismatch.
    CK_ULONG mode = 9, padding = 9, padFlag = 9;
    EXPECT_EQ(CKR_OK, MechanismToCipherMode(c.type, &mode, &padding, &padFlag)) << std::hex << c.type;
    EXPECT_EQ(c.mode, mode) << std::hex << c.type;
    EXPECT_EQ(c.padding, padding) << std::hex << c.type;
    EXPECT_EQ(c.padFlag, padFlag) << std::hex << c.type;
  }
  // Digests and MACs have no cipher mode and are refused.
  for (CK_MECHANISM_TYPE type : {0x5u, 0x220u, 0x221u, 0x80000001u, 0x80000006u, 0x80000011u}) {
    CK_ULONG mode = 9, padding = 9, padFlag = 9;
    EXPECT_EQ(CKR_MECHANISM_INVALID, MechanismToCipherMode(type, &mode, &padding, &padFlag)) << std::hex << type;
    // The outputs start at a sum of 27, so 0 shows that a refusal clears them and leaves no stale
    // mode behind for a caller that ignores the code.
    EXPECT_EQ(0u, mode + padding + padFlag);
  }
}

// The size has two sources. A plain MAC has the full length of its hash, 20 for 0x221, while the
// general form takes the length from its parameter, 12 for 0x222 with v12. A missing or 3-byte
// parameter is an error for the general form, and so are the digest 0x220 and the RSA type 0x1.
TEST(MechanismTable, OutputSize) {
  const CK_ULONG v12 = 12;
  struct Case {
    CK_MECHANISM_TYPE type;
    const void* pParam;
    CK_ULONG ulParamLen;
    CK_RV rv;
    CK_ULONG size;
  } cases[] = {
      {0x201, nullptr, 0, CKR_OK, 16},
      {0x211, nullptr, 0, CKR_OK, 16},
      {0x221, nullptr, 0, CKR_OK, 20},
      {0x251, nullptr, 0, CKR_OK, 32},
      {0x80000302, nullptr, 0, CKR_OK, 32},
      {0x202, &v12, 4, CKR_OK, 12},
      {0x212, &v12, 4, CKR_OK, 12},
      {0x222, &v12, 4, CKR_OK, 12},
      {0x252, &v12, 4, CKR_OK, 12},
      {0x380, &v12, 4, CKR_OK, 12},
      {0x381, &v12, 4, CKR_OK, 12},
      {0x80000303, &v12, 4, CKR_OK, 12},
      {0x222, nullptr, 4, CKR_ARGUMENTS_BAD, 0},
      {0x222, &v12, 3, CKR_ARGUMENTS_BAD, 0},
      {0x220, nullptr, 0, CKR_ARGUMENTS_BAD, 0},
      {0x1, nullptr, 0, CKR_ARGUMENTS_BAD, 0},
  };
  for (const Case& c : cases) {
    const CK_MECHANISM mech = {c.type, const_cast<void*>(c.pParam), c.ulParamLen};
    CK_ULONG size = 0;
    EXPECT_EQ(c.rv, GetMechanismOutputSize(&mech, &size)) << std::hex << c.type;
    // The size is compared on success alone; the 0 in the failing rows is a filler and promises
    // nothing about the output after an error.
    if (c.rv == CKR_OK) {
      EXPECT_EQ(c.size, size) << std::hex << c.type;
    }
  }
}

}  // namespace

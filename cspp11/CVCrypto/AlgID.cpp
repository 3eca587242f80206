/*
 * Translates algorithm identifiers by linear search through constant tables, where the first
 * matching row wins. One table serves both directions between stdAlgID and ALG_ID; the card byte
 * has a separate table for each direction because that mapping is not one to one. For example,
 * ALG_ID 0x6609 becomes 0x102, whose card byte 0x02 reads back as 0x103.
 */
#include "CVCrypto/AlgID.h"

namespace {

struct CalgRow {
  stdAlgID alg;
  ALG_ID calg;
};

// Searched by either column, so a value repeated in a column would hide the later row in that
// direction. The RSA and SM2 identifiers have no row and translate to 0.
const CalgRow kCalgRows[] = {
    {CV_ALGID_DES, CV_CALG_DES},
    {CV_ALGID_3DES_112, CV_CALG_3DES_112},
    {CV_ALGID_3DES, CV_CALG_3DES},
    {CV_ALGID_TOKEN_CIPHER5, CV_CALG_TOKEN_CIPHER5},
    {CV_ALGID_SM4, CV_CALG_SM4},
    {CV_ALGID_MD5, CV_CALG_MD5},
    {CV_ALGID_SSL3_SHAMD5, CV_CALG_SSL3_SHAMD5},
    {CV_ALGID_SM3, CV_CALG_SM3},
    {CV_ALGID_SHA1, CV_CALG_SHA1},
    {CV_ALGID_SHA256, CV_CALG_SHA_256},
};

struct CardRow {
  stdAlgID alg;
  BYTE card;
};

// Identifier to card byte.
const CardRow kToCardRows[] = {
    {CV_ALGID_DES, 0x00},    {CV_ALGID_3DES_112, 0x02},      {CV_ALGID_3DES, 0x02},    {CV_ALGID_TOKEN_CIPHER5, 0x05},
    {CV_ALGID_SM4, 0x06},    {CV_ALGID_TOKEN_CIPHER3, 0x03}, {CV_ALGID_RSA1024, 0xA1}, {CV_ALGID_RSA2048, 0xA2},
    {CV_ALGID_SM2, 0xA4},    {CV_ALGID_MD5, 0x21},           {CV_ALGID_SM3, 0x22},     {CV_ALGID_SHA1, 0x11},
    {CV_ALGID_SHA256, 0x12},
};

// Card byte to identifier: 0x02 reads back as three-key triple DES, 0x03 is not read back.
const CardRow kFromCardRows[] = {
    {CV_ALGID_DES, 0x00},     {CV_ALGID_3DES, 0x02},    {CV_ALGID_TOKEN_CIPHER5, 0x05}, {CV_ALGID_SM4, 0x06},
    {CV_ALGID_SHA1, 0x11},    {CV_ALGID_SHA256, 0x12},  {CV_ALGID_MD5, 0x21},           {CV_ALGID_SM3, 0x22},
    {CV_ALGID_RSA1024, 0xA1}, {CV_ALGID_RSA2048, 0xA2}, {CV_ALGID_SM2, 0xA4},
};

}  // namespace

stdAlgID CalgToAlgId(const ALG_ID* pAlgId) {
  if (!pAlgId) return CV_ALGID_NONE;
  for (const CalgRow& r : kCalgRows)
    if (r.calg == *pAlgId) return r.alg;
  return CV_ALGID_NONE;
}

ALG_ID AlgIdToCalg(const stdAlgID* pAlgId) {
  if (!pAlgId) return 0;
  for (const CalgRow& r : kCalgRows)
    if (r.alg == *pAlgId) return r.calg;
  return 0;
}

BYTE AlgIdToCardAlg(const stdAlgID* pAlgId) {
  if (!pAlgId) return 0;
  for (const CardRow& r : kToCardRows)
    if (r.alg == *pAlgId) return r.card;
  // Reached, for example, by CV_ALGID_SSL3_SHAMD5, which has an ALG_ID but no card byte.
  return 0;
}

stdAlgID CardAlgToAlgId(const BYTE* pCardAlg) {
  if (!pCardAlg) return CV_ALGID_NONE;
  for (const CardRow& r : kFromCardRows)
    if (r.card == *pCardAlg) return r.alg;
  return CV_ALGID_NONE;
}

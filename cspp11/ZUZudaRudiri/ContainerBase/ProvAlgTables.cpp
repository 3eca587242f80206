/*
 * Supplies two constant tables of algorithm identifiers, key or digest lengths in bits, and names,
 * whose text lengths are computed at compile time.
 */
#include "ZUZudaRudiri/ContainerBase/ProvAlgTables.h"

// The lengths are those of the literals, so that a name and its length cannot disagree.
#define CV_NAME(s) sizeof(s), s

// A record has room for one bit length only, so each RSA algorithm takes two rows, 2048 and 1024.
// CV_NAME("DES") expands to 4, "DES": three letters and the terminating zero.
const PROV_ENUMALGS g_ProvEnumAlgs[CV_ENUMALGS_COUNT] = {
    {CALG_RSA_SIGN, 2048, CV_NAME("RSA_SIGN")},
    {CALG_RSA_KEYX, 2048, CV_NAME("RSA_KEYX")},
    {CALG_RSA_SIGN, 1024, CV_NAME("RSA_SIGN")},
    {CALG_RSA_KEYX, 1024, CV_NAME("RSA_KEYX")},
    {CALG_DES, 56, CV_NAME("DES")},
    {CALG_3DES_112, 112, CV_NAME("3DES-112")},
    {CALG_3DES, 168, CV_NAME("3DES")},
    {CALG_MD5, 128, CV_NAME("MD5")},
    {CALG_SHA1, 160, CV_NAME("SHA-1")},
    {CALG_SHA_256, 256, CV_NAME("SHA_256")},
    {CALG_SSL3_SHAMD5, 288, CV_NAME("SSL3 SHAMD5")},
};

// The numbers after the identifier are the default, minimum and maximum bit lengths, then a
// protocol mask of 0. One RSA row thus covers 1024 to 2048.
const PROV_ENUMALGS_EX g_ProvEnumAlgsEx[CV_ENUMALGS_EX_COUNT] = {
    {CALG_RSA_KEYX, 1024, 1024, 2048, 0, CV_NAME("RSA_KEYX"), CV_NAME("RSA Key Exchange")},
    {CALG_RSA_SIGN, 1024, 1024, 2048, 0, CV_NAME("RSA_SIGN"), CV_NAME("RSA Signature")},
    {CALG_DES, 56, 56, 56, 0, CV_NAME("DES"), CV_NAME("Data Security Standard (DES)")},
    {CALG_3DES_112, 112, 112, 112, 0, CV_NAME("3DES-112"), CV_NAME("Data Security Standard (3DES-112)")},
    {CALG_3DES, 168, 168, 168, 0, CV_NAME("3DES"), CV_NAME("Data Security Standard (3DES)")},
    {CALG_MD5, 128, 128, 128, 0, CV_NAME("MD5"), CV_NAME("Secure Hash Algorithm (MD5)")},
    {CALG_SHA1, 160, 160, 160, 0, CV_NAME("SHA-1"), CV_NAME("Secure Hash Algorithm (SHA-1)")},
    {CALG_SHA_256, 256, 256, 256, 0, CV_NAME("SHA-256"), CV_NAME("Secure Hash Algorithm (SHA-256)")},
    {CALG_SSL3_SHAMD5, 288, 288, 288, 0, CV_NAME("SSL3 SHAMD5"), CV_NAME("SSL3 SHAMD5")},
};

#undef CV_NAME

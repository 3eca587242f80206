#pragma once
// The algorithm lists the provider parameters PP_ENUMALGS and PP_ENUMALGS_EX hand out, in the
// CryptoAPI record layouts PROV_ENUMALGS (32 bytes) and PROV_ENUMALGS_EX (88 bytes). Name lengths
// count the terminating zero; the rest of each name field is zero.
#include <cstddef>

#include "CVPlatform/WinTypes.h"

#pragma pack(push, 1)
struct CV_PROV_ENUMALGS {
  ALG_ID aiAlgid;
  DWORD dwBitLen;
  DWORD dwNameLen;
  char szName[20];
};
struct CV_PROV_ENUMALGS_EX {
  ALG_ID aiAlgid;
  DWORD dwDefaultLen;
  DWORD dwMinLen;
  DWORD dwMaxLen;
  DWORD dwProtocols;
  DWORD dwNameLen;
  char szName[20];
  DWORD dwLongNameLen;
  char szLongName[40];
};
#pragma pack(pop)
static_assert(sizeof(CV_PROV_ENUMALGS) == 32 && offsetof(CV_PROV_ENUMALGS, szName) == 12, "PROV_ENUMALGS layout");
static_assert(sizeof(CV_PROV_ENUMALGS_EX) == 88 && offsetof(CV_PROV_ENUMALGS_EX, szName) == 24 &&
                  offsetof(CV_PROV_ENUMALGS_EX, dwLongNameLen) == 44 && offsetof(CV_PROV_ENUMALGS_EX, szLongName) == 48,
              "PROV_ENUMALGS_EX layout");

constexpr DWORD CV_ENUMALGS_COUNT = 11;
constexpr DWORD CV_ENUMALGS_EX_COUNT = 9;

extern const CV_PROV_ENUMALGS g_ProvEnumAlgs[CV_ENUMALGS_COUNT];
extern const CV_PROV_ENUMALGS_EX g_ProvEnumAlgsEx[CV_ENUMALGS_EX_COUNT];

#pragma once
// The algorithm lists the provider parameters PP_ENUMALGS and PP_ENUMALGS_EX hand out, in the
// CryptoAPI record layouts PROV_ENUMALGS (32 bytes) and PROV_ENUMALGS_EX (88 bytes). Name lengths
// count the terminating zero; the rest of each name field is zero.
#include <cstddef>

#include "CVPlatform/WinTypes.h"

static_assert(offsetof(PROV_ENUMALGS, szName) == 12, "PROV_ENUMALGS layout");
static_assert(offsetof(PROV_ENUMALGS_EX, szName) == 24 && offsetof(PROV_ENUMALGS_EX, dwLongNameLen) == 44 &&
                  offsetof(PROV_ENUMALGS_EX, szLongName) == 48,
              "PROV_ENUMALGS_EX layout");

constexpr DWORD CV_ENUMALGS_COUNT = 11;
constexpr DWORD CV_ENUMALGS_EX_COUNT = 9;

extern const PROV_ENUMALGS g_ProvEnumAlgs[CV_ENUMALGS_COUNT];
extern const PROV_ENUMALGS_EX g_ProvEnumAlgsEx[CV_ENUMALGS_EX_COUNT];

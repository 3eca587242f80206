// UUIDs: libuuid's random generator (version 4 over the kernel's random source) and the RPC text
// form.
#include "CVPlatform/Rpc.h"

#include <uuid/uuid.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace {

std::atomic<PFN_CV_UUID_GENERATOR> g_pfnGenerator{nullptr};

RPC_STATUS OsGenerator(UUID* pUuid) {
  uuid_t raw;
  uuid_generate_random(raw);
  // The RPC run time keeps the first three fields as numbers: the text's first 16 hex digits are
  // their big-endian form.
  pUuid->Data1 =
      static_cast<DWORD>(raw[0]) << 24 | static_cast<DWORD>(raw[1]) << 16 | static_cast<DWORD>(raw[2]) << 8 | raw[3];
  pUuid->Data2 = static_cast<WORD>(raw[4] << 8 | raw[5]);
  pUuid->Data3 = static_cast<WORD>(raw[6] << 8 | raw[7]);
  for (int i = 0; i < 8; ++i) pUuid->Data4[i] = raw[8 + i];
  return RPC_S_OK;
}

}  // namespace

extern "C" {

RPC_STATUS UuidCreate(UUID* pUuid) {
  if (pUuid == nullptr) return RPC_S_INVALID_ARG;
  const PFN_CV_UUID_GENERATOR pfn = g_pfnGenerator.load();
  return pfn ? pfn(pUuid) : OsGenerator(pUuid);
}

RPC_STATUS UuidToStringA(const UUID* pUuid, RPC_CSTR* pszString) {
  if (pUuid == nullptr || pszString == nullptr) return RPC_S_INVALID_ARG;
  *pszString = nullptr;
  char* psz = static_cast<char*>(std::malloc(CV_UUID_TEXT_LEN + 1));
  if (psz == nullptr) return RPC_S_OUT_OF_MEMORY;
  const BYTE* d4 = pUuid->Data4;
  std::snprintf(psz, CV_UUID_TEXT_LEN + 1, "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x",
                static_cast<unsigned>(pUuid->Data1), pUuid->Data2, pUuid->Data3, d4[0], d4[1], d4[2], d4[3], d4[4],
                d4[5], d4[6], d4[7]);
  *pszString = reinterpret_cast<RPC_CSTR>(psz);
  return RPC_S_OK;
}

RPC_STATUS RpcStringFreeA(RPC_CSTR* pszString) {
  if (pszString == nullptr) return RPC_S_INVALID_ARG;
  std::free(*pszString);
  *pszString = nullptr;
  return RPC_S_OK;
}

PFN_CV_UUID_GENERATOR CVSetUuidGenerator(PFN_CV_UUID_GENERATOR pfnGenerator) {
  return g_pfnGenerator.exchange(pfnGenerator);
}

}  // extern "C"

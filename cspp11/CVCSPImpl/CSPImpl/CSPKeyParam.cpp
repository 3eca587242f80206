// CPSetKeyParam, CPGetKeyParam and CPDuplicateKey on the context's key objects.
#include "CVCSPImpl/CSPEntry/CCSPImpl.h"
#include "CVCSPImpl/CSPImpl/CSPHandles.h"
#include "ZUZudaRudiri/KeySession/IKey.h"

namespace {
// The room a parameter value may take; a certificate is the longest.
constexpr DWORD kKeyParamMax = 0x10000;
}  // namespace

CVRV CCSPImpl::__SetKeyParam(HCRYPTPROV hProv, HCRYPTKEY hKey, DWORD dwParam, const BYTE* pbData, DWORD) {
  IContainer* pContainer = nullptr;
  IKey* pKey = nullptr;
  CVRV rv = __GetKeyContext(hProv, hKey, &pContainer, &pKey);
  if (rv != CVR_OK) return rv;
  pContainer->ReLogin(0);
  // The caller states no length: the container reads a certificate only as far as its DER says.
  return pContainer->SetKeyParam(pKey, &dwParam, pbData, kKeyParamMax);
}

CVRV CCSPImpl::__GetKeyParam(HCRYPTPROV hProv, HCRYPTKEY hKey, DWORD dwParam, BYTE* pbData, DWORD* pcbDataLen,
                             DWORD dwFlags) {
  IContainer* pContainer = nullptr;
  CVRV rv = __GetContext(hProv, &pContainer);
  if (rv != CVR_OK) return rv;
  if (pcbDataLen == nullptr) return CVR_INVALID_PARAMETER;
  if (dwFlags != 0) return NTE_BAD_FLAGS;
  IKey* pKey = nullptr;
  rv = CSPCheckKey(pContainer, hKey, &pKey);
  if (rv != CVR_OK) return rv;
  pContainer->ReLogin(0);
  return pContainer->GetKeyParam(pKey, &dwParam, pbData, pcbDataLen);
}

CVRV CCSPImpl::__DuplicateKey(HCRYPTPROV hProv, HCRYPTKEY hKey, DWORD*, DWORD, HCRYPTKEY* phKey) {
  IContainer* pContainer = nullptr;
  IKey* pKey = nullptr;
  CVRV rv = __GetKeyContext(hProv, hKey, &pContainer, &pKey);
  if (rv != CVR_OK) return rv;
  if (phKey == nullptr) return CVR_INVALID_PARAMETER;
  *phKey = 0;
  pContainer->ReLogin(0);
  IKey* pCopy = nullptr;
  rv = pContainer->DuplicateKey(pKey, &pCopy);
  if (rv == CVR_OK) *phKey = reinterpret_cast<HCRYPTKEY>(pCopy);
  return rv;
}

// CPGetUserKey and CPDestroyKey: a handle of one of the container's key pairs, and the end of a key
// handle.
#include "CVCSPImpl/CSPEntry/CCSPImpl.h"
#include "CVCSPImpl/CSPImpl/CSPHandles.h"
#include "ZUZudaRudiri/KeySession/IKey.h"

CVRV CCSPImpl::__GetUserKey(HCRYPTPROV hProv, DWORD dwKeySpec, HCRYPTKEY* phUserKey) {
  IContainer* pContainer = nullptr;
  CVRV rv = __GetContext(hProv, &pContainer);
  if (rv != CVR_OK) return rv;
  if (phUserKey == nullptr) return CVR_INVALID_PARAMETER;
  if (dwKeySpec != AT_KEYEXCHANGE && dwKeySpec != AT_SIGNATURE) return CVR_INVALID_PARAMETER;
  *phUserKey = 0;
  pContainer->ReLogin(0);
  IKey* pKey = nullptr;
  rv = pContainer->GetUserKey(&dwKeySpec, &pKey);
  if (rv == CVR_OK) *phUserKey = reinterpret_cast<HCRYPTKEY>(pKey);
  return rv;
}

CVRV CCSPImpl::__DestroyKey(HCRYPTPROV hProv, HCRYPTKEY hKey) {
  IContainer* pContainer = nullptr;
  CVRV rv = __GetContext(hProv, &pContainer);
  if (rv != CVR_OK) return rv;
  // The container forgets an unknown key without a word; the caller must learn that the handle was
  // none of this context's (already destroyed, say).
  IKey* pKey = nullptr;
  rv = CSPCheckKey(pContainer, hKey, &pKey);
  if (rv != CVR_OK) return rv;
  pContainer->ReLogin(0);
  return pContainer->DestroyKey(pKey);
}

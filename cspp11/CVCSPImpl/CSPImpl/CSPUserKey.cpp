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
  return __OpenUserKey(pContainer, dwKeySpec, phUserKey);
}

CVRV CCSPImpl::__OpenUserKey(IContainer* pContainer, DWORD dwKeySpec, HCRYPTKEY* phUserKey) {
  *phUserKey = 0;
  if (dwKeySpec != AT_KEYEXCHANGE && dwKeySpec != AT_SIGNATURE) return CVR_INVALID_PARAMETER;
  IKey* pKey = nullptr;
  const CVRV rv = pContainer->GetUserKey(&dwKeySpec, &pKey);
  if (rv == CVR_OK) *phUserKey = reinterpret_cast<HCRYPTKEY>(pKey);
  return rv;
}

CVRV CCSPImpl::__DestroyKey(HCRYPTPROV hProv, HCRYPTKEY hKey) {
  // The container forgets an unknown key without a word; the caller must learn that the handle was
  // none of this context's (already destroyed, say).
  IContainer* pContainer = nullptr;
  IKey* pKey = nullptr;
  const CVRV rv = __GetKeyContext(hProv, hKey, &pContainer, &pKey);
  if (rv != CVR_OK) return rv;
  pContainer->ReLogin(0);
  return pContainer->DestroyKey(pKey);
}

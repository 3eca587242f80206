/*
 * Chooses the concrete key class by algorithm number, so callers work through the interface alone.
 */
#include "ZUZudaRudiri/KeySession/IKey.h"

#include <new>

#include "ZUZudaRudiri/KeySession/CKeyRSA.h"
#include "ZUZudaRudiri/KeySession/CKeySession.h"

CVRV IKey::CreateIKey(IDevice* pDevice, stdAlgID algID, WORD wKeyIndex, WORD wSignFlag, uint32_t dwKeySpec,
                      IKey** ppKey) {
  if (!ppKey) return CVR_INVALID_PARAMETER;
  *ppKey = nullptr;
  IKey* pKey = nullptr;
  if (StdAlgIsRsaPair(algID)) {
    pKey = new (std::nothrow) CKeyRSA(pDevice, algID, wKeyIndex, wSignFlag, dwKeySpec);
  } else if (StdAlgIsSessionKey(algID)) {
    pKey = new (std::nothrow) CKeySession(pDevice, algID);
  } else {
    return CVR_ALG_NOT_SUPPORTED;
  }
  // Both nothrow allocations give null when memory runs out, so this one check serves the two
  // branches.
  if (!pKey) return CVR_NO_MEMORY;
  *ppKey = pKey;
  return CVR_OK;
}

// CPGenKey: session keys made directly; RSA key pairs generated on the token after the user PIN,
// with the progress dialog of the user-interface library (none for a silent context).
#include "CVCSPImpl/CSPEntry/CCSPImpl.h"
#include "CVCSPImpl/CSPImpl/CSPHandles.h"
#include "CVCrypto/AlgID.h"
#include "ZUZudaRudiri/KeySession/IKey.h"

namespace {

bool IsSessionCalg(ALG_ID algid) {
  return algid == CV_CALG_DES || algid == CV_CALG_3DES_112 || algid == CV_CALG_3DES || algid == CV_CALG_TOKEN_CIPHER5 ||
         algid == CV_CALG_SM4;
}

// The KeySpec of a key-pair ALG_ID, 0 for any other.
DWORD KeySpecOfPair(ALG_ID algid) {
  switch (algid) {
    case AT_KEYEXCHANGE:
    case CALG_RSA_KEYX:
      return AT_KEYEXCHANGE;
    case AT_SIGNATURE:
    case CALG_RSA_SIGN:
      return AT_SIGNATURE;
    default:
      return 0;
  }
}

// The generation the progress dialog runs once; its result is the dialog's.
DWORD GenKeyPairCallback(IContainer* pContainer, DWORD dwAlgId, DWORD dwKeySpec, HCRYPTKEY* phKey) {
  pContainer->ReLogin(0);
  IKey* pKey = nullptr;
  const CVRV rv = pContainer->GenKeyPair(&dwAlgId, &dwKeySpec, &pKey);
  if (rv == CVR_OK && phKey) *phKey = reinterpret_cast<HCRYPTKEY>(pKey);
  return rv;
}

}  // namespace

CVRV CCSPImpl::__GenKey(HCRYPTPROV hProv, ALG_ID Algid, DWORD dwFlags, HCRYPTKEY* phKey) {
  IContainer* pContainer = nullptr;
  CVRV rv = __GetContext(hProv, &pContainer);
  if (rv != CVR_OK) return rv;
  if (phKey == nullptr) return CVR_INVALID_PARAMETER;
  *phKey = 0;
  if ((dwFlags & CRYPT_CREATE_SALT) && (dwFlags & CRYPT_SILENT)) return NTE_BAD_FLAGS;
  const DWORD dwAcquireFlags = CSPAcquireFlags(pContainer);
  const bool bSilent = (dwAcquireFlags & CRYPT_SILENT) != 0;
  // A key the user must confirm cannot be made for a caller that may show nothing.
  if ((dwFlags & CRYPT_USER_PROTECTED) && bSilent) return NTE_SILENT_CONTEXT;
  pContainer->ReLogin(0);

  HCRYPTKEY hKey = 0;
  if (IsSessionCalg(Algid)) {
    DWORD dwAlgID = CalgToAlgId(&Algid);
    DWORD dwKeyFlags = dwFlags;
    IKey* pKey = nullptr;
    rv = pContainer->GenSessionKey(&dwAlgID, &dwKeyFlags, &pKey);
    hKey = reinterpret_cast<HCRYPTKEY>(pKey);
  } else if (const DWORD dwKeySpec = KeySpecOfPair(Algid)) {
    if (dwAcquireFlags & CV_CRYPT_VERIFYCONTEXT) return NTE_PERM;
    DWORD dwAlgID = 0;
    switch (dwFlags >> 16) {
      case 0:
      case 0x0400:
        dwAlgID = CV_ALGID_RSA1024;
        break;
      case 0x0800:
        dwAlgID = CV_ALGID_RSA2048;
        break;
      default:
        return NTE_BAD_ALGID;
    }
    rv = __EnsureLogin(hProv, pContainer);
    if (rv != CVR_OK) return rv;
    if (bSilent) {
      // No dialog for a silent caller: the generation runs as the dialog would run it.
      rv = GenKeyPairCallback(pContainer, dwAlgID, dwKeySpec, &hKey);
    } else {
      if (m_pfnCreateSafeUI == nullptr) return NTE_NO_MEMORY;
      DWORD dwReserved = 0;
      const DWORD dwKind = SAFEUI_KIND_GENKEY_PROGRESS;
      ISafeUI* pUI = m_pfnCreateSafeUI(&dwReserved, &dwKind, nullptr);
      if (pUI == nullptr) return NTE_NO_MEMORY;
      rv = pUI->RunWithProgress(GenKeyPairCallback, pContainer, dwAlgID, dwKeySpec, &hKey);
      pUI->Release();
    }
  } else {
    return NTE_BAD_ALGID;
  }
  if (rv == CVR_OK) *phKey = hKey;
  return rv;
}

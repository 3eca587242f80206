// The user PIN before a private-key operation: the PIN dialog of the user-interface library, never
// for a silent context, and the context looked up again after the dialog.
#include "CVCSPImpl/CSPEntry/CCSPCallFrame.h"
#include "CVCSPImpl/CSPEntry/CCSPImpl.h"
#include "CVCommon/CVLog.h"
#include "CVKeyMgr/Device/IDevice.h"
#include "ZUZudaRudiri/ContainerBase/IContainer.h"
#include "ZUZudaRudiri/Token/IToken.h"

CVRV CCSPImpl::__LoginUI(IToken* pToken) {
  if (pToken == nullptr) return CVR_NO_DEVICE;
  // The token (and with it its device) stays while the lock is free, whatever another thread
  // releases meanwhile.
  pToken->AddRef();
  m_pTokenMgr->Unlock();
  IDevice* pDevice = pToken->GetDevice();
  ISafeUI* pUI = nullptr;
  if (m_pfnCreateSafeUI != nullptr && pDevice != nullptr) {
    DWORD dwReserved = 0;
    const DWORD dwKind = SAFEUI_KIND_PIN;
    pUI = m_pfnCreateSafeUI(&dwReserved, &dwKind, pDevice);
  }
  // The dialog runs, and the card is used, only with the lock held again.
  if (m_pTokenMgr->Lock(CCSPCallFrame::LOCK_TIMEOUT_MS) != CVR_OK) {
    // Without the lock nothing shared is touched any more: the dialog object is this call's own,
    // and the token's count is atomic (a last reference means nobody else can reach it).
    CCSPCallFrame::MarkLockLost();
    CVLOG_ERR("__LoginUI. The token manager's lock could not be taken again.");
    if (pUI) pUI->Release();
    pToken->Release();
    return NTE_FAIL;
  }
  if (pUI == nullptr) {
    pToken->Release();
    return NTE_NO_MEMORY;
  }
  const int result = pUI->DoModal();
  pUI->Release();
  pToken->Release();
  if (result == SAFEUI_OK) return CVR_OK;
  if (result == SAFEUI_CANCELLED) return cvscard::W_CANCELLED_BY_USER;
  return NTE_FAIL;
}

CVRV CCSPImpl::__EnsureLogin(HCRYPTPROV hProv, IContainer* pContainer) {
  IToken* pToken = pContainer->GetToken();
  IDevice* pDevice = pToken ? pToken->GetDevice() : nullptr;
  if (pDevice == nullptr) return CVR_NO_DEVICE;
  // The PIN cache under the token's own serial: the card is not asked for it again.
  if (pToken->GetCachedLogin()) return CVR_OK;
  // A silent caller (a service, say) would hold every process at the lock behind a dialog.
  DWORD dwFlags = 0;
  pContainer->GetFlags(&dwFlags);
  if (dwFlags & CRYPT_SILENT) return NTE_SILENT_CONTEXT;
  const CVRV rv = __LoginUI(pToken);
  if (rv != CVR_OK) return rv;
  // While the lock was free another thread may have released the context or its token may have
  // gone; the caller checks its key and hash handles again as well.
  IContainer* pAgain = nullptr;
  const CVRV rvContext = __GetContext(hProv, &pAgain);
  if (rvContext != CVR_OK) return rvContext;
  return pAgain == pContainer ? CVR_OK : NTE_BAD_UID;
}
